// calldata's operator new: sizes that cannot be rounded to whole huge pages
// take the standard way out (the new handler, then std::bad_alloc), never a
// small block; big blocks are whole and usable.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>

#include "rollup/cmd/internal/huge_pages.hpp"

namespace {

int handlerCalls = 0;

TEST(OperatorNew, SizesPastRoundingGoToTheNewHandlerThenBadAlloc) {
#ifdef ROLLUP_SANITIZED
    GTEST_SKIP() << "the sanitizers' allocator replaces calldata's";
#endif
    constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
    using rollup::cmd::hugePage;
    for (const std::size_t n : {max, max - 1, max - hugePage + 1, max / 2 + 1}) {
        SCOPED_TRACE(n);
        handlerCalls = 0;
        // The handler is called until it gives up: here on its second call.
        std::set_new_handler([] {
            if (++handlerCalls == 2) std::set_new_handler(nullptr);
        });
        volatile std::size_t size = n;  // not folded at compile time
        EXPECT_THROW(::operator delete(::operator new(size)), std::bad_alloc);
        EXPECT_EQ(handlerCalls, 2);
    }
    std::set_new_handler(nullptr);
    // A big block is as big as asked, to its last byte.
    for (const std::size_t n : {rollup::cmd::hugePageBlock, rollup::cmd::hugePageBlock + 1,
                                rollup::cmd::prefaultBlock, std::size_t{1}, std::size_t{0}}) {
        SCOPED_TRACE(n);
        auto* p = static_cast<volatile char*>(::operator new(n));
        if (n != 0) {
            p[0] = 1;
            p[n - 1] = 2;
            EXPECT_EQ(p[n - 1], 2);
        }
        ::operator delete(const_cast<char*>(p));
    }
}

}  // namespace
