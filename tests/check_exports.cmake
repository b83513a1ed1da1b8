# Fails unless the library's dynamic symbol table defines exactly the six
# functions of the contract and the C face's telvane_ functions (telvane.h).
execute_process(COMMAND ${NM} -D --defined-only --format=just-symbols ${LIBRARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX REPLACE "\n$" "" symbols "${symbols}")
string(REPLACE "\n" ";" symbols "${symbols}")
list(SORT symbols)
set(expected _Z9getStreamv cppInit getMessage labviewDestroy labviewInit sendStream
  telvane_batch_stream telvane_close_reader telvane_close_sender telvane_describe telvane_interrupt
  telvane_last_error telvane_open_reader telvane_open_reader_of_kind telvane_open_sender telvane_send telvane_set_log
  telvane_status_name telvane_stream_count telvane_stream_id telvane_stream_stamp
  telvane_stream_text telvane_stream_text_bytes telvane_stream_value telvane_stream_values telvane_take
  telvane_take_batch telvane_take_view)
if(NOT symbols STREQUAL expected)
  message(FATAL_ERROR "exported: ${symbols}\nexpected: ${expected}")
endif()
message(STATUS "exported: ${symbols}")
