# Runs each program in PROGRAMS (a list; each entry a command whose words are
# separated by '|') with TMPDIR set to an empty folder of its own, and fails
# when anything is left in that folder afterwards.
set(folder "${WORK}/leftovers")
file(REMOVE_RECURSE "${folder}")
file(MAKE_DIRECTORY "${folder}")
foreach(entry IN LISTS PROGRAMS)
  string(REPLACE "|" ";" command "${entry}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${folder} ${command}
    RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${command} failed: ${result}")
  endif()
endforeach()
file(GLOB left "${folder}/*")
file(REMOVE_RECURSE "${folder}")
if(left)
  message(FATAL_ERROR "left behind: ${left}")
endif()
