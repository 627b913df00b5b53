# The peers that bench/calldata.sh times calldata against: the I/O floor and
# the program that reads into and writes from fresh pages (static, like
# calldata), and a simdjson On-Demand program with AVX2 base64 and hex steps.
foreach(peer IN ITEMS floor fresh_pages)
  add_executable(bench_calldata_${peer} calldata/${peer}.c)
  target_compile_options(bench_calldata_${peer} PRIVATE -O2 -Wall -Wextra -Werror)
  target_link_options(bench_calldata_${peer} PRIVATE -static -pthread)
  set_target_properties(bench_calldata_${peer} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench OUTPUT_NAME calldata_${peer})
endforeach()

find_package(simdjson QUIET)
if(simdjson_FOUND AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  add_executable(bench_calldata_simdjson calldata/simdjson_peer.cpp)
  target_link_libraries(bench_calldata_simdjson PRIVATE simdjson::simdjson)
  target_compile_options(bench_calldata_simdjson PRIVATE -O3 -mavx2 -Wall -Wextra -Werror)
  set_target_properties(bench_calldata_simdjson PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench OUTPUT_NAME calldata_simdjson)
endif()

add_executable(bench_calldata_run_once calldata/run_once.c)
target_compile_options(bench_calldata_run_once PRIVATE -O2 -Wall -Wextra -Werror)
target_link_options(bench_calldata_run_once PRIVATE -static)
set_target_properties(bench_calldata_run_once PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench OUTPUT_NAME calldata_run_once)
