// SPDX-License-Identifier: Apache-2.0
#pragma once

// Included first by every public header: below C++20 a build stops here with
// one clear error, rather than with errors deep inside the headers. The
// missing header after #error stops the compiler, which would go on past it.
#if !defined(__cplusplus) || __cplusplus < 202002L
#error "chainkit needs C++20 or later: compile with -std=c++20"
#include <stopped: chainkit needs C++20>
#endif
