#pragma once

// For tests: whether a line has the fatal logger's shape, that is
// "DDDD/DD/DD DD:DD:DD " (D a digit), then the message and a line feed.

#include <string_view>

namespace chainkit::fatal::testing {

inline bool IsDatedLine(std::string_view line, std::string_view message) {
    constexpr std::string_view shape = "0000/00/00 00:00:00 ";
    if (line.size() != shape.size() + message.size() + 1) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
    }
    return line.substr(shape.size(), message.size()) == message && line.back() == '\n';
}

}  // namespace chainkit::fatal::testing
