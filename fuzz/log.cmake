chainkit_fuzz(fuzz_logfmt SOURCES ${CMAKE_CURRENT_LIST_DIR}/logfmt_fuzz.cpp LIBS chainkit::log)
chainkit_fuzz(fuzz_log_json SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_json_fuzz.cpp
  LIBS chainkit::log chainkit::json)
