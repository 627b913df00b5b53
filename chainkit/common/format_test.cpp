/*
 * Checks the text that fmt gives for a Hash and an Address under each verb, and that flags, width
 * and precision change nothing except where '#' adds the prefix to x and X. The expected strings
 * are built from plain integers or written out, so they do not depend on the formatter under test.
 * A last test feeds malformed specs and expects fmt::format_error.
 */
#include "chainkit/common/format.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using chainkit::common::Address;
using chainkit::common::Hash;

// Bytes 7, 15, 23 up to 31 * 8 + 7 = 255, which just fits. The first prints as 07, so a lost
// leading zero would show, and the letters among the digits give the upper-case verbs something to
// change.
Hash counting() {
    Hash h;
    for (std::size_t i = 0; i < h.bytes.size(); ++i) h[i] = static_cast<std::uint8_t>(i * 8 + 7);
    return h;
}

const std::string hashDigits = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += fmt::format("{:02x}", i * 8 + 7);
    return s;
}();

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(Format, HashVerbs) {
    const Hash h = counting();
    const std::string str = "0x" + hashDigits;
    const std::string dec = [] {
        std::string s = "[";
        for (int i = 0; i < 32; ++i) {
            if (i) s += ' ';
            s += std::to_string(i * 8 + 7);
        }
        return s + "]";
    }();
    // The got strings are all made while the array is built, so a spec that throws ends the test
    // before the first comparison.
    const struct {
        std::string got, want;
    } cases[] = {
        {fmt::format("{:x}", h), hashDigits},
        {fmt::format("{:#x}", h), str},
        {fmt::format("{:X}", h), upper(hashDigits)},
        {fmt::format("{:#X}", h), "0X" + upper(hashDigits)},  // the prefix is upper-cased too
        {fmt::format("{}", h), str},
        {fmt::format("{:v}", h), str},
        {fmt::format("{:s}", h), str},
        {fmt::format("{:q}", h), "\"" + str + "\""},
        {fmt::format("{:d}", h), dec},
        {fmt::format("{:b}", h), "%!b(hash=" + hashDigits + ")"},  // unknown verb
        {fmt::format("{:#s}", h), str},                            // '#' only matters for x, X
        // width, precision, fill, sign and zero flags have no effect
        {fmt::format("{:>70s}", h), str},
        {fmt::format("{:*^80}", h), str},
        {fmt::format("{:.3x}", h), hashDigits},
        {fmt::format("{:+#x}", h), str},
        {fmt::format("{:#<#70x}", h), str},        // '#' as fill, then the flag
        {fmt::format("{:#>70x}", h), hashDigits},  // '#' as fill only
        {fmt::format("{:08.2Ld}", h), dec},
        {fmt::format("{:{}.{}x}", h, 90, 3), hashDigits},  // dynamic width and precision
        {fmt::format("{0:{1}x}|{2}", h, 90, 7), hashDigits + "|7"},
        // a verb is one character, UTF-8 included
        {fmt::format("{:é}", h), "%!é(hash=" + hashDigits + ")"},
    };
    for (const auto& [got, want] : cases) {
        SCOPED_TRACE(want);
        EXPECT_EQ(got, want);
    }
}

TEST(Format, AddressVerbs) {
    Address a;
    // Read from lowercase, so the capitals expected in sum have to be computed when printing and
    // cannot be carried over from the input.
    EXPECT_FALSE(a.UnmarshalText("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"));
    const std::string digits = "5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
    const std::string sum = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
    const struct {
        std::string got, want;
    } cases[] = {
        {fmt::format("{:x}", a), digits},  // no checksum casing
        {fmt::format("{:#x}", a), "0x" + digits},
        {fmt::format("{:X}", a), upper(digits)},
        {fmt::format("{:#X}", a), "0X" + upper(digits)},
        {fmt::format("{}", a), sum},
        {fmt::format("{:s}", a), sum},
        {fmt::format("{:q}", a), "\"" + sum + "\""},
        {fmt::format("{:d}", Address{}), "[0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0]"},
        {fmt::format("{:b}", a), "%!b(address=" + digits + ")"},
        {fmt::format("{:>60}", a), sum},
    };
    for (const auto& [got, want] : cases) {
        SCOPED_TRACE(want);
        EXPECT_EQ(got, want);
    }
}

TEST(Format, BadSpecsAreRefused) {
    // Specs that fmt would also refuse for its own types; checked at run time.
    for (const char* spec : {"{:xx}", "{:{x}}", "{:{1x}", "{:x{}"}) {
        SCOPED_TRACE(spec);
        // fmt::runtime puts off parsing until the call, where the exception can be caught. The
        // specs fail on a second verb character, an argument reference that is not a number, one
        // that is not closed, and a brace after the verb. The extra argument 1 is there for the
        // references to name.
        EXPECT_THROW((void)fmt::format(fmt::runtime(spec), Hash{}, 1), fmt::format_error);
    }
}

}  // namespace
