# The protobuf exposition encoded by hand against libprotobuf's generated
# code for Prometheus' own message definitions (Debian's client_model .proto,
# compiled here by protoc), over the same snapshots.
find_package(Protobuf REQUIRED)
set(client_model_dir /usr/share/gocode/src/github.com/prometheus/client_model/io/prometheus/client)
set(client_model_out ${CMAKE_CURRENT_BINARY_DIR}/client_model)
add_custom_command(
  OUTPUT ${client_model_out}/metrics.pb.cc ${client_model_out}/metrics.pb.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${client_model_out}
  COMMAND protobuf::protoc -I${client_model_dir} -I${Protobuf_INCLUDE_DIRS}
          --cpp_out=${client_model_out} ${client_model_dir}/metrics.proto
  DEPENDS ${client_model_dir}/metrics.proto
  VERBATIM)
# Generated code: none of the project's warnings.
add_library(bench_client_model STATIC ${client_model_out}/metrics.pb.cc)
target_include_directories(bench_client_model SYSTEM PUBLIC ${client_model_out})
target_link_libraries(bench_client_model PUBLIC protobuf::libprotobuf)
chainkit_bench(protobuf_bench SOURCES protobuf_bench.cpp LIBS chainkit::prometheus bench_client_model)
