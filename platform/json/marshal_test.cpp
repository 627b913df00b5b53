#include "platform/json/marshal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/json/test_records.hpp"
#include "platform/json/unmarshal.hpp"

namespace test {

/// Every kind the writer knows, and every kind that can be left out when empty.
struct Mixed {
    std::uint64_t Big{};
    std::uint32_t Count{};
    std::string Name;
    std::vector<std::uint8_t> Data;
    Inner In;
    std::unique_ptr<Inner> Ref;
    std::uint16_t OptNum{};
    std::string OptText;
    std::vector<std::uint8_t> OptData;
    std::unique_ptr<Inner> OptRef;
};

/// Omittable fields only, the first of them first in line: the comma rule.
struct AllOptional {
    std::string A;
    std::uint64_t B{};
};

/// A value with a text form of its own: "0x" and four hex digits, written
/// through MarshalText and read back through UnmarshalJSON.
struct Word {
    std::uint16_t v = 0;
    friend bool operator==(const Word&, const Word&) = default;

    std::pair<std::string, chainkit::Error> MarshalText() const {
        static constexpr char digits[] = "0123456789abcdef";
        std::string s = "0x";
        for (int shift = 12; shift >= 0; shift -= 4) s += digits[v >> shift & 0xf];
        return chainkit::Ok(std::move(s));
    }
    chainkit::Error UnmarshalJSON(std::string_view raw) {
        if (raw.size() != 8 || raw.substr(0, 3) != "\"0x" || raw.back() != '"')
            return chainkit::NewError("not a word");
        std::uint16_t w = 0;
        for (const char c : raw.substr(3, 4)) {
            const int d = c >= 'a' ? c - 'a' + 10 : c - '0';
            w = static_cast<std::uint16_t>(w << 4 | d);
        }
        v = w;
        return {};
    }
};

/// A text form longer than the writer's size guess for the type.
struct Label {
    std::string text;
    friend bool operator==(const Label&, const Label&) = default;

    std::pair<std::string, chainkit::Error> MarshalText() const {
        return chainkit::Ok("label:" + text);
    }
};

/// Fields of types with their own text form, which write through MarshalText.
struct Texts {
    Word W;
    Label L;
    Word Zero;
    friend bool operator==(const Texts&, const Texts&) = default;
};

/// Writes itself through MarshalText, and fails on demand.
struct Refuser {
    bool fail = false;
    static const chainkit::Error no;
    std::pair<std::string, chainkit::Error> MarshalText() const {
        if (fail) return {"partial", no};
        return chainkit::Ok(std::string("ok"));
    }
};
const chainkit::Error Refuser::no = chainkit::NewError("refuser says no");

struct Holder {
    std::string Before;
    Refuser R;
};

}  // namespace test

using chainkit::json::Field;
using chainkit::json::omitEmpty;
using chainkit::json::Type;

template <>
struct chainkit::json::Record<test::Mixed> {
    using T = test::Mixed;
    static constexpr std::string_view name = "Mixed";
    static constexpr Type type{"test.Mixed"};
    static constexpr std::tuple fields{
        Field{"Big", "big", &T::Big},
        Field{"Count", "count", &T::Count},
        Field{"Name", "name", &T::Name},
        Field{"Data", "data", &T::Data},
        Field{"In", "in", &T::In},
        Field{"Ref", "ref", &T::Ref},
        Field{"OptNum", "opt_num", &T::OptNum, omitEmpty},
        Field{"OptText", "opt_text", &T::OptText, omitEmpty},
        Field{"OptData", "opt_data", &T::OptData, omitEmpty},
        Field{"OptRef", "opt_ref", &T::OptRef, omitEmpty},
    };
};

template <>
struct chainkit::json::Record<test::AllOptional> {
    using T = test::AllOptional;
    static constexpr std::string_view name = "AllOptional";
    static constexpr Type type{"test.AllOptional"};
    static constexpr std::tuple fields{Field{"A", "a", &T::A, omitEmpty},
                                       Field{"B", "b", &T::B, omitEmpty}};
};

template <>
struct chainkit::json::Record<test::Texts> {
    using T = test::Texts;
    static constexpr std::string_view name = "Texts";
    static constexpr Type type{"test.Texts"};
    static constexpr std::tuple fields{
        Field{"W", "w", &T::W},
        Field{"L", "l", &T::L},
        Field{"Zero", "zero", &T::Zero},
    };
};

