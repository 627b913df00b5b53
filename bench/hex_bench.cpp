// Hex text forms against what they replace or stand on: a per-byte fmt loop,
// a bare copy of the output size, the Keccak call of the checksum, and GMP's
// own base-16 text conversion.
#include <benchmark/benchmark.h>
#include <cryptopp/keccak.h>
#include <fmt/format.h>
#include <gmp.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "chainkit/common/bytes.hpp"
#include "chainkit/common/hexutil/hexutil.hpp"
#include "chainkit/common/hexutil/json.hpp"
#include "chainkit/common/types.hpp"
#include "platform/keccak/keccak.hpp"

namespace {

using namespace chainkit;

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return v;
}

// ---- byte strings: 32 bytes and 1 MiB -----------------------------------------

void BM_Encode(benchmark::State& st) {
    const auto in = pattern(static_cast<std::size_t>(st.range(0)));
    for (auto _ : st) benchmark::DoNotOptimize(hexutil::Encode(in));
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * st.range(0));
}

// What users often write instead.
void BM_FmtLoop(benchmark::State& st) {
    const auto in = pattern(static_cast<std::size_t>(st.range(0)));
    for (auto _ : st) {
        std::string s = "0x";
        for (const std::uint8_t b : in) s += fmt::format("{:02x}", b);
        benchmark::DoNotOptimize(s);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * st.range(0));
}

// The floor: allocate the output and copy that many bytes into it.
void BM_MemcpyOutput(benchmark::State& st) {
    const std::string src(2 + 2 * static_cast<std::size_t>(st.range(0)), 'a');
    for (auto _ : st) {
        std::string s(src.size(), '\0');  // the allocation...
        benchmark::DoNotOptimize(s.data());
        std::memcpy(s.data(), src.data(), src.size());  // ...and the copy
        benchmark::DoNotOptimize(s);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * st.range(0));
}

BENCHMARK(BM_Encode)->Arg(32)->Arg(1 << 20);
BENCHMARK(BM_FmtLoop)->Arg(32)->Arg(1 << 20);
BENCHMARK(BM_MemcpyOutput)->Arg(32)->Arg(1 << 20);

void BM_HashHex(benchmark::State& st) {
    common::Hash h;
    const auto p = pattern(32);
    std::copy(p.begin(), p.end(), h.bytes.begin());
    for (auto _ : st) {
        benchmark::DoNotOptimize(h);
        benchmark::DoNotOptimize(h.Hex());
    }
}
BENCHMARK(BM_HashHex);

// ---- the address checksum ---------------------------------------------------------

