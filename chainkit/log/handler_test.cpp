#include "chainkit/log/handler.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

#include "chainkit/log/testing.hpp"

namespace chainkit::log {
namespace {

using value::List;

/// Passes one record with context `ctx` through LazyHandler; what arrived.
Record throughLazy(List ctx, callsite::Frame call = {}) {
    testing::Recorder rec;
    Record r;
    r.Ctx = std::move(ctx);
    r.Call = call;
    EXPECT_FALSE(LazyHandler(rec.handler())->Log(r));
    EXPECT_EQ(rec.records.size(), 1u);
    return rec.records.empty() ? Record{} : rec.records[0];
}

std::string text(const Value& v) {
    const chainkit::Error* e = v.as<chainkit::Error>();
    return e ? e->message() : "(no error: " + value::verbose(v) + ")";
}

TEST(Lazy, ReplacedByTheResult) {
    const Record r = throughLazy({Value("k"), Value(Lazy{Value([] { return 42; })})});
    EXPECT_EQ(r.Ctx, (List{Value("k"), Value(42)}));
}

TEST(Lazy, SeveralResultsBecomeOneList) {
    const Record r = throughLazy({Value("k"), Value(Lazy{Value([] {
                                      return std::tuple<int, std::string>{1, "a"};
                                  })})});
    ASSERT_EQ(r.Ctx.size(), 2u);
    EXPECT_EQ(r.Ctx[1], Value(List{Value(1), Value("a")}));
}

TEST(Lazy, KeysAreNeverEvaluated) {
    int calls = 0;
    const Value key(Lazy{Value([&calls] { return ++calls; })});
    const Record r = throughLazy({key, Value(1)});
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(r.Ctx, (List{key, Value(1)}));
}

TEST(Lazy, BadValuesBecomeErrorsAndOnePair) {
    const struct {
        const char* name;
        Value fn;
        std::string want;
    } cases[] = {
        // Not a function at all: the value is shown with %+v.
        {"number", Value(5), "INVALID_LAZY, not func: 5"},
        {"absent", Value(), "INVALID_LAZY, not func: <nil>"},
        {"generic lambda", Value([](auto x) { return x; }), "INVALID_LAZY, not func: "},
        {"takes args", Value([](int x) { return x; }),
         "INVALID_LAZY, func takes args: func(params=1, results=1)"},
        {"no result", Value([] {}), "INVALID_LAZY, no func return val: func(params=0, results=0)"},
    };
    for (const auto& [name, fn, want] : cases) {
        SCOPED_TRACE(name);
        const Record r = throughLazy({Value("k"), Value(Lazy{fn})});
        ASSERT_EQ(r.Ctx.size(), 4u);
        EXPECT_EQ(text(r.Ctx[1]).substr(0, want.size()), want);
        EXPECT_EQ(r.Ctx[2], Value("LOG_ERROR"));
        EXPECT_EQ(r.Ctx[3], Value("bad lazy"));
    }
}

TEST(Lazy, TwoFailuresAddOnePair) {
    const Record r =
        throughLazy({Value("a"), Value(Lazy{Value(5)}), Value("b"), Value(Lazy{Value(6)}),
                     Value("c"), Value(Lazy{Value([] { return 3; })})});
    ASSERT_EQ(r.Ctx.size(), 8u);
    EXPECT_EQ(text(r.Ctx[1]), "INVALID_LAZY, not func: 5");
    EXPECT_EQ(text(r.Ctx[3]), "INVALID_LAZY, not func: 6");
    EXPECT_EQ(r.Ctx[5], Value(3));
    EXPECT_EQ(r.Ctx[6], Value("LOG_ERROR"));
    EXPECT_EQ(r.Ctx[7], Value("bad lazy"));
}

TEST(Lazy, CallStacksAreTrimmedToTheCallSite) {
    const callsite::Frame inner{"helper", "a.cpp", 1, 1}, call{"work", "b.cpp", 2, 1},
        outer{"main", "c.cpp", 3, 1}, start{"__libc_start_main", "", 0, 0},
        entry{"_start", "", 0, 0};
    const struct {
        const char* name;
        callsite::Stack in, want;
    } cases[] = {
        // Frames inside the logging code go, and so do the runtime's at the end.
        {"both ends", {inner, call, outer, start, entry}, {call, outer}},
        // Starting at the call site, only the runtime's tail is cut.
        {"front kept", {call, outer, entry}, {call, outer}},
        // Without the call site nothing remains.
        {"no call site", {inner, outer, entry}, {}},
        {"empty", {}, {}},
    };
    for (const auto& [name, in, want] : cases) {
        SCOPED_TRACE(name);
        const callsite::Stack stack = in;
        const Record r =
            throughLazy({Value("stack"), Value(Lazy{Value([stack] { return stack; })})}, call);
        ASSERT_EQ(r.Ctx.size(), 2u);
        const callsite::Stack* got = r.Ctx[1].as<callsite::Stack>();
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(*got, want);
    }
}

TEST(Lazy, FaultOfTheFunctionPassesOn) {
    testing::Recorder rec;
    Record r;
    r.Ctx = {Value("k"), Value(Lazy{Value([]() -> int { throw std::runtime_error("fn fault"); })})};
    EXPECT_THROW((void)LazyHandler(rec.handler())->Log(r), std::runtime_error);
}

TEST(Sync, ReleasesTheMutexOnFault) {
    int calls = 0;
    const auto h = SyncHandler(newFuncHandler([&calls](Record&) -> chainkit::Error {
        if (++calls == 1) throw std::runtime_error("handler fault");
        return {};
    }));
    Record r;
    EXPECT_THROW((void)h->Log(r), std::runtime_error);
    EXPECT_FALSE(h->Log(r));  // would deadlock if the mutex were still held
    EXPECT_EQ(calls, 2);
}

TEST(Sync, PassesTheResultOn) {
    const chainkit::Error failure = NewError("inner");
    const auto h = SyncHandler(newFuncHandler([&](Record&) { return failure; }));
    Record r;
    EXPECT_EQ(h->Log(r), failure);
}

TEST(Discard, DoesNothing) {
    Record r;
    r.Ctx = {Value("k"), Value(Lazy{Value(5)})};
    EXPECT_FALSE(DiscardHandler()->Log(r));
    EXPECT_EQ(r.Ctx.size(), 2u);
}

struct Collect final : io::Writer {
    std::vector<std::string> writes;
    std::pair<std::size_t, chainkit::Error> Write(std::string_view b) override {
        writes.emplace_back(b);
        return chainkit::Ok(b.size());
    }
};

TEST(Stream, OneWritePerRecordAfterLazyEvaluation) {
    const auto w = std::make_shared<Collect>();
    const auto h = StreamHandler(w, newFormatFunc([](const Record& r) {
                                     std::string s(r.Msg);
                                     for (const Value& v : r.Ctx) {
                                         s += ' ';
                                         s += value::verbose(v);
                                     }
                                     s += '\n';
                                     return s;
                                 }));
    Record r;
    r.Msg = "m";
    r.Ctx = {Value("k"), Value(Lazy{Value([] { return 7; })})};
    EXPECT_FALSE(h->Log(r));
    r.Msg = "n";
    r.Ctx = {};
    EXPECT_FALSE(h->Log(r));
    EXPECT_EQ(w->writes, (std::vector<std::string>{"m k 7\n", "n\n"}));
}

TEST(Stream, WriteErrorsReachTheHandlersCaller) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[1]);
    const int closed = p[1];
    const auto h = StreamHandler(std::make_shared<io::FdWriter>(closed),
                                 newFormatFunc([](const Record&) { return std::string("x\n"); }));
    Record r;
    const chainkit::Error err = h->Log(r);
    EXPECT_EQ(err.message(), "write: Bad file descriptor");
    ::close(p[0]);
}

TEST(FdWriter, WritesEverything) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    io::FdWriter w(p[1]);
    const std::string line(3000, 'a');
    const auto [n, err] = w.Write(line);
    EXPECT_FALSE(err);
    EXPECT_EQ(n, line.size());
    ::close(p[1]);
    EXPECT_EQ(testing::readAll(p[0]), line);
}

}  // namespace
}  // namespace chainkit::log
