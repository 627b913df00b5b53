/* The C side of cpu.hpp: glibc's findings through its own header. */
__attribute__((visibility("default"))) unsigned chainkit_cpu_width(void);

#if defined(__x86_64__) && defined(__has_include)
#if __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define CHAINKIT_CPU_GLIBC 1
#endif
#endif

unsigned chainkit_cpu_width(void) {
#if defined(CHAINKIT_CPU_GLIBC)
    /* "Active": the CPU has it and the operating system saves its registers. */
    if (!CPU_FEATURE_ACTIVE(AVX2)) return 0;
    if (CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW) &&
        CPU_FEATURE_ACTIVE(AVX512_VBMI))
        return 2;
    return 1;
#elif defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    /* Without glibc's findings, libgcc's probe, on first use only. */
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2")) return 0;
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi"))
        return 2;
    return 1;
#else
    return 0;
#endif
}
