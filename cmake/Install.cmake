# The installed package: libraries, headers (chainkit_library), a CMake package
# with one component per user-facing group of libraries, and a pkg-config file
# per package. Everything here follows from the packages' folders and their
# DEPS / PRIVATE_DEPS, so a new library or dependency needs no edit here unless
# it is a new kind of third-party library (chainkit_third_party below).
include(CMakePackageConfigHelpers)
set(cfgdir ${CMAKE_INSTALL_LIBDIR}/cmake/chainkit)
set(pcdir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Components, by the folder a package lives in (the longest prefix wins); a
# chainkit_library(... COMPONENT name) says it outright. A package in none
# (platform/) is internal: installed, and loaded only as a dependency.
set(chainkit_component_folders
  "chainkit/common=common" "chainkit/log=log" "chainkit/metrics=metrics"
  "chainkit/metrics/prometheus=prometheus" "chainkit/common/types/message=message")

# chainkit_third_party(<target> [FIND <find_dependency args>] [PC <module>] [LIBS <flags>])
# How a consumer gets a third-party target that a package links: the CMake
# package finds it with FIND (PkgConfig::<VAR> targets are found by their
# pkg-config module, cmake/chainkitDependencies.cmake, and need no entry), the
# pkg-config files name PC as a required module or LIBS as plain flags.
function(chainkit_third_party target)
  cmake_parse_arguments(D "" "PC" "FIND;LIBS" ${ARGN})
  set_property(GLOBAL PROPERTY CHAINKIT_DEP_FIND_${target} "${D_FIND}")
  set_property(GLOBAL PROPERTY CHAINKIT_DEP_PC_${target} "${D_PC}")
  set_property(GLOBAL PROPERTY CHAINKIT_DEP_LIBS_${target} "${D_LIBS}")
  set_property(GLOBAL PROPERTY CHAINKIT_DEP_KNOWN_${target} TRUE)
endfunction()
chainkit_third_party(fmt::fmt FIND fmt PC fmt)
chainkit_third_party(Threads::Threads FIND Threads LIBS -pthread)
chainkit_third_party(backtrace LIBS -lbacktrace)  # GCC's, in the compiler's own path

# The install builds what it installs first, so it works after any build (a
# targeted one included) instead of stopping half-way on a missing library.
get_property(packages GLOBAL PROPERTY CHAINKIT_PACKAGES)
set(built "")
foreach(pkg IN LISTS packages)
  get_target_property(type chainkit_${pkg} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    list(APPEND built chainkit_${pkg})
  endif()
endforeach()
add_custom_target(chainkit_installed DEPENDS ${built})
install(CODE "
  execute_process(COMMAND \"${CMAKE_COMMAND}\" --build \"${PROJECT_BINARY_DIR}\" --target chainkit_installed
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR \"chainkit: building the libraries to install failed\")
  endif()")

# Splits a target's link items into chainkit packages, third-party targets and
# plain flags; $<LINK_ONLY:x> and $<INSTALL_INTERFACE:x> are x,
# $<BUILD_INTERFACE:...> never reaches users.
function(chainkit_link_items out_pkgs out_deps items)
  set(pkgs "")
  set(deps "")
  foreach(item IN LISTS items)
    if(item MATCHES "^\\$<LINK_ONLY:(.*)>$")
      set(item ${CMAKE_MATCH_1})
    endif()
    if(item MATCHES "^\\$<INSTALL_INTERFACE:(.*)>$")
      set(item ${CMAKE_MATCH_1})
    endif()
    if(item MATCHES "^\\$<" OR item STREQUAL "")
      continue()
    elseif(item MATCHES "^chainkit(::|_)(.*)$")
      list(APPEND pkgs ${CMAKE_MATCH_2})
    else()
      list(APPEND deps ${item})
    endif()
  endforeach()
  set(${out_pkgs} ${pkgs} PARENT_SCOPE)
  set(${out_deps} ${deps} PARENT_SCOPE)
endfunction()

file(RELATIVE_PATH pc_up /root/${pcdir} /root)
string(REGEX REPLACE "/$" "" pc_up "${pc_up}")
set(table "")
set(components "")
set(component_pkgs "")
foreach(pkg IN LISTS packages)
  set(t chainkit_${pkg})
  set(libs "")
  get_target_property(type ${t} TYPE)
  install(TARGETS ${t} EXPORT chainkit_${pkg}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(EXPORT chainkit_${pkg} NAMESPACE chainkit:: FILE chainkit-${pkg}-targets.cmake
    DESTINATION ${cfgdir})

  # The component.
  get_target_property(component ${t} CHAINKIT_COMPONENT)
  if(NOT component)
    get_target_property(dir ${t} CHAINKIT_DIR)
    set(component "")
    set(best 0)
    foreach(entry IN LISTS chainkit_component_folders)
      string(REPLACE "=" ";" entry ${entry})
      list(GET entry 0 prefix)
      list(GET entry 1 name)
      string(LENGTH ${prefix} len)
      if((dir STREQUAL prefix OR dir MATCHES "^${prefix}/") AND len GREATER best)
        set(component ${name})
        set(best ${len})
      endif()
    endforeach()
  endif()
  if(component)
    list(APPEND components ${component})
    list(APPEND component_pkgs ${pkg})
    string(APPEND table "list(APPEND _chainkit_component_${component} ${pkg})\n")
  endif()

  # What it links: public items reach the consumer's compile and link, private
  # ones only its link (a static archive) or nothing (a shared library).
  get_target_property(public ${t} INTERFACE_LINK_LIBRARIES)
  set(private "")
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(private ${t} LINK_LIBRARIES)
  endif()
  foreach(v public private)
    if(NOT ${v})
      set(${v} "")
    endif()
  endforeach()
  chainkit_link_items(pub_pkgs pub_deps "${public}")
  chainkit_link_items(priv_pkgs priv_deps "${private}")
  list(REMOVE_ITEM priv_pkgs ${pub_pkgs})
  list(REMOVE_ITEM priv_deps ${pub_deps})
  set(all_pkgs ${pub_pkgs} ${priv_pkgs})
  list(REMOVE_DUPLICATES all_pkgs)

  # The CMake package: the chainkit packages loaded before this one, and the
  # third-party ones the exported target names (its public items, and for a
  # static archive the private ones too, as $<LINK_ONLY:...>).
  set(finds "")
  set(requires "")
  set(requires_private "")
  set(libs_private "")
  foreach(p IN LISTS pub_pkgs)
    list(APPEND requires chainkit-${p})
  endforeach()
  foreach(p IN LISTS priv_pkgs)
    list(APPEND requires_private chainkit-${p})
  endforeach()
  foreach(kind IN ITEMS pub priv)
    foreach(dep IN LISTS ${kind}_deps)
      set(pc "")
      set(flags "")
      set(find "")
      if(dep MATCHES "^PkgConfig::(.*)$")
        get_property(pc GLOBAL PROPERTY CHAINKIT_PKGCONFIG_MODULE_${CMAKE_MATCH_1})
        set(find "PKGCONFIG ${CMAKE_MATCH_1} ${pc}")
      else()
        get_property(known GLOBAL PROPERTY CHAINKIT_DEP_KNOWN_${dep})
        if(NOT known)
          message(FATAL_ERROR "chainkit_${pkg} links ${dep}: say in cmake/Install.cmake "
            "(chainkit_third_party) how a consumer finds it")
        endif()
        get_property(pc GLOBAL PROPERTY CHAINKIT_DEP_PC_${dep})
        get_property(flags GLOBAL PROPERTY CHAINKIT_DEP_LIBS_${dep})
        get_property(f GLOBAL PROPERTY CHAINKIT_DEP_FIND_${dep})
        if(f)
          set(find "CMAKE ${f}")
        endif()
      endif()
      if(find AND (kind STREQUAL "pub" OR NOT type STREQUAL "SHARED_LIBRARY"))
        string(REPLACE ";" " " find "${find}")
        list(APPEND finds "${find}")
      endif()
      # A static archive's users link what it links; a shared library's
      # private needs are its own (only pkg-config --static asks for them).
      if(kind STREQUAL "pub" OR type STREQUAL "STATIC_LIBRARY")
        list(APPEND requires ${pc})
        string(APPEND libs " ${flags}")
      else()
        list(APPEND requires_private ${pc})
        list(APPEND libs_private ${flags})
      endif()
    endforeach()
  endforeach()
  string(REPLACE ";" "|" finds_text "${finds}")
  string(APPEND table "set(_chainkit_pkgs_${pkg} ${all_pkgs})\n"
    "set(_chainkit_finds_${pkg} \"${finds_text}\")\n")

  # pkg-config: chainkit-<pkg>.pc. A static archive's chainkit packages are
  # public requirements, since its users link them.
  if(type STREQUAL "STATIC_LIBRARY")
    list(APPEND requires ${requires_private})
    list(FILTER requires_private EXCLUDE REGEX "^chainkit-")
  endif()
  set(pc_libs "")
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    set(pc_libs "-L\${libdir} -lchainkit_${pkg}")
  endif()
  # The start-up symbols the package's targets force in (chainkit/startup).
  get_target_property(options ${t} INTERFACE_LINK_OPTIONS)
  if(NOT options)
    set(options "")
  endif()
  foreach(option IN LISTS options)
    if(option MATCHES "^LINKER:(--undefined=.*)$")
      string(APPEND pc_libs " -Wl,${CMAKE_MATCH_1}")
    endif()
  endforeach()
  string(APPEND pc_libs "${libs}")
  string(STRIP "${pc_libs}" pc_libs)
  list(REMOVE_DUPLICATES requires)
  list(REMOVE_DUPLICATES requires_private)
  string(REPLACE ";" " " pc_requires "${requires}")
  string(REPLACE ";" " " pc_requires_private "${requires_private}")
  string(REPLACE ";" " " pc_libs_private "${libs_private}")
  set(pc_name chainkit-${pkg})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/chainkit.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/chainkit-${pkg}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/chainkit-${pkg}.pc DESTINATION ${pcdir})
endforeach()
list(REMOVE_DUPLICATES components)
string(APPEND table "set(_chainkit_components ${components})\n")
set(CHAINKIT_PACKAGE_TABLE "${table}")

configure_package_config_file(cmake/chainkitConfig.cmake.in
  ${PROJECT_BINARY_DIR}/chainkitConfig.cmake INSTALL_DESTINATION ${cfgdir})
# Only a major version may break the API or the ABI (README.md, "Versions"),
# which is also the shared libraries' SONAME.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/chainkitConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/chainkitConfig.cmake
  ${PROJECT_BINARY_DIR}/chainkitConfigVersion.cmake DESTINATION ${cfgdir})
install(FILES LICENSE CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The whole set at once: chainkit.pc requires every component's packages.
set(requires "")
foreach(p IN LISTS component_pkgs)
  list(APPEND requires chainkit-${p})
endforeach()
string(REPLACE ";" " " pc_requires "${requires}")
set(pc_requires_private "")
set(pc_libs_private "")
set(pc_libs "")
set(pc_name chainkit)
configure_file(cmake/chainkit.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/chainkit.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/chainkit.pc DESTINATION ${pcdir})
