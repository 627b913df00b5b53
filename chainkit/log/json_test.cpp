#include "chainkit/log/json.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "chainkit/log/handler.hpp"
#include "chainkit/log/testing.hpp"
#include "platform/bigint/bigint.hpp"

namespace chainkit::log {
namespace {

using value::List;

struct Named {
    std::string String() const { return "named \"one\""; }
};
struct Failing {
    std::string Error() const { return "it failed"; }
};
struct Opaque {
    int x = 1;
};
/// Held in place by the value.
struct Tag {
    char text[8] = "t \"a\"";
    std::string String() const { return text; }
    void AppendString(std::string& out) const { out += text; }
};

// 2024-03-05T14:07:09+0100
constexpr clock::Time fixedTime = clock::Time::At(1709644029'000000000, 3600);

std::string jsonLine(const List& ctx, std::string_view msg = "m", Lvl lvl = LvlInfo) {
    Record r;
    r.Time = fixedTime;
    r.Lvl = lvl;
    r.Msg = msg;
    r.Ctx = ctx;
    r.KeyNames = {"t", "msg", "lvl", "ctx"};
    return JSONFormat()->format(r);
}

constexpr std::string_view head = R"({"t":"2024-03-05T14:07:09+0100","lvl":"info","msg":"m")";

struct jsonCase {
    const char* name;
    List ctx;
    std::string want;  // what follows the fixed pairs, up to the closing brace
};

std::vector<jsonCase> jsonCases() {
    static const BigInt two64 = *BigInt::parse("18446744073709551616", 10);
    static const BigInt minus = -two64;
    const Named* noNamed = nullptr;
    return {
        // The fixed pairs alone, in this order, and the line feed.
        {"empty", {}, ""},
        // Integers are plain JSON numbers: no thousands commas as in logfmt.
        {"integers",
         {Value("a"), Value(std::int8_t{-5}), Value("b"), Value(1234567), Value("c"),
          Value(std::numeric_limits<std::uint64_t>::max()), Value("d"),
          Value(std::numeric_limits<std::int64_t>::min())},
         R"(,"a":-5,"b":1234567,"c":18446744073709551615,"d":-9223372036854775808)"},
        // Big integers stay exact numbers, of any size; an absent one is null.
        {"big integers",
         {Value("p"), Value(&two64), Value("n"), Value(&minus), Value("z"),
          Value(static_cast<const BigInt*>(nullptr))},
         R"(,"p":18446744073709551616,"n":-18446744073709551616,"z":null)"},
        // Floats in their shortest exact form, not logfmt's three decimals;
        // what JSON has no number for is a string.
        {"floats",
         {Value("a"), Value(3.14159), Value("b"), Value(2.5), Value("c"), Value(0.1f), Value("d"),
          Value(std::nan("")), Value("e"), Value(-std::numeric_limits<double>::infinity()),
          Value("f"), Value(std::numeric_limits<double>::infinity()), Value("g"), Value(1e21)},
         R"(,"a":3.14159,"b":2.5,"c":0.1,"d":"NaN","e":"-Inf","f":"+Inf","g":1e+21)"},
        {"booleans and absent",
         {Value("on"), Value(true), Value("off"), Value(false), Value("n"), Value()},
         R"(,"on":true,"off":false,"n":null)"},
        // Quotes, backslashes and control characters escaped; UTF-8 as it is;
        // a byte that is no UTF-8 becomes U+FFFD rather than invalid JSON.
        {"strings",
         {Value("s"), Value("a\"b\\c\nd\x01\xc3\xa9"), Value("bad"), Value("x\xffy"), Value("e"),
          Value("")},
         ",\"s\":\"a\\\"b\\\\c\\nd\\u0001\xc3\xa9\",\"bad\":\"x\xef\xbf\xbdy\",\"e\":\"\""},
        // Keys are escaped as strings are.
        {"odd keys", {Value("k \"q\"\n"), Value(1)}, R"(,"k \"q\"\n":1)"},
        // A key that is no string: its pair's value under LOG_ERROR.
        {"key not a string", {Value(7), Value("v")}, R"(,"LOG_ERROR":"v")"},
        // No key twice in one object: a context key already in the line
        // (a fixed key, an earlier pair's) is written under "ctx." in front,
        // as often as it takes.
        {"fixed keys in the context",
         {Value("t"), Value(1), Value("msg"), Value(2), Value("lvl"), Value(3)},
         R"(,"ctx.t":1,"ctx.msg":2,"ctx.lvl":3)"},
        {"repeated context keys",
         {Value("k"), Value(1), Value("ctx.k"), Value(2), Value("k"), Value(3), Value(7),
          Value("a"), Value(8), Value("b")},
         R"(,"k":1,"ctx.k":2,"ctx.ctx.k":3,"LOG_ERROR":"a","ctx.LOG_ERROR":"b")"},
        // Single precision in its own shortest form, not widened first.
        {"float",
         {Value("f"), Value(0.3f), Value("g"), Value(16777216.0f)},
         R"(,"f":0.3,"g":16777216)"},
        // Errors and the text forms are strings; an absent reference is null.
        {"text forms",
         {Value("err"), Value(NewError("disk full")), Value("named"), Value(Named{}), Value("fail"),
          Value(Failing{}), Value("none"), Value(noNamed), Value("at"), Value(fixedTime),
          Value("tag"), Value(Tag{})},
         R"(,"err":"disk full","named":"named \"one\"","fail":"it failed","none":null,"at":"2024-03-05T14:07:09+0100","tag":"t \"a\"")"},
        // Lists, as lazy values with several results give them, are arrays.
        {"list",
         {Value("l"), Value(List{Value(1), Value("a"), Value(List{Value(true)})})},
         R"(,"l":[1,"a",[true]])"},
    };
}

TEST(JSON, Lines) {
    for (const auto& [name, ctx, want] : jsonCases()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(jsonLine(ctx), std::string(head) + want + "}\n");
    }
}

TEST(JSON, OtherValuesAsTheirVerboseText) {
    const Value opaque(Opaque{});
    std::string want(head);
    want += ",\"o\":\"" + value::verbose(opaque) + "\"}\n";
    EXPECT_EQ(jsonLine({Value("o"), opaque}), want);
}

TEST(JSON, LevelAndMessage) {
    EXPECT_EQ(jsonLine({}, "say \"hi\"\n", LvlCrit),
              R"({"t":"2024-03-05T14:07:09+0100","lvl":"crit","msg":"say \"hi\"\n"})"
              "\n");
    try {
        (void)jsonLine({}, "m", Lvl{9});
        ADD_FAILURE() << "no fault";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "bad level");
    }
}

