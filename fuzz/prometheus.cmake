chainkit_fuzz(fuzz_prometheus_names SOURCES ${CMAKE_CURRENT_LIST_DIR}/prometheus_names_fuzz.cpp
  LIBS chainkit::prometheus PkgConfig::UTF8PROC)
chainkit_fuzz(fuzz_prometheus_accept SOURCES ${CMAKE_CURRENT_LIST_DIR}/prometheus_accept_fuzz.cpp
  LIBS chainkit::prometheus)
chainkit_fuzz(fuzz_prometheus_webconfig SOURCES ${CMAKE_CURRENT_LIST_DIR}/prometheus_webconfig_fuzz.cpp
  LIBS chainkit::metrics_http)
