#include "chainkit/log/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "chainkit/common/types.hpp"
#include "platform/bigint/bigint.hpp"

namespace chainkit::log {
namespace {

using value::List;

TEST(Numbers, ThousandsForm) {
    const struct {
        std::int64_t n;
        const char* want;
    } signedCases[] = {
        {0, "0"},
        {1234, "1234"},
        // The grouping starts at 100000 in magnitude, not at 1000.
        {99999, "99999"},
        {-99999, "-99999"},
        {100000, "100,000"},
        {-100000, "-100,000"},
        {1234567, "1,234,567"},
        // Groups after the first keep their leading zeros.
        {1000001, "1,000,001"},
        {-10020300, "-10,020,300"},
        // No comma in front of the first group.
        {999999, "999,999"},
        // The magnitude of the most negative number does not overflow.
        {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"},
        {std::numeric_limits<std::int64_t>::max(), "9,223,372,036,854,775,807"},
    };
    for (const auto& [n, want] : signedCases) {
        SCOPED_TRACE(want);
        EXPECT_EQ(FormatLogfmtInt64(n), want);
    }
    EXPECT_EQ(FormatLogfmtUint64(std::numeric_limits<std::uint64_t>::max()),
              "18,446,744,073,709,551,615");
    EXPECT_EQ(FormatLogfmtUint64(100000), "100,000");
    // The shared routine has room for a sign before any 20-digit magnitude.
    EXPECT_EQ(formatLogfmtUint64(std::numeric_limits<std::uint64_t>::max(), true),
              "-18,446,744,073,709,551,615");
}

TEST(Numbers, BigIntegers) {
    const BigInt two64 = *BigInt::parse("18446744073709551616", 10);
    const struct {
        BigInt n;
        const char* want;
    } cases[] = {
        {BigInt(12345), "12345"},
        {BigInt(-12345), "-12345"},
        {BigInt(0), "0"},
        {BigInt(std::numeric_limits<std::uint64_t>::max()), "18,446,744,073,709,551,615"},
        {BigInt(std::numeric_limits<std::int64_t>::min()), "-9,223,372,036,854,775,808"},
        // Beyond 64 bits the text is always grouped, sign kept in front.
        {two64, "18,446,744,073,709,551,616"},
        {-two64, "-18,446,744,073,709,551,616"},
        {*BigInt::parse("-9223372036854775809", 10), "-9,223,372,036,854,775,809"},
        {*BigInt::parse("1000000000000000000000000", 10), "1,000,000,000,000,000,000,000,000"},
        {*BigInt::parse("-100000000000000000000", 10), "-100,000,000,000,000,000,000"},
    };
    for (const auto& [n, want] : cases) {
        SCOPED_TRACE(want);
        EXPECT_EQ(formatLogfmtBigInt(n), want);
        EXPECT_EQ(formatLogfmtValue(Value(&n), false), want);
    }
    const BigInt* none = nullptr;
    EXPECT_EQ(formatLogfmtValue(Value(none), false), "<nil>");
}

TEST(Values, Text) {
    const struct {
        Value v;
        const char* want;
    } cases[] = {
        {Value(), "nil"},
        {Value(true), "true"},
        {Value(false), "false"},
        // Three decimals of the exact value, halfway cases to even.
        {Value(3.14159), "3.142"},
        {Value(0.0625), "0.062"},
        {Value(0.1875), "0.188"},
        {Value(2.5), "2.500"},
        {Value(1e21), "1000000000000000000000.000"},
        {Value(-0.0), "-0.000"},
        {Value(std::nan("")), "NaN"},
        {Value(std::numeric_limits<double>::infinity()), "+Inf"},
        {Value(-std::numeric_limits<double>::infinity()), "-Inf"},
        // A float is widened exactly: 0.1f is not 0.1.
        {Value(0.1f), "0.100"},
        {Value(16777217.0f), "16777216.000"},
        // 8- and 16-bit integers are plain, wider ones grouped.
        {Value(static_cast<std::int16_t>(-30000)), "-30000"},
        {Value(static_cast<std::uint16_t>(65535)), "65535"},
        {Value(static_cast<std::int8_t>(-128)), "-128"},
        {Value(1234567), "1,234,567"},
        {Value(1234567u), "1,234,567"},
        {Value(-1234567L), "-1,234,567"},
        {Value("abc"), "abc"},
        {Value(""), ""},
        {Value(NewError("disk full")), "\"disk full\""},
        {Value(clock::Time::At(0, 3600)), "1970-01-01T01:00:00+0100"},
    };
    for (const auto& [v, want] : cases) {
        SCOPED_TRACE(want);
        EXPECT_EQ(formatLogfmtValue(v, false), want);
    }
}

TEST(Escape, QuotingRules) {
    const struct {
        std::string in;
        const char* want;
    } cases[] = {
        {"abc", "abc"},
        {"", ""},
        // The blank, "!", "=" and the double quote force quoting ...
        {"a b", R"("a b")"},
        {"a=b", R"("a=b")"},
        {"a!b", R"("a!b")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        // ... "#" and a backslash alone do not.
        {"a#b", "a#b"},
        {"a\\b", "a\\b"},
        {"a\\ b", R"("a\\ b")"},
        {"line\n", R"("line\n")"},
        {std::string("\a\b\f\n\r\t\v", 7), R"("\a\b\f\n\r\t\v")"},
        {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
        // Printable non-ASCII stays as it is.
        {"é", "\"é\""},
        {"日本", "\"日本\""},
        // Invalid UTF-8 bytes, one escape each.
        {"\xff", R"("\xff")"},
        {"a\xc3", R"("a\xc3")"},
        {"\xe2\x82", R"("\xe2\x82")"},
        // Overlong and surrogate encodings are invalid too.
        {"\xc0\xaf", R"("\xc0\xaf")"},
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
        // Non-printable code points: \u below U+10000, \U above.
        {"\u00a0", R"("\u00a0")"},
        {"\u200b", R"("\u200b")"},
        {"\U000e0001", R"("\U000e0001")"},
        {"\U0001F600", "\"\U0001F600\""},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(want);
        EXPECT_EQ(escapeString(in), want);
    }
}

TEST(Escape, EveryPositionOfLongerStrings) {
    // One special byte at each place of plain strings of 1 to 40 bytes: the
    // wide scans see it in every step and in the overlapping last one.
    const struct {
        char c;
        const char* quoted;  // its form inside quotes; null: no quoting
    } specials[] = {
        {' ', " "},          {'=', "="},      {'"', R"(\")"}, {'\n', R"(\n)"}, {'\x7f', R"(\x7f)"},
        {'\x80', R"(\x80)"}, {'\\', nullptr}, {'#', nullptr}, {'~', nullptr},
    };
    for (std::size_t n = 1; n <= 40; ++n) {
        for (std::size_t at = 0; at < n; ++at) {
            for (const auto& [c, quoted] : specials) {
                std::string in(n, 'a');
                in[at] = c;
                SCOPED_TRACE(::testing::Message() << "length " << n << " at " << at << " byte "
                                                  << int(static_cast<unsigned char>(c)));
                std::string want = in;
                if (quoted != nullptr) {
                    want.assign(1, '"');
                    want.append(at, 'a');
                    want.append(quoted);
                    want.append(n - at - 1, 'a');
                    want.push_back('"');
                }
                ASSERT_EQ(escapeString(in), want);
            }
        }
    }
}

struct Hex {
    std::string String() const { return "0xabcdef"; }
    std::string TerminalString() const { return "0xab…ef"; }
};
struct Broken {
    std::string Error() const { return "broken thing"; }
    std::string String() const { return "never shown"; }
};
struct Opaque {
    int x = 1;
};

TEST(Values, SharedConversion) {
    const Hex hex;
    const Hex* noHex = nullptr;
    const Broken* noBroken = nullptr;
    EXPECT_EQ(formatShared(Value()), Value());
    EXPECT_EQ(formatShared(Value(clock::Time::At(0))), Value("1970-01-01T00:00:00+0000"));
    EXPECT_EQ(formatShared(Value(Broken{})), Value("broken thing"));
    EXPECT_EQ(formatShared(Value(Hex{})), Value("0xabcdef"));
    EXPECT_EQ(formatShared(Value(&hex)), Value("0xabcdef"));
    // Absent references of types with a text form are "nil", never dereferenced.
    EXPECT_EQ(formatShared(Value(noHex)), Value("nil"));
    EXPECT_EQ(formatShared(Value(noBroken)), Value("nil"));
    EXPECT_EQ(formatShared(Value(7)), Value(7));
    EXPECT_EQ(formatShared(Value(NewError("e"))), Value("e"));

    EXPECT_EQ(formatLogfmtValue(Value(Hex{}), false), "0xabcdef");
    EXPECT_EQ(formatLogfmtValue(Value(noHex), false), "nil");
    EXPECT_EQ(formatLogfmtValue(Value(noHex), true), "nil");
    // The terminal form only with `term`, and escaped like any text.
    EXPECT_EQ(formatLogfmtValue(Value(Hex{}), true), "\"0xab…ef\"");
    EXPECT_EQ(formatLogfmtValue(Value(Broken{}), false), "\"broken thing\"");
    // Anything else: the verbose text, escaped.
    const std::string opaque = formatLogfmtValue(Value(Opaque{}), false);
    EXPECT_NE(opaque.find("Opaque"), std::string::npos) << opaque;
    EXPECT_EQ(formatLogfmtValue(Value(List{Value(1), Value("a")}), false), "\"[1 a]\"");
}

/// Held in place, with a text chosen by the test.
struct Tag {
    char text[24];
    std::string String() const { return text; }
    void AppendString(std::string& out) const { out += text; }
};

TEST(Values, InPlaceTextIsEscapedLikeAnyText) {
    const struct {
        const char* text;
    } cases[] = {{""},          {"plain"},       {"two words"}, {"q\"uote"},
                 {"tab\there"}, {"caf\xc3\xa9"}, {"bad\xff"},   {"=x"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Tag t{};
        std::strncpy(t.text, c.text, sizeof t.text - 1);
        const Value v(t);
        ASSERT_TRUE(std::holds_alternative<value::Inline>(v.storage()));
        EXPECT_EQ(formatLogfmtValue(v, false), formatLogfmtValue(Value(c.text), false));
        // In a line, behind other pairs, with the same padding as the text.
        std::string a, b;
        const List inPlace{Value("k"), Value("v w"), Value("t"), v};
        const List asText{Value("k"), Value("v w"), Value("t"), Value(c.text)};
        logfmt(a, inPlace, 0, false);
        logfmt(b, asText, 0, false);
        EXPECT_EQ(a, b);
    }
}

TEST(Values, HashAndAddress) {
    common::Hash h;
    for (std::size_t i = 0; i < h.bytes.size(); ++i) h[i] = static_cast<std::uint8_t>(i);
    const std::string full = "0x000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    // Through String: the full text, which needs no quotes.
    EXPECT_EQ(formatLogfmtValue(Value(h), false), full);
    EXPECT_EQ(formatLogfmtValue(Value(&h), false), full);
    // With the terminal flag, the short form.
    EXPECT_EQ(formatLogfmtValue(Value(h), true), "000102..1d1e1f");
    const common::Hash* none = nullptr;
    EXPECT_EQ(formatLogfmtValue(Value(none), false), "nil");
    common::Address a;
    ASSERT_FALSE(a.UnmarshalText("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"));
    // The checksummed form, as String gives it.
    EXPECT_EQ(formatLogfmtValue(Value(a), false), "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
}

std::string line(const List& ctx, int color = 0, bool term = false) {
    std::string buf;
    logfmt(buf, ctx, color, term);
    return buf;
}

TEST(Logfmt, KeysAreWrittenAsTheyAre) {
    EXPECT_EQ(line({Value("a key=x"), Value("v")}), "a key=x=v\n");
    EXPECT_EQ(line({Value("k1c"), Value("a b"), Value("k2c"), Value("")}), "k1c=\"a b\" k2c=\n");
    EXPECT_EQ(line({Value("k3c"), Value(1)}, 32), "\x1b[32mk3c\x1b[0m=1\n");
    EXPECT_EQ(line({}), "\n");
}

TEST(Logfmt, KeyThatIsNoStringKeepsItsValue) {
    // Shown under LOG_ERROR with the pair's own value, so nothing is lost.
    EXPECT_EQ(line({Value(42), Value("lost?")}), "LOG_ERROR=lost?\n");
    // A lone key at the end of a hand-made list gets "nil", not a read past the end.
    EXPECT_EQ(line({Value("lonek")}), "lonek=nil\n");
}

TEST(Logfmt, PaddingAlignsValuesPerKey) {
    EXPECT_EQ(line({Value("padx"), Value("abcdef"), Value("pady"), Value(1)}),
              "padx=abcdef pady=1\n");
    // Four blanks after ab: the remembered width of padx is six.
    EXPECT_EQ(line({Value("padx"), Value("ab"), Value("pady"), Value(2)}), "padx=ab     pady=2\n");
    // The last pair is never padded.
    EXPECT_EQ(line({Value("pady"), Value(3), Value("padx"), Value("a")}), "pady=3 padx=a\n");
    // Widths count code points, not bytes.
    EXPECT_EQ(line({Value("padu"), Value("ééé"), Value("e"), Value(1)}), "padu=\"ééé\" e=1\n");
    EXPECT_EQ(line({Value("padu"), Value("a"), Value("e"), Value(1)}), "padu=a     e=1\n");
}

TEST(Logfmt, WidthsRaisedElsewhereReachTheSameLineAgain) {
    // A line repeated on one thread sees the widths that other threads and
    // other key lists store between its runs, and a quoted non-ASCII value
    // is still counted in code points.
    const List same{Value("padr"), Value("ab"), Value("pads"), Value("x"), Value("z"), Value(1)};
    EXPECT_EQ(line(same), "padr=ab pads=x z=1\n");
    EXPECT_EQ(line(same), "padr=ab pads=x z=1\n");
    std::thread([] {
        EXPECT_EQ(line({Value("padr"), Value("abcde"), Value("z"), Value(1)}), "padr=abcde z=1\n");
    }).join();
    EXPECT_EQ(line(same), "padr=ab    pads=x z=1\n");
    EXPECT_EQ(line({Value("pads"), Value("é ü"), Value("z"), Value(2)}), "pads=\"é ü\" z=2\n");
    EXPECT_EQ(line(same), "padr=ab    pads=x     z=1\n");
}

TEST(Logfmt, KeysOneByteApartKeepTheirOwnWidths) {
    // The thread's last line's widths are taken again only for the very same
    // keys: a key that differs from its key in one byte, at any length and
    // place, gets its own width (none yet: no padding).
    for (const std::size_t n : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 33}) {
        for (const std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
            SCOPED_TRACE("length " + std::to_string(n) + ", byte " + std::to_string(at));
            std::string key(n, 'k');
            key[0] = static_cast<char>('A' + n);  // a key of its own for each case
            std::string other = key;
            other[at] = at == 0 ? 'a' : 'm';
            EXPECT_EQ(line({Value(key), Value("abcdef"), Value("z"), Value(1)}),
                      key + "=abcdef z=1\n");
            EXPECT_EQ(line({Value(key), Value("ab"), Value("z"), Value(1)}), key + "=ab     z=1\n");
            EXPECT_EQ(line({Value(other), Value("ab"), Value("z"), Value(1)}), other + "=ab z=1\n");
        }
    }
}

TEST(Logfmt, LongValuesAreNeitherPaddedNorRemembered) {
    const std::string v41(41, 'x'), v40(40, 'y');
    EXPECT_EQ(line({Value("padl"), Value("abc"), Value("z"), Value(1)}), "padl=abc z=1\n");
    EXPECT_EQ(line({Value("padl"), Value(v41), Value("z"), Value(1)}), "padl=" + v41 + " z=1\n");
    EXPECT_EQ(line({Value("padl"), Value("a"), Value("z"), Value(1)}), "padl=a   z=1\n");
    // Exactly 40 is still taken in.
    EXPECT_EQ(line({Value("padl"), Value(v40), Value("z"), Value(1)}), "padl=" + v40 + " z=1\n");
    EXPECT_EQ(line({Value("padl"), Value("a"), Value("z"), Value(1)}),
              "padl=a" + std::string(39, ' ') + " z=1\n");
}

TEST(LogfmtFormat, Line) {
    Record r;
    r.Time = clock::Time::At(1709644029LL * 1'000'000'000, 3600);
    r.Lvl = LvlInfo;
    r.Msg = "Enabling metrics collection";
    r.KeyNames = {"t", "msg", "lvl", "ctx"};
    const auto f = LogfmtFormat();
    EXPECT_EQ(f->format(r),
              "t=2024-03-05T14:07:09+0100 lvl=info msg=\"Enabling metrics collection\"\n");
    r.Msg = "fmtline";
    r.Ctx = {Value("fmtk"), Value(NewError("no such file")), Value("fmtn"), Value(100000)};
    EXPECT_EQ(f->format(r),
              // msg remembers the 29 characters of the quoted message above.
              "t=2024-03-05T14:07:09+0100 lvl=info msg=fmtline" + std::string(22, ' ') +
                  " fmtk=\"no such file\" fmtn=100,000\n");
    // Every formatter behaves alike.
    EXPECT_EQ(LogfmtFormat()->format(r), f->format(r));
    // A level without a text is a fault of the caller, passed on.
    r.Lvl = Lvl{9};
    EXPECT_THROW((void)f->format(r), std::logic_error);
}

TEST(StreamHandlers, BuiltAtStartUp) {
    ASSERT_NE(*StdoutHandler, nullptr);
    ASSERT_NE(*StderrHandler, nullptr);
    EXPECT_NE(*StdoutHandler, *StderrHandler);
}

}  // namespace
}  // namespace chainkit::log
