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

}  // namespace rollup::cmd
