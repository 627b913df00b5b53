chainkit_fuzz(fuzz_bundle_proof SOURCES ${CMAKE_CURRENT_LIST_DIR}/bundle_proof_fuzz.cpp
  LIBS chainkit::message chainkit::json)
chainkit_fuzz(fuzz_json_syntax SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_syntax_fuzz.cpp
  LIBS chainkit::message chainkit::json)
chainkit_fuzz(fuzz_calldata_line SOURCES ${CMAKE_CURRENT_LIST_DIR}/calldata_line_fuzz.cpp
  LIBS chainkit::message rollup::calldata_run chainkit::print)
chainkit_fuzz(fuzz_calldata_threads SOURCES ${CMAKE_CURRENT_LIST_DIR}/calldata_threads_fuzz.cpp
  LIBS rollup::calldata_run)
chainkit_fuzz(fuzz_escaped_base64 SOURCES ${CMAKE_CURRENT_LIST_DIR}/escaped_base64_fuzz.cpp
  LIBS chainkit::json chainkit::cpu chainkit::print)
