#include "chainkit/log/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "chainkit/log/root.hpp"
#include "chainkit/log/testing.hpp"

namespace chainkit::log {
namespace {

using value::List;

TEST(Lvl, Texts) {
    EXPECT_EQ(LvlCrit.String(), "crit");
    EXPECT_EQ(LvlError.String(), "eror");
    EXPECT_EQ(LvlWarn.String(), "warn");
    EXPECT_EQ(LvlInfo.String(), "info");
    EXPECT_EQ(LvlDebug.String(), "dbug");
    EXPECT_EQ(LvlTrace.String(), "trce");
    EXPECT_EQ(LvlInfo.AlignedString(), "INFO ");
}

TEST(Lvl, BadLevelIsAFault) {
    for (const Lvl l : {Lvl{6}, Lvl{-1}, Lvl{1000}}) {
        SCOPED_TRACE(l.value);
        try {
            (void)l.String();
            ADD_FAILURE() << "no fault";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "bad level");
        }
        EXPECT_THROW((void)l.AlignedString(), std::logic_error);
    }
}

const List oddRepair{Value(), Value("LOG_ERROR"),
                     Value("Normalized odd number of arguments by adding nil")};

List concat(List a, const List& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Context, Normalize) {
    const struct {
        const char* name;
        List in, want;
    } cases[] = {
        // Nothing to repair.
        {"empty", {}, {}},
        {"even", {Value("a"), Value(1)}, {Value("a"), Value(1)}},
        // An odd list gains an absent value and one LOG_ERROR pair.
        {"lone key", {Value("k")}, concat({Value("k")}, oddRepair)},
        // A lone value that is no Ctx is odd like any other.
        {"lone value", {Value(5)}, concat({Value(5)}, oddRepair)},
        {"three",
         {Value("a"), Value(1), Value("b")},
         concat({Value("a"), Value(1), Value("b")}, oddRepair)},
        // A lone empty Ctx expands to nothing.
        {"empty ctx", {Value(Ctx{})}, {}},
        // A Ctx next to something else is an ordinary value.
        {"string and ctx", {Value("a"), Value(Ctx{{"b", 2}})}, {Value("a"), Value(Ctx{{"b", 2}})}},
    };
    for (const auto& [name, in, want] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(normalize(in), want);
    }
}

TEST(Context, LoneCtxExpandsToItsPairs) {
    const List got = normalize({Value(Ctx{{"a", 1}, {"b", 2}})});
    ASSERT_EQ(got.size(), 4u);
    // The map's order is no promise: compare as pairs.
    std::vector<std::pair<std::string, int>> pairs;
    for (std::size_t i = 0; i < got.size(); i += 2) {
        pairs.emplace_back(*got[i].as<std::string>(), *got[i + 1].as<std::int32_t>());
    }
    EXPECT_THAT(pairs, ::testing::UnorderedElementsAre(std::pair<std::string, int>{"a", 1},
                                                       std::pair<std::string, int>{"b", 2}));
}

TEST(Context, PrefixComesFirstAndIsNotNormalised) {
    const List prefix{Value("p")};  // odd on purpose: the prefix stays as it is
    const List suffix{Value("k")};
    const List got = newContext(prefix, suffix);
    EXPECT_EQ(got, concat(concat({Value("p")}, {Value("k")}), oddRepair));
    // The caller's lists are untouched.
    EXPECT_EQ(prefix, List{Value("p")});
    EXPECT_EQ(suffix, List{Value("k")});
    EXPECT_TRUE(newContext({}, {}).empty());
}

TEST(SwapHandler, LogsThroughTheCurrentHandler) {
    swapHandler s;
    Record r;
    // Before any handler the record is dropped, not crashed on.
    EXPECT_FALSE(s.Log(r));
    testing::Recorder a, b;
    s.Swap(a.handler());
    (void)s.Log(r);
    s.Swap(b.handler());
    (void)s.Log(r);
    (void)s.Log(r);
    EXPECT_EQ(a.records.size(), 1u);
    EXPECT_EQ(b.records.size(), 2u);
    const chainkit::Error failure = NewError("sink failed");
    s.Swap(newFuncHandler([&](Record&) { return failure; }));
    EXPECT_EQ(s.Log(r), failure);
}

TEST(Info, MakesOneRecordWithCallSite) {
    testing::RootRecorder rec;
    const int line = __LINE__ + 1;
    Info("hello world", "k", 1, "s", "v");
    ASSERT_EQ(rec.records.size(), 1u);
    const Record& r = rec.records[0];
    EXPECT_EQ(r.Msg, "hello world");
    EXPECT_EQ(r.Lvl, LvlInfo);
    EXPECT_TRUE(r.Time.local);
    EXPECT_EQ(r.Ctx, (List{Value("k"), Value(1), Value("s"), Value("v")}));
    EXPECT_EQ(r.KeyNames.Time, "t");
    EXPECT_EQ(r.KeyNames.Msg, "msg");
    EXPECT_EQ(r.KeyNames.Lvl, "lvl");
    EXPECT_EQ(r.KeyNames.Ctx, "ctx");
    // skipLevel names the code that called Info, not Info or write.
    EXPECT_EQ(r.Call.line, static_cast<unsigned>(line));
    EXPECT_THAT(std::string(r.Call.file), ::testing::EndsWith("logger_test.cpp"));
    EXPECT_EQ(r.Call.function, "TestBody");
}

TEST(Info, OddContextIsRepairedNotRefused) {
    testing::RootRecorder rec;
    Info("m", "k");
    ASSERT_EQ(rec.records.size(), 1u);
    EXPECT_EQ(rec.records[0].Ctx, concat({Value("k")}, oddRepair));
}

TEST(Logger, SkipCountsCallsAsWritten) {
    testing::Recorder rec;
    const logger l(rec.handler());
    const callers from{callsite::Frame{"op", "op.cpp", 1, 1},
                       callsite::Frame{"caller", "c.cpp", 2, 1}};
    for (int skip : {0, 1, 2}) l.write("m", LvlDebug, {}, skip, from);
    ASSERT_EQ(rec.records.size(), 3u);
    EXPECT_EQ(rec.records[0].Call.function, "write");
    EXPECT_EQ(rec.records[1].Call, from.operation);
    EXPECT_EQ(rec.records[2].Call, from.caller);
    // The logger filters nothing.
    EXPECT_EQ(rec.records[0].Lvl, LvlDebug);
}

TEST(Logger, OwnContextComesFirst) {
    testing::Recorder rec;
    const List own{Value("app"), Value("x")};
    const logger l(rec.handler(), own);
    l.write("m", LvlInfo, {Value("k"), Value(2)}, 2, {});
    ASSERT_EQ(rec.records.size(), 1u);
    EXPECT_EQ(rec.records[0].Ctx, (List{Value("app"), Value("x"), Value("k"), Value(2)}));
    EXPECT_EQ(own, (List{Value("app"), Value("x")}));
}

TEST(Logger, HandlerErrorsAreDropped) {
    const logger l(newFuncHandler([](Record&) { return NewError("disk full"); }));
    l.write("m", LvlInfo, {}, 2, {});  // returns nothing, throws nothing
    const logger unset;
    unset.write("m", LvlInfo, {}, 2, {});  // no slot: dropped
}

TEST(Lvl, FromString) {
    const struct {
        const char* in;
        Lvl want;
    } cases[] = {
        // The texts records carry, and the full words a configuration uses.
        {"crit", LvlCrit},
        {"critical", LvlCrit},
        {"eror", LvlError},
        {"error", LvlError},
        {"warn", LvlWarn},
        {"warning", LvlWarn},
        {"info", LvlInfo},
        {"dbug", LvlDebug},
        {"debug", LvlDebug},
        {"trce", LvlTrace},
        {"trace", LvlTrace},
        // Any ASCII case, as configuration files write them.
        {"INFO", LvlInfo},
        {"Debug", LvlDebug},
        {"TRCE", LvlTrace},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        const auto [got, err] = LvlFromString(in);
        EXPECT_FALSE(err);
        EXPECT_EQ(got, want);
    }
    // Near misses, other spellings, padding and the empty text are refused
    // with the one error, and no level.
    for (const char* in :
         {"", "inf", "infoo", " info", "info ", "err", "fatal", "verbose", "5", "warnings", "crt",
          "d\xc3\xa9"
          "bug"}) {
        SCOPED_TRACE(in);
        const auto [got, err] = LvlFromString(in);
        EXPECT_EQ(err, ErrUnknownLevel);
        EXPECT_EQ(got, Lvl{});
    }
    EXPECT_EQ(ErrUnknownLevel.Error(),
              "log: unknown level (want crit, eror, warn, info, dbug, trce, or critical, error, "
              "warning, debug, trace)");
}

TEST(Levels, EveryOperationLogsAtItsLevelWithTheCallersSite) {
    using op = void (*)(const logger&, int&);
    // Each entry notes the line it logs on, so the call site can be checked.
    const struct {
        const char* name;
        op call;
        Lvl want;
    } cases[] = {
        {"Trace", [](const logger&, int& l) { l = __LINE__, Trace("m", "k", 1); }, LvlTrace},
        {"Debug", [](const logger&, int& l) { l = __LINE__, Debug("m", "k", 1); }, LvlDebug},
        {"Info", [](const logger&, int& l) { l = __LINE__, Info("m", "k", 1); }, LvlInfo},
        {"Warn", [](const logger&, int& l) { l = __LINE__, Warn("m", "k", 1); }, LvlWarn},
        {"Error", [](const logger&, int& l) { l = __LINE__, Error("m", "k", 1); }, LvlError},
        // Crit logs and returns: the test goes on.
        {"Crit", [](const logger&, int& l) { l = __LINE__, Crit("m", "k", 1); }, LvlCrit},
        {"logger Trace", [](const logger& g, int& l) { l = __LINE__, g.Trace("m", "k", 1); },
         LvlTrace},
        {"logger Debug", [](const logger& g, int& l) { l = __LINE__, g.Debug("m", "k", 1); },
         LvlDebug},
        {"logger Info", [](const logger& g, int& l) { l = __LINE__, g.Info("m", "k", 1); },
         LvlInfo},
        {"logger Warn", [](const logger& g, int& l) { l = __LINE__, g.Warn("m", "k", 1); },
         LvlWarn},
        {"logger Error", [](const logger& g, int& l) { l = __LINE__, g.Error("m", "k", 1); },
         LvlError},
        {"logger Crit", [](const logger& g, int& l) { l = __LINE__, g.Crit("m", "k", 1); },
         LvlCrit},
    };
    for (const auto& [name, call, want] : cases) {
        SCOPED_TRACE(name);
        testing::RootRecorder rec;
        const logger child = New();  // on the root's slot
        int line = 0;
        call(child, line);
        ASSERT_EQ(rec.records.size(), 1u);
        const Record& r = rec.records[0];
        EXPECT_EQ(r.Lvl, want);
        EXPECT_EQ(r.Msg, "m");
        EXPECT_EQ(r.Ctx, (List{Value("k"), Value(1)}));
        // The frame of the code that called the operation, not the operation's.
        EXPECT_EQ(r.Call.line, static_cast<unsigned>(line));
        EXPECT_THAT(std::string(r.Call.file), ::testing::EndsWith("logger_test.cpp"));
        EXPECT_NE(r.Call.function, "at");
        EXPECT_NE(r.Call.function, name);
    }
}

TEST(Logger, NewOwnsItsContext) {
    testing::Recorder rec;
    const logger base(rec.handler());
    logger child;
    {
        // Temporaries of every kind: the child must not refer to any of them.
        std::string key = "request";
        std::string val(40, 'r');
        std::vector<Value> more{Value("odd")};
        child = base.New(key, val).New(std::move(more)).New("n", 7);
        key.assign(40, 'x');
        val.assign(40, 'x');
    }
    const logger grandchild = child.New("last", true);
    const logger copy = grandchild;
    copy.Info("m", "k", 1);
    base.Info("base");
    ASSERT_EQ(rec.records.size(), 2u);
    // Parent's pairs first, each New's pairs normalised as records are (the
    // odd one repaired where it stood), the call's pairs last.
    const List want{Value("request"),
                    Value(std::string(40, 'r')),
                    Value(List{Value("odd")}),
                    Value(),
                    Value("LOG_ERROR"),
                    Value("Normalized odd number of arguments by adding nil"),
                    Value("n"),
                    Value(7),
                    Value("last"),
                    Value(true),
                    Value("k"),
                    Value(1)};
    EXPECT_EQ(rec.records[0].Ctx, want);
    // The parent is unchanged.
    EXPECT_TRUE(rec.records[1].Ctx.empty());
    EXPECT_TRUE(base.context().empty());
}

TEST(Logger, NewExpandsALoneCtx) {
    testing::Recorder rec;
    const logger l = logger(rec.handler()).New(Ctx{{"a", 1}});
    EXPECT_EQ(std::vector<Value>(l.context().begin(), l.context().end()),
              (List{Value("a"), Value(1)}));
    // A Ctx beside other pairs is an ordinary value.
    const logger m = l.New("b", Ctx{{"c", 2}});
    EXPECT_EQ(m.context().size(), 4u);
    EXPECT_EQ(m.context()[3], Value(Ctx{{"c", 2}}));
}

TEST(Logger, ChildrenShareTheSlot) {
    testing::Recorder a, b;
    const logger parent(a.handler());
    const logger child = parent.New("c", 1);
    child.Info("one");
    // Replacing the handler through the child replaces the parent's too.
    child.SetHandler(b.handler());
    parent.Info("two");
    child.Info("three");
    ASSERT_EQ(a.records.size(), 1u);
    ASSERT_EQ(b.records.size(), 2u);
    EXPECT_EQ(b.records[0].Msg, "two");
    EXPECT_EQ(b.records[1].Ctx, (List{Value("c"), Value(1)}));
}

TEST(Logger, RootChildrenLogThroughTheRoot) {
    testing::RootRecorder rec;
    const logger l = New("svc", "api");
    l.Info("up");
    ASSERT_EQ(rec.records.size(), 1u);
    EXPECT_EQ(rec.records[0].Ctx, (List{Value("svc"), Value("api")}));
}

/// Runs `f` with standard output and error sent to a pipe; what came out.
template <class F>
std::string captureOutput(F f) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    std::fflush(nullptr);
    const int out = ::dup(1), err = ::dup(2);
    ::dup2(p[1], 1);
    ::dup2(p[1], 2);
    f();
    std::fflush(nullptr);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(out);
    ::close(err);
    ::close(p[1]);
    return testing::readAll(p[0]);
}

TEST(Root, DiscardsEverything) {
    EXPECT_EQ(captureOutput([] {
                  Info("Enabling metrics collection");
                  Info("with context", "k", 1, "odd");
              }),
              "");
}

}  // namespace
}  // namespace chainkit::log
