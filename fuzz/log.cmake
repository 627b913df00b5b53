chainkit_fuzz(fuzz_logfmt SOURCES ${CMAKE_CURRENT_LIST_DIR}/logfmt_fuzz.cpp LIBS chainkit::log)
