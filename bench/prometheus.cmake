# civetweb only as the peer of cpp-httplib here; found by hand, since
# Debian's CMake package for it names a server binary it does not install.
find_path(CIVETWEB_INCLUDE_DIR civetweb.h REQUIRED)
find_library(CIVETWEB_LIBRARY civetweb REQUIRED)
chainkit_bench(prometheus_bench SOURCES prometheus_bench.cpp
  LIBS chainkit::metrics_http chainkit::prometheus ${CIVETWEB_LIBRARY})
target_include_directories(prometheus_bench PRIVATE ${CIVETWEB_INCLUDE_DIR})
