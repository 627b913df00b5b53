#include <sys/mman.h>

#include <cstdint>

#include "rollup/cmd/internal/huge_pages.hpp"

namespace rollup::cmd {

void AdviseHugePages(void* p, std::size_t n) noexcept {
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (begin + hugePage - 1) & ~(hugePage - 1);
    const std::uintptr_t last = (begin + n) & ~(hugePage - 1);
    // A hint: where the kernel has no huge page to give, 4 KiB pages it is.
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void Prefault(void* p, std::size_t n) noexcept {
#ifdef MADV_POPULATE_WRITE
    constexpr std::uintptr_t page = 4096;
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = (begin + n) & ~(page - 1);
    // Before Linux 5.14 this fails, and the pages fault in one by one as before.
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)n;
#endif
}

}  // namespace rollup::cmd
