#pragma once

/// What the CPU offers beyond the x86-64 baseline, asked by the wide steps of
/// the hex and JSON code on their first use, never at start-up.
///
/// glibc has run CPUID once already, before `main`, and keeps what it found:
/// reading that costs a call and a load. libgcc's own probe
/// (`__builtin_cpu_supports`) would run CPUID again from a static constructor,
/// and on a virtual machine every CPUID traps to the hypervisor.

/// The widest vector steps allowed: 0 the baseline, 1 AVX2, 2 AVX-512 F, BW
/// and VBMI. Written in C (cpu.c), since glibc's header that gives its
/// findings uses `_Bool`, which C++ cannot take.
extern "C" unsigned chainkit_cpu_width(void) noexcept;

namespace chainkit::cpu {

/// The widest vector steps a caller may take; each includes the ones before.
enum class Width : unsigned char {
    base,    ///< the x86-64 baseline (SSE2), or not x86-64
    avx2,    ///< AVX2
    avx512,  ///< AVX-512 F, BW and VBMI (byte compares into masks, byte permutes)
};

/// What this CPU allows, found on the first call; a load and a test after it.
inline Width widest() noexcept {
    static const Width w = static_cast<Width>(chainkit_cpu_width());
    return w;
}

/// True where AVX2 instructions run (always false off x86-64).
inline bool hasAvx2() noexcept {
    return widest() >= Width::avx2;
}

}  // namespace chainkit::cpu
