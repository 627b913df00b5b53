#pragma once

/// What the CPU offers beyond the x86-64 baseline, asked once per process by
/// the wide steps of the hex and JSON code.

namespace chainkit::cpu {

/// True where AVX2 instructions run (always false off x86-64).
inline bool hasAvx2() noexcept {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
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
