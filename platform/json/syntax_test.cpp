#include "platform/json/syntax.hpp"

#include "platform/cpu/cpu.hpp"
#include "platform/cpu/widths_test.hpp"
#include "platform/json/scan.hpp"
#include "platform/json/string_scan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {

using chainkit::json::SyntaxError;
using chainkit::json::Validate;

/// Runs the check on an exact-size heap copy, so that ASan sees any read past
/// the end of the input.
chainkit::Error check(const std::string& s) {
    const std::unique_ptr<char[]> buf(new char[s.size()]);
    s.copy(buf.get(), s.size());
    return Validate({buf.get(), s.size()});
}

std::string nested(std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
}

std::string wrapped(char open, const std::string& inner, char close) {
    std::string s(1, open);
    s.append(inner).push_back(close);
    return s;
}

std::string nestedObjects(std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += "{\"k\":";
    s += "1";
    s += std::string(depth, '}');
    return s;
}

/// Objects and arrays in turn, `depth` levels, an object outermost; the
/// closing character of level `wrong` (0-based from the outside) is swapped
/// for the other kind's.
std::string alternating(std::size_t depth, std::size_t wrong = SIZE_MAX) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += i % 2 == 0 ? "{\"k\":" : "[";
    s += "1";
    for (std::size_t i = depth; i-- > 0;) s += (i % 2 == 0) == (i != wrong) ? '}' : ']';
    return s;
}

TEST(Syntax, AcceptsWellFormedDocuments) {
    const std::string cases[] = {
        "0",
        "-0",
        "1",
        "-12.5e+3",
        "0.5E-10",
        "1e2",
        "true",
        "false",
        "null",
        "\"\"",
        " \t\r\n{ \"a\" : [ 1 , 2 , { } , [ ] ] , \"b\" : null } \n",
        R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00")",
        "\"\xc3\xa9\xff\"",  // any bytes from 0x20 on, even invalid UTF-8, may stand in a string
        nested(10000, '[', ']'),
        nestedObjects(10000),
        alternating(200),  // the kind of each level kept across 64-level words
    };
    for (const auto& in : cases) {
        SCOPED_TRACE(in.substr(0, 60));
        EXPECT_EQ(check(in).message(), "");
    }
}

