#include "platform/cpu/cpu.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

using chainkit::cpu::Width;

#if defined(__x86_64__)
/// Asked of the CPU itself: the feature bits of leaf 7, and the operating
/// system saving the registers (OSXSAVE, then XCR0's state bits).
Width widthFromCpuid() {
    unsigned a, b, c, d;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0) return Width::base;
    unsigned xcr0, hi;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(hi) : "c"(0));
    if ((xcr0 & 0x6) != 0x6) return Width::base;  // SSE and AVX state
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0 || (b & bit_AVX2) == 0) return Width::base;
    const bool avx512 = (xcr0 & 0xe0) == 0xe0 &&  // opmask and the upper ZMM state
                        (b & bit_AVX512F) != 0 && (b & bit_AVX512BW) != 0 &&
                        (c & bit_AVX512VBMI) != 0;
    return avx512 ? Width::avx512 : Width::avx2;
}

// Catches reading the wrong word or bit of glibc's table, taking a feature
// the CPU has but the operating system does not enable, or offering AVX-512
// steps without one of the three extensions they use.
TEST(Cpu, WidthAgreesWithCpuid) {
    // glibc's tunables (glibc.cpu.hwcaps=-AVX2, the runs per width) turn
    // features off, never on.
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables != nullptr &&
        std::string_view(tunables).find("hwcaps") != std::string_view::npos) {
        EXPECT_LE(chainkit::cpu::widest(), widthFromCpuid());
    } else {
        EXPECT_EQ(chainkit::cpu::widest(), widthFromCpuid());
    }
    EXPECT_EQ(chainkit::cpu::hasAvx2(), chainkit::cpu::widest() >= Width::avx2);
}
#else
TEST(Cpu, BaselineOffX86) {
    EXPECT_EQ(chainkit::cpu::widest(), Width::base);
    EXPECT_FALSE(chainkit::cpu::hasAvx2());
}
#endif

}  // namespace
