#pragma once

/// The decoding pass's cursor over a document that `Validate` has accepted.
/// It never recurses, so the field kinds (codec.hpp) are the only code that
/// follows the nesting, and only as deep as the records themselves nest. It
/// relies on that check for the shape of what it reads, never for its bounds:
/// bytes that change between the passes (a mapped file rewritten meanwhile)
/// stop it with `ErrInputChanged` at the first byte that is out of place.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/json/base64.hpp"
#include "platform/json/scan.hpp"
#include "platform/json/syntax.hpp"
#include "platform/json/type_error.hpp"

namespace chainkit::json {

/// Where a value sits: the record that holds it and its JSON key, linked to
/// the enclosing position. Lives on the stack of the code that decodes it.
struct CHAINKIT_API Path {
    const Path* parent;
    std::string_view record;  ///< name of the record holding the field; may be empty
    std::string_view key;     ///< the field's JSON key
};

enum class Kind { Null, Bool, Number, String, Array, Object };

/// "null", "bool", "number", "string", "array", "object".
CHAINKIT_API std::string_view kindName(Kind k) noexcept;

/// A JSON type error with the record and key path of `at` (none when null).
CHAINKIT_API Error typeError(std::string value, const Type& type, const Path* at);

/// The first field whose key matches `key` after case folding, or `keys.size()`.
CHAINKIT_API std::size_t foldField(std::span<const std::string_view> keys, std::string_view key);

/// Index of the field among `Keys` matching `key` (exact first, then
/// case-folded), or `Keys.size()` when none does. Each key is compared in
/// line, its length first, so an exact match costs a few register compares
/// and one compare of its bytes against constant data, with no table to load.
template <const auto& Keys>
std::size_t findField(std::string_view key) {
    std::size_t i = Keys.size();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        // The first exact match, as the plain scan finds it.
        (void)((key.size() == Keys[I].size() &&
                std::memcmp(key.data(), Keys[I].data(), Keys[I].size()) == 0 && (i = I, true)) ||
               ...);
    }
    (std::make_index_sequence<Keys.size()>{});
    return i != Keys.size() ? i : foldField(Keys, key);
}

/// Parses a plain decimal integer literal no greater than `max`.
CHAINKIT_API bool parseUint(std::string_view literal, std::uint64_t max, std::uint64_t& v) noexcept;

/// "input changed while being read": the decoding pass met bytes that the
/// syntax pass had not seen there.
CHAINKIT_API extern const FixedError ErrInputChanged;

class CHAINKIT_API Decoder {
public:
    /// `checked` must have passed `Validate`; `strings` are the strings
    /// `detail::validate` noted in it (or none).
    explicit Decoder(std::string_view checked,
                     std::span<const detail::StringSpan> strings = {}) noexcept
        : begin_(checked.data()),
          p_(detail::skipSpace(checked.data(), checked.data() + checked.size())),
          end_(checked.data() + checked.size()),
          strings_(strings) {}

    // ---- the value at the cursor; each call below moves past it ----------
    Kind kind() noexcept;
    void skip() noexcept;
    /// The value exactly as written: a string with its quotes and escapes.
    std::string_view raw() noexcept;
    std::string_view number() noexcept;
    /// A string's text, escapes resolved; valid until the next call.
    std::string_view text();
    /// A string's text into `out`, replacing its content.
    void readString(std::string& out);
    /// A base64 string into `out`; a bad one is remembered and `out` is kept.
    void readBase64(std::vector<std::uint8_t>& out);
    /// A base64 string checked and kept as text where it can be (see
    /// `Base64Text`); a bad one is remembered and `out` is kept.
    void readBase64Text(Base64Text& out);

    // ---- containers: enter at '{' or '[', then loop until false ------------
    void enter() noexcept { p_ = detail::skipSpace(p_ + 1, end_); }
    /// The next key (its text, valid until the next call), the cursor on its
    /// value; false once the object's closing brace is passed.
    bool nextKey(std::string_view& key);
    /// True with the cursor on the next element; false past the closing bracket.
    bool nextElement() noexcept;

    // ---- errors ------------------------------------------------------------
    /// A reader-found error about the byte at `offset`: the first is kept,
    /// decoding goes on.
    void remember(Error e, std::size_t offset) {
        if (!saved_) {
            saved_ = std::move(e);
            savedAt_ = offset;
        }
    }
    /// A value of the wrong kind (`value` names it) for `type`, remembered as
    /// a type error. Out of line, as is the number form: the field decoders
    /// are inlined into each record's loop, and a frame there is paid at
    /// every level of a self-nesting record.
    void mismatch(std::string_view value, const Type& type, const Path* at);
    /// The same for a number literal that does not fit: "number LITERAL".
    void mismatchNumber(std::string_view literal, const Type& type, const Path* at);
    /// An error that ends decoding at once, about the value at `offset`; a
    /// type error gets the context of `at`, any other error is kept as it is.
    /// Returns false for the caller to pass up.
    bool fail(const Error& e, const Path* at, std::size_t offset);