TEST(Syntax, Messages) {
    const std::string eof = "unexpected end of JSON input";
    const struct {
        std::string in;
        std::string msg;
    } cases[] = {
        // Input ending inside a value, wherever that is.
        {"", eof},
        {" \n\t", eof},
        {"{", eof},
        {"{\"a\"", eof},
        {"{\"a\":", eof},
        {"{\"a\":1", eof},
        {"{\"a\":1,", eof},
        {"[", eof},
        {"[1,", eof},
        {"\"abc", eof},
        {"\"", eof},
        {"\"\\", eof},
        {"\"\\u12", eof},
        {"tr", eof},
        {"nul", eof},
        {"-", eof},
        {"1.", eof},
        {"1e", eof},
        {"1e+", eof},
        // Where a value must begin.
        {"x", "invalid character 'x' looking for beginning of value"},
        {"+1", "invalid character '+' looking for beginning of value"},
        {".5", "invalid character '.' looking for beginning of value"},
        {"[1,]", "invalid character ']' looking for beginning of value"},
        {"{\"a\":}", "invalid character '}' looking for beginning of value"},
        {"'a'", "invalid character '\\'' looking for beginning of value"},
        {"\\", "invalid character '\\\\' looking for beginning of value"},
        {"\xc3\xa9", "invalid character '\\xc3' looking for beginning of value"},
        {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
        {"\x01", "invalid character '\\x01' looking for beginning of value"},
        {"\f", "invalid character '\\f' looking for beginning of value"},
        // Where a key must begin: after '{' and after ',' in an object.
        {"{,}", "invalid character ',' looking for beginning of object key string"},
        {"{1:2}", "invalid character '1' looking for beginning of object key string"},
        {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
        {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
        // Between the parts of an object and an array, and after the document.
        {"{\"a\" 1}", "invalid character '1' after object key"},
        {"{\"a\",1}", "invalid character ',' after object key"},
        {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
        {"{\"a\":1]", "invalid character ']' after object key:value pair"},
        {"[1 2]", "invalid character '2' after array element"},
        {"[1}", "invalid character '}' after array element"},
        {"{} x", "invalid character 'x' after top-level value"},
        {"{}}", "invalid character '}' after top-level value"},
        {"1 2", "invalid character '2' after top-level value"},
        // Numbers: a leading zero stands alone, so "01" is 0 and then junk.
        {"01", "invalid character '1' after top-level value"},
        {"[01]", "invalid character '1' after array element"},
        {"{\"a\":01}", "invalid character '1' after object key:value pair"},
        {"-x", "invalid character 'x' in numeric literal"},
        {"--1", "invalid character '-' in numeric literal"},
        {"1.x", "invalid character 'x' after decimal point in numeric literal"},
        {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
        {"1ex", "invalid character 'x' in exponent of numeric literal"},
        {"1e+x", "invalid character 'x' in exponent of numeric literal"},
        {"1x", "invalid character 'x' after top-level value"},
        // Strings: control characters, escapes.
        {"\"a\nb\"", "invalid character '\\n' in string literal"},
        {"\"\t\"", "invalid character '\\t' in string literal"},
        {"\"\x01\"", "invalid character '\\x01' in string literal"},
        {"\"\x1f\"", "invalid character '\\x1f' in string literal"},
        {"\"\\x\"", "invalid character 'x' in string escape code"},
        {"\"\\'\"", "invalid character '\\'' in string escape code"},
        {"\"\\U0041\"", "invalid character 'U' in string escape code"},
        {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
        {"\"\\u\"", "invalid character '\"' in \\u hexadecimal character escape"},
        // Literals name the word and the letter due.
        {"tx", "invalid character 'x' in literal true (expecting 'r')"},
        {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
        {"fals0", "invalid character '0' in literal false (expecting 'e')"},
        {"nulx", "invalid character 'x' in literal null (expecting 'l')"},
        {"nUll", "invalid character 'U' in literal null (expecting 'u')"},
        // Depth: 10000 levels pass (above), one more is refused, in either kind.
        {nested(10001, '[', ']'), "exceeded max depth"},
        {nestedObjects(10001), "exceeded max depth"},
        {wrapped('[', nestedObjects(10000), ']'), "exceeded max depth"},
        // A level's kind read back right past a 64-level word: 64 and 128 are
        // objects, 127 an array.
        {alternating(200, 128), "invalid character ']' after object key:value pair"},
        {alternating(200, 127), "invalid character '}' after array element"},
        {alternating(200, 64), "invalid character ']' after object key:value pair"},
        // The first error in reading order wins.
        {std::string(10001, '[') + "x", "exceeded max depth"},
        {"[x" + std::string(10001, '['), "invalid character 'x' looking for beginning of value"},
    };
    for (const auto& [in, msg] : cases) {
        SCOPED_TRACE(in.substr(0, 60));
        const chainkit::Error err = check(in);
        ASSERT_NE(err.as<SyntaxError>(), nullptr);
        EXPECT_EQ(err.message(), msg);
    }
}

TEST(Syntax, OffsetPointsAtTheOffendingByte) {
    // A wrong offset would mislead whoever hunts the bad byte in a big document.
    const struct {
        std::string in;
        std::size_t offset;
    } cases[] = {
        {"{\"a\":1 x}", 7},
        {"[1,2", 4},
        {"\"ab\x02\"", 3},
    };
    for (const auto& [in, offset] : cases) {
        SCOPED_TRACE(in);
        const chainkit::Error err = check(in);
        ASSERT_NE(err.as<SyntaxError>(), nullptr);
        EXPECT_EQ(err.as<SyntaxError>()->Offset, offset);
    }
}

TEST(Syntax, LongStringsScanInBulkWithoutMissingAByte) {
    // A control character or quote at any place of a word must be seen.
    for (std::size_t at = 0; at < 40; ++at) {
        SCOPED_TRACE(at);
        std::string s(42, 'a');
        s.front() = s.back() = '"';
        s[1 + at] = '\x1f';
        EXPECT_EQ(check(s).message(), "invalid character '\\x1f' in string literal");
        s[1 + at] = '"';
        EXPECT_EQ(check(s).message(), at == 39 ? "invalid character '\"' after top-level value"
                                               : "invalid character 'a' after top-level value");
        s[1 + at] = '\\';
        EXPECT_EQ(check(s).message(), at == 39 ? "unexpected end of JSON input"
                                               : "invalid character 'a' in string escape code");
    }
}

TEST(Syntax, QuoteChar) {
    // The one place that spells offending bytes; every class of byte.
    const struct {
        unsigned char c;
        std::string want;
    } cases[] = {
        {'x', "'x'"},      {'"', "'\"'"},     {'\'', "'\\''"},   {'\\', "'\\\\'"},
        {'\n', "'\\n'"},   {'\r', "'\\r'"},   {'\0', "'\\x00'"}, {0x7f, "'\\x7f'"},
        {0x80, "'\\x80'"}, {0xff, "'\\xff'"}, {' ', "' '"},
    };
    for (const auto& [c, want] : cases) {
        SCOPED_TRACE(int(c));
        EXPECT_EQ(chainkit::json::quoteChar(c), want);
    }
}

}  // namespace

namespace {

TEST(Scan, WriterScansAlsoStopAtEveryByteFrom0x80) {
    // The writer's scans take every non-ASCII byte as well; both versions,
    // wherever the byte stands in the bulk steps.
    using chainkit::json::detail::findSpecial;
    using chainkit::json::detail::findSpecialWords;
    for (std::size_t len = 0; len < 140; ++len) {
        for (const char special : {'"', '\\', '\0', '\x02', '\x1f', '\x80', '\xff'}) {
            for (std::size_t at = 0; at <= len; at += 1 + len / 16) {
                SCOPED_TRACE(std::to_string(len) + "/" + std::to_string(at));
                std::string s(len, 'a');
                s.append("\x7f !#");  // none needs a look
                if (at < len) s[at] = special;
                const std::unique_ptr<char[]> buf(new char[s.size()]);
                s.copy(buf.get(), s.size());
                const char* end = buf.get() + s.size();
                const std::size_t want = at < len ? at : s.size();
                EXPECT_EQ(findSpecial<true>(buf.get(), end) - buf.get(), want);
                EXPECT_EQ(findSpecialWords<true>(buf.get(), end) - buf.get(), want);
            }
        }
    }
}

TEST(Scan, BothStringScansFindTheSameByte) {
    // The word-at-a-time scan serves targets without SSE2; both must agree.
    using chainkit::json::detail::findStringSpecial;
    using chainkit::json::detail::findStringSpecialWords;
    for (std::size_t len = 0; len < 140; ++len) {
        for (const char special : {'"', '\\', '\0', '\x1f', '\n'}) {
            for (std::size_t at = 0; at <= len; at += 1 + len / 16) {
                SCOPED_TRACE(std::to_string(len) + "/" + std::to_string(at));
                std::string s(len, 'a');
                s.append(1, '\x7f').append(1, '\xff');  // neither is special
                if (at < len) s[at] = special;
                const std::unique_ptr<char[]> buf(new char[s.size()]);
                s.copy(buf.get(), s.size());
                const char* end = buf.get() + s.size();
                const std::size_t want = at < len ? at : s.size();
                EXPECT_EQ(findStringSpecial(buf.get(), end) - buf.get(), want);
                EXPECT_EQ(findStringSpecialWords(buf.get(), end) - buf.get(), want);
            }
        }
    }
}

TEST(Scan, ProbedAndWideScansAgreeWithTheByteScan) {
    // The 16-byte probe, the 64- and 32-byte AVX2 steps and the tails must stop
    // at the byte the plain scan stops at, read nothing past the end (exact-size
    // buffers), and judge ASCII only on the bytes before the stop.
    using chainkit::json::detail::scanString;
    using chainkit::json::detail::scanStringAscii;
    for (std::size_t len = 0; len < 200; ++len) {
        for (const char special : {'"', '\\', '\0', '\x02', '\x1f', '!', '#'}) {
            for (std::size_t at = 0; at <= len; at += 1 + len / 24) {
                // A byte of 0x80 or above before the stop, after it, or nowhere.
                for (const std::size_t high : {std::size_t{0}, at / 2, at + 1, len + 1}) {
                    std::string s(len, 'a');
                    if (at < len) s[at] = special;
                    if (high < len && high != at) s[high] = '\xc3';
                    SCOPED_TRACE(std::to_string(len) + "/" + std::to_string(at) + "/" +
                                 std::to_string(high));
                    const std::unique_ptr<char[]> buf(new char[s.size()]);
                    s.copy(buf.get(), s.size());
                    const char* end = buf.get() + s.size();
                    const bool stops = special != '!' && special != '#';
                    const std::size_t want = at < len && stops ? at : len;
                    const bool ascii = !(high < want && high != at);
                    EXPECT_EQ(scanString(buf.get(), end) - buf.get(), want);
                    const auto stop = scanStringAscii(buf.get(), end);
                    EXPECT_EQ(stop.at - buf.get(), want);
                    EXPECT_EQ(stop.ascii, ascii);
                }
            }
        }
    }
}

TEST(Scan, EveryWidthOfTheLongScanAgreesWithTheByteScan) {
    // The AVX2 and AVX-512 steps (as far as this CPU has them) and the
    // baseline: each must stop at the first special byte and take no byte
    // next to the classes as special (' ', '!', '#', 0x7f and 0xff are not), in the
    // last partial step too, reading nothing past the end (exact-size buffers).
    using chainkit::cpu::Width;
    for (const Width width : chainkit::cpu::testing::widths()) {
        for (std::size_t len = 0; len < 300; len += 1 + len / 40) {
            // '!' and '#' sit next to '"', and '\x02' is where a flipped bit lands.
            for (const char special :
                 {'"', '\\', '\0', '\x02', '\x1f', ' ', '!', '#', '\x7f', '\xff'}) {
                const bool stops =
                    special == '"' || special == '\\' || static_cast<unsigned char>(special) < 0x20;
                for (std::size_t at = 0; at <= len; at += 1 + len / 30) {
                    std::string s(len, 'a');
                    if (at < len) s[at] = special;
                    SCOPED_TRACE(std::string(chainkit::cpu::testing::widthName(width)) + "/" +
                                 std::to_string(len) + "/" + std::to_string(at) + "/" +
                                 std::to_string(static_cast<unsigned char>(special)));
                    const std::unique_ptr<char[]> buf(new char[s.size()]);
                    s.copy(buf.get(), s.size());
                    const char* end = buf.get() + s.size();
                    const std::size_t want = at < len && stops ? at : len;
                    EXPECT_EQ(
                        chainkit::json::detail::findLongSpecial(buf.get(), end, width) - buf.get(),
                        want);
                }
            }
        }
    }
}

}  // namespace

namespace {

TEST(Scan, AlphabetRunsEndWhereWholeStepsSeeThem) {
    // The run of base64 characters a long string begins with: never past a
    // byte outside the alphabet, and exactly there wherever a whole step of
    // the scan covers it, at every width.
    using chainkit::cpu::Width;
    for (const Width width : chainkit::cpu::testing::widths()) {
        for (std::size_t len = 0; len < 400; len += 1 + len / 20) {
            for (const char stop : {'=', '"', '\\', '-', '\x80', '\0'}) {
                for (std::size_t at = 0; at <= len; at += 1 + len / 16) {
                    std::string s(len, 'Q');
                    for (std::size_t i = 0; i < len; ++i) s[i] = "Az09+/"[i % 6];
                    if (at < len) s[at] = stop;
                    SCOPED_TRACE(std::string(chainkit::cpu::testing::widthName(width)) + "/" +
                                 std::to_string(len) + "/" + std::to_string(at));
                    const std::unique_ptr<char[]> buf(new char[len + 1]);
                    s.copy(buf.get(), len);
                    const char* end = buf.get() + len;
                    const auto run = static_cast<std::size_t>(
                        chainkit::json::detail::findAlphabetRun(buf.get(), end, width) - buf.get());
                    EXPECT_LE(run, at);
                    if (at < len / 64 * 64) {
                        EXPECT_EQ(run, at);
                    }
                }
            }
        }
    }
}

TEST(Scan, AlphabetRunsStopAtEveryByteOutsideTheAlphabet) {
    // Each of the 256 byte values inside a whole step: the class ranges of
    // every width must take the 64 alphabet characters and nothing else.
    using chainkit::cpu::Width;
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (const Width width : chainkit::cpu::testing::widths()) {
        for (int c = 0; c < 256; ++c) {
            SCOPED_TRACE(std::string(chainkit::cpu::testing::widthName(width)) + "/" +
                         std::to_string(c));
            constexpr std::size_t len = 256, at = 37;
            const std::unique_ptr<char[]> buf(new char[len]);
            for (std::size_t i = 0; i < len; ++i) buf[i] = alphabet[(i * 7) % 64];
            buf[at] = static_cast<char>(c);
            const auto run = static_cast<std::size_t>(
                chainkit::json::detail::findAlphabetRun(buf.get(), buf.get() + len, width) -
                buf.get());
            if (alphabet.find(static_cast<char>(c)) == std::string_view::npos) {
                EXPECT_EQ(run, at);
            } else {
                EXPECT_GE(run, 128u);
            }
        }
    }
}

}  // namespace
