# Fails if the library asks for static TLS: a host that loads it with
# dlopen (ctypes, LabVIEW) may then be refused with "cannot allocate memory
# in static TLS block".
execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
if(dynamic MATCHES "STATIC_TLS")
  message(FATAL_ERROR "${LIBRARY} is marked STATIC_TLS")
endif()
