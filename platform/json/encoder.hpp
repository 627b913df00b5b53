#pragma once

/// The writing pass's output: one compact document appended to a string, with
/// the nesting counted so that nothing is written that the reader would refuse.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/json/base64.hpp"
#include "platform/json/syntax.hpp"
#include "platform/json/text.hpp"

namespace chainkit::json {

/// Refused by the writer for records nested deeper than `maxDepth`: the reader
/// would not take the document back.
CHAINKIT_API extern const FixedError
    ErrMaxDepth;  ///< "json: value nested deeper than 10000 levels"

class CHAINKIT_API Encoder {
public:
    explicit Encoder(std::string& out) noexcept : out_(out) {}

    void put(char c) { out_ += c; }
    void put(std::string_view s) { out_.append(s); }
    void putUint(std::uint64_t v) {
        char buf[20];
        out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    }
    void putString(std::string_view text) { detail::appendQuoted(text, out_); }
    /// A JSON string of the padded base64 text of `bytes`.
    void putBase64(std::span<const std::uint8_t> bytes);

    /// Opening an object: false (and nothing to close) past `maxDepth` levels.
    bool enter() noexcept {
        if (depth_ == maxDepth) return false;
        ++depth_;
        return true;
    }
    void leave() noexcept { --depth_; }

private:
    std::string& out_;
    std::size_t depth_ = 0;
};

/// The decimal digits of `v`.
constexpr std::size_t uintSize(std::uint64_t v) noexcept {
    std::size_t n = 1;
    for (; v >= 10; v /= 10) ++n;
    return n;
}

}  // namespace chainkit::json
