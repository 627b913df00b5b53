#include "platform/json/decoder.hpp"

#include <algorithm>
#include <cstring>

#include "platform/json/base64.hpp"
#include "platform/json/string_scan.hpp"
#include "platform/json/text.hpp"

namespace chainkit::json {
namespace {

constexpr bool isNumberChar(char c) noexcept {
    return detail::isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

constinit const FixedError ErrInputChanged{"input changed while being read"};

std::string_view kindName(Kind k) noexcept {
    switch (k) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return "bool";
        case Kind::Number:
            return "number";
        case Kind::String:
            return "string";
        case Kind::Array:
            return "array";
        case Kind::Object:
            return "object";
    }
    return "value";
}

Error typeError(std::string value, const Type& type, const Path* at) {
    if (at == nullptr) return Error::make<UnmarshalTypeError>(std::move(value), type);
    std::vector<std::string_view> keys;
    std::size_t len = 0;
    for (const Path* p = at; p != nullptr; p = p->parent) {
        keys.push_back(p->key);
        len += p->key.size() + 1;
    }
    std::string field;
    field.reserve(len);
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
        if (!field.empty()) field += '.';
        field += *k;
    }
    return Error::make<UnmarshalTypeError>(std::move(value), type, std::string(at->record),
                                           std::move(field));
}

std::size_t foldField(std::span<const std::string_view> keys, std::string_view key) {
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (detail::foldEqual(keys[i], key)) return i;
    return keys.size();
}

bool parseUint(std::string_view literal, std::uint64_t max, std::uint64_t& v) noexcept {
    if (literal.empty()) return false;
    std::uint64_t n = 0;
    for (const char c : literal) {
        if (!detail::isDigit(c)) return false;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (n > (max - d) / 10) return false;
        n = n * 10 + d;
    }
    v = n;
    return true;
}

void Decoder::skip() noexcept {
    if (p_ == end_) return;
    const auto word = [&](std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n) return changed();
        p_ += n;
    };
    switch (*p_) {
        case '"':
            pastQuote(closingQuote(p_));
            return;
        case '{':
        case '[': {
            // Brackets balance on checked input once strings are stepped over.
            std::size_t depth = 0;
            do {
                if (p_ == end_) return changed();
                const char c = *p_;
                if (c == '"') {
                    p_ = closingQuote(p_);
                    if (p_ == end_) return changed();
                } else if (c == '{' || c == '[') {
                    ++depth;
                } else if (c == '}' || c == ']') {
                    --depth;
                }
                ++p_;
            } while (depth != 0);
            return;
        }
        case 't':
        case 'n':
            return word(4);
        case 'f':
            return word(5);
        default:
            number();
    }
}

std::string_view Decoder::number() noexcept {
    const char* start = p_;
    while (p_ != end_ && isNumberChar(*p_)) ++p_;
    // Every byte that is no other value comes here as a number: one that is
    // no number either was not there in the syntax pass.
    if (p_ == start) [[unlikely]]
        changed();
    return {start, static_cast<std::size_t>(p_ - start)};
}

const char* Decoder::scanClosingQuote(const char* open) const noexcept {
    // Checked, a string holds no control character, so the first special
    // byte is its closing quote unless an escape comes first.
    const char* q = detail::scanString(open + 1, end_);
    return q != end_ && *q == '\\' ? detail::findClosingQuote(q, end_) : q;
}

Decoder::Content Decoder::scanContent() noexcept {
    const char* b = p_ + 1;
    // On checked input the first special byte is the closing quote or a
    // backslash: one scan finds the end of a plain string.
    const detail::StringStop stop = detail::scanStringAscii(b, end_);
    const char* q = stop.at;
    const bool escaped = q != end_ && *q == '\\';
    if (escaped) q = detail::findClosingQuote(q, end_);
    pastQuote(q);
    return {{b, static_cast<std::size_t>(q - b)}, escaped, stop.ascii && !escaped};
}

// Out of line, so that the plain case (every key of most documents) keeps
// its few registers and no frame.
std::string_view Decoder::unquoted(std::string_view written) {
    scratch_.clear();
    detail::appendUnquoted(written, scratch_);
    return scratch_;
}

void Decoder::readString(std::string& out) {
    const Content c = content();
    if (plain(c)) {
        out.assign(c.text);
        return;
    }
    out.clear();
    detail::appendUnquoted(c.text, out);
}

void Decoder::readBase64(std::vector<std::uint8_t>& out) {
    decodeBase64(content(), out);
}

bool Decoder::decodeBase64(const Content& c, std::vector<std::uint8_t>& out) {
    std::string_view s = c.text;
    // Base64 is ASCII, so a string without escapes decodes as it stands: any
    // byte that unescaping would repair is an error at the same position.
    if (c.escaped) s = unquoted(s);
    Error e = DecodeBase64(s, out);
    if (!e) return true;
    const std::size_t offset = contentOffset(c, e.as<CorruptInputError>()->Offset);
    remember(std::move(e), offset);
    return false;
}

std::size_t Decoder::contentOffset(const Content& c, std::size_t offset) const noexcept {
    const auto open = static_cast<std::size_t>(c.text.data() - begin_) - 1;
    return c.escaped ? open : open + 1 + offset;
}

void Decoder::readBase64Text(Base64Text& out) {
    const Content c = content();
    if (c.escaped) {
        // Checked with the escapes resolved a piece at a time: no copy of
        // the text, and none of its bytes.
        const Base64Check check = detail::checkEscapedBase64(c.text, cpu::widest());
        if (!check.ok)
            return remember(Error::make<CorruptInputError>(check.offset), contentOffset(c, 0));
        out = Base64Text{};
        out.text = c.text;
        out.size = check.size;
        out.lineBreaks = check.lineBreaks;
        out.escaped = out.inText = true;
        return;
    }
    // The whole groups of alphabet characters the syntax pass saw need no
    // second look: only the rest is checked.
    const std::size_t seen = std::min(c.alphabet, c.text.size()) / 4 * 4;
    const Base64Check check = CheckBase64(c.text.substr(seen));
    if (!check.ok)
        return remember(Error::make<CorruptInputError>(seen + check.offset),
                        contentOffset(c, seen + check.offset));
    out.text = c.text;
    out.size = seen / 4 * 3 + check.size;
    out.lineBreaks = check.lineBreaks;
    out.inText = true;
    out.bytes.clear();
}

bool Decoder::nextElement() noexcept {
    p_ = detail::skipSpace(p_, end_);
    if (p_ != end_ && *p_ == ']') {
        ++p_;
        return false;
    }
    // After an element a comma; before the first, the element itself, which
    // moves the cursor or ends decoding (`number`).
    if (p_ != end_ && *p_ == ',') p_ = detail::skipSpace(p_ + 1, end_);
    if (p_ == end_) [[unlikely]] {
        changed();
        return false;
    }
    return true;
}

void Decoder::mismatch(std::string_view value, const Type& type, const Path* at) {
    if (!saved_) {
        saved_ = typeError(std::string(value), type, at);
        savedAt_ = this->at();
    }
}

void Decoder::mismatchNumber(std::string_view literal, const Type& type, const Path* at) {
    if (!saved_) {
        saved_ = typeError(std::string("number ").append(literal), type, at);
        savedAt_ = this->at() - literal.size();
    }
}

bool Decoder::fail(const Error& e, const Path* at, std::size_t offset) {
    const auto* te = e.as<UnmarshalTypeError>();
    stop_ = te != nullptr && at != nullptr ? typeError(te->Value, Type{te->TypeName}, at) : e;
    stopAt_ = offset;
    return false;
}

}  // namespace chainkit::json
