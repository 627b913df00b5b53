find_package(spdlog REQUIRED)
# Its own main: a real rsyslog, threads and a file to count lines in.
add_executable(log_syslog_bench log_syslog_bench.cpp)
target_link_libraries(log_syslog_bench PRIVATE chainkit::log spdlog::spdlog fmt::fmt-header-only
  $<BUILD_INTERFACE:chainkit_flags>)
target_include_directories(log_syslog_bench PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(log_syslog_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
