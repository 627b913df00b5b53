# cmake --build --preset docs: the HTML API reference (Doxygen) in
# <build>/docs/html, installed under share/doc/chainkit/html once built.
# Any Doxygen warning fails it. -DCHAINKIT_DOCS_UNDOCUMENTED=YES lists the
# public names that have no /// comment yet (as warnings, not failing).
find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
  return()
endif()
set(CHAINKIT_DOCS_UNDOCUMENTED NO CACHE STRING "Warn for public names without a /// comment (YES/NO)")
if(CHAINKIT_DOCS_UNDOCUMENTED)
  set(CHAINKIT_DOCS_AS_ERROR NO)
  set(CHAINKIT_DOCS_UNDOCUMENTED YES)
  set(CHAINKIT_DOCS_EXTRACT_ALL NO)
else()
  set(CHAINKIT_DOCS_AS_ERROR FAIL_ON_WARNINGS)
  set(CHAINKIT_DOCS_EXTRACT_ALL YES)
endif()
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)
add_custom_target(docs
  COMMAND ${CMAKE_COMMAND} -E remove_directory ${PROJECT_BINARY_DIR}/docs
  COMMAND ${DOXYGEN_EXECUTABLE} ${PROJECT_BINARY_DIR}/Doxyfile
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  COMMENT "API reference in ${PROJECT_BINARY_DIR}/docs/html"
  VERBATIM)
if(CHAINKIT_INSTALL)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/docs/html DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)
endif()
