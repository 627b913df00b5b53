#include "chainkit/log/handler.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <stdexcept>
#include <thread>

#include "chainkit/log/format.hpp"
#include "platform/bigint/bigint.hpp"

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

using testing::Collect;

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

/// Counts the copies made of it: each one is a value built into a context.
struct Counted {
    static inline int copies = 0;
    Counted() = default;
    Counted(const Counted&) { ++copies; }
    Counted(Counted&&) noexcept = default;
    Counted& operator=(const Counted&) = delete;
    std::string String() const { return "counted"; }
};

TEST(Filter, PassesTheSevereLevelsOnly) {
    const struct {
        Lvl max;
        std::vector<Lvl> want;
    } cases[] = {
        // At or above the given severity: a smaller number is more severe.
        // (In the order logged below, least severe first.)
        {LvlWarn, {LvlWarn, LvlError, LvlCrit}},
        {LvlCrit, {LvlCrit}},
        {LvlTrace, {LvlTrace, LvlDebug, LvlInfo, LvlWarn, LvlError, LvlCrit}},
    };
    for (const auto& [max, want] : cases) {
        SCOPED_TRACE(max.value);
        testing::Recorder rec;
        const logger l(LvlFilterHandler(max, rec.handler()));
        l.Trace("t");
        l.Debug("d");
        l.Info("i");
        l.Warn("w");
        l.Error("e");
        l.Crit("c");
        std::vector<Lvl> got;
        for (const Record& r : rec.records) got.push_back(r.Lvl);
        EXPECT_EQ(got, want);
        for (std::intptr_t v = 0; v < 6; ++v) {
            EXPECT_EQ(l.Enabled(Lvl{v}), Lvl{v} <= max) << v;
        }
    }
}

TEST(Filter, ADisabledLevelBuildsNothing) {
    int logs = 0;
    const auto counting = newFuncHandler([&logs](Record&) {
        ++logs;
        return chainkit::Error();
    });
    const logger l = logger(LvlFilterHandler(LvlInfo, counting)).New("svc", "x");
    const Counted c;
    Counted::copies = 0;
    // Off: no value is made from the arguments, no record reaches anything.
    l.Debug("off", "c", c);
    l.Trace("off", "c", c, "odd");
    EXPECT_EQ(Counted::copies, 0);
    EXPECT_EQ(logs, 0);
    // On: the same call copies its value into the record once.
    l.Info("on", "c", c);
    EXPECT_EQ(Counted::copies, 1);
    EXPECT_EQ(logs, 1);
    // The filter also drops records that reach it directly, as `write` makes
    // them whatever their level.
    l.write("direct", LvlDebug, {}, 2, {});
    EXPECT_EQ(logs, 1);
}

TEST(Filter, LayersPassTheQueryOn) {
    const auto filtered = LvlFilterHandler(LvlError, DiscardHandler());
    const auto slot = std::make_shared<swapHandler>();
    slot->Swap(filtered);
    const struct {
        const char* name;
        std::shared_ptr<Handler> h;
        bool debug, error;
    } cases[] = {
        // Sync, lazy and stream handlers over a filter answer as the filter does.
        {"sync", SyncHandler(filtered), false, true},
        {"lazy", LazyHandler(filtered), false, true},
        // A slot answers as the handler it holds.
        {"slot", slot, false, true},
        {"filter in filter", LvlFilterHandler(LvlTrace, filtered), false, true},
        {"filter over filter",
         LvlFilterHandler(LvlCrit, LvlFilterHandler(LvlTrace, DiscardHandler())), false, false},
        // Handlers that filter nothing take every level.
        {"discard", DiscardHandler(), true, true},
        {"stream",
         StreamHandler(std::make_shared<io::FdWriter>(-1),
                       newFormatFunc([](const Record&) { return std::string(); })),
         true, true},
    };
    for (const auto& [name, h, debug, error] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(h->Enabled(LvlDebug), debug);
        EXPECT_EQ(h->Enabled(LvlError), error);
        const logger l(h);
        EXPECT_EQ(l.Enabled(LvlDebug), debug);
        EXPECT_EQ(l.Enabled(LvlError), error);
    }
    // Without a handler nothing is taken.
    EXPECT_FALSE(logger().Enabled(LvlCrit));
    EXPECT_FALSE(logger(std::shared_ptr<Handler>()).Enabled(LvlCrit));
}

/// A value whose text logs through `via`, `depth` levels deep.
struct Chatty {
    const logger* via;
    int depth;
    std::string String() const {
        if (depth > 0) {
            via->Info("inner", "depth", depth, "v", Chatty{via, depth - 1});
        }
        return "chatty" + std::to_string(depth);
    }
};

