# chainkit/version.hpp, from project()'s version: made in the build tree
# beside the links to the public headers, and installed with them.
set(version_header ${PROJECT_BINARY_DIR}/include/chainkit/version.hpp)
file(CONFIGURE OUTPUT ${version_header} CONTENT [[// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// The version of the chainkit libraries these headers belong to. A minor
/// version adds to the API and ABI and keeps what was there; only a major
/// version may change or remove anything (README.md, "Versions").

/// The major version: the libraries' SONAME; a change may break users.
#define CHAINKIT_VERSION_MAJOR @PROJECT_VERSION_MAJOR@
/// The minor version: additions only.
#define CHAINKIT_VERSION_MINOR @PROJECT_VERSION_MINOR@
/// The patch version: fixes only.
#define CHAINKIT_VERSION_PATCH @PROJECT_VERSION_PATCH@
/// The three as one number, major * 10000 + minor * 100 + patch, for `#if`.
#define CHAINKIT_VERSION (CHAINKIT_VERSION_MAJOR * 10000 + CHAINKIT_VERSION_MINOR * 100 + CHAINKIT_VERSION_PATCH)
/// The version as text, "major.minor.patch".
#define CHAINKIT_VERSION_STRING "@PROJECT_VERSION@"
]] @ONLY)
if(CHAINKIT_INSTALL)
  install(FILES ${version_header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/chainkit)
endif()
