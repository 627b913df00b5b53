#pragma once

/// write(2) made with the system call instruction in the caller's frame, for
/// the hot path of the log writers: on processors whose kernel return thunks
/// leave the return predictor out of step, every frame a system call returns
/// through costs a mispredicted return (several ns), and libc's wrapper is
/// one frame more. Internal: not installed.

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Under a sanitizer, libc's write, which the sanitizer intercepts: it checks
// the bytes are readable and sees the descriptor.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CHAINKIT_IO_LIBC_WRITE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define CHAINKIT_IO_LIBC_WRITE 1
#endif
#endif

#if defined(__linux__) && defined(__x86_64__) && !defined(CHAINKIT_IO_LIBC_WRITE)
#define CHAINKIT_IO_SYSCALL_WRITE 1
#include <sys/syscall.h>
#endif

namespace chainkit::io {

/// As ::write(2): the bytes taken, or -1 with errno set. Not a cancellation
/// point (a thread cancelled while it logs stops at the next one).
[[gnu::always_inline]] inline ssize_t sysWrite(int fd, const void* bytes, std::size_t n) noexcept {
#ifdef CHAINKIT_IO_SYSCALL_WRITE
    long r;
    // The kernel clobbers rcx and r11; the bytes are read, so memory too.
    asm volatile("syscall"
                 : "=a"(r)
                 : "0"(static_cast<long>(SYS_write)), "D"(static_cast<long>(fd)), "S"(bytes), "d"(n)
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
