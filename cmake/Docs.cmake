# cmake --build --preset docs: the HTML API reference (Doxygen) in
# <build>/docs/html, installed under share/doc/chainkit/html once built.
# Any Doxygen warning fails it, a public name without a /// comment too.
# -DCHAINKIT_DOCS_ALLOW_UNDOCUMENTED=ON lists every public name, documented or
# not, and fails only on faults in the comments (for work in progress).
find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
  return()
endif()
option(CHAINKIT_DOCS_ALLOW_UNDOCUMENTED "Docs: list public names without a /// comment instead of failing" OFF)
if(CHAINKIT_DOCS_ALLOW_UNDOCUMENTED)
  set(CHAINKIT_DOCS_UNDOCUMENTED NO)
  set(CHAINKIT_DOCS_EXTRACT_ALL YES)
else()
  set(CHAINKIT_DOCS_UNDOCUMENTED YES)
  set(CHAINKIT_DOCS_EXTRACT_ALL NO)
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
