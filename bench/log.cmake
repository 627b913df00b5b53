find_package(spdlog REQUIRED)
chainkit_bench(log_bench SOURCES log_bench.cpp
  LIBS chainkit::log chainkit::common spdlog::spdlog fmt::fmt-header-only)
chainkit_bench(log_sinks_bench SOURCES log_sinks_bench.cpp
  LIBS chainkit::log chainkit::common spdlog::spdlog fmt::fmt-header-only)
