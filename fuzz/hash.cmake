chainkit_fuzz(fuzz_hash_json SOURCES hash_json.cpp LIBS chainkit::common)
