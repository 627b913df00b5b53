#pragma once

/// write(2) made with the system call instruction in the caller's frame, for
/// the hot path of the log writers: on processors whose kernel return thunks
/// leave the return predictor out of step, every frame a system call returns
/// through costs a mispredicted return (several ns), and libc's wrapper is
/// one frame more. Not internal API: not installed.

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#if defined(__linux__) && defined(__x86_64__)
#include <sys/syscall.h>
#endif

namespace chainkit::io {

/// As ::write(2): the bytes taken, or -1 with errno set. Not a cancellation
/// point (a thread cancelled while it logs stops at the next one).
[[gnu::always_inline]] inline ssize_t sysWrite(int fd, const void* bytes, std::size_t n) noexcept {
#if defined(__linux__) && defined(__x86_64__)
    long r;
    // The kernel clobbers rcx and r11; the bytes are read, so memory too.
    asm volatile("syscall"
                 : "=a"(r)
                 : "0"(static_cast<long>(SYS_write)), "D"(fd), "S"(bytes), "d"(n)
                 : "rcx", "r11", "memory");
    if (r < 0) [[unlikely]] {
        errno = static_cast<int>(-r);
        return -1;
    }
    return r;
#else
    return ::write(fd, bytes, n);
#endif
}

}  // namespace chainkit::io
