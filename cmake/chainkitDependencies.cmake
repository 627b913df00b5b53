# Third-party libraries found through pkg-config. Installed beside the package
# config so that consumers get the same imported targets.
find_package(PkgConfig REQUIRED)
foreach(dep IN ITEMS "GMP;gmp" "CRYPTOPP;libcrypto++" "UTF8PROC;libutf8proc" "HTTPLIB;cpp-httplib"
    "MICROHTTPD;libmicrohttpd" "GNUTLS;gnutls" "YAMLCPP;yaml-cpp" "XCRYPT;libxcrypt")
  list(GET dep 0 var)
  list(GET dep 1 mod)
  if(NOT TARGET PkgConfig::${var})
    pkg_check_modules(${var} REQUIRED IMPORTED_TARGET GLOBAL ${mod})
  endif()
endforeach()
# The metrics arbiter's thread.
find_package(Threads REQUIRED)
