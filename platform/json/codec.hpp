#pragma once

/// The field kinds: for each kind of member, how a JSON value is read into it
/// (`Codec<M>::decode`), the type name its errors print, and how it is written
/// (`encode`, with `size`, the length written, and `empty`, for the kinds that
/// a field can leave out when empty).
///
/// Every `decode` starts with the cursor on the value and leaves it just past
/// the value. It returns false only when decoding must stop (`Decoder::fail`);
/// a value of the wrong kind is remembered as a type error, skipped, and the
/// member keeps what it held.
///
/// Every `encode` appends the value as compact JSON and returns an error only
/// where a type's own `MarshalText` gives one, or the records nest deeper than
/// the reader takes (`ErrMaxDepth`). `size(m, depth)` is exact but for
/// `MarshalText` types, whose text is only known once made; `depth` counts the
/// objects around the value, so that it stops where `encode` would.

#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/decoder.hpp"
#include "platform/json/encoder.hpp"
#include "platform/json/record.hpp"

namespace chainkit::json {

template <class M>
struct Codec;

/// A type that reads itself from the raw text of a JSON value.
template <class M>
concept SelfDecoding = requires(M& m, std::string_view raw) {
    { m.UnmarshalJSON(raw) } -> std::same_as<Error>;
};

/// A type that writes itself as text, which the writer puts in a JSON string.
template <class M>
concept TextMarshaler = requires(const M& m) {
    { m.MarshalText() } -> std::same_as<std::pair<std::string, Error>>;
};

/// A type that reads or writes itself; its members are none of the writer's business.
template <class M>
concept SelfCoding = SelfDecoding<M> || TextMarshaler<M>;

template <IsRecord T>
bool decodeObject(Decoder& d, T& obj, const Path* at);
template <IsRecord T>
Error encodeObject(Encoder& e, const T& obj);
template <IsRecord T>
std::size_t objectSize(const T& obj, std::size_t depth);

/// The value's own decoder gets every value, null included, as written; its
/// text encoder gives the text of a JSON string.
template <SelfCoding M>
struct Codec<M> {
    static bool decode(Decoder& d, M& m, const Path* at) requires SelfDecoding<M> {
        const std::size_t start = d.at();
        if (Error e = m.UnmarshalJSON(d.raw())) return d.fail(e, at, start);
        return true;
    }

    /// The type's own error, if it gives one, comes back as it is.
    static Error encode(Encoder& e, const M& m) requires TextMarshaler<M> {
        const auto [text, err] = m.MarshalText();
        if (err) return err;
        e.putString(text);
        return {};
    }
    /// A guess: the quoted "0x"-hex text of the value's own bytes, which is
    /// exact for the fixed-width hex values (Hash, Address, Uint64 at its widest).
    static constexpr std::size_t size(const M&, std::size_t) noexcept {
        return 2 + 2 + 2 * sizeof(M);
    }
};

constexpr std::string_view uintName(std::size_t bytes) {
    switch (bytes) {
        case 1:
            return "uint8";
        case 2:
            return "uint16";
        case 4:
            return "uint32";
        default:
            return "uint64";
    }
}

/// An unsigned integer as the reader takes one: not bool, and not a type that
/// reads itself.
template <class M>
concept PlainUnsigned = std::unsigned_integral<M> && !std::same_as<M, bool> && !SelfCoding<M>;

/// Unsigned integers: a plain decimal literal within range; null keeps the value.
template <PlainUnsigned M>
struct Codec<M> {
    static constexpr Type type{uintName(sizeof(M))};

    static bool decode(Decoder& d, M& m, const Path* at) {
        const Kind k = d.kind();
        if (k == Kind::Number) {
            const std::string_view lit = d.number();
            std::uint64_t v;
            if (parseUint(lit, std::numeric_limits<M>::max(), v))
                m = static_cast<M>(v);
            else
                d.mismatchNumber(lit, type, at);
            return true;
        }
        if (k != Kind::Null) d.mismatch(kindName(k), type, at);
        d.skip();
        return true;
    }

    static Error encode(Encoder& e, M m) {
        e.putUint(m);
        return {};
    }
    static constexpr std::size_t size(M m, std::size_t) noexcept { return uintSize(m); }
    static constexpr bool empty(M m) noexcept { return m == 0; }
};

/// Text: escapes resolved; null keeps the value.
template <>
struct CHAINKIT_API Codec<std::string> {
    static constexpr Type type{"string"};

    static bool decode(Decoder& d, std::string& m, const Path* at) {
        const Kind k = d.kind();
        if (k == Kind::String) {
            d.readString(m);
            return true;
        }
        if (k != Kind::Null) d.mismatch(kindName(k), type, at);
        d.skip();
        return true;
    }

