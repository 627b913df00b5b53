#pragma once

/// The syntax pass: a document is checked as a whole before anything is
/// decoded, so that bad syntax never leaves a half-filled target.

#include <array>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/error/error.hpp"

namespace chainkit::json {

/// Nesting deeper than this is refused, so that no input can exhaust the stack
/// of a reader further on.
inline constexpr std::size_t maxDepth = 10000;

/// Bad JSON syntax. `Offset` is the index of the offending byte, or the input
/// size when the input ends too early.
class CHAINKIT_API SyntaxError final : public ErrorBase {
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
CHAINKIT_API Error Validate(std::string_view data);

namespace detail {
/// A string the syntax pass found: offsets of its two quotes, and whether it
/// holds an escape, so that the decoding pass need not scan it a second time.
struct CHAINKIT_API StringSpan {
    std::size_t open;
    std::size_t close;
    bool escaped;
    std::size_t alphabet;  ///< base64 alphabet characters it begins with, as far as seen
};
static_assert(std::is_trivial_v<StringSpan>, "a big document's list is never filled up front");
/// Bytes from quote to quote that make a string long: every long string is
/// kept, at most one entry per this many input bytes.
inline constexpr std::size_t longString = 512;
/// Short strings kept besides, the first of them in document order; the
/// decoding pass scans the ones after these itself.
inline constexpr std::size_t shortStrings = 64;

/// The strings of one document the syntax pass hands on, in document order,
/// with room sized from the document's length up front: on the stack for a
/// small document, one allocation for a big one. The room is for the worst
/// case, of which a document touches only what it fills; it comes from
/// malloc, whose big blocks are fresh pages, so that no replacement of
/// operator new that faults in or backs its blocks with huge pages spends
/// time on the rest.
class CHAINKIT_API StringList {
public:
    explicit StringList(std::size_t documentSize) {
        if (const std::size_t most = documentSize / longString + shortStrings;
            most > small_.size()) {
            large_.reset(static_cast<StringSpan*>(std::malloc(most * sizeof(StringSpan))));
            if (!large_) throw std::bad_alloc();
            data_ = large_.get();
        } else {
            data_ = &small_[0];
        }
    }
    StringList(const StringList&) = delete;
    StringList& operator=(const StringList&) = delete;

    /// Only the syntax pass adds, and never past the bound the size gives.
    void push(const StringSpan& s) noexcept {
        if (s.close - s.open < longString) {
            if (shorts_ == shortStrings) return;
            ++shorts_;
        }
        data_[size_++] = s;
    }
    std::span<const StringSpan> spans() const noexcept { return {data_, size_}; }

private:
    // Left unset, as is the large array: only pushed entries are read.
    std::array<StringSpan, 16 + shortStrings> small_;
    struct Free {
        void operator()(StringSpan* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<StringSpan, Free> large_;
    StringSpan* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t shorts_ = 0;
};

struct AlphabetScan;
/// `Validate`, noting in `strings` (made for `data`'s size) every long string
/// and the first `shortStrings` short ones; with `wide`, also the base64 runs
/// that long strings begin with.
CHAINKIT_API Error validate(std::string_view data, StringList& strings,
                            const AlphabetScan* wide = nullptr);
}  // namespace detail

/// The quoted form of one byte used in syntax messages (see `Validate`).
CHAINKIT_API std::string quoteChar(unsigned char c);

}  // namespace chainkit::json
