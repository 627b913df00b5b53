/*
 * Checks a whole document against the JSON grammar in one forward pass and can note where its
 * strings lie for a later reader. The pass is a state machine of three labels: `value` reads a
 * token or opens a container, `key` reads an object key and its colon, and `after` decides from
 * the innermost open container what may follow. The token readers share one cursor and leave it
 * just past what they accepted, or at the byte at fault. The first error ends the pass. Nothing
 * rewinds the cursor, so a checker serves for one run.
 */
#include "platform/json/syntax.hpp"

#include <array>
#include <cstdint>

#include "platform/json/scan.hpp"
#include "platform/json/string_scan.hpp"
#include "platform/print/hex.hpp"

namespace chainkit::json {
namespace {

using detail::isDigit;

constexpr bool isHex(char c) noexcept {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/// One pass over the input, keeping only the kind of each open container
/// (one bit per level), so memory and stack stay fixed whatever the input.
class Checker {
public:
    // Keeps pointers into `data`, which must outlive the checker. With `strings` null nothing is
    // noted.
    Checker(std::string_view data, detail::StringList* strings,
            const detail::AlphabetScan* wide = nullptr)
        : begin_(data.data()),
          p_(data.data()),
          end_(data.data() + data.size()),
          strings_(strings),
          wide_(wide) {}

    Error run();

private:
    // The offset is the length of the input, one past its last byte: 3 for `[1,`.
    Error eof() const {
        return Error::make<SyntaxError>("unexpected end of JSON input",
                                        static_cast<std::size_t>(end_ - begin_));
    }
    // Reads the byte at `at`, so callers rule out `end_` first. Offsets count from zero: `[1 2]`
    // fails at 3, on the `2`.
    Error bad(const char* at, std::string_view where) const {
        std::string msg = "invalid character ";
        msg += quoteChar(static_cast<unsigned char>(*at));
        msg += ' ';
        msg += where;
        return Error::make<SyntaxError>(std::move(msg), static_cast<std::size_t>(at - begin_));
    }

    /// Opens a level; false past `maxDepth`.
    bool push(bool object) {
        if (depth_ == maxDepth) return false;
        // A word is cleared when its first level opens, so the 1.2 KiB of
        // kinds need no clearing up front.
        auto& word = kinds_[depth_ / 64];
        // Level 70, counted from zero, is bit 6 of word 1.
        const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
        if (depth_ % 64 == 0) word = 0;
        // The bit is written for arrays too, since a closed level leaves its kind behind: in
        // `[{},[` the second inner container reuses the bit the object had set.
        word = object ? (word | bit) : (word & ~bit);
        ++depth_;
        return true;
    }
    // Needs an open container: at depth 0 the subtraction would wrap, so `after` deals with that
    // depth first.
    bool inObject() const { return (kinds_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1; }

    // A refused `push` leaves p_ on the bracket, so the offset is that of the container one level
    // too many.
    Error tooDeep() const {
        return Error::make<SyntaxError>("exceeded max depth",
                                        static_cast<std::size_t>(p_ - begin_));
    }

    /// A string from just past its opening quote whose first special byte is
    /// its closing quote, as most are; false, with p_ kept, for any other.
    [[gnu::always_inline]] bool plainString() {
        // The plain scan in line: most readers want no base64 runs.
        const char* run = p_;
        const char* const q = wide_ == nullptr ? detail::scanString(p_, end_)
                                               : detail::scanStringNoting(p_, end_, run, wide_);
        // Nothing has been noted yet, so `string` can scan again from the same place and the
        // string still enters the list once.
        if (q == end_ || *q != '"') return false;
        // Without `wide_`, `run` still equals p_ and the noted length is 0, meaning nothing is
        // known about the alphabet.
        note(p_ - 1, q, false, static_cast<std::size_t>(run - p_));
        p_ = q + 1;
        return true;
    }
    // Both offsets are those of the quotes: in `{"ab":1}` the key is noted as 1 and 4, with its
    // content between them.
    void note(const char* open, const char* close, bool escaped, std::size_t alphabet) {
        if (strings_ != nullptr)
            strings_->push({static_cast<std::size_t>(open - begin_),
                            static_cast<std::size_t>(close - begin_), escaped, alphabet});
    }

    // Each reads one token from p_ on and returns its error, empty when it is good.
    Error string();
    Error number();
    Error literal(std::string_view word);

    const char* const begin_;
    const char* p_;
    const char* const end_;
    std::size_t depth_ = 0;
    // Left uninitialised; `push` writes a level's bit before `inObject` can read it.
    std::array<std::uint64_t, (maxDepth + 63) / 64> kinds_;
    detail::StringList* strings_;
    const detail::AlphabetScan* wide_;
};

// p_ is just past the opening quote.
Error Checker::string() {
    const char* const open = p_ - 1;
    bool escaped = false;
    for (;;) {
        p_ = detail::scanString(p_, end_);
        if (p_ == end_) return eof();
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            // No alphabet run is claimed for a string read on this path.
            note(open, p_, escaped, 0);
            ++p_;
            return {};
        }
        if (c < 0x20) return bad(p_, "in string literal");
        // The scan stops only at a quote, a control character or a backslash, so this is a
        // backslash.
        escaped = true;
        if (++p_ == end_) return eof();
        switch (*p_) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                ++p_;
                break;
            // Four hex digits are all that is asked; whether surrogates pair up is not judged
            // here.
            case 'u':
                ++p_;
                for (int i = 0; i < 4; ++i, ++p_) {
                    if (p_ == end_) return eof();
                    if (!isHex(*p_)) return bad(p_, "in \\u hexadecimal character escape");
                }
                break;
            default:
                return bad(p_, "in string escape code");
        }
    }
}

// Starts on a minus sign or a digit, as the switch in `run` ensures, and stops at the first byte
// that cannot continue the number. For `01` it takes the `0`, and `after` then rejects the `1`.
Error Checker::number() {
    if (*p_ == '-') {
        if (++p_ == end_) return eof();
        if (!isDigit(*p_)) return bad(p_, "in numeric literal");
    }
    // A leading zero stands alone; what follows it is judged by the caller.
    if (*p_++ != '0')
        while (p_ != end_ && isDigit(*p_)) ++p_;
    if (p_ != end_ && *p_ == '.') {
        if (++p_ == end_) return eof();
        if (!isDigit(*p_)) return bad(p_, "after decimal point in numeric literal");
        while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    // The exponent may follow the integer part directly, as in `1e5`; after an optional sign at
    // least one digit must come.
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        if (++p_ == end_) return eof();
        if (*p_ == '+' || *p_ == '-')
            if (++p_ == end_) return eof();
        if (!isDigit(*p_)) return bad(p_, "in exponent of numeric literal");
        while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    return {};
}

// p_ is at the first letter, already known to match.
Error Checker::literal(std::string_view word) {
    ++p_;
    // `nulx` fails at offset 3, expecting 'l'. A longer word such as `nullx` passes here and is
    // rejected in `after`.
    for (std::size_t i = 1; i < word.size(); ++i, ++p_) {
        if (p_ == end_) return eof();
        if (*p_ != word[i]) {
            std::string where = "in literal ";
            where += word;
            where += " (expecting ";
            where += quoteChar(static_cast<unsigned char>(word[i]));
            where += ')';
            return bad(p_, where);
        }
    }
    return {};
}

// Compact documents have no white space between tokens, so each place that
// skips some first tests for the byte it expects.
Error Checker::run() {
value:
    if (p_ == end_ || detail::isSpace(*p_)) [[unlikely]] {
        p_ = detail::skipSpace(p_, end_);
        if (p_ == end_) return eof();
    }
    switch (*p_) {
        case '{':
            // The level opens before p_ moves, which `tooDeep` relies on for its offset.
            if (!push(true)) return tooDeep();
            p_ = detail::skipSpace(p_ + 1, end_);
            if (p_ == end_) return eof();
            // An empty object is accepted only here, right after the brace. After a comma a key is
            // required, so `{"a":1,}` fails.
            if (*p_ == '}') {
                ++p_;
                --depth_;
                goto after;
            }
            if (*p_ != '"') return bad(p_, "looking for beginning of object key string");
            goto key;
        case '[':
            if (!push(false)) return tooDeep();
            p_ = detail::skipSpace(p_ + 1, end_);
            if (p_ == end_) return eof();
            // Likewise for arrays: in `[1,]` the comma leads back to `value`, where `]` starts no
            // value.
            if (*p_ == ']') {
                ++p_;
                --depth_;
                goto after;
            }
            goto value;
        case '"':
            ++p_;
            if (!plainString())
                if (Error e = string()) return e;
            goto after;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            if (Error e = number()) return e;
            goto after;
        case 't':
            if (Error e = literal("true")) return e;
            goto after;
        case 'f':
            if (Error e = literal("false")) return e;
            goto after;
        case 'n':
            if (Error e = literal("null")) return e;
            goto after;
        default:
            return bad(p_, "looking for beginning of value");
    }

key:  // p_ is at the key's opening quote
    ++p_;
    if (!plainString())
        if (Error e = string()) return e;
    if (p_ == end_ || *p_ != ':') [[unlikely]] {
        p_ = detail::skipSpace(p_, end_);
        if (p_ == end_) return eof();
        if (*p_ != ':') return bad(p_, "after object key");
    }
    ++p_;
    goto value;

after:  // a value has just ended
    if (p_ != end_ && detail::isSpace(*p_)) [[unlikely]]
        p_ = detail::skipSpace(p_, end_);
    // One value makes a document: white space may trail it, but `1 2` fails at offset 2.
    if (depth_ == 0) {
        if (p_ != end_) return bad(p_, "after top-level value");
        return {};
    }
    if (p_ == end_) return eof();
    if (inObject()) {
        if (*p_ == ',') {
            ++p_;
            if (p_ == end_ || *p_ != '"') [[unlikely]] {
                p_ = detail::skipSpace(p_, end_);
                if (p_ == end_) return eof();
                if (*p_ != '"') return bad(p_, "looking for beginning of object key string");
            }
            goto key;
        }
        if (*p_ != '}') return bad(p_, "after object key:value pair");
    } else {
        if (*p_ == ',') {
            ++p_;
            goto value;
        }
        if (*p_ != ']') return bad(p_, "after array element");
    }
    // The bracket matches the open container. Closing it ends a value of the parent, so control
    // returns to `after`: in `[[1]]` the two closing brackets take depth 2 to 1, then 0. Looping
    // instead of recursing keeps the stack flat.
    ++p_;
    --depth_;
    goto after;
}

}  // namespace

// Gives the byte in single quotes, escaped where it would not print: a newline becomes '\n', byte
// 0xC3 becomes '\xc3'. Input is taken bytewise, so a multi-byte character shows only the byte
// passed in.
std::string quoteChar(unsigned char c) {
    std::string s = "'";
    switch (c) {
        case '\'':
            s += "\\'";
            break;
        case '\\':
            s += "\\\\";
            break;
        case '\a':
            s += "\\a";
            break;
        case '\b':
            s += "\\b";
            break;
        case '\t':
            s += "\\t";
            break;
        case '\n':
            s += "\\n";
            break;
        case '\v':
            s += "\\v";
            break;
        case '\f':
            s += "\\f";
            break;
        case '\r':
            s += "\\r";
            break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                s += static_cast<char>(c);
            } else {
                char hex[2];
                const std::uint8_t b = c;
                print::hexLower({&b, 1}, hex);
                s += "\\x";
                // `hex` has no terminating zero, hence the explicit length.
                s.append(hex, 2);
            }
    }
    s += '\'';
    return s;
}

Error Validate(std::string_view data) {
    return Checker(data, nullptr).run();
}

// Strings are noted as they are passed, so after an error the list still holds those that ended
// before it.
Error detail::validate(std::string_view data, StringList& strings, const AlphabetScan* wide) {
    return Checker(data, &strings, wide).run();
}

}  // namespace chainkit::json
