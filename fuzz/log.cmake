chainkit_fuzz(fuzz_logfmt SOURCES ${CMAKE_CURRENT_LIST_DIR}/logfmt_fuzz.cpp LIBS chainkit::log)
chainkit_fuzz(fuzz_log_json SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_json_fuzz.cpp
  LIBS chainkit::log chainkit::json)
chainkit_fuzz(fuzz_terminal SOURCES ${CMAKE_CURRENT_LIST_DIR}/terminal_fuzz.cpp LIBS chainkit::log)
