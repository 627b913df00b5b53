# Third-party libraries found through pkg-config, as "VAR;module": a package
# links PkgConfig::VAR, and its consumers find the module the same way
# (cmake/Install.cmake writes that into the installed package).
find_package(PkgConfig REQUIRED)
foreach(dep IN ITEMS "GMP;gmp" "CRYPTOPP;libcrypto++" "UTF8PROC;libutf8proc" "HTTPLIB;cpp-httplib"
    "MICROHTTPD;libmicrohttpd" "GNUTLS;gnutls" "YAMLCPP;yaml-cpp" "XCRYPT;libxcrypt")
  list(GET dep 0 var)
  list(GET dep 1 mod)
  if(NOT TARGET PkgConfig::${var})
    pkg_check_modules(${var} REQUIRED IMPORTED_TARGET GLOBAL ${mod})
  endif()
  set_property(GLOBAL PROPERTY CHAINKIT_PKGCONFIG_MODULE_${var} ${mod})
endforeach()
# The metrics arbiter's thread.
find_package(Threads REQUIRED)
