chainkit_bench(log_sampling_bench SOURCES log_sampling_bench.cpp LIBS chainkit::log chainkit::common)
