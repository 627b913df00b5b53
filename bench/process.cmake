# The floor that bench/process.sh measures calldata-test against.
set(calldata_txt ${PROJECT_SOURCE_DIR}/rollup/cmd/test/fixture/calldata.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${calldata_txt})
file(READ ${calldata_txt} calldata_lines)
string(STRIP "${calldata_lines}" calldata_lines)
string(REPEAT "[0-9a-f]" 64 line_digits)
string(REGEX REPLACE "(${line_digits})" "\\1\"\n    \"" calldata_lines "${calldata_lines}")
configure_file(process/calldata_line.h.in ${CMAKE_CURRENT_BINARY_DIR}/process/calldata_line.h @ONLY)

add_executable(bench_process_floor process/floor.c)
target_include_directories(bench_process_floor PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/process)
target_compile_options(bench_process_floor PRIVATE -Wall -Wextra -Werror)
target_link_options(bench_process_floor PRIVATE -static)
set_target_properties(bench_process_floor PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench OUTPUT_NAME process_floor)

# Times the two in alternation (bench/process.sh).
add_executable(bench_process_paired process/paired.c)
target_compile_options(bench_process_paired PRIVATE -Wall -Wextra -Werror)
set_target_properties(bench_process_paired PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench OUTPUT_NAME process_paired)
