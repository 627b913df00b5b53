find_package(spdlog REQUIRED)
# Its own main: threads, files and counts, not a Google Benchmark loop.
add_executable(log_async_bench log_async_bench.cpp)
target_link_libraries(log_async_bench PRIVATE chainkit::log spdlog::spdlog fmt::fmt-header-only
  $<BUILD_INTERFACE:chainkit_flags>)
set_target_properties(log_async_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
