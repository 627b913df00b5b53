#include "platform/json/base64.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace chainkit::json {
namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t invalid = 0xff;

constexpr auto values = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(invalid);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}();

/// For the bulk loop: the value of a character at place k of a group, already
/// moved to where its bits land in the three output bytes read as a little-
/// endian word, so one group is four lookups and three ORs. A character
/// outside the alphabet sets bit 24, which no valid group reaches.
constexpr std::uint32_t badBit = 0x01000000;
constexpr auto places = [] {
    std::array<std::array<std::uint32_t, 256>, 4> t{};
    for (std::size_t c = 0; c < 256; ++c) {
        const std::uint32_t v = values[c];
        if (v == invalid) {
            for (auto& place : t) place[c] = badBit;
            continue;
        }
        t[0][c] = v << 2;
        t[1][c] = (v >> 4) | ((v & 0x0f) << 12);
        t[2][c] = ((v >> 2) << 8) | ((v & 0x03) << 22);
        t[3][c] = v << 16;
    }
    return t;
}();

inline std::uint32_t group(const unsigned char* s) noexcept {
    return places[0][s[0]] | places[1][s[1]] | places[2][s[2]] | places[3][s[3]];
}

constexpr bool isNewline(unsigned char c) noexcept {
    return c == '\n' || c == '\r';
}

struct Result {
    std::size_t written;
    bool ok;
    std::size_t offset;
};

/// Decodes src into dst, which has room for len / 4 * 3 bytes.
Result decode(const unsigned char* src, std::size_t len, std::uint8_t* dst) {
    std::size_t si = 0, n = 0;
    for (;;) {
        // Bulk: whole groups of alphabet characters, four at a time, while
        // enough text is left that the last group (and its padding) is never
        // among them; each store writes one byte of slack that the next
        // group overwrites.
        if constexpr (std::endian::native == std::endian::little) {
            while (len - si > 20) {
                const std::uint32_t a = group(src + si), b = group(src + si + 4),
                                    c = group(src + si + 8), d = group(src + si + 12);
                if ((a | b | c | d) & badBit) break;
                std::memcpy(dst + n, &a, 4);
                std::memcpy(dst + n + 3, &b, 4);
                std::memcpy(dst + n + 6, &c, 4);
                std::memcpy(dst + n + 9, &d, 4);
                si += 16;
                n += 12;
            }
        }
        // One group at a time, with every rule.
        std::uint8_t v[4];
        std::size_t j = 0, start = si;
        while (j < 4) {
            if (si == len) {
                if (j == 0) return {n, true, 0};
                return {0, false, start};
            }
            const unsigned char c = src[si++];
            if (values[c] != invalid) {
                if (j == 0) start = si - 1;
                v[j++] = values[c];
                continue;
            }
            if (isNewline(c)) continue;
            if (c != '=' || j < 2) return {0, false, si - 1};
            if (j == 2) {  // "==" is due
                while (si != len && isNewline(src[si])) ++si;
                if (si == len) return {0, false, len};
                if (src[si] != '=') return {0, false, si};
                ++si;
            }
            while (si != len && isNewline(src[si])) ++si;
            if (si != len) return {0, false, si};
            break;
        }
        const std::uint32_t w = std::uint32_t{v[0]} << 18 | std::uint32_t{v[1]} << 12 |
                                (j > 2 ? std::uint32_t{v[2]} << 6 : 0) |
                                (j > 3 ? std::uint32_t{v[3]} : 0);
        dst[n++] = static_cast<std::uint8_t>(w >> 16);
        if (j > 2) dst[n++] = static_cast<std::uint8_t>(w >> 8);
        if (j > 3) dst[n++] = static_cast<std::uint8_t>(w);
        if (j < 4) return {n, true, 0};
    }
}

}  // namespace

std::string CorruptInputError::Error() const {
    return "illegal base64 data at input byte " + std::to_string(Offset);
}

Error DecodeBase64(std::string_view text, std::vector<std::uint8_t>& out) {
    std::vector<std::uint8_t> buf(text.size() / 4 * 3);
    const auto r =
        decode(reinterpret_cast<const unsigned char*>(text.data()), text.size(), buf.data());
    if (!r.ok) return Error::make<CorruptInputError>(r.offset);
    buf.resize(r.written);
    out = std::move(buf);
    return {};
}

std::string EncodeBase64(std::span<const std::uint8_t> bytes) {
    std::string s((bytes.size() + 2) / 3 * 4, '=');
    std::size_t i = 0, o = 0;
    for (; i + 3 <= bytes.size(); i += 3, o += 4) {
        const std::uint32_t w = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 |
                                bytes[i + 2];
        s[o] = alphabet[w >> 18];
        s[o + 1] = alphabet[(w >> 12) & 63];
        s[o + 2] = alphabet[(w >> 6) & 63];
        s[o + 3] = alphabet[w & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest != 0) {
        std::uint32_t w = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) w |= std::uint32_t{bytes[i + 1]} << 8;
        s[o] = alphabet[w >> 18];
        s[o + 1] = alphabet[(w >> 12) & 63];
        if (rest == 2) s[o + 2] = alphabet[(w >> 6) & 63];
    }
    return s;
}

}  // namespace chainkit::json