using testing::Collect;

TEST(JSON, RepairsAppearAsPairs) {
    const auto w = std::make_shared<Collect>();
    const logger l(StreamHandler(w, JSONFormat()));
    l.Info("odd", "k");
    l.Warn("lazy", "v", Lazy{Value(5)});
    ASSERT_EQ(w->writes.size(), 2u);
    // The time varies: compare from the level on.
    const auto tail = [](const std::string& s) { return s.substr(s.find(",\"lvl\"")); };
    EXPECT_EQ(
        tail(w->writes[0]),
        R"(,"lvl":"info","msg":"odd","k":null,"LOG_ERROR":"Normalized odd number of arguments by adding nil"})"
        "\n");
    EXPECT_EQ(
        tail(w->writes[1]),
        R"(,"lvl":"warn","msg":"lazy","v":"INVALID_LAZY, not func: 5","LOG_ERROR":"bad lazy"})"
        "\n");
}

/// Python's json module as the independent reader: each line strictly UTF-8,
/// one object with no key twice; printed back as its list of pairs in order.
TEST(JSON, EveryLineParsesWithPythonsJSON) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    const std::filesystem::path in = dir / ("log_json_" + std::to_string(::getpid()) + ".in");
    const std::filesystem::path out = dir / ("log_json_" + std::to_string(::getpid()) + ".out");
    std::vector<std::string> want;
    {
        std::ofstream f(in, std::ios::binary);
        for (const auto& [name, ctx, tail] : jsonCases()) {
            (void)tail;
            f << jsonLine(ctx);
            want.emplace_back(name);
        }
        // Every character below 0x20 and a few beyond, keys and values.
        std::string all;
        for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
        f << jsonLine({Value(all), Value(all + "\xf0\x9f\x98\x80\xed\xa0\x80\xc0\x80")});
        want.emplace_back("controls");
    }
    const std::string script =
        "import json,sys\n"
        "for raw in open(sys.argv[1],'rb'):\n"
        "    assert raw.endswith(b'\\n') and raw.count(b'\\n') == 1\n"
        "    pairs = json.loads(raw.decode('utf-8', 'strict'), object_pairs_hook=list)\n"
        "    assert [k for k, _ in pairs[:3]] == ['t', 'lvl', 'msg'], pairs\n"
        "    assert len({k for k, _ in pairs}) == len(pairs), pairs\n"
        "    print(json.dumps(pairs[3:]))\n";
    const std::filesystem::path py = dir / ("log_json_" + std::to_string(::getpid()) + ".py");
    std::ofstream(py) << script;
    const std::string cmd = "python3 " + py.string() + " " + in.string() + " > " + out.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream got(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(got, l);) lines.push_back(l);
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    std::filesystem::remove(py);
    ASSERT_EQ(lines.size(), want.size());
    // What Python read, for the cases whose values it shows exactly.
    const std::vector<std::pair<std::string, std::string>> read = {
        {"empty", "[]"},
        {"integers",
         R"([["a", -5], ["b", 1234567], ["c", 18446744073709551615], ["d", -9223372036854775808]])"},
        {"big integers",
         R"([["p", 18446744073709551616], ["n", -18446744073709551616], ["z", null]])"},
        {"floats",
         R"([["a", 3.14159], ["b", 2.5], ["c", 0.1], ["d", "NaN"], ["e", "-Inf"], ["f", "+Inf"], ["g", 1e+21]])"},
        {"fixed keys in the context", R"([["ctx.t", 1], ["ctx.msg", 2], ["ctx.lvl", 3]])"},
        {"strings", R"([["s", "a\"b\\c\nd\u0001\u00e9"], ["bad", "x\ufffdy"], ["e", ""]])"},
        {"key not a string", R"([["LOG_ERROR", "v"]])"},
        {"list", R"([["l", [1, "a", [true]]]])"},
    };
    for (const auto& [name, pairs] : read) {
        SCOPED_TRACE(name);
        const auto at = std::find(want.begin(), want.end(), name) - want.begin();
        ASSERT_LT(static_cast<std::size_t>(at), lines.size());
        EXPECT_EQ(lines[static_cast<std::size_t>(at)], pairs);
    }
}

}  // namespace
}  // namespace chainkit::log
