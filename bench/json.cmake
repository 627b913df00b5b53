find_package(nlohmann_json REQUIRED)
find_package(simdjson REQUIRED)
chainkit_bench(json_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_bench.cpp
  LIBS chainkit::message chainkit::json nlohmann_json::nlohmann_json simdjson::simdjson)