TEST(Stream, AValueThatLogsDoesNotDeadlock) {
    const struct {
        const char* name;
        int depth;
        std::vector<std::string> want;
    } cases[] = {
        // The inner record is written after the outer one, each line whole.
        {"one level", 1, {"msg=outer v=chatty1", "msg=inner depth=1 v=chatty0"}},
        // Deeper: each inner record follows the one being formatted.
        {"three levels",
         3,
         {"msg=outer v=chatty3", "msg=inner depth=3 v=chatty2", "msg=inner depth=2 v=chatty1",
          "msg=inner depth=1 v=chatty0"}},
    };
    for (const auto& [name, depth, want] : cases) {
        SCOPED_TRACE(name);
        const auto w = std::make_shared<Collect>();
        const logger l(StreamHandler(w, newFormatFunc([](const Record& r) {
                                         std::string s = "msg=" + std::string(r.Msg);
                                         for (std::size_t i = 0; i + 1 < r.Ctx.size(); i += 2) {
                                             s += ' ' + *r.Ctx[i].as<std::string>() + '=' +
                                                  formatLogfmtValue(r.Ctx[i + 1], false);
                                         }
                                         return s;
                                     })));
        l.Info("outer", "v", Chatty{&l, depth});
        const std::vector<std::string>& got = w->writes;
        EXPECT_EQ(got, want);
    }
}

TEST(Sync, ARecordLoggedFromInsideFollowsTheOuterOne) {
    // Any handler under a sync handler: its own formatting logs again.
    std::vector<std::string> seen;
    std::shared_ptr<logger> l = std::make_shared<logger>();
    *l = logger(SyncHandler(newFuncHandler([&seen](Record& r) {
        for (std::size_t i = 1; i < r.Ctx.size(); i += 2) (void)formatShared(r.Ctx[i]);
        seen.emplace_back(r.Msg);
        return chainkit::Error();
    })));
    l->Info("outer", "v", Chatty{l.get(), 2});
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner", "inner"}));
    // Afterwards the handler is free again for this thread and for others.
    std::thread([&] { l->Info("other thread"); }).join();
    EXPECT_EQ(seen.back(), "other thread");
}

/// An object that a caller logs by pointer for as long as it lives.
struct Probe {
    std::string name = std::string(40, 'p');  // on the heap, as a freed read would show
    std::string String() const { return name; }
};

/// A value whose text logs a pointer to a local object, and a lazy value
/// that reads a local, both gone when the text is returned.
struct LogsALocal {
    const logger* via;
    std::string String() const {
        auto obj = std::make_unique<Probe>();
        int local = 42;
        via->Info("inner", "obj", obj.get(), "lazy", Lazy{Value([&local] { return local; })});
        return "outer-value";
    }
};

TEST(Sync, ADeferredRecordOwnsWhatItFormats) {
    // A record logged from inside a sync handler waits for the record in
    // progress; by then the caller's object and local are gone, so what it
    // shows must have been taken while they lived.
    std::vector<std::string> lines;
    auto l = std::make_shared<logger>();
    *l = logger(SyncHandler(LazyHandler(newFuncHandler([&lines](Record& r) {
        std::string s(r.Msg);
        for (std::size_t i = 0; i + 1 < r.Ctx.size(); i += 2) {
            s += ' ' + *r.Ctx[i].as<std::string>() + '=' + formatLogfmtValue(r.Ctx[i + 1], false);
        }
        lines.push_back(s);
        return chainkit::Error();
    }))));
    l->Info("outer", "v", LogsALocal{l.get()});
    EXPECT_EQ(lines, (std::vector<std::string>{"outer v=outer-value",
                                               "inner obj=" + std::string(40, 'p') + " lazy=42"}));
}

TEST(OwnedRecord, KeepsWhatTheRecordReferredTo) {
    // A queueing handler: records are formatted on another thread after the
    // calls that made them returned and their texts and numbers were freed.
    std::mutex mu;
    std::deque<OwnedRecord> queue;
    const logger l(newFuncHandler([&](Record& r) {
        const std::lock_guard lock(mu);
        queue.emplace_back(r);
        return chainkit::Error();
    }));
    for (int i = 0; i < 3; ++i) {
        auto msg = std::make_unique<std::string>("message number " + std::to_string(i) +
                                                 " that is long enough for the heap");
        auto big = std::make_unique<BigInt>(*BigInt::parse("123456789012345678901234567890", 10));
        const BigInt* raw = big.get();
        l.Info(*msg, "big", raw, "list", List{Value(raw), Value(List{Value(raw)})});
        msg->assign(msg->size(), '#');  // what a dangling view would show
        *big = BigInt(0);
        msg.reset();
        big.reset();
    }
    std::vector<std::string> lines;
    std::thread([&] {
        const auto f = LogfmtFormat();
        const std::lock_guard lock(mu);
        // Copies share what they own: the originals can go first.
        std::deque<OwnedRecord> copies = queue;
        queue.clear();
        for (const OwnedRecord& k : copies) {
            const std::string line = f->format(k.record());
            lines.push_back(line.substr(line.find(" msg=")));
        }
    }).join();
    ASSERT_EQ(lines.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Grouped as a value of its own, plain inside a list's verbose text.
        const std::string n = "123,456,789,012,345,678,901,234,567,890";
        const std::string plain = "123456789012345678901234567890";
        EXPECT_EQ(lines[static_cast<std::size_t>(i)],
                  " msg=\"message number " + std::to_string(i) +
                      " that is long enough for the heap\" big=" + n + " list=\"[" + plain + " [" +
                      plain + "]]\"\n");
    }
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
