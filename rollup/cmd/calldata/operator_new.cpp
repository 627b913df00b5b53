// Large blocks on huge pages: the decoded proof of a big bundle is written
// once, front to back, into memory the kernel has to fault in, and a fault per
// 4 KiB costs more than the decoding. This is calldata's replacement of the
// global operator new; everything else about allocation stays malloc's, and
// the standard operator delete (free) releases these blocks too. Sanitizer
// builds keep their own allocator.
#include <cstdlib>
#include <new>

#include "rollup/cmd/internal/huge_pages.hpp"

#ifndef ROLLUP_SANITIZED
void* operator new(std::size_t n) {
    if (n == 0) n = 1;
    for (;;) {
        if (void* p = std::malloc(n)) {
            if (n >= rollup::cmd::hugePageBlock) rollup::cmd::AdviseHugePages(p, n);
            return p;
        }
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}
#endif