    static Error encode(Encoder& e, const std::string& m) {
        e.putString(m);
        return {};
    }
    static std::size_t size(const std::string& m, std::size_t) noexcept {
        return detail::quotedSize(m);
    }
    static bool empty(const std::string& m) noexcept { return m.empty(); }
};

/// Byte arrays: base64 text, or an array of integers 0..255; null empties.
template <>
struct CHAINKIT_API Codec<std::vector<std::uint8_t>> {
    static constexpr Type type{"[]uint8"};

    static bool decode(Decoder& d, std::vector<std::uint8_t>& m, const Path* at) {
        switch (const Kind k = d.kind()) {
            case Kind::String:
                d.readBase64(m);
                return true;
            case Kind::Null:
                d.skip();
                m.clear();
                return true;
            case Kind::Array:
                // Each element reads as a uint8 (an unfit one stays 0 and is
                // remembered); the elements replace the content.
                m.clear();
                d.enter();
                while (d.nextElement()) {
                    std::uint8_t b = 0;
                    Codec<std::uint8_t>::decode(d, b, at);
                    m.push_back(b);
                }
                return true;
            default:
                d.mismatch(kindName(k), type, at);
                d.skip();
                return true;
        }
    }

    /// Base64 text; a vector is never null, so an empty one is "".
    static Error encode(Encoder& e, const std::vector<std::uint8_t>& m) {
        e.putBase64(m);
        return {};
    }
    static constexpr std::size_t size(const std::vector<std::uint8_t>& m, std::size_t) noexcept {
        return 2 + EncodedBase64Size(m.size());
    }
    static bool empty(const std::vector<std::uint8_t>& m) noexcept { return m.empty(); }
};

/// Byte arrays left as their base64 text where they can be: read as the
/// vectors above, with the same errors. Never written.
template <>
struct CHAINKIT_API Codec<Base64Text> {
    static constexpr const Type& type = Codec<std::vector<std::uint8_t>>::type;

    static bool decode(Decoder& d, Base64Text& m, const Path* at) {
        switch (const Kind k = d.kind()) {
            case Kind::String:
                d.readBase64Text(m);
                return true;
            case Kind::Null:
            case Kind::Array: {
                std::vector<std::uint8_t> bytes;
                Codec<std::vector<std::uint8_t>>::decode(d, bytes, at);
                m = Base64Text{};
                m.bytes = std::move(bytes);
                return true;
            }
            default:
                d.mismatch(kindName(k), type, at);
                d.skip();
                return true;
        }
    }
};

/// A record that the reader fills field by field: one that does not read itself.
template <class T>
concept PlainRecord = IsRecord<T> && !SelfCoding<T>;

/// A record held by value: an object decodes into it; null keeps it. It is
/// never empty: a field holding one is always written.
template <PlainRecord T>
struct Codec<T> {
    static bool decode(Decoder& d, T& m, const Path* at) {
        const Kind k = d.kind();
        if (k == Kind::Object) return decodeObject(d, m, at);
        if (k != Kind::Null) d.mismatch(kindName(k), Record<T>::type, at);
        d.skip();
        return true;
    }

    static Error encode(Encoder& e, const T& m) { return encodeObject(e, m); }
    static std::size_t size(const T& m, std::size_t depth) { return objectSize(m, depth); }
};

/// A reference to a record: an object decodes into the record, made first
/// when absent; null drops it.
template <IsRecord T>
struct Codec<std::unique_ptr<T>> {
    static constexpr const Type& type = PointerType<T>::type;

    static bool decode(Decoder& d, std::unique_ptr<T>& m, const Path* at) {
        switch (const Kind k = d.kind()) {
            case Kind::Object:
                if (!m) m = std::make_unique<T>();
                return decodeObject(d, *m, at);
            case Kind::Null:
                d.skip();
                m.reset();
                return true;
            default:
                d.mismatch(kindName(k), type, at);
                d.skip();
                return true;
        }
    }

