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
    Checker(std::string_view data, detail::LongStrings* longs)
        : begin_(data.data()), p_(data.data()), end_(data.data() + data.size()), longs_(longs) {}

    Error run();

private:
    bool eof() {
        err_ = Error::make<SyntaxError>("unexpected end of JSON input",
                                        static_cast<std::size_t>(end_ - begin_));
        return false;
    }
    bool bad(const char* at, std::string_view where) {
        std::string msg = "invalid character ";
        msg += quoteChar(static_cast<unsigned char>(*at));
        msg += ' ';
        msg += where;
        err_ = Error::make<SyntaxError>(std::move(msg), static_cast<std::size_t>(at - begin_));
        return false;
    }

    bool push(bool object) {
        if (depth_ == maxDepth) {
            err_ = Error::make<SyntaxError>("exceeded max depth",
                                            static_cast<std::size_t>(p_ - begin_));
            return false;
        }
        // A word is cleared when its first level opens, so the 1.2 KiB of
        // kinds need no clearing up front.
        auto& word = kinds_[depth_ / 64];
        const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
        if (depth_ % 64 == 0) word = 0;
        word = object ? (word | bit) : (word & ~bit);
        ++depth_;
        return true;
    }
    bool inObject() const { return (kinds_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1; }

    bool string();
    bool number();
    bool literal(std::string_view word);

    const char* const begin_;
    const char* p_;
    const char* const end_;
    std::size_t depth_ = 0;
    std::array<std::uint64_t, (maxDepth + 63) / 64> kinds_;
    detail::LongStrings* longs_;
    Error err_;
};

// p_ is just past the opening quote.
bool Checker::string() {
    const char* const open = p_ - 1;
    bool escaped = false;
    for (;;) {
        p_ = detail::scanString(p_, end_);
        if (p_ == end_) return eof();
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            if (longs_ != nullptr && static_cast<std::size_t>(p_ - open) >= detail::longString)
                longs_->push({static_cast<std::size_t>(open - begin_),
                              static_cast<std::size_t>(p_ - begin_), escaped});
            ++p_;
            return true;
        }
        if (c < 0x20) return bad(p_, "in string literal");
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

bool Checker::number() {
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
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        if (++p_ == end_) return eof();
        if (*p_ == '+' || *p_ == '-')
            if (++p_ == end_) return eof();
        if (!isDigit(*p_)) return bad(p_, "in exponent of numeric literal");
        while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    return true;
}

// p_ is at the first letter, already known to match.
bool Checker::literal(std::string_view word) {
    ++p_;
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
    return true;
}

Error Checker::run() {
value:
    p_ = detail::skipSpace(p_, end_);
    if (p_ == end_) return eof(), err_;
    switch (*p_) {
        case '{':
            if (!push(true)) return err_;
            p_ = detail::skipSpace(p_ + 1, end_);
            if (p_ == end_) return eof(), err_;
            if (*p_ == '}') {
                ++p_;
                --depth_;
                goto after;
            }
            if (*p_ != '"') return bad(p_, "looking for beginning of object key string"), err_;
            goto key;
        case '[':
            if (!push(false)) return err_;
            p_ = detail::skipSpace(p_ + 1, end_);
            if (p_ == end_) return eof(), err_;
            if (*p_ == ']') {
                ++p_;
                --depth_;
                goto after;
            }
            goto value;
        case '"':
            ++p_;
            if (!string()) return err_;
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
            if (!number()) return err_;
            goto after;
        case 't':
            if (!literal("true")) return err_;
            goto after;
        case 'f':
            if (!literal("false")) return err_;
            goto after;
        case 'n':
            if (!literal("null")) return err_;
            goto after;
        default:
            return bad(p_, "looking for beginning of value"), err_;
    }

key:  // p_ is at the key's opening quote
    ++p_;
    if (!string()) return err_;
    p_ = detail::skipSpace(p_, end_);
    if (p_ == end_) return eof(), err_;
    if (*p_ != ':') return bad(p_, "after object key"), err_;
    ++p_;
    goto value;

after:  // a value has just ended
    p_ = detail::skipSpace(p_, end_);
    if (depth_ == 0) {
        if (p_ != end_) return bad(p_, "after top-level value"), err_;
        return {};
    }
    if (p_ == end_) return eof(), err_;
    if (inObject()) {
        if (*p_ == ',') {
            p_ = detail::skipSpace(p_ + 1, end_);
            if (p_ == end_) return eof(), err_;
            if (*p_ != '"') return bad(p_, "looking for beginning of object key string"), err_;
            goto key;
        }
        if (*p_ != '}') return bad(p_, "after object key:value pair"), err_;
    } else {
        if (*p_ == ',') {
            ++p_;
            goto value;
        }
        if (*p_ != ']') return bad(p_, "after array element"), err_;
    }
    ++p_;
    --depth_;
    goto after;
}

}  // namespace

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
                s.append(hex, 2);
            }
    }
    s += '\'';
    return s;
}

Error Validate(std::string_view data) {
    return Checker(data, nullptr).run();
}

Error detail::validate(std::string_view data, LongStrings& longs) {
    return Checker(data, &longs).run();
}

}  // namespace chainkit::json
