// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Name/value labels, of registered metrics and of exemplars.

#include <compare>
#include <string>
#include <vector>

namespace chainkit::metrics {

/// One label of a metric or an exemplar.
struct CHAINKIT_API Label {
    /// The label's name and value.
    ///@{
    std::string Name, Value;
    ///@}
    /// By name, then by value.
    friend auto operator<=>(const Label&, const Label&) = default;
    /// Equal when name and value are.
    friend bool operator==(const Label&, const Label&) = default;
};
/// Always held sorted by name, each name once.
using Labels = std::vector<Label>;

}  // namespace chainkit::metrics
