# A plain program: the figures are per scrape under a crowd of bad clients,
# which Google Benchmark's loop does not fit.
if(TARGET prometheus_test_tools)
  add_executable(endpoint_bench endpoint_bench.cpp)
  target_link_libraries(endpoint_bench PRIVATE chainkit::metrics_http chainkit::prometheus
    prometheus_test_tools PkgConfig::HTTPLIB $<BUILD_INTERFACE:chainkit_flags>)
  set_target_properties(endpoint_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
