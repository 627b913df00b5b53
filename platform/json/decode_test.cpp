#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/base64.hpp"
#include "platform/json/scan.hpp"
#include "platform/json/syntax.hpp"
#include "platform/json/test_records.hpp"
#include "platform/json/unmarshal.hpp"

namespace test {

using chainkit::Error;
using chainkit::json::Type;

inline constexpr Type probeT{"test.Probe"};

/// A type that reads itself; remembers the raw text it was given, and fails
/// on demand with a plain error or with a type error.
struct Probe {
    std::string raw;
    int calls = 0;
    static const Error plain;
    Error UnmarshalJSON(std::string_view in) {
        raw.assign(in);
        ++calls;
        if (in == "\"plain\"") return plain;
        if (in == "\"typed\"") return chainkit::json::NewTypeError("probe value", probeT);
        return {};
    }
};
const Error Probe::plain = chainkit::NewError("probe says no");

struct Sample {
    std::uint64_t Big{};
    std::uint32_t Size{};
    std::string Kind;
    std::vector<std::uint8_t> Data;
    Inner In;
    std::unique_ptr<Inner> Ref;
    Probe P;
};

/// A byte array left as its base64 text where it can be.
struct Text64 {
    chainkit::json::Base64Text D;
};

/// Two keys that differ only in case: an exact match must beat a folded one.
struct Twin {
    std::string Lower, Upper;
};

}  // namespace test

template <>
struct chainkit::json::Record<test::Sample> {
    using T = test::Sample;
    static constexpr std::string_view name = "Sample";
    static constexpr Type type{"test.Sample"};
    static constexpr std::tuple fields{
        Field{"Big", "big", &T::Big},    Field{"Size", "size", &T::Size},
        Field{"Kind", "kind", &T::Kind}, Field{"Data", "data", &T::Data, omitEmpty},
        Field{"In", "in", &T::In},       Field{"Ref", "ref", &T::Ref},
        Field{"P", "probe", &T::P},
    };
};

template <>
struct chainkit::json::Record<test::Text64> {
    using T = test::Text64;
    static constexpr std::string_view name = "Text64";
    static constexpr Type type{"test.Text64"};
    static constexpr std::tuple fields{Field{"D", "d", &T::D}};
};

template <>
struct chainkit::json::Record<test::Twin> {
    using T = test::Twin;
    static constexpr std::string_view name = "Twin";
    static constexpr Type type{"test.Twin"};
    static constexpr std::tuple fields{Field{"Lower", "key", &T::Lower},
                                       Field{"Upper", "KEY", &T::Upper}};
};

namespace {

using chainkit::Error;
using chainkit::json::UnmarshalTypeError;
using test::Inner;
using test::Sample;
using Bytes = std::vector<std::uint8_t>;

using test::decode;

TEST(Decode, KeysMatchExactlyThenByCaseFolding) {
    const struct {
        std::string key;
        bool matches;
    } cases[] = {
        {"kind", true},
        {"KIND", true},  // ASCII case ignored
        {"kInD", true},
        {"\\u212Aind", true},  // KELVIN SIGN folds with k
        {"\xe2\x84\xaa"
         "ind",
         true},                // the same, unescaped in the document
        {"k\\u0069nd", true},  // escapes are resolved before matching
        {"\\u004bIND", true},
        {"kin", false},  // prefixes and extensions are other keys
        {"kinds", false},
        {"ki nd", false},
        {"\\u0130nd", false},    // İ has no simple folding to i
        {"k\xc4\xb1nd", false},  // nor has ı
    };
    for (const auto& [key, matches] : cases) {
        SCOPED_TRACE(key);
        Sample s;
        EXPECT_EQ(decode("{\"" + key + "\":\"v\"}", s).message(), "");
        EXPECT_EQ(s.Kind, matches ? "v" : "");
    }
    // LONG S folds with s.
    Sample s;
    EXPECT_EQ(decode("{\"\\u017Fize\":7,\"\xc5\xbfIZE\":8}", s).message(), "");
    EXPECT_EQ(s.Size, 8u);
}

TEST(Decode, ExactMatchBeatsAnEarlierFoldedOne) {
    test::Twin t;
    EXPECT_EQ(decode(R"({"KEY":"u","key":"l"})", t).message(), "");
    EXPECT_EQ(t.Lower, "l");
    EXPECT_EQ(t.Upper, "u");
    // Neither exact: the first field in declaration order takes it.
    EXPECT_EQ(decode(R"({"Key":"f"})", t).message(), "");
    EXPECT_EQ(t.Lower, "f");
    EXPECT_EQ(t.Upper, "u");
}

TEST(Decode, UnknownKeysAreSkippedWithTheirWholeValue) {
    // Brackets and quotes inside skipped strings must not confuse the skip.
    Sample s;
    EXPECT_EQ(decode(R"({"zzz":{"a":[1,"]}\"\\",{"b":[]},-1.5e3,true,null]},"kind":"k",)"
                     R"("size2":[[["}"]]],"size":3})",
                     s)
                  .message(),
              "");
    EXPECT_EQ(s.Kind, "k");
    EXPECT_EQ(s.Size, 3u);
    EXPECT_EQ(s.P.calls, 0);
}

