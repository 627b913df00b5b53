include(CMakePackageConfigHelpers)
set(cfgdir ${CMAKE_INSTALL_LIBDIR}/cmake/chainkit)
install(EXPORT chainkitTargets NAMESPACE chainkit:: DESTINATION ${cfgdir})
configure_package_config_file(cmake/chainkitConfig.cmake.in
  ${PROJECT_BINARY_DIR}/chainkitConfig.cmake INSTALL_DESTINATION ${cfgdir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/chainkitConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/chainkitConfig.cmake cmake/chainkitDependencies.cmake
  ${PROJECT_BINARY_DIR}/chainkitConfigVersion.cmake DESTINATION ${cfgdir})
