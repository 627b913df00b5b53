# Tests of example_metrics (included by CMakeLists.txt, which builds it): its
# exact output, but for the meter's rates, which depend on the run's time.
add_test(NAME example_metrics COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:example_metrics>
  -DEXPECTED=${CMAKE_CURRENT_SOURCE_DIR}/metrics.out
  "-DMASK=(_rate[a-z0-9_]*) [-+.0-9e]+" "-DMASK_WITH=\\1 <rate>"
  -P ${CMAKE_CURRENT_SOURCE_DIR}/run.cmake)
