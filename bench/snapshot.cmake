add_executable(snapshot_bench snapshot_bench.cpp)
target_link_libraries(snapshot_bench PRIVATE chainkit::metrics Threads::Threads
  $<BUILD_INTERFACE:chainkit_flags>)
set_target_properties(snapshot_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
