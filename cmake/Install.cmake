include(CMakePackageConfigHelpers)
set(cfgdir ${CMAKE_INSTALL_LIBDIR}/cmake/chainkit)
install(EXPORT chainkitTargets NAMESPACE chainkit:: DESTINATION ${cfgdir})
configure_package_config_file(cmake/chainkitConfig.cmake.in
  ${PROJECT_BINARY_DIR}/chainkitConfig.cmake INSTALL_DESTINATION ${cfgdir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/chainkitConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/chainkitConfig.cmake cmake/chainkitDependencies.cmake
  ${PROJECT_BINARY_DIR}/chainkitConfigVersion.cmake DESTINATION ${cfgdir})

# pkg-config for builds without CMake: every archive in link order (each
# before the ones it uses, the reverse of the order of definition), the
# start-up forced in as the CMake targets do, and the third-party libraries
# as public requirements, since static archives need them at link time.
# The prefix is found from the file's own place, so an installed tree moves.
get_property(packages GLOBAL PROPERTY CHAINKIT_PACKAGES)
set(archives "")
set(pc_libs "")
foreach(pkg IN LISTS packages)
  get_target_property(type chainkit_${pkg} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    list(PREPEND archives ${pkg})
  endif()
  # The start-up symbols the package's targets force in (chainkit/startup).
  get_target_property(options chainkit_${pkg} INTERFACE_LINK_OPTIONS)
  foreach(option IN LISTS options)
    if(option MATCHES "^LINKER:(--undefined=.*)$")
      string(APPEND pc_libs "-Wl,${CMAKE_MATCH_1} ")
    endif()
  endforeach()
endforeach()
foreach(pkg IN LISTS archives)
  string(APPEND pc_libs "-lchainkit_${pkg} ")
endforeach()
string(STRIP "${pc_libs}" pc_libs)
file(RELATIVE_PATH pc_up /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" pc_up "${pc_up}")
configure_file(cmake/chainkit.pc.in ${PROJECT_BINARY_DIR}/chainkit.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/chainkit.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
