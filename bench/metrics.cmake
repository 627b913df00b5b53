chainkit_bench(metrics_bench SOURCES metrics_bench.cpp LIBS chainkit::metrics)
