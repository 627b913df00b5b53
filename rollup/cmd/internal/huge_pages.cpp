#include <sys/mman.h>

#include <cstdint>

#include "rollup/cmd/internal/huge_pages.hpp"

namespace rollup::cmd {
namespace {

/// `advice` over the whole 4 KiB pages inside [p, p + n); a hint, whose
/// failure leaves the pages as they were.
void adviseWholePages(void* p, std::size_t n, int advice) noexcept {
    constexpr std::uintptr_t page = 4096;
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = (begin + n) & ~(page - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, advice);
}

}  // namespace

void AdviseHugePages(void* p, std::size_t n) noexcept {
    // Not cut to whole huge pages: the kernel backs only aligned 2 MiB
    // extents with them anyway, and advice over part of a mapping splits it
    // in pieces that mremap cannot grow across.
    adviseWholePages(p, n, MADV_HUGEPAGE);
}

void Prefault(void* p, std::size_t n) noexcept {
#ifdef MADV_POPULATE_WRITE
    // Before Linux 5.14 this fails, and the pages fault in one by one as before.
    adviseWholePages(p, n, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)n;
#endif
}

}  // namespace rollup::cmd
