#include "platform/cpu/cpu.hpp"

#include <gtest/gtest.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

#if defined(__x86_64__)
/// Asked of the CPU itself: AVX2 in leaf 7, and the operating system saving
/// the YMM registers (OSXSAVE, then XCR0's SSE and AVX bits).
bool avx2FromCpuid() {
    unsigned a, b, c, d;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0) return false;
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 0x6) != 0x6) return false;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    return (b & bit_AVX2) != 0;
}

// Catches reading the wrong word or bit of glibc's table, or taking a feature
// the CPU has but the operating system does not enable.
TEST(Cpu, Avx2AgreesWithCpuid) {
    EXPECT_EQ(chainkit::cpu::hasAvx2(), avx2FromCpuid());
}
#else
TEST(Cpu, NoAvx2OffX86) {
    EXPECT_FALSE(chainkit::cpu::hasAvx2());
}
#endif

}  // namespace