    /// The cursor's offset in the document.
    std::size_t at() const noexcept { return static_cast<std::size_t>(p_ - begin_); }
    /// After the top-level value: nothing but white space may be left.
    void finish() noexcept {
        p_ = detail::skipSpace(p_, end_);
        if (p_ != end_) changed();
    }
    /// The outcome: a change of the input, else the stopping error, else the
    /// first remembered one.
    Error result() const {
        if (changed_) return ErrInputChanged;
        return stop_ ? stop_ : saved_;
    }
    /// Offset in the document of the value that gave `result()`'s error.
    std::size_t errorOffset() const noexcept {
        return changed_ ? changedAt_ : stop_ ? stopAt_ : savedAt_;
    }

private:
    /// The bytes at the cursor are not what the syntax pass saw: decoding
    /// stops, and every step from here on is a no-op at the end.
    void changed() noexcept {
        if (!changed_) changedAt_ = static_cast<std::size_t>(p_ - begin_);
        changed_ = true;
        p_ = end_;
    }
    /// Past the quote at `q`, or `changed` when the scan ran to the end.
    void pastQuote(const char* q) noexcept {
        if (q == end_) [[unlikely]]
            return changed();
        p_ = q + 1;
    }
    /// Content between the quotes of the string at the cursor, as written;
    /// whether it holds an escape; and whether it is all ASCII (false also
    /// where that was not looked at: a noted string, one with an escape).
    struct Content {
        std::string_view text;
        bool escaped;
        bool ascii;
        std::size_t alphabet = 0;  ///< leading base64 alphabet characters known
    };
    Content content() noexcept;
    /// `content` for a string the syntax pass did not note.
    Content scanContent() noexcept;
    /// The noted string whose opening quote is at `open`, or null when the
    /// syntax pass did not note it.
    const detail::StringSpan* noted(const char* open) noexcept;
    /// The closing quote of the string whose opening quote is at `open`.
    const char* closingQuote(const char* open) noexcept;
    /// `closingQuote` for a string the syntax pass did not note.
    const char* scanClosingQuote(const char* open) const noexcept;
    /// `written`, a string's content with escapes or bytes to repair, as
    /// text in `scratch_`.
    std::string_view unquoted(std::string_view written);
    /// Where in the document the byte at `offset` of a string's content is:
    /// exact where it has no escapes, else its opening quote.
    std::size_t contentOffset(const Content& c, std::size_t offset) const noexcept;
    /// `c` decoded as base64 into `out`; false, with a bad one remembered and
    /// `out` kept, where it does not decode.
    bool decodeBase64(const Content& c, std::vector<std::uint8_t>& out);
    /// Whether `c` as written is its own text: no escapes, nothing to repair.
    static bool plain(const Content& c) noexcept {
        return !c.escaped &&
               (c.ascii || detail::allAscii(c.text.data(), c.text.data() + c.text.size()));
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    std::span<const detail::StringSpan> strings_;
    std::size_t nextString_ = 0;  ///< first of `strings_` not yet behind the cursor
    Error saved_;
    Error stop_;
    std::size_t savedAt_ = 0, stopAt_ = 0, changedAt_ = 0;
    bool changed_ = false;
    std::string scratch_;  ///< keys and strings that had escapes
};

// In line: every key of a document comes through these.

inline const detail::StringSpan* Decoder::noted(const char* open) noexcept {
    const auto at = static_cast<std::size_t>(open - begin_);
    // Strings come in document order, and the one at the cursor is most often
    // the next one noted, so equality is tested first.
    for (; nextString_ < strings_.size(); ++nextString_) {
        const detail::StringSpan& s = strings_[nextString_];
        if (s.open == at) [[likely]] {
            ++nextString_;
            return &s;
        }
        if (s.open > at) break;
    }
    return nullptr;
}

inline const char* Decoder::closingQuote(const char* open) noexcept {
    if (const detail::StringSpan* s = noted(open)) return begin_ + s->close;
    return scanClosingQuote(open);
}

// A string the syntax pass did not note is scanned out of line, so that the
// noted case needs no frame.
inline Decoder::Content Decoder::content() noexcept {
    // Where a noted string ends is known from the syntax pass.
    if (const detail::StringSpan* s = noted(p_)) [[likely]] {
        const char* b = p_ + 1;
        p_ = begin_ + s->close + 1;  // the syntax pass kept it inside the document
        return {{b, s->close - s->open - 1}, s->escaped, false, s->alphabet};
    }
    return scanContent();
}

inline std::string_view Decoder::text() {
    const Content c = content();
    if (plain(c)) [[likely]]
        return c.text;
    return unquoted(c.text);
}

inline Kind Decoder::kind() noexcept {
    // At the end only once the input has changed: null moves nowhere.
    if (p_ == end_) [[unlikely]] {
        changed();
        return Kind::Null;
    }
    switch (*p_) {
        case '"':
            return Kind::String;
        case '{':
            return Kind::Object;
        case '[':
            return Kind::Array;
        case 't':
        case 'f':
            return Kind::Bool;
        case 'n':
            return Kind::Null;
        default:
            return Kind::Number;
    }
}

inline std::string_view Decoder::raw() noexcept {
    const char* start = p_;
    // A string (the values of hashes and addresses) in line, through where
    // the syntax pass found it ends; anything else is stepped over.
    if (*p_ == '"')
        pastQuote(closingQuote(p_));
    else
        skip();
    return {start, static_cast<std::size_t>(p_ - start)};
}

inline bool Decoder::nextKey(std::string_view& key) {
    p_ = detail::skipSpace(p_, end_);
    if (p_ != end_ && *p_ == '}') {
        ++p_;
        return false;
    }
    if (p_ != end_ && *p_ == ',') p_ = detail::skipSpace(p_ + 1, end_);
    if (p_ == end_ || *p_ != '"') [[unlikely]] {
        changed();
        return false;
    }
    key = text();
    p_ = detail::skipSpace(p_, end_);  // to the ':'
    if (p_ == end_ || *p_ != ':') [[unlikely]] {
        changed();
        return false;
    }
    p_ = detail::skipSpace(p_ + 1, end_);
    return true;
}

}  // namespace chainkit::json