template <>
struct chainkit::json::Record<test::Holder> {
    using T = test::Holder;
    static constexpr std::string_view name = "Holder";
    static constexpr Type type{"test.Holder"};
    static constexpr std::tuple fields{Field{"Before", "before", &T::Before},
                                       Field{"R", "r", &T::R}};
};

namespace {

using chainkit::Error;
using chainkit::json::Marshal;
using Bytes = std::vector<std::uint8_t>;

using test::decode;

/// Writes `v`, checking that no error comes back and, unless the value holds
/// MarshalText types (whose size is a guess), that the sizing pass counted
/// exactly what was written.
template <class T>
std::string write(const T& v, bool exactSize = true) {
    auto [out, err] = Marshal(v);
    EXPECT_EQ(err.message(), "");
    if (exactSize) {
        EXPECT_EQ(chainkit::json::Codec<T>::size(v, 0), out.size());
    }
    return out;
}

TEST(Marshal, EveryKindInDeclarationOrder) {
    test::Mixed m;
    m.Big = 18446744073709551615u;
    m.Count = 7;
    m.Name = "n";
    m.Data = {0, 1, 2, 0xff};
    m.In = {4294967295u, "in"};
    // Ref absent; the optional fields empty and so left out.
    EXPECT_EQ(write(m), R"({"big":18446744073709551615,"count":7,"name":"n","data":"AAEC/w==",)"
                        R"("in":{"n":4294967295,"s":"in"},"ref":null})");

    m.Data.clear();  // not omittable: an empty vector is ""
    m.Ref = std::make_unique<test::Inner>();
    m.OptNum = 1;
    m.OptText = "t";
    m.OptData = {1};
    m.OptRef = std::make_unique<test::Inner>(test::Inner{2, ""});
    EXPECT_EQ(write(m),
              R"({"big":18446744073709551615,"count":7,"name":"n","data":"",)"
              R"("in":{"n":4294967295,"s":"in"},"ref":{"n":0,"s":""},)"
              R"("opt_num":1,"opt_text":"t","opt_data":"AQ==","opt_ref":{"n":2,"s":""}})");
}

TEST(Marshal, OmittedFieldsLeaveNoStrayComma) {
    const struct {
        std::string a;
        std::uint64_t b;
        std::string want;
    } cases[] = {
        {"", 0, "{}"},             // everything left out
        {"", 5, R"({"b":5})"},     // the first left out: no comma before the second
        {"x", 0, R"({"a":"x"})"},  // the last left out: no comma after the first
        {"x", 5, R"({"a":"x","b":5})"},
    };
    for (const auto& [a, b, want] : cases) {
        SCOPED_TRACE(want);
        EXPECT_EQ(write(test::AllOptional{a, b}), want);
    }
}

TEST(Marshal, StringsReadBackAsTheReaderMakesThem) {
    const struct {
        std::string text;
        std::string written;
        std::string readBack;  // what the reader makes of `text` (equal unless invalid UTF-8)
    } cases[] = {
        {"", R"("")", ""},
        {"plain", R"("plain")", "plain"},
        {"\"\\", R"("\"\\")", "\"\\"},          // quote and backslash
        {"\n\r\t", R"("\n\r\t")", "\n\r\t"},    // the three short escapes
        {"\b\f", R"("\u0008\u000c")", "\b\f"},  // other controls as \u00XX
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")", std::string("\0\x01\x1f", 3)},
        {" \x7f/<>&", "\" \x7f/<>&\"", " \x7f/<>&"},  // DEL, slash and HTML characters stand
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},              // valid UTF-8 of every length
        {"\xe2\x80\xa8", "\"\xe2\x80\xa8\"", "\xe2\x80\xa8"},  // U+2028 is valid JSON text
        {"a\xff"
         "b",
         "\"a\xef\xbf\xbd"
         "b\"",
         "a\xef\xbf\xbd"
         "b"},  // a bad byte becomes U+FFFD
        {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\"", "\xef\xbf\xbd\xef\xbf\xbd"},  // one per byte
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\"", "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"",
         "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // an encoded surrogate
        {"\xf0\x9f\x98", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"",
         "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // cut at the end of the text
    };
    for (const auto& [text, written, readBack] : cases) {
        SCOPED_TRACE(written);
        const std::string out = write(text);
        EXPECT_EQ(out, written);
        std::string back = "old";
        ASSERT_EQ(decode(out, back).message(), "");
        EXPECT_EQ(back, readBack);
        EXPECT_EQ(write(back), out);  // stable from the first writing on
    }
}

