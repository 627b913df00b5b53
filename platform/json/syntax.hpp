#pragma once

/// The syntax pass: a document is checked as a whole before anything is
/// decoded, so that bad syntax never leaves a half-filled target.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace chainkit::json {

/// Nesting deeper than this is refused, so that no input can exhaust the stack
/// of a reader further on.
inline constexpr std::size_t maxDepth = 10000;

/// Bad JSON syntax. `Offset` is the index of the offending byte, or the input
/// size when the input ends too early.
class SyntaxError final : public ErrorBase {
public:
    SyntaxError(std::string msg, std::size_t offset) : msg_(std::move(msg)), Offset(offset) {}
    std::string Error() const override { return msg_; }

private:
    std::string msg_;

public:
    std::size_t Offset;
};

/// Empty when `data` is exactly one JSON value with nothing but white space
/// around it; otherwise the first syntax error in reading order.
///
/// Messages: "unexpected end of JSON input" when the input ends inside a value;
/// "exceeded max depth" beyond `maxDepth` nested arrays and objects; otherwise
/// "invalid character C WHERE". C is the offending byte in single quotes:
/// printable ASCII as itself ('x', '"'), with a backslash for the quote and the
/// backslash ('\'', '\\'), control characters as the escapes '\a' '\b' '\t'
/// '\n' '\v' '\f' '\r' or else '\xNN', and DEL and every byte of 0x80 and
/// above as '\xNN' (two lowercase hex digits), since a lone byte of a UTF-8
/// sequence is no character of its own.
Error Validate(std::string_view data);

namespace detail {
/// A string the syntax pass found: offsets of its two quotes, and whether it
/// holds an escape. Kept for long strings only, so that the decoding pass
/// need not scan them a second time.
struct StringSpan {
    std::size_t open;
    std::size_t close;
    bool escaped;
};
/// Bytes from quote to quote; at most one entry per this many input bytes.
inline constexpr std::size_t longString = 512;

/// Room for every long string of one document, sized from its length up
/// front: on the stack for a small document, one allocation for a big one.
class LongStrings {
public:
    explicit LongStrings(std::size_t documentSize) {
        if (const std::size_t most = documentSize / longString; most > small_.size()) {
            large_ = std::make_unique_for_overwrite<StringSpan[]>(most);
            data_ = large_.get();
        } else {
            data_ = &small_[0];
        }
    }
    LongStrings(const LongStrings&) = delete;
    LongStrings& operator=(const LongStrings&) = delete;

    /// Only the syntax pass adds, and never past the bound the size gives.
    void push(const StringSpan& s) noexcept { data_[size_++] = s; }
    std::span<const StringSpan> spans() const noexcept { return {data_, size_}; }

private:
    std::array<StringSpan, 16> small_;  // left unset: only pushed entries are read
    std::unique_ptr<StringSpan[]> large_;
    StringSpan* data_ = nullptr;
    std::size_t size_ = 0;
};

/// `Validate`, noting every string of at least `longString` bytes in `longs`,
/// which was made for `data`'s size.
Error validate(std::string_view data, LongStrings& longs);
}  // namespace detail

/// The quoted form of one byte used in syntax messages (see `Validate`).
std::string quoteChar(unsigned char c);

}  // namespace chainkit::json
