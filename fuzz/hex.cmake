chainkit_fuzz(fuzz_hex_decoders SOURCES hex_decoders_fuzz.cpp
  LIBS chainkit::common chainkit::hexutil)
