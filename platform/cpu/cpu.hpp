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

/// The widest vector steps a caller may take; each includes the ones before.
enum class Width : unsigned char {
    base,    ///< the x86-64 baseline (SSE2), or not x86-64
    avx2,    ///< AVX2
    avx512,  ///< AVX-512 F, BW and VBMI (byte compares into masks, byte permutes)
};

namespace detail {
inline Width probe() noexcept {
#if defined(CHAINKIT_CPU_GLIBC)
    // "Active": the CPU has it and the operating system saves its registers.
    if (!CPU_FEATURE_ACTIVE(AVX2)) return Width::base;
    if (CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW) &&
        CPU_FEATURE_ACTIVE(AVX512_VBMI))
        return Width::avx512;
    return Width::avx2;
#elif defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();  // a caller may run before the CPU model's own constructor
    if (!__builtin_cpu_supports("avx2")) return Width::base;
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi"))
        return Width::avx512;
    return Width::avx2;
#else
    return Width::base;
#endif
}
}  // namespace detail

/// What this CPU allows, found on the first call; a load and a test after it.
inline Width widest() noexcept {
    static const Width w = detail::probe();
    return w;
}

/// True where AVX2 instructions run (always false off x86-64).
inline bool hasAvx2() noexcept {
    return widest() >= Width::avx2;
}

}  // namespace chainkit::cpu
