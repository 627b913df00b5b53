# Checks made inside examples/consumer's own configure (the package tests pass
# this file as CMAKE_PROJECT_app_INCLUDE), once the project has defined all it
# defines:
# - with CHAINKIT_SOURCE_DIR, the chainkit subproject defined libraries only:
#   no tests, commands, benchmarks, fuzzers or helper programs;
# - with HEADER_ROOT (the installed include folder), every installed header
#   compiles on its own with only the package's targets, so one that needs a
#   header left out of the installation fails the build.
function(chainkit_libraries_only dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC|INTERFACE|OBJECT)_LIBRARY$")
      message(FATAL_ERROR "the chainkit subproject defined ${t}, a ${type}")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    chainkit_libraries_only(${sub})
  endforeach()
endfunction()

function(chainkit_installed_headers)
  get_property(imported DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY IMPORTED_TARGETS)
  list(FILTER imported INCLUDE REGEX "^chainkit::")
  file(GLOB_RECURSE headers RELATIVE ${HEADER_ROOT} ${HEADER_ROOT}/*.hpp)
  if(NOT headers)
    message(FATAL_ERROR "no headers installed under ${HEADER_ROOT}")
  endif()
  set(sources "")
  foreach(h IN LISTS headers)
    string(MAKE_C_IDENTIFIER ${h} id)
    file(WRITE ${CMAKE_BINARY_DIR}/headers/${id}.cpp "#include \"${h}\"\n")
    list(APPEND sources ${CMAKE_BINARY_DIR}/headers/${id}.cpp)
  endforeach()
  add_library(installed_headers OBJECT ${sources})
  target_link_libraries(installed_headers PRIVATE ${imported})
  add_dependencies(app installed_headers)
endfunction()

if(CHAINKIT_SOURCE_DIR)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR}
    CALL chainkit_libraries_only ${CHAINKIT_SOURCE_DIR})
endif()
if(HEADER_ROOT)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL chainkit_installed_headers)
endif()
