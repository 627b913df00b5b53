#pragma once

/// The field kinds: for each kind of member, how a JSON value is read into it
/// (`Codec<M>::decode`), and the type name its errors print. A writer adds an
/// `encode` beside each `decode`.
///
/// Every `decode` starts with the cursor on the value and leaves it just past
/// the value. It returns false only when decoding must stop (`Decoder::fail`);
/// a value of the wrong kind is remembered as a type error, skipped, and the
/// member keeps what it held.

#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/decoder.hpp"
#include "platform/json/record.hpp"

namespace chainkit::json {

template <class M>
struct Codec;

/// A type that reads itself from the raw text of a JSON value.
template <class M>
concept SelfDecoding = requires(M& m, std::string_view raw) {
    { m.UnmarshalJSON(raw) } -> std::same_as<Error>;
};

template <IsRecord T>
bool decodeObject(Decoder& d, T& obj, const Path* at);

/// The value's own decoder gets every value, null included, as written.
template <SelfDecoding M>
struct Codec<M> {
    static bool decode(Decoder& d, M& m, const Path* at) {
        if (Error e = m.UnmarshalJSON(d.raw())) return d.fail(e, at);
        return true;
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

/// Unsigned integers: a plain decimal literal within range; null keeps the value.
template <class M>
requires std::unsigned_integral<M> &&(!std::same_as<M, bool>)&&(!SelfDecoding<M>)struct Codec<M> {
    static constexpr Type type{uintName(sizeof(M))};

    static bool decode(Decoder& d, M& m, const Path* at) {
        const Kind k = d.kind();
        if (k == Kind::Number) {
            const std::string_view lit = d.number();
            std::uint64_t v;
            if (parseUint(lit, std::numeric_limits<M>::max(), v))
                m = static_cast<M>(v);
            else
                d.mismatch(std::string("number ").append(lit), type, at);
            return true;
        }
        if (k != Kind::Null) d.mismatch(kindName(k), type, at);
        d.skip();
        return true;
    }
};

/// Text: escapes resolved; null keeps the value.
template <>
struct Codec<std::string> {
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
};

/// Byte arrays: base64 text, or an array of integers 0..255; null empties.
template <>
struct Codec<std::vector<std::uint8_t>> {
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
};

/// A record held by value: an object decodes into it; null keeps it.
template <IsRecord T>
requires(!SelfDecoding<T>) struct Codec<T> {
    static bool decode(Decoder& d, T& m, const Path* at) {
        const Kind k = d.kind();
        if (k == Kind::Object) return decodeObject(d, m, at);
        if (k != Kind::Null) d.mismatch(kindName(k), Record<T>::type, at);
        d.skip();
        return true;
    }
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
};

namespace detail {

template <IsRecord T, std::size_t I>
bool decodeField(Decoder& d, T& obj, const Path* at) {
    constexpr auto& f = std::get<I>(Record<T>::fields);
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    return Codec<M>::decode(d, obj.*(f.member), at);
}

template <IsRecord T>
inline constexpr auto fieldDecoders = []<std::size_t... I>(std::index_sequence<I...>) {
    using Fn = bool (*)(Decoder&, T&, const Path*);
    return std::array<Fn, sizeof...(I)>{&decodeField<T, I>...};
}
(std::make_index_sequence<fieldCount<T>>{});

}  // namespace detail

/// The object at the cursor into `obj`, keys in document order; a key that
/// names no field is skipped with its value.
template <IsRecord T>
bool decodeObject(Decoder& d, T& obj, const Path* at) {
    d.enter();
    std::string_view key;
    while (d.nextKey(key)) {
        const std::size_t i = findField(fieldKeys<T>, key);
        if (i == fieldKeys<T>.size()) {
            d.skip();
            continue;
        }
        const Path here{at, Record<T>::name, fieldKeys<T>[i]};
        if (!detail::fieldDecoders<T>[i](d, obj, &here)) return false;
    }
    return true;
}

}  // namespace chainkit::json
