#include "platform/bigint/bigint.hpp"

#include <string>

namespace chainkit {
namespace {

static_assert(BigInt::wordBits == 64 || BigInt::wordBits == 32, "unsupported GMP word size");

// Text of mpz_get_str written straight into its final buffer: GMP may ask for
// one more digit than it writes, so size for the estimate and trim.
std::string text(mpz_srcptr v, int base) {
    std::string s(mpz_sizeinbase(v, base) + (mpz_sgn(v) < 0 ? 1 : 0), '\0');
    // The terminating NUL goes to s[s.size()], which std::string reserves.
    mpz_get_str(s.data(), base, v);
    s.resize(std::char_traits<char>::length(s.c_str()));
    return s;
}

}  // namespace

void BigInt::setUint64(std::uint64_t u) noexcept {
    if (u == 0) return;
    if constexpr (wordBits == 64) {
        *writeWords(1) = static_cast<Word>(u);
        finishWords(1);
    } else {
        Word* w = writeWords(2);
        w[0] = static_cast<Word>(u);
        w[1] = static_cast<Word>(u >> 32);
        finishWords(2);
    }
}

void BigInt::setInt64(std::int64_t i) noexcept {
    const auto u = static_cast<std::uint64_t>(i);
    setUint64(i < 0 ? 0 - u : u);
    if (i < 0) mpz_neg(v_, v_);
}

std::optional<BigInt> BigInt::parse(std::string_view text, int base) {
    if (base < 2 || base > 62) return std::nullopt;
    const std::string_view digits = !text.empty() && text[0] == '-' ? text.substr(1) : text;
    if (digits.empty()) return std::nullopt;
    // mpz_set_str skips white space between digits; this reader does not.
    for (const char c : digits) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            return std::nullopt;
        }
    }
    const std::string z(text);  // GMP wants a terminated string
    BigInt b;
    if (mpz_set_str(b.v_, z.c_str(), base) != 0) return std::nullopt;
    return b;
}

bool BigInt::fitsUint64() const noexcept {
    return sign() >= 0 && mpz_sizeinbase(v_, 2) <= 64;
}

bool BigInt::fitsInt64() const noexcept {
    const std::size_t bits = mpz_sizeinbase(v_, 2);
    if (bits <= 63) return true;
    // -2^63 is the one 64-bit magnitude that fits.
    return isNeg() && bits == 64 && mpz_scan1(v_, 0) == 63;
}

std::uint64_t BigInt::toUint64() const noexcept {
    const auto w = words();
    std::uint64_t u = w.empty() ? 0 : w[0];
    if constexpr (wordBits == 32) {
        if (w.size() > 1) u |= static_cast<std::uint64_t>(w[1]) << 32;
    }
    return u;
}

std::int64_t BigInt::toInt64() const noexcept {
    const std::uint64_t u = toUint64();
    // Conversion to signed is modular since C++20.
    return static_cast<std::int64_t>(isNeg() ? 0 - u : u);
}

std::string BigInt::decimal() const {
    return text(v_, 10);
}

std::string BigInt::hex() const {
    return text(v_, 16);
}

BigInt BigInt::operator-() const {
    BigInt r;
    mpz_neg(r.v_, v_);
    return r;
}

}  // namespace chainkit
