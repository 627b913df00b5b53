#pragma once

/// What the CPU offers beyond the x86-64 baseline, asked by the wide steps of
/// the hex and JSON code on their first use, never at start-up.
///
/// glibc has run CPUID once already, before `main`, and keeps what it found:
/// reading that costs a call and a load. libgcc's own probe
/// (`__builtin_cpu_supports`) would run CPUID again from a static constructor,
/// and on a virtual machine every CPUID traps to the hypervisor.

#if defined(__x86_64__) && __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define CHAINKIT_CPU_GLIBC 1
#endif

namespace chainkit::cpu {

/// True where AVX2 instructions run, the operating system saving their
/// registers included (always false off x86-64).
inline bool hasAvx2() noexcept {
#if defined(CHAINKIT_CPU_GLIBC)
    return CPU_FEATURE_ACTIVE(AVX2);
#elif defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const bool yes = [] {
        __builtin_cpu_init();  // a caller may run before the CPU model's own constructor
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
#else
    return false;
#endif
}

}  // namespace chainkit::cpu