common::Address sampleAddress() {
    common::Address a;
    (void)a.UnmarshalText("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
    return a;
}

void BM_AddressHex(benchmark::State& st) {
    const common::Address a = sampleAddress();
    for (auto _ : st) {
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(a.Hex());
    }
}
BENCHMARK(BM_AddressHex);

void BM_AddressMarshalText(benchmark::State& st) {
    const common::Address a = sampleAddress();
    for (auto _ : st) {
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(a.MarshalText());
    }
}
BENCHMARK(BM_AddressMarshalText);

const std::string addressDigits = "5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";

void BM_CryptoppKeccak256_40(benchmark::State& st) {
    std::uint8_t d[32];
    for (auto _ : st) {
        CryptoPP::Keccak_256 h;
        h.CalculateDigest(d, reinterpret_cast<const CryptoPP::byte*>(addressDigits.data()),
                          addressDigits.size());
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_CryptoppKeccak256_40);

// The platform wrapper the checksum calls.
void BM_Keccak256Wrapper_40(benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(Keccak256(std::string_view(addressDigits)));
}
BENCHMARK(BM_Keccak256Wrapper_40);

void BM_OpenSSLSha3_256_40(benchmark::State& st) {
    unsigned char d[32];
    unsigned int n = 0;
    const EVP_MD* md = EVP_sha3_256();
    for (auto _ : st) {
        EVP_Digest(addressDigits.data(), addressDigits.size(), d, &n, md, nullptr);
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_OpenSSLSha3_256_40);

// The same with the method fetched once, as a caller that cares would.
void BM_OpenSSLSha3_256_40_ctx(benchmark::State& st) {
    unsigned char d[32];
    unsigned int n = 0;
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : st) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, addressDigits.data(), addressDigits.size());
        EVP_DigestFinal_ex(ctx, d, &n);
        benchmark::DoNotOptimize(d);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    st.SetLabel(EVP_get_digestbyname("KECCAK-256") ? "has KECCAK-256" : "no KECCAK-256");
}
BENCHMARK(BM_OpenSSLSha3_256_40_ctx);

// ---- decoding digit pairs: a hash, the command's fixture size, 1 MiB ---------

std::string digitsOf(std::size_t bytes) {
    std::string s = hexutil::Encode(pattern(bytes)).substr(2);
    for (std::size_t i = 0; i < s.size(); i += 3) s[i] = static_cast<char>(std::toupper(s[i]));
    return s;  // both cases of letter
}

void BM_Hex2Bytes(benchmark::State& st) {
    const std::string text = digitsOf(static_cast<std::size_t>(st.range(0)));
    for (auto _ : st) benchmark::DoNotOptimize(common::Hex2Bytes(text));
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_Hex2Bytes)->Arg(32)->Arg(4621)->Arg(1 << 20);

void BM_BytesUnmarshalText(benchmark::State& st) {
    const std::string text = "0x" + digitsOf(static_cast<std::size_t>(st.range(0)));
    hexutil::Bytes b;
    for (auto _ : st) {
        benchmark::DoNotOptimize(b.UnmarshalText(text));
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_BytesUnmarshalText)->Arg(32)->Arg(4621);

void BM_HashUnmarshalJSON(benchmark::State& st) {
    const std::string json = "\"0x" + digitsOf(32) + "\"";
    common::Hash h;
    for (auto _ : st) {
        benchmark::DoNotOptimize(h.UnmarshalJSON(json));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_HashUnmarshalJSON);

// ---- Big: a 256-bit value -----------------------------------------------------------

const std::string bigDigits = "c0ffee254729296a45a3885639ac7e10f9d54979f1e2d3c4b5a69788796a5b4c";

void BM_BigUnmarshalText(benchmark::State& st) {
    hexutil::init();
    const std::string text = "0x" + bigDigits;
    hexutil::Big b;
    for (auto _ : st) {
        benchmark::DoNotOptimize(b.UnmarshalText(text));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BigUnmarshalText);

void BM_GmpSetStr16(benchmark::State& st) {
    mpz_t z;
    mpz_init(z);
    for (auto _ : st) {
        benchmark::DoNotOptimize(mpz_set_str(z, bigDigits.c_str(), 16));
        benchmark::ClobberMemory();
    }
    mpz_clear(z);
}
BENCHMARK(BM_GmpSetStr16);

void BM_EncodeBig(benchmark::State& st) {
    const BigInt v = BigInt::parse(bigDigits, 16).value();
    for (auto _ : st) benchmark::DoNotOptimize(hexutil::EncodeBig(v));
}
BENCHMARK(BM_EncodeBig);

// GMP's own text into a string of the right size (without the "0x").
void BM_GmpGetStr16(benchmark::State& st) {
    const BigInt v = BigInt::parse(bigDigits, 16).value();
    for (auto _ : st) {
        std::string s(mpz_sizeinbase(v.get(), 16), '\0');
        mpz_get_str(s.data(), 16, v.get());
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_GmpGetStr16);

// ---- Uint64 -----------------------------------------------------------------------

// The argument is the digit count: 12 (48 bits) is the figure of record; 1, 7
// and 16 show the fixed cost and the other two ways through the digits.
void BM_Uint64UnmarshalText(benchmark::State& st) {
    const std::string text = "0x" + std::string("1234abcd5678ABEF").substr(0, st.range(0));
    const std::string_view in = text;  // no conversion in the loop
    hexutil::Uint64 u;
    for (auto _ : st) {
        benchmark::DoNotOptimize(u.UnmarshalText(in));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Uint64UnmarshalText)->Arg(12)->Arg(1)->Arg(7)->Arg(16);

void BM_EncodeUint64(benchmark::State& st) {
    std::uint64_t v = 0x1234abcd5678;
    for (auto _ : st) {
        benchmark::DoNotOptimize(v);
        benchmark::DoNotOptimize(hexutil::EncodeUint64(v));
    }
}
BENCHMARK(BM_EncodeUint64);

// The floor under EncodeUint64 of 12 digits: a 14-character string made from
// ready text (a fixed-size copy into the inline buffer) and dropped.
void BM_String14(benchmark::State& st) {
    const char* text = "0x1234abcd5678";
    for (auto _ : st) {
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(std::string(text, 14));
    }
}
BENCHMARK(BM_String14);

}  // namespace