TEST(Decode, DeepValuesAreSkippedWithoutRecursion) {
    // 9999 levels below an unknown key and below a self-decoding field.
    const std::string deep = std::string(9999, '[') + std::string(9999, ']');
    Sample s;
    EXPECT_EQ(decode("{\"zzz\":" + deep + ",\"probe\":" + deep + ",\"kind\":\"k\"}", s).message(),
              "");
    EXPECT_EQ(s.Kind, "k");
    EXPECT_EQ(s.P.raw, deep);
}

TEST(Decode, SelfReferringRecordsNestToTheDepthLimit) {
    // The syntax pass bounds the nesting, and the decoder's frames per level
    // are small enough for the deepest document it lets through.
    std::string doc;
    for (int i = 0; i < 9999; ++i) doc += R"({"n":1,"next":)";
    doc += R"({"n":"x"})";
    doc += std::string(9999, '}');
    test::Chain c;
    EXPECT_EQ(decode(doc, c).message().substr(0, 60),
              "json: cannot unmarshal string into field Chain.next.next.nex");
    std::size_t depth = 0;
    for (const test::Chain* p = &c; p->Next; p = p->Next.get()) ++depth;
    EXPECT_EQ(depth, 9999u);
}

TEST(Decode, RepeatedKeys) {
    Sample s;
    EXPECT_EQ(decode(R"({"kind":"a","big":1,"kind":"b","big":2,"data":"AQ==","data":"AgM=",)"
                     R"("in":{"n":1,"s":"x"},"in":{"s":"y"},"ref":{"n":5},"ref":{"s":"z"}})",
                     s)
                  .message(),
              "");
    EXPECT_EQ(s.Kind, "b");  // the last occurrence wins
    EXPECT_EQ(s.Big, 2u);
    EXPECT_EQ(s.Data, (Bytes{2, 3}));
    EXPECT_EQ(s.In, (Inner{1, "y"}));  // a repeated object decodes into the same record
    ASSERT_TRUE(s.Ref);
    EXPECT_EQ(*s.Ref, (Inner{5, "z"}));
}

TEST(Decode, Nulls) {
    Sample s;
    s.Big = 1;
    s.Size = 2;
    s.Kind = "k";
    s.Data = {1};
    s.In = {3, "i"};
    s.Ref = std::make_unique<Inner>();
    EXPECT_EQ(decode(R"({"big":null,"size":null,"kind":null,"data":null,"in":null,"ref":null})", s)
                  .message(),
              "");
    EXPECT_EQ(s.Big, 1u);  // null keeps integers, strings and records by value
    EXPECT_EQ(s.Size, 2u);
    EXPECT_EQ(s.Kind, "k");
    EXPECT_EQ(s.In, (Inner{3, "i"}));
    EXPECT_TRUE(s.Data.empty());  // and empties byte arrays, drops references
    EXPECT_FALSE(s.Ref);
    // A self-decoding type is handed the null.
    EXPECT_EQ(decode(R"({"probe":null})", s).message(), "");
    EXPECT_EQ(s.P.raw, "null");
}