TEST(Marshal, LongStringsEscapeEveryByteWhereverItStands) {
    // The scan for bytes that need a look goes in steps of 16 and 64 bytes:
    // one such byte at every place of a long text must be found.
    const struct {
        std::string special, readBack;
    } cases[] = {
        {"\"", "\""},
        {"\n", "\n"},
        {"\x01", "\x01"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"\xff", "\xef\xbf\xbd"},
    };
    for (const auto& [special, readBack] : cases) {
        for (std::size_t at = 0; at < 150; ++at) {
            SCOPED_TRACE(std::to_string(at) + " " + std::to_string(special[0] & 0xff));
            std::string text(150, 'a');
            text.replace(at, 1, special);
            const std::string out = write(text);
            std::string back;
            ASSERT_EQ(decode(out, back).message(), "");
            std::string want(150, 'a');
            want.replace(at, 1, readBack);
            EXPECT_EQ(back, want);
            EXPECT_EQ(out.find_first_of(std::string("\n\x01\xff", 3)), std::string::npos);
        }
    }
}

TEST(Marshal, TextTypesWriteTheirMarshalText) {
    test::Texts t;
    t.W.v = 0xab01;
    t.L.text = "a \"quoted\" one";  // the text goes out as a JSON string, escaped
    const std::string out = write(t, false);
    EXPECT_EQ(out, R"({"w":"0xab01","l":"label:a \"quoted\" one","zero":"0x0000"})");
    EXPECT_EQ(write(test::Word{0x00ff}), R"("0x00ff")");  // the size guess is exact here
}

TEST(Marshal, TextTypesReadBackThroughTheirOwnDecoder) {
    test::Word a{0x1234};
    const auto [doc, err] = Marshal(a);
    ASSERT_FALSE(err);
    test::Word back;
    ASSERT_EQ(chainkit::json::Unmarshal(doc, back).message(), "");
    EXPECT_EQ(back, a);
    // The type's own error comes back from the reader as it is.
    EXPECT_EQ(chainkit::json::Unmarshal("12", back).message(), "not a word");
    EXPECT_EQ(back, a);
}

TEST(Marshal, MarshalTextErrorComesBackAndLeavesTheBufferAsItWas) {
    test::Holder h{"before", {true}};
    std::string out = "kept";
    EXPECT_EQ(chainkit::json::MarshalAppend(out, h), test::Refuser::no);
    EXPECT_EQ(out, "kept");  // nothing of the half-written document stays
    const auto [doc, err] = Marshal(h);
    EXPECT_EQ(err, test::Refuser::no);
    EXPECT_EQ(doc, "");

    h.R.fail = false;
    EXPECT_EQ(chainkit::json::MarshalAppend(out, h).message(), "");
    EXPECT_EQ(out, R"(kept{"before":"before","r":"ok"})");
}

TEST(Marshal, NestingStopsWhereTheReaderWould) {
    // A chain of `depth` objects, the innermost with no successor.
    const auto build = [](test::Chain& root, std::size_t depth) {
        test::Chain* p = &root;
        for (std::size_t i = 1; i < depth; ++i)
            p = (p->Next = std::make_unique<test::Chain>()).get();
    };
    test::Chain deepest;
    build(deepest, chainkit::json::maxDepth);
    const auto [doc, err] = Marshal(deepest);
    ASSERT_EQ(err.message(), "");
    test::Chain back;
    EXPECT_EQ(decode(doc, back).message(), "");  // the reader takes it

    test::Chain tooDeep;
    build(tooDeep, chainkit::json::maxDepth + 1);
    std::string out = "kept";
    EXPECT_EQ(chainkit::json::MarshalAppend(out, tooDeep), chainkit::json::ErrMaxDepth);
    EXPECT_EQ(chainkit::json::ErrMaxDepth.Error(), "json: value nested deeper than 10000 levels");
    EXPECT_EQ(out, "kept");
}

TEST(Marshal, LeavesRoomForALineFeed) {
    // One allocation for the document and the caller's line feed after it.
    test::Mixed m;
    m.Data.assign(100000, 7);
    auto [out, err] = Marshal(m);
    ASSERT_FALSE(err);
    const char* before = out.data();
    out += '\n';
    EXPECT_EQ(out.data(), before);
}

TEST(Marshal, TopLevelValuesOfEveryKind) {
    EXPECT_EQ(write(std::uint32_t{0}), "0");
    EXPECT_EQ(write(Bytes{}), R"("")");
    EXPECT_EQ(write(std::unique_ptr<test::Inner>()), "null");
    EXPECT_EQ(write(test::Word{255}), R"("0x00ff")");
}

}  // namespace
