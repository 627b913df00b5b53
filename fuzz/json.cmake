chainkit_fuzz(fuzz_bundle_proof SOURCES ${CMAKE_CURRENT_LIST_DIR}/bundle_proof_fuzz.cpp
  LIBS chainkit::message)
chainkit_fuzz(fuzz_json_syntax SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_syntax_fuzz.cpp
  LIBS chainkit::message chainkit::json)
