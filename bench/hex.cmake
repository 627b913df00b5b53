find_package(OpenSSL REQUIRED)
chainkit_bench(hex_bench SOURCES hex_bench.cpp
  LIBS chainkit::common chainkit::hexutil chainkit::keccak fmt::fmt-header-only
       PkgConfig::CRYPTOPP PkgConfig::GMP OpenSSL::Crypto)
