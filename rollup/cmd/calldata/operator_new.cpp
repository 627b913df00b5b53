// Large blocks on huge pages, middling ones faulted in at once: the decoded
// proof of a big bundle is written once, front to back, into memory the kernel
// has to fault in, and a fault per 4 KiB costs more than the decoding. This is
// calldata's replacement of the global operator new; everything else about
// allocation stays malloc's, and the standard operator delete (free) releases
// these blocks too. Sanitizer builds keep their own allocator.
#include <cstdlib>
#include <new>

#include "rollup/cmd/internal/huge_pages.hpp"

#ifndef ROLLUP_SANITIZED
void* operator new(std::size_t n) {
    if (n == 0) n = 1;
    for (;;) {
        if (n > std::size_t(-1) - rollup::cmd::hugePage) {
            // No block this big exists, and rounding it up would wrap to a small one.
        } else if (n >= rollup::cmd::hugePageBlock) {
            // Aligned and rounded up to whole huge pages, so that no part of
            // the block is left to 4 KiB pages at either end: a block that
            // starts mid-page gives up to 4 MiB of it to small pages. glibc
            // serves this from its own mapping, which free releases.
            using rollup::cmd::hugePage;
            const std::size_t whole = (n + hugePage - 1) & ~(hugePage - 1);
            if (void* p = std::aligned_alloc(hugePage, whole)) {
                rollup::cmd::AdviseHugePages(p, whole);
                return p;
            }
        } else if (void* p = std::malloc(n)) {
            if (n >= rollup::cmd::prefaultBlock) rollup::cmd::Prefault(p, n);
            return p;
        }
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}
#endif