TEST(Decode, ReferencesAreMadeWhenAbsentAndReused) {
    Sample s;
    EXPECT_EQ(decode(R"({"ref":{}})", s).message(), "");
    ASSERT_TRUE(s.Ref);
    const Inner* first = s.Ref.get();
    EXPECT_EQ(decode(R"({"ref":{"n":4}})", s).message(), "");
    EXPECT_EQ(s.Ref.get(), first);
    EXPECT_EQ(s.Ref->N, 4u);
    // The wrong kind keeps the reference as it is; null drops it.
    EXPECT_EQ(decode(R"({"ref":[1]})", s).message(),
              "json: cannot unmarshal array into field Sample.ref of type *test.Inner");
    EXPECT_EQ(s.Ref.get(), first);
    Sample empty;
    EXPECT_FALSE(decode(R"({"ref":"x"})", empty).message().empty());
    EXPECT_FALSE(empty.Ref);  // not made for a value that does not fit
}

TEST(Decode, Strings) {
    const struct {
        std::string json;
        std::string want;
    } cases[] = {
        {R"("plain")", "plain"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
        {R"("\u0000")", std::string(1, '\0')},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},  // a surrogate pair
        {R"("\ud83d")", "\xef\xbf\xbd"},            // lone high surrogate
        {R"("\ude00x")", "\xef\xbf\xbdx"},          // lone low surrogate
        {R"("\ud83d\u0041")",
         "\xef\xbf\xbd"
         "A"},  // high, then no low
        {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
        {"\"\xc3\xa9\"", "\xc3\xa9"},  // valid UTF-8 stays
        {"\"a\xff"
         "b\"",
         "a\xef\xbf\xbd"
         "b"},                                         // a bad byte becomes U+FFFD
        {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},  // one per byte of a cut sequence
        {"\"\xc0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong form
        {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
        {"\"\xf4\x90\x80\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // > U+10FFFF
        {"\"\xf0\x9f\x98\x80\\n\"", "\xf0\x9f\x98\x80\n"},
    };
    for (const auto& [json, want] : cases) {
        SCOPED_TRACE(json);
        Sample s;
        s.Kind = "old";
        EXPECT_EQ(decode("{\"kind\":" + json + "}", s).message(), "");
        EXPECT_EQ(s.Kind, want);
    }
}

TEST(Decode, ByteArrays) {
    const struct {
        std::string json;
        Bytes want;
        std::string err;
    } cases[] = {
        {R"("")", {}, ""},
        {R"("AQID")", {1, 2, 3}, ""},
        {R"("AQ\nID")", {1, 2, 3}, ""},  // the escape is resolved to LF, then skipped
        {R"("\u0041Q==")", {1}, ""},     // escapes are resolved before decoding
        {R"("AQ\/=")", {1, 0x0f}, ""},
        {R"("\u0041\u0051!D")", {9}, "illegal base64 data at input byte 2"},  // unescaped position
        {"\"AQ\xc3\xa9\"", {9}, "illegal base64 data at input byte 2"},
        {R"("AQI")", {9}, "illegal base64 data at input byte 0"},
        {R"([])", {}, ""},
        {R"([0, 1,255 ])", {0, 1, 255}, ""},
        {R"([null,7])", {0, 7}, ""},
        {R"([256,1])",
         {0, 1},
         "json: cannot unmarshal number 256 into field Sample.data of type uint8"},
        {R"([-1])", {0}, "json: cannot unmarshal number -1 into field Sample.data of type uint8"},
        {R"([1.5])", {0}, "json: cannot unmarshal number 1.5 into field Sample.data of type uint8"},
        {R"(["1"])", {0}, "json: cannot unmarshal string into field Sample.data of type uint8"},
        {R"([[1]])", {0}, "json: cannot unmarshal array into field Sample.data of type uint8"},
        {R"({})", {9}, "json: cannot unmarshal object into field Sample.data of type []uint8"},
        {R"(12)", {9}, "json: cannot unmarshal number into field Sample.data of type []uint8"},
        {R"(true)", {9}, "json: cannot unmarshal bool into field Sample.data of type []uint8"},
    };
    for (const auto& [json, want, err] : cases) {
        SCOPED_TRACE(json);
        Sample s;
        s.Data = {9};
        EXPECT_EQ(decode("{\"data\":" + json + "}", s).message(), err);
        EXPECT_EQ(s.Data, want);
    }
}

TEST(Decode, LongStringsFoundByTheSyntaxPass) {
    // Long strings are handed from the syntax pass to the decoder by position:
    // skipped ones, raw ones, long keys and long escaped ones must all line up.
    const std::string a(600, 'a'), b64 = chainkit::json::EncodeBase64(Bytes(900, 7));
    const std::string longKey(700, 'k');
    const std::string doc = "{\"zzz\":\"" + a + "\",\"probe\":[\"" + a + "\"],\"" + longKey +
                            "\":1,\"kind\":\"" + a + "\\n" + a + "\",\"data\":\"" + b64 +
                            "\",\"in\":{\"s\":\"" + a + "\"}}";
    Sample s;
    ASSERT_EQ(decode(doc, s).message(), "");
    EXPECT_EQ(s.P.raw, "[\"" + a + "\"]");
    EXPECT_EQ(s.Kind, a + "\n" + a);
    EXPECT_EQ(s.Data, Bytes(900, 7));
    EXPECT_EQ(s.In.S, a);
}

// Keys of one length, keys that differ only in case, a repeated key and the
// empty key: the in-line match must find what the plain scan finds.
constexpr std::array<std::string_view, 8> trickyKeys{"a_b", "b_a", "ID", "Id",
                                                     "k",   "",    "k",  "name"};

TEST(Decode, InlineKeyMatchAgreesWithThePlainScan) {
    using chainkit::json::findField;
    const auto plainScan = [](std::string_view probe) {
        for (std::size_t i = 0; i < trickyKeys.size(); ++i)
            if (trickyKeys[i] == probe) return i;
        return chainkit::json::foldField(trickyKeys, probe);
    };
    for (const std::string_view probe :
         {"a_b", "b_a", "ID", "Id", "id", "k", "K", "", "name", "NAME", "nam", "x", "A_B"}) {
        SCOPED_TRACE(probe);
        EXPECT_EQ(findField<trickyKeys>(probe), plainScan(probe));
    }
    EXPECT_EQ(findField<trickyKeys>("Id"), 3u) << "an exact match beats an earlier folded one";
    EXPECT_EQ(findField<trickyKeys>("id"), 2u) << "a folded match takes the first field";
    EXPECT_EQ(findField<trickyKeys>("K"), 4u) << "a repeated key names its first field";
    EXPECT_EQ(findField<trickyKeys>("x"), trickyKeys.size());
}

TEST(Decode, AsciiCheckAtEveryLengthAndPlace) {
    // Keys are used as written only when all ASCII; the check goes by
    // overlapping words, so a byte from 0x80 up must show wherever it stands
    // (and a key that is all ASCII must pass), reading no byte past the end.
    using chainkit::json::detail::allAscii;
    for (std::size_t n = 0; n <= 40; ++n) {
        const std::unique_ptr<char[]> buf(new char[n]);
        std::fill(buf.get(), buf.get() + n, 'k');
        SCOPED_TRACE(n);
        EXPECT_TRUE(allAscii(buf.get(), buf.get() + n));
        for (std::size_t at = 0; at < n; ++at) {
            SCOPED_TRACE(at);
            buf[at] = '\x80';
            EXPECT_FALSE(allAscii(buf.get(), buf.get() + n));
            buf[at] = 'k';
        }
    }
}

TEST(Decode, LongStringsAsDenseAsTheSizeAllows) {
    // Strings of exactly the long length back to back: the list of them is
    // sized from the document's length, on the stack up to 16 and on the heap
    // past that; a wrong bound overruns it (ASan) or loses a string.
    for (const int n : {15, 16, 17, 40}) {
        SCOPED_TRACE(n);
        std::string doc = "{";
        std::string last;
        for (int i = 0; i < n; ++i) {
            last.assign(511, static_cast<char>('a' + i % 26));
            doc += (i == 0 ? "\"kind\":\"" : ",\"kind\":\"") + last + "\"";
        }
        doc += "}";
        Sample s;
        ASSERT_EQ(decode(doc, s).message(), "");
        EXPECT_EQ(s.Kind, last);
    }
}

TEST(Decode, LongBase64FieldDecodes) {
    Bytes want(100000);
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<std::uint8_t>(i * 7 + 3);
    Sample s;
    EXPECT_EQ(decode("{\"data\":\"" + chainkit::json::EncodeBase64(want) + "\"}", s).message(), "");
    EXPECT_EQ(s.Data, want);
}

TEST(Decode, UnsignedRanges) {
    const struct {
        std::string field, json;
        std::uint64_t want;
        std::string err;
    } cases[] = {
        {"big", "18446744073709551615", 18446744073709551615u, ""},
        {"big", "0", 0, ""},
        {"size", "4294967295", 4294967295u, ""},
        {"big", "18446744073709551616", 5,
         "json: cannot unmarshal number 18446744073709551616 into field Sample.big of type uint64"},
        {"big", "99999999999999999999", 5,  // overflow is caught, not wrapped
         "json: cannot unmarshal number 99999999999999999999 into field Sample.big of type uint64"},
        {"size", "4294967296", 5,
         "json: cannot unmarshal number 4294967296 into field Sample.size of type uint32"},
        {"size", "1.0", 5,
         "json: cannot unmarshal number 1.0 into field Sample.size of type uint32"},
        {"size", "1e3", 5,
         "json: cannot unmarshal number 1e3 into field Sample.size of type uint32"},
        {"size", "-1", 5, "json: cannot unmarshal number -1 into field Sample.size of type uint32"},
        {"size", "-0", 5, "json: cannot unmarshal number -0 into field Sample.size of type uint32"},
        {"big", "\"5\"", 5, "json: cannot unmarshal string into field Sample.big of type uint64"},
        {"big", "true", 5, "json: cannot unmarshal bool into field Sample.big of type uint64"},
        {"big", "{}", 5, "json: cannot unmarshal object into field Sample.big of type uint64"},
        {"big", "[1]", 5, "json: cannot unmarshal array into field Sample.big of type uint64"},
        {"in", "{\"n\":-2}", 5,
         "json: cannot unmarshal number -2 into field Inner.in.n of type uint32"},
    };
    for (const auto& [field, json, want, err] : cases) {
        SCOPED_TRACE(field + "=" + json);
        Sample s;
        s.Big = s.Size = s.In.N = 5;
        const Error e = decode("{\"" + field + "\":" + json + "}", s);
        EXPECT_EQ(e.message(), err);
        if (!err.empty()) {
            EXPECT_NE(e.as<UnmarshalTypeError>(), nullptr);
        }
        EXPECT_EQ(field == "big" ? s.Big : field == "size" ? s.Size : s.In.N, want);
    }
}

TEST(Decode, WrongKindsForStringsAndRecords) {
    const struct {
        std::string json;
        std::string err;
    } cases[] = {
        {R"({"kind":1})", "json: cannot unmarshal number into field Sample.kind of type string"},
        {R"({"kind":[]})", "json: cannot unmarshal array into field Sample.kind of type string"},
        {R"({"kind":false})", "json: cannot unmarshal bool into field Sample.kind of type string"},
        {R"({"in":"x"})", "json: cannot unmarshal string into field Sample.in of type test.Inner"},
        {R"({"in":{"s":{}}})",
         "json: cannot unmarshal object into field Inner.in.s of type string"},
        {R"({"ref":{"s":2}})",
         "json: cannot unmarshal number into field Inner.ref.s of type string"},
    };
    for (const auto& [json, err] : cases) {
        SCOPED_TRACE(json);
        Sample s;
        s.Kind = "k";
        s.In.S = "s";
        EXPECT_EQ(decode(json, s).message(), err);
        EXPECT_EQ(s.Kind, "k");
        EXPECT_EQ(s.In.S, "s");
    }
}

TEST(Decode, SelfDecodingTypesGetTheRawValue) {
    const std::string raws[] = {
        R"("a\u0041\"")", R"({"x": [1, "}"]})", "12", "-1.5e3", "true", "[ ]",
    };
    for (const auto& raw : raws) {
        SCOPED_TRACE(raw);
        Sample s;
        EXPECT_EQ(decode("{\"probe\":  " + raw + "  , \"kind\":\"k\"}", s).message(), "");
        EXPECT_EQ(s.P.raw, raw);
        EXPECT_EQ(s.Kind, "k");
    }
    test::Probe top;  // at the top level, without the white space around it
    EXPECT_EQ(decode(" \"x\" ", top).message(), "");
    EXPECT_EQ(top.raw, "\"x\"");
}

TEST(Decode, ErrorPrecedence) {
    // Reader-found errors: the first is kept, and decoding goes on.
    {
        Sample s;
        const Error e = decode(R"({"big":"x","size":-1,"kind":"k","ref":{"n":1}})", s);
        EXPECT_EQ(e.message(),
                  "json: cannot unmarshal string into field Sample.big of type uint64");
        EXPECT_EQ(s.Kind, "k");
        ASSERT_TRUE(s.Ref);
        EXPECT_EQ(s.Ref->N, 1u);
    }
    // A bad base64 string is a reader-found error too, and comes out alone.
    {
        Sample s;
        const Error e = decode(R"({"data":"A","big":"x","kind":"k"})", s);
        EXPECT_NE(e.as<chainkit::json::CorruptInputError>(), nullptr);
        EXPECT_EQ(e.message(), "illegal base64 data at input byte 0");
        EXPECT_EQ(s.Kind, "k");
    }
    // A self-decoding type's error stops decoding and beats any kept error;
    // a type error gets the field's context...
    {
        Sample s;
        const Error e = decode(R"({"big":"x","probe":"typed","kind":"k"})", s);
        ASSERT_NE(e.as<UnmarshalTypeError>(), nullptr);
        EXPECT_EQ(e.message(),
                  "json: cannot unmarshal probe value into field Sample.probe of type test.Probe");
        EXPECT_EQ(s.Kind, "");  // nothing after the stop is decoded
    }
    // ... and any other error passes as it is, the very same error.
    {
        Sample s;
        const Error e = decode(R"({"size":-1,"probe":"plain","kind":"k"})", s);
        EXPECT_EQ(e, test::Probe::plain);
        EXPECT_EQ(s.Kind, "");
    }
    // Syntax errors come before all of it, and nothing is stored.
    {
        Sample s;
        const Error e = decode(R"({"kind":"k","probe":"plain"} x)", s);
        EXPECT_NE(e.as<chainkit::json::SyntaxError>(), nullptr);
        EXPECT_EQ(s.Kind, "");
        EXPECT_EQ(s.P.calls, 0);
    }
}

TEST(Decode, TopLevelValues) {
    const struct {
        std::string json;
        std::string err;
    } cases[] = {
        {"[]", "json: cannot unmarshal array into value of type test.Sample"},
        {"\"x\"", "json: cannot unmarshal string into value of type test.Sample"},
        {"1", "json: cannot unmarshal number into value of type test.Sample"},
        {"true", "json: cannot unmarshal bool into value of type test.Sample"},
        {" null ", ""},
    };
    for (const auto& [json, err] : cases) {
        SCOPED_TRACE(json);
        Sample s;
        s.Kind = "k";
        EXPECT_EQ(decode(json, s).message(), err);
        EXPECT_EQ(s.Kind, "k");
    }
    // Plain values decode at the top level too, with errors that name no field.
    std::string str;
    EXPECT_EQ(decode("\"a\\u0062\"", str).message(), "");
    EXPECT_EQ(str, "ab");
    std::uint32_t n = 0;
    EXPECT_EQ(decode("4294967296", n).message(),
              "json: cannot unmarshal number 4294967296 into value of type uint32");
}

/// `detail::unmarshal` of an exact-size heap copy of `doc`, made in `copy`
/// (which the text of a `Base64Text` views), with the base64 runs of long
/// strings noted by the widest scan.
template <class T>
chainkit::json::detail::Outcome unmarshalNoting(const std::string& doc, T& v,
                                                std::unique_ptr<char[]>& copy) {
    copy.reset(new char[doc.size()]);
    doc.copy(copy.get(), doc.size());
    const chainkit::json::detail::AlphabetScan wide{nullptr, nullptr, 0};
    return chainkit::json::detail::unmarshal(
        {copy.get(), doc.size()}, v, [] {}, &wide);
}

TEST(Decode, ErrorsTellWhereTheirValueIs) {
    const struct {
        std::string json, err;
        std::size_t offset;
    } cases[] = {
        {R"({"big":"x"})", "json: cannot unmarshal string into field Sample.big of type uint64", 7},
        {R"({"size":-1})", "json: cannot unmarshal number -1 into field Sample.size of type uint32",
         8},
        // The first reader-found error is kept, with its place.
        {R"({"size":-1,"big":"x"})",
         "json: cannot unmarshal number -1 into field Sample.size of type uint32", 8},
        // Bad base64: the byte itself, or the opening quote where escapes
        // moved it.
        {R"({"data":"AQ!D"})", "illegal base64 data at input byte 2", 11},
        {R"({"data":"\u0041Q!D"})", "illegal base64 data at input byte 2", 8},
        // A stopping error: the value it is about, whatever was kept before.
        {R"({"size":-1,"probe":"plain"})", "probe says no", 19},
        {R"({"kind":"k"} x)", "invalid character 'x' after top-level value", 13},
    };
    for (const auto& [json, err, offset] : cases) {
        SCOPED_TRACE(json);
        Sample s;
        std::unique_ptr<char[]> copy;
        const auto o = unmarshalNoting(json, s, copy);
        EXPECT_EQ(o.err.message(), err);
        EXPECT_EQ(o.offset, offset);
    }
}

TEST(Decode, Base64LeftAsText) {
    // Plain base64 stays text, checked as DecodeBase64 would decode it, also
    // past the run the syntax pass saw (a long one); so does text with
    // escapes, checked with them resolved; the array form is decoded, with
    // the errors of byte arrays.
    const std::string run(600, 'A');
    const struct {
        std::string json;
        bool inText;
        std::size_t size;
        Bytes bytes;
        std::string err;
        std::size_t offset;  // of the error in the document
    } cases[] = {
        {R"("AQID")", true, 3, {}, "", 0},
        {R"("")", true, 0, {}, "", 0},
        {"\"" + run + "AQ==\"", true, 451, {}, "", 0},
        {"\"" + run + "AQ!D\"", false, 0, {9}, "illegal base64 data at input byte 602", 608},
        {"\"" + run + "A\"", false, 0, {9}, "illegal base64 data at input byte 600", 606},
        {R"("AQI")", false, 0, {9}, "illegal base64 data at input byte 0", 6},
        {R"("\u0041QID")", true, 3, {}, "", 0},
        {R"("AQ\nID\r\n")", true, 3, {}, "", 0},
        {R"("A\/\/\/")", true, 3, {}, "", 0},
        {R"("\u0041Q!D")", false, 0, {9}, "illegal base64 data at input byte 2", 5},
        {R"([1,255])", false, 0, {1, 255}, "", 0},
        {R"(null)", false, 0, {}, "", 0},
        {R"(12)",
         false,
         0,
         {9},
         "json: cannot unmarshal number into field Text64.d of type []uint8",
         5},
    };
    for (const auto& [json, inText, size, bytes, err, offset] : cases) {
        SCOPED_TRACE(json.substr(0, 40));
        const std::string doc = "{\"d\":" + json + "}";
        test::Text64 t;
        t.D.bytes = {9};
        std::unique_ptr<char[]> copy;
        const auto o = unmarshalNoting(doc, t, copy);
        EXPECT_EQ(o.err.message(), err);
        if (!err.empty()) {
            EXPECT_EQ(o.offset, offset);
        }
        EXPECT_EQ(t.D.inText, inText);
        EXPECT_EQ(t.D.bytes, bytes);
        if (inText) {
            EXPECT_EQ(t.D.text, json.substr(1, json.size() - 2));
            EXPECT_EQ(t.D.size, size);
            EXPECT_EQ(t.D.decodedSize(), size);
            // Raw line breaks are no JSON string's; escaped ones count.
            EXPECT_EQ(t.D.lineBreaks, json.find("\\n") != std::string::npos);
            EXPECT_EQ(t.D.escaped, json.find('\\') != std::string::npos);
        }
    }
}

}  // namespace
