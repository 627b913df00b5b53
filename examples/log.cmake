# Tests of example_log (included by CMakeLists.txt, which builds it).
# logfmt at info: the served line with the child's context, no debug line.
add_test(NAME example_log COMMAND example_log)
set_tests_properties(example_log PROPERTIES
  PASS_REGULAR_EXPRESSION "lvl=info msg=served +request=17 path=/v1/blocks status=200 bytes=123,456"
  FAIL_REGULAR_EXPRESSION "cache lookup")
# JSON at debug: the debug line too.
add_test(NAME example_log_json COMMAND example_log --json debug)
set_tests_properties(example_log_json PROPERTIES
  PASS_REGULAR_EXPRESSION "\"lvl\":\"dbug\",\"msg\":\"cache lookup\",\"request\":17,\"path\":\"/v1/blocks\",\"key\":\"head\"}")
add_test(NAME example_log_bad_level COMMAND example_log warnings)
set_tests_properties(example_log_bad_level PROPERTIES WILL_FAIL TRUE)
