// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// Name/value labels, of registered metrics and of exemplars.

#include <compare>
#include <string>
#include <vector>

namespace chainkit::metrics {

struct CHAINKIT_API Label {
    std::string Name, Value;
    friend auto operator<=>(const Label&, const Label&) = default;
    friend bool operator==(const Label&, const Label&) = default;
};
/// Always held sorted by name, each name once.
using Labels = std::vector<Label>;

}  // namespace chainkit::metrics
