# The build tree's links to the public headers (chainkit_library) are made
# afresh at each configure, so none outlives its header.
file(REMOVE_RECURSE ${PROJECT_BINARY_DIR}/include)

# chainkit_library(<pkg> [SOURCES ...] [HEADERS ...] [DEPS ...] [PRIVATE_DEPS ...] [COMPONENT name])
# One library per package (no sources: header-only): target chainkit_<pkg>,
# alias chainkit::<pkg>, exported as chainkit::<pkg>. Static archives of
# position-independent code by default (a plugin or a binding can link them),
# shared libraries with BUILD_SHARED_LIBS=ON (SONAME from the major version).
# Either way symbols are hidden unless declared CHAINKIT_API
# (platform/cxx20.hpp), so the API is what the headers mark. The package's
# component and pkg-config file follow from its folder and its DEPS
# (cmake/Install.cmake).
#
# HEADERS lists the public ones, the package's contract; every other header of
# the folder is internal. Public headers live under the one folder chainkit/:
# a package in chainkit/... keeps its path ("chainkit/common/types.hpp"), any
# other gains the prefix ("platform/io/writer.hpp" is
# "chainkit/platform/io/writer.hpp"), and they include each other by those
# paths. Users of the targets see those paths alone: installed under
# include/, and in the build tree as links under <build>/include/. The
# project's own code also reaches every header by its path from the source
# root (chainkit_flags).
function(chainkit_library pkg)
  cmake_parse_arguments(L "" "COMPONENT" "SOURCES;HEADERS;DEPS;PRIVATE_DEPS" ${ARGN})
  set(t chainkit_${pkg})
  if(L_SOURCES)
    add_library(${t} ${L_SOURCES})
    set(pub PUBLIC)
    target_link_libraries(${t} PRIVATE ${L_PRIVATE_DEPS} $<BUILD_INTERFACE:chainkit_flags>)
    set_target_properties(${t} PROPERTIES POSITION_INDEPENDENT_CODE ${CHAINKIT_PIC}
      C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
      VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} INSTALL_RPATH "$ORIGIN")
    # A shared library resolves every symbol it uses when it links (the
    # sanitizers' runtimes come with the program instead).
    if(BUILD_SHARED_LIBS AND NOT CHAINKIT_SANITIZE)
      target_link_options(${t} PRIVATE LINKER:--no-undefined)
    endif()
  else()
    add_library(${t} INTERFACE)  # header-only
    set(pub INTERFACE)
  endif()
  add_library(chainkit::${pkg} ALIAS ${t})
  set_target_properties(${t} PROPERTIES EXPORT_NAME ${pkg} OUTPUT_NAME chainkit_${pkg})
  target_include_directories(${t} ${pub}
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${t} ${pub} cxx_std_20)
  target_link_libraries(${t} ${pub} ${L_DEPS})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT rel MATCHES "^chainkit(/|$)")
    set(rel chainkit/${rel})
  endif()
  foreach(h IN LISTS L_HEADERS)
    get_filename_component(dir ${PROJECT_BINARY_DIR}/include/${rel}/${h} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${h} ${PROJECT_BINARY_DIR}/include/${rel}/${h}
      SYMBOLIC)
  endforeach()
  set_property(TARGET ${t} PROPERTY CHAINKIT_DIR ${rel})
  set_property(TARGET ${t} PROPERTY CHAINKIT_COMPONENT "${L_COMPONENT}")
  if(CHAINKIT_INSTALL)
    foreach(h IN LISTS L_HEADERS)
      get_filename_component(dir ${h} DIRECTORY)
      install(FILES ${h} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${rel}/${dir})
    endforeach()
  endif()
  set_property(GLOBAL APPEND PROPERTY CHAINKIT_PACKAGES ${pkg})
endfunction()

# chainkit_test(<name> [WIDTHS] SOURCES ... LIBS ... [LABELS ...])
# A GoogleTest binary beside the code it tests, registered as one ctest.
# WIDTHS, for code with vector steps: one ctest per width instead,
# <name>@avx512, <name>@avx2 and <name>@base, each with the wider steps turned
# off through glibc's tunables; a width the CPU lacks is reported as skipped
# (platform/cpu/width_check.cpp).
function(chainkit_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(T "WIDTHS" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(T_WIDTHS)
    list(APPEND T_SOURCES ${PROJECT_SOURCE_DIR}/platform/cpu/width_check.cpp)
    list(APPEND T_LIBS chainkit::cpu)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main $<BUILD_INTERFACE:chainkit_flags>)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  if(NOT T_WIDTHS)
    add_test(NAME ${name} COMMAND ${name})
    set(tests ${name})
  else()
    set(tests "")
    foreach(width IN ITEMS avx512 avx2 base)
      add_test(NAME ${name}@${width} COMMAND ${name})
      set(env "CHAINKIT_TEST_WIDTH=${width}")
      if(width STREQUAL "avx2")
        list(APPEND env "GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX512F")
      elseif(width STREQUAL "base")
        list(APPEND env "GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-AVX512F")
      endif()
      set_tests_properties(${name}@${width} PROPERTIES ENVIRONMENT "${env}"
        SKIP_REGULAR_EXPRESSION "this CPU lacks it")
      list(APPEND tests ${name}@${width})
    endforeach()
  endif()
  # A scratch folder of each test's own (gtest's TempDir()): the runs of one
  # binary at several widths, or in several builds, go side by side.
  foreach(test IN LISTS tests)
    set(tmp ${PROJECT_BINARY_DIR}/tests/tmp/${test})
    file(MAKE_DIRECTORY ${tmp})
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "TEST_TMPDIR=${tmp}/")
  endforeach()
  if(T_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
