#pragma once

// For the log fuzz targets: arbitrary bytes as a key/value list of every type
// the formats write differently, and the decimal texts those numbers must have.
//
// The input is split into pieces at 0xfe bytes. When the first byte of the
// input has bit 2 set, a value piece (odd position) whose first byte is below
// 16 is typed by that byte, and the rest of the piece, little-endian, is its
// payload; every other piece is a string. With bit 0, a key piece of one byte
// becomes a key that is no string.

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chainkit/log/logger.hpp"
#include "platform/bigint/bigint.hpp"

namespace logfuzz {

using chainkit::log::Value;

enum class kind : std::uint8_t {
    i8,
    i16,
    i32,
    i64,
    u8,
    u16,
    u32,
    u64,
    f32,
    f64,
    big,
    boolean,
    absent,
    time,
    text,
    count
};

/// A value as the fuzzer made it, with what a reader expects of its number.
struct item {
    Value v;
    kind k = kind::text;
    bool neg = false;
    std::string digits;  ///< the magnitude's decimal digits, for integers
    double d = 0;        ///< for floats, widened
};

struct input {
    unsigned mode = 0;
    std::vector<std::string> pieces;
    std::vector<item> ctx;
    /// The big integers the values point at.
    std::vector<std::unique_ptr<chainkit::BigInt>> bigs;
};

inline std::uint64_t littleEndian(std::string_view p) {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < p.size() && i < 8; ++i) {
        n |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    }
    return n;
}

template <class T>
item integer(std::string_view payload, kind k) {
    T x;
    const std::uint64_t raw = littleEndian(payload);
    std::memcpy(&x, &raw, sizeof x);  // the low bytes, little-endian machines
    item it{Value(x), k, x < 0, "", 0};
    std::uint64_t mag = x < 0 ? 0 - static_cast<std::uint64_t>(x) : static_cast<std::uint64_t>(x);
    it.digits = std::to_string(mag);
    return it;
}

inline item typed(std::string_view p, input& in) {
    const auto k = static_cast<kind>(static_cast<unsigned char>(p[0]));
    const std::string_view payload = p.substr(1);
    switch (k) {
        case kind::i8:
            return integer<std::int8_t>(payload, k);
        case kind::i16:
            return integer<std::int16_t>(payload, k);
        case kind::i32:
            return integer<std::int32_t>(payload, k);
        case kind::i64:
            return integer<std::int64_t>(payload, k);
        case kind::u8:
            return integer<std::uint8_t>(payload, k);
        case kind::u16:
            return integer<std::uint16_t>(payload, k);
        case kind::u32:
            return integer<std::uint32_t>(payload, k);
        case kind::u64:
            return integer<std::uint64_t>(payload, k);
        case kind::f32: {
            float f;
            const auto raw = static_cast<std::uint32_t>(littleEndian(payload));
            std::memcpy(&f, &raw, sizeof f);
            return {Value(f), k, false, "", static_cast<double>(f)};
        }
        case kind::f64: {
            double f;
            const std::uint64_t raw = littleEndian(payload);
            std::memcpy(&f, &raw, sizeof f);
            return {Value(f), k, false, "", f};
        }
        case kind::big: {
            // Up to 40 payload bytes as a magnitude, big-endian; the first
            // payload byte's low bit is the sign.
            std::string hex;
            static constexpr char digits[] = "0123456789abcdef";
            const std::string_view mag = payload.substr(payload.empty() ? 0 : 1, 40);
            for (const char c : mag) {
                hex += digits[static_cast<unsigned char>(c) >> 4];
                hex += digits[static_cast<unsigned char>(c) & 15];
            }
            if (hex.empty()) hex.push_back('0');
            auto b = std::make_unique<chainkit::BigInt>(*chainkit::BigInt::parse(hex, 16));
            const bool neg = !payload.empty() && (payload[0] & 1) && b->sign() != 0;
            if (neg) *b = -*b;
            item it{Value(b.get()), k, neg, b->decimal(), 0};
            if (neg) it.digits.erase(0, 1);
            in.bigs.push_back(std::move(b));
            return it;
        }
        case kind::boolean:
            return {Value(!payload.empty() && (payload[0] & 1)), k, false, "", 0};
        case kind::absent:
            return {Value(), k, false, "", 0};
        case kind::time: {
            // Any second that nanoseconds since 1970 in 64 bits can hold
            // (years 1677 to 2262), and an offset within a day.
            const std::uint64_t raw = littleEndian(payload);
            constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max() / 1000000000;
            const auto secs =
                static_cast<std::int64_t>(raw % static_cast<std::uint64_t>(2 * most + 1)) - most;
            const auto offset = static_cast<std::int32_t>((raw >> 40) % 172800) - 86400;
            return {Value(chainkit::clock::Time::At(secs * 1000000000, offset)), k, false, "", 0};
        }
        default:
            return {Value(std::string(p)), kind::text, false, "", 0};
    }
}

inline input split(const std::uint8_t* data, std::size_t size) {
    input in;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    in.mode = size > 0 ? data[0] : 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= all.size(); ++i) {
        if (i == all.size() || static_cast<unsigned char>(all[i]) == 0xfe) {
            in.pieces.emplace_back(all.substr(start, i - start));
            start = i + 1;
        }
    }
    for (std::size_t i = 0; i < in.pieces.size(); ++i) {
        const std::string& p = in.pieces[i];
        if (i % 2 == 0 && (in.mode & 1) && p.size() == 1) {
            in.ctx.push_back({Value(static_cast<int>(p[0])), kind::i32, false, "", 0});
        } else if (i % 2 == 1 && (in.mode & 4) && !p.empty() &&
                   static_cast<unsigned char>(p[0]) < static_cast<unsigned>(kind::count)) {
            in.ctx.push_back(typed(p, in));
        } else {
            in.ctx.push_back({Value(p), kind::text, false, "", 0});
        }
    }
    return in;
}

inline std::vector<Value> values(const input& in) {
    std::vector<Value> out;
    for (const item& it : in.ctx) out.push_back(it.v);
    return out;
}

inline bool isInteger(kind k) {
    return k <= kind::u64 || k == kind::big;
}

/// `digits` with a comma before every group of three from the right.
inline std::string grouped(const std::string& digits) {
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace logfuzz