    /// An absent record is null.
    static Error encode(Encoder& e, const std::unique_ptr<T>& m) {
        if (!m) {
            e.put("null");
            return {};
        }
        return Codec<T>::encode(e, *m);
    }
    static std::size_t size(const std::unique_ptr<T>& m, std::size_t depth) {
        return m ? Codec<T>::size(*m, depth) : 4;
    }
    static bool empty(const std::unique_ptr<T>& m) noexcept { return !m; }
};

namespace detail {

template <IsRecord T, std::size_t I>
bool decodeField(Decoder& d, T& obj, const Path* at) {
    constexpr auto& f = std::get<I>(Record<T>::fields);
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    return Codec<M>::decode(d, obj.*(f.member), at);
}

/// Field `i` of `obj` from the value at the cursor: a direct call for each
/// field, which the compiler can inline, where a table of pointers could not.
template <IsRecord T>
bool decodeFieldAt(Decoder& d, T& obj, std::size_t i, const Path* at) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        bool ok = true;
        (void)((i == I && (ok = decodeField<T, I>(d, obj, at), true)) || ...);
        return ok;
    }
    (std::make_index_sequence<fieldCount<T>>{});
}

/// A key the writer can put between quotes as it stands.
constexpr bool plainKey(std::string_view key) {
    for (const char c : key)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 ||
            static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

/// `,"key":` for field I of T; the first field written goes without the comma.
template <IsRecord T, std::size_t I>
inline constexpr auto keyText = [] {
    constexpr std::string_view key = std::get<I>(Record<T>::fields).key;
    static_assert(plainKey(key),
                  "field keys are written unescaped: printable ASCII without '\"' or '\\'");
    std::array<char, key.size() + 4> s{};
    s[0] = ',';
    s[1] = '"';
    for (std::size_t i = 0; i < key.size(); ++i) s[i + 2] = key[i];
    s[key.size() + 2] = '"';
    s[key.size() + 3] = ':';
    return s;
}();

template <IsRecord T, std::size_t I>
constexpr auto& fieldOf() {
    return std::get<I>(Record<T>::fields);
}

template <IsRecord T, std::size_t I>
using MemberOf = typename std::remove_cvref_t<decltype(fieldOf<T, I>())>::Member;

/// Whether field I is left out of `obj`'s JSON form.
template <IsRecord T, std::size_t I>
constexpr bool omitted(const T& obj) {
    constexpr auto& f = fieldOf<T, I>();
    using M = MemberOf<T, I>;
    if constexpr ((f.flags & omitEmpty) != 0) {
        static_assert(
            requires(const M& m) { Codec<M>::empty(m); },
            "omitEmpty on a field whose kind is never empty");
        return Codec<M>::empty(obj.*(f.member));
    } else {
        return false;
    }
}

template <IsRecord T, std::size_t I>
Error encodeField(Encoder& e, const T& obj, bool& first) {
    if (omitted<T, I>(obj)) return {};
    constexpr auto& key = keyText<T, I>;
    e.put(std::string_view(key.data(), key.size()).substr(first ? 1 : 0));
    first = false;
    return Codec<MemberOf<T, I>>::encode(e, obj.*(fieldOf<T, I>().member));
}

template <IsRecord T, std::size_t I>
std::size_t fieldSize(const T& obj, std::size_t depth) {
    if (omitted<T, I>(obj)) return 0;
    return keyText<T, I>.size() + Codec<MemberOf<T, I>>::size(obj.*(fieldOf<T, I>().member), depth);
}

}  // namespace detail

/// `obj` as an object, fields in declaration order, those marked omitEmpty
/// left out when empty.
template <IsRecord T>
Error encodeObject(Encoder& e, const T& obj) {
    if (!e.enter()) return ErrMaxDepth;
    e.put('{');
    bool first = true;
    Error err;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)(((err = detail::encodeField<T, I>(e, obj, first)), !err) && ...);
    }
    (std::make_index_sequence<fieldCount<T>>{});
    e.leave();
    if (err) return err;
    e.put('}');
    return {};
}

/// What `encodeObject` writes for `obj` inside `depth` objects; 0 where it
/// would refuse the nesting.
template <IsRecord T>
std::size_t objectSize(const T& obj, std::size_t depth) {
    if (depth >= maxDepth) return 0;
    const std::size_t fields = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (std::size_t{0} + ... + detail::fieldSize<T, I>(obj, depth + 1));
    }
    (std::make_index_sequence<fieldCount<T>>{});
    return fields == 0 ? 2 : 2 + fields - 1;  // no comma before the first field
}

/// The object at the cursor into `obj`, keys in document order; a key that
/// names no field is skipped with its value.
template <IsRecord T>
bool decodeObject(Decoder& d, T& obj, const Path* at) {
    d.enter();
    std::string_view key;
    while (d.nextKey(key)) {
        const std::size_t i = findField<fieldKeys<T>>(key);
        if (i == fieldKeys<T>.size()) {
            d.skip();
            continue;
        }
        const Path here{at, Record<T>::name, fieldKeys<T>[i]};
        if (!detail::decodeFieldAt(d, obj, i, &here)) return false;
    }
    return true;
}

}  // namespace chainkit::json
