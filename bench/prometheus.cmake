# civetweb only as the peer of cpp-httplib here; found by hand, since
# Debian's CMake package for it names a server binary it does not install.
find_path(CIVETWEB_INCLUDE_DIR civetweb.h REQUIRED)
find_library(CIVETWEB_LIBRARY civetweb REQUIRED)
chainkit_bench(prometheus_bench SOURCES prometheus_bench.cpp
  LIBS chainkit::metrics_http chainkit::prometheus ${CIVETWEB_LIBRARY})
target_include_directories(prometheus_bench PRIVATE ${CIVETWEB_INCLUDE_DIR})

# endpoint_bench: a plain program: the figures are per scrape under a crowd of bad clients,
# which Google Benchmark's loop does not fit.
if(TARGET prometheus_test_tools)
  add_executable(endpoint_bench endpoint_bench.cpp)
  target_link_libraries(endpoint_bench PRIVATE chainkit::metrics_http chainkit::prometheus
    prometheus_test_tools PkgConfig::HTTPLIB ${CIVETWEB_LIBRARY} $<BUILD_INTERFACE:chainkit_flags>)
  target_include_directories(endpoint_bench PRIVATE ${CIVETWEB_INCLUDE_DIR})
  set_target_properties(endpoint_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
