// A peer for calldata, as one would write it on simdjson's On-Demand API:
// the document loaded whole, "proof"'s two strings found in place, base64
// decoded 32 characters a step and the calldata hex-encoded 32 bytes a step
// with AVX2, the line assembled in memory and written once. It takes compact,
// valid documents without escapes in those strings, which is all it is timed on.
//   calldata_simdjson FILE
#include <immintrin.h>
#include <simdjson.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

constexpr std::size_t instanceBytes = 384;

std::int8_t sextet(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<std::int8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<std::int8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<std::int8_t>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

/// Decodes standard base64 with padding into `out`, which has room for 3/4 of
/// the text and 8 bytes more; returns the bytes written, or -1 for bad text.
long decodeBase64(std::string_view in, std::uint8_t* out) {
    const std::uint8_t* const start = out;
    std::size_t i = 0;
    // Translation and check by nibble lookups, then 4 sextets to 3 bytes by
    // multiply-adds and a shuffle: the known AVX2 scheme.
    const __m256i lutLo =
        _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                         0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                         0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lutHi =
        _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i lutRoll =
        _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                         -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i mask2F = _mm256_set1_epi8(0x2f);
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                          1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
    // The last group (maybe padded) is left to the plain loop.
    while (in.size() - i >= 36) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in.data() + i));
        const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(v, 4), mask2F);
        const __m256i lo = _mm256_shuffle_epi8(lutLo, _mm256_and_si256(v, mask2F));
        const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
        if (!_mm256_testz_si256(lo, hi)) return -1;
        const __m256i eq2F = _mm256_cmpeq_epi8(v, mask2F);
        v = _mm256_add_epi8(v, _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(eq2F, hiNibbles)));
        v = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
        v = _mm256_madd_epi16(v, _mm256_set1_epi32(0x00011000));
        v = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, pack), lanes);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
        out += 24;
        i += 32;
    }
    std::uint32_t acc = 0;
    int bits = 0;
    for (; i < in.size() && in[i] != '='; ++i) {
        const std::int8_t s = sextet(in[i]);
        if (s < 0) return -1;
        acc = acc << 6 | static_cast<std::uint32_t>(s);
        if ((bits += 6) >= 8) *out++ = static_cast<std::uint8_t>(acc >> (bits -= 8));
    }
    return out - start;
}

char* hexEncode(const std::uint8_t* in, std::size_t n, char* out) {
    const __m256i digits = _mm256_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a',
                                            'b', 'c', 'd', 'e', 'f', '0', '1', '2', '3', '4', '5',
                                            '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f');
    const __m256i mask = _mm256_set1_epi8(0x0f);
    std::size_t i = 0;
    for (; n - i >= 32; i += 32, out += 64) {
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i hi =
            _mm256_shuffle_epi8(digits, _mm256_and_si256(_mm256_srli_epi16(b, 4), mask));
        const __m256i lo = _mm256_shuffle_epi8(digits, _mm256_and_si256(b, mask));
        const __m256i a = _mm256_unpacklo_epi8(hi, lo), c = _mm256_unpackhi_epi8(hi, lo);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(a, c, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32),
                            _mm256_permute2x128_si256(a, c, 0x31));
    }
    for (; i < n; ++i) {
        *out++ = "0123456789abcdef"[in[i] >> 4];
        *out++ = "0123456789abcdef"[in[i] & 15];
    }
    return out;
}

/// The text of a string value, in place: it holds no escapes.
std::string_view text(simdjson::ondemand::value v) {
    const char* p = v.get_raw_json_string().value().raw();
    return {p, static_cast<std::size_t>(std::strchr(p, '"') - p)};
}

int fail(const char* what) {
    std::fprintf(stderr, "calldata_simdjson: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return fail("usage: calldata_simdjson FILE");
    simdjson::padded_string json;
    if (simdjson::padded_string::load(argv[1]).get(json)) return fail("cannot read the file");
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document doc;
    if (parser.iterate(json).get(doc)) return fail("not JSON");
    std::string_view proof, instances;
    simdjson::ondemand::object evm;
    if (doc["proof"].get_object().get(evm)) return fail("no proof object");
    for (auto field : evm) {
        std::string_view key;
        if (field.unescaped_key().get(key)) return fail("bad key");
        if (key == "proof") proof = text(field.value());
        if (key == "instances") instances = text(field.value());
    }
    if (instances.size() < 512) return fail("short instances");
    const std::size_t room = instanceBytes + proof.size() / 4 * 3 + 8;
    const auto calldata = std::make_unique_for_overwrite<std::uint8_t[]>(room);
    if (decodeBase64(instances.substr(0, 512), calldata.get()) != 384) return fail("bad instances");
    const long n = decodeBase64(proof, calldata.get() + instanceBytes);
    if (n < 0) return fail("bad proof");
    const std::size_t size = instanceBytes + static_cast<std::size_t>(n);
    const auto line = std::make_unique_for_overwrite<char[]>(2 * size + 1);
    char* end = hexEncode(calldata.get(), size, line.get());
    *end++ = '\n';
    for (const char* p = line.get(); p < end;) {
        const ssize_t w = ::write(STDOUT_FILENO, p, static_cast<std::size_t>(end - p));
        if (w <= 0) return fail("write failed");
        p += w;
    }
    return 0;
}
