// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Stream output of `Hash` and `Address`: their String() text. Apart from
/// types.hpp, so that only a program that asks for streams gets them.

#include <ostream>

#include "chainkit/common/types.hpp"

namespace chainkit::common {

/// Writes h.String().
inline std::ostream& operator<<(std::ostream& os, const Hash& h) {
    return os << h.String();
}

/// Writes a.String(), checksummed.
inline std::ostream& operator<<(std::ostream& os, const Address& a) {
    return os << a.String();
}

}  // namespace chainkit::common
