# Tests of example_log_files (included by CMakeLists.txt, which builds it).
# 300 JSON lines through a file rotated at 4 KiB with three rotated files kept:
# four files, the oldest lines dropped; standard output is no terminal, so
# the console line is logfmt.
add_test(NAME example_log_files COMMAND example_log_files)
set_tests_properties(example_log_files PROPERTIES
  PASS_REGULAR_EXPRESSION "^t=[^ ]+ lvl=info msg=rotated +files=4 lines=163\n$")
