// SPDX-License-Identifier: Apache-2.0
#pragma once

/// @file
/// The C++20 check and `CHAINKIT_API`, included first by every public header.

// Included first by every public header: below C++20 a build stops here with
// one clear error, rather than with errors deep inside the headers. The
// missing header after #error stops the compiler, which would go on past it.
#if !defined(__cplusplus) || __cplusplus < 202002L
#error "chainkit needs C++20 or later: compile with -std=c++20"
#include <stopped: chainkit needs C++20>
#endif

/// Marks a declaration as part of a library's API: the libraries are built
/// with hidden visibility, so in a shared build only what carries it is
/// exported. It goes on the declaration line: `class CHAINKIT_API Logger {`,
/// `CHAINKIT_API Error Parse(...);`, `[[nodiscard]] CHAINKIT_API Result F();`,
/// `CHAINKIT_API extern const Kind ErrX;`. Every class of a header carries it
/// (its typeinfo, and the templates made over it, are then one across the
/// libraries); inline functions and templates need none.
#define CHAINKIT_API [[gnu::visibility("default")]]
