// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Arbitrary-precision signed integers, carried by GMP. A thin owner of one
/// mpz_t: what the chain libraries need (sign and range tests, machine words,
/// hex and decimal text) plus the raw word interface for code that fills a
/// magnitude in place.

#include <gmp.h>

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace chainkit {

/// An arbitrary-precision signed integer; the default is zero. Copies are deep.
class CHAINKIT_API BigInt {
public:
    /// One word of the magnitude, least significant word first.
    using Word = mp_limb_t;
    static_assert(GMP_NAIL_BITS == 0, "words must use every bit");
    /// Bits in a `Word`.
    static constexpr int wordBits = GMP_NUMB_BITS;

    BigInt() noexcept { mpz_init(v_); }  // allocates nothing since GMP 6.2
    /// From any machine integer, signed or not.
    template <std::integral T>
    explicit BigInt(T v) : BigInt() {
        if constexpr (std::is_signed_v<T>) {
            setInt64(v);
        } else {
            setUint64(v);
        }
    }
    /// A copy of `o`'s value.
    BigInt(const BigInt& o) { mpz_init_set(v_, o.v_); }
    /// Takes `o`'s value; `o` is left zero.
    BigInt(BigInt&& o) noexcept : BigInt() { mpz_swap(v_, o.v_); }
    /// Copies `o`'s value.
    BigInt& operator=(const BigInt& o) {
        mpz_set(v_, o.v_);
        return *this;
    }
    /// Swaps values with `o`.
    BigInt& operator=(BigInt&& o) noexcept {
        mpz_swap(v_, o.v_);
        return *this;
    }
    ~BigInt() { mpz_clear(v_); }

    /// Reads text in `base` (2..62, GMP's digits), an optional leading '-'
    /// and no white space; nullopt when the text is no such number.
    static std::optional<BigInt> parse(std::string_view text, int base);

    /// -1, 0 or +1.
    int sign() const noexcept { return mpz_sgn(v_); }
    /// Whether the value is below zero.
    bool isNeg() const noexcept { return sign() < 0; }
    /// Whether the value is zero.
    bool isZero() const noexcept { return sign() == 0; }

    /// Whether the value is in 0 to 2^64 - 1.
    bool fitsUint64() const noexcept;
    /// Whether the value is in -2^63 to 2^63 - 1.
    bool fitsInt64() const noexcept;
    /// The low 64 bits of the magnitude; the value itself when fitsUint64().
    std::uint64_t toUint64() const noexcept;
    /// The value when fitsInt64(); otherwise the low 64 bits in two's complement.
    std::int64_t toInt64() const noexcept;

    /// Decimal text with a leading '-' when negative: "0", "-255".
    std::string decimal() const;
    /// Lowercase base-16 text without prefix, '-' when negative: "0", "-ff".
    std::string hex() const;

    /// The value negated.
    BigInt operator-() const;

    /// The magnitude's words, least significant first, with no zero word at
    /// the top (zero has none).
    std::span<const Word> words() const noexcept { return {mpz_limbs_read(v_), mpz_size(v_)}; }

    /// In-place filling: writeWords(n) gives room for n > 0 words (old value
    /// lost), finishWords(n) makes the value the first n of them, trimmed of
    /// zero top words and non-negative.
    Word* writeWords(std::size_t n) { return mpz_limbs_write(v_, static_cast<mp_size_t>(n)); }
    /// See `writeWords`.
    void finishWords(std::size_t n) noexcept { mpz_limbs_finish(v_, static_cast<mp_size_t>(n)); }

    /// The mpz_t, for GMP's own functions.
    mpz_srcptr get() const noexcept { return v_; }
    /// The mpz_t, for GMP's own functions; they may change the value.
    mpz_ptr get() noexcept { return v_; }

    /// Equal values.
    friend bool operator==(const BigInt& a, const BigInt& b) noexcept {
        return mpz_cmp(a.v_, b.v_) == 0;
    }
    /// By value.
    friend std::strong_ordering operator<=>(const BigInt& a, const BigInt& b) noexcept {
        return mpz_cmp(a.v_, b.v_) <=> 0;
    }

private:
    void setUint64(std::uint64_t u) noexcept;
    void setInt64(std::int64_t i) noexcept;

    mpz_t v_;
};

}  // namespace chainkit
