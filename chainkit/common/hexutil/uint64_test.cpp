// The Uint64 text decoder and EncodeUint64 at every digit count: the decoder
// takes different loads for 1-3, 4-7 and 8-16 digits, the encoder a different
// string for 14 digits and more.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "chainkit/common/hexutil/hexutil.hpp"
#include "chainkit/common/hexutil/json.hpp"

namespace {

using namespace chainkit;
using namespace chainkit::hexutil;

// Every hex digit and both letter cases, no zero at the front.
constexpr std::string_view pattern = "9aB1c2D3e4F5a6b7";

// Exact-size heap copy, so ASan sees a load past the end of the text.
struct Text {
    explicit Text(std::string_view s) : size(s.size()), buf(std::make_unique<char[]>(s.size())) {
        std::copy(s.begin(), s.end(), buf.get());
    }
    std::string_view view() const { return {buf.get(), size}; }
    std::size_t size;
    std::unique_ptr<char[]> buf;
};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'F' ? c + ('a' - 'A') : c);
    return s;
}

TEST(Uint64Digits, EveryCountDecodesAndEncodes) {
    for (std::size_t n = 1; n <= 16; ++n) {
        const std::string digits(pattern.substr(0, n));
        SCOPED_TRACE(digits);
        const Text text("0x" + digits);
        Uint64 u{0x5555};
        ASSERT_FALSE(u.UnmarshalText(text.view()));
        // A digit dropped, doubled or misplaced where the loads overlap shows here.
        EXPECT_EQ(u.value, std::stoull(digits, nullptr, 16));
        // The top digit lost or a stray one kept where the string's buffer is cut.
        EXPECT_EQ(EncodeUint64(u.value), "0x" + lower(digits));
    }
}

TEST(Uint64Digits, EveryBadCharacterAtEveryPlace) {
    // Each sits just outside a range the digit test checks, or has the top bit
    // set over a byte that would pass: a digit '0' | 0x80, a letter 'A' | 0x80.
    constexpr std::string_view bad("/:@G`g \0\x80\xb0\xc1\xff", 12);
    for (std::size_t n = 1; n <= 16; ++n) {
        for (std::size_t at = 0; at < n; ++at) {
            for (const char c : bad) {
                std::string digits(pattern.substr(0, n));
                digits[at] = c;
                SCOPED_TRACE(testing::Message()
                             << n << " digits, byte " << int(c & 0xff) << " at " << at);
                const Text text("0x" + digits);
                Uint64 u{0x5555};
                EXPECT_EQ(u.UnmarshalText(text.view()), ErrSyntax);
                EXPECT_EQ(u.value, 0x5555u);  // untouched on error
            }
        }
    }
}

TEST(Uint64Digits, LimitsAroundTheLoads) {
    const struct {
        std::string_view text;
        std::uint64_t want;
    } cases[] = {
        {"0x1", 1},                                  // shortest
        {"0xfff", 0xfff},                            // longest of the one-by-one loop
        {"0x1000", 0x1000},                          // four: the two halves meet
        {"0xFFFFFFF", 0xfffffff},                    // seven: the halves overlap most
        {"0x10000000", 0x10000000},                  // eight: one group only
        {"0x100000000", 0x100000000},                // nine: one digit on top
        {"0xffffffffffffffff", ~std::uint64_t{0}},   // sixteen: no overlap
        {"0x8000000000000001", 0x8000000000000001},  // top and bottom bits
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        const Text text(in);
        Uint64 u;
        ASSERT_FALSE(u.UnmarshalText(text.view()));
        EXPECT_EQ(u.value, want);
    }
}

TEST(Uint64Digits, EncodeAtTheStringBufferEdge) {
    const struct {
        std::uint64_t in;
        std::string_view want;
    } cases[] = {
        {0xfffffffffffff, "0xfffffffffffff"},        // 13 digits: the longest inline text
        {0x10000000000000, "0x10000000000000"},      // 14: the first on the heap
        {0x1000000000000000, "0x1000000000000000"},  // 16 with zeros under the top
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(want);
        const std::string s = EncodeUint64(in);
        EXPECT_EQ(s, want);
        EXPECT_EQ(s.c_str()[s.size()], '\0');  // the cut keeps the terminator
    }
}

}  // namespace
