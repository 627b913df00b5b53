/*
 * Checks the composed handlers by what reaches the handlers beneath them and what Log returns.
 * Most tests put counting stubs with a preset answer at the bottom of a chain, send one record
 * through and compare the calls and the error; the others look at written text or recorded pairs.
 * The stubs live in the test body and their handlers point back to them, so they must outlive each
 * Log call.
 */
#include "chainkit/log/compose.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chainkit/log/format.hpp"
#include "chainkit/log/handler.hpp"
#include "chainkit/log/testing.hpp"

namespace chainkit::log {
namespace {

using value::List;

/// A handler that counts its records and answers with `err`.
struct Counting {
    int calls = 0;
    chainkit::Error err;
    // The lambda holds this, so the object must not move once a handler is made. err is read at
    // each call, so it may also be set later.
    std::shared_ptr<Handler> handler() {
        return newFuncHandler([this](Record&) {
            ++calls;
            return err;
        });
    }
};

TEST(Multi, EveryHandlerGetsTheRecordAndTheFirstErrorComesBack) {
    Counting a, b{.err = NewError("b failed")}, c{.err = NewError("c failed")};
    const auto h = MultiHandler({a.handler(), b.handler(), c.handler()});
    Record r;
    // Both b and c fail; getting b's error shows that the later one doesn't replace it.
    EXPECT_EQ(h->Log(r), b.err);
    EXPECT_EQ(a.calls + b.calls + c.calls, 3);
    // The logging code sees nothing of it.
    logger(h).Info("m");
    EXPECT_EQ(a.calls + b.calls + c.calls, 6);
}

TEST(Failover, TheFirstHandlerThatTakesTheRecord) {
    const chainkit::Error e1 = NewError("one"), e2 = NewError("two");
    const struct {
        const char* name;
        std::vector<chainkit::Error> answers;
        std::vector<int> calls;
        // An empty error means success, both in answers and here. The calls {1, 0} of the first
        // case show that a handler after the successful one is left alone.
        chainkit::Error want;
    } cases[] = {
        {"first takes it", {{}, {}}, {1, 0}, {}},
        {"second takes it", {e1, {}}, {1, 1}, {}},
        {"none takes it: the last error", {e1, e2}, {1, 1}, e2},
    };
    for (const auto& [name, answers, calls, want] : cases) {
        SCOPED_TRACE(name);
        // Sized once, before any handler is made: growing the vector later would move the stubs
        // and leave the handlers with dangling pointers.
        std::vector<Counting> hs(answers.size());
        std::vector<std::shared_ptr<Handler>> list;
        for (std::size_t i = 0; i < hs.size(); ++i) {
            hs[i].err = answers[i];
            list.push_back(hs[i].handler());
        }
        Record r;
        EXPECT_EQ(FailoverHandler(list)->Log(r), want);
        for (std::size_t i = 0; i < hs.size(); ++i) EXPECT_EQ(hs[i].calls, calls[i]) << i;
    }
}

TEST(Failover, AWriterThatFailsHandsOnToTheNext) {
    // A stream on a closed descriptor reports its write error; the record
    // goes to the next stream, whole.
    const auto good = std::make_shared<testing::Collect>();
    const auto f = newFormatFunc([](const Record& r) { return std::string(r.Msg) + "\n"; });
    // Descriptor -1 is never open, so its write fails with EBADF without touching a real file.
    const logger l(FailoverHandler(
        {StreamHandler(std::make_shared<io::FdWriter>(-1), f), StreamHandler(good, f)}));
    l.Info("kept");
    // One element means that the text and its newline arrived in a single write, with nothing left
    // over from the failed attempt.
    EXPECT_EQ(good->writes, std::vector<std::string>{"kept\n"});
    Record r;
    r.Msg = "alone";
    EXPECT_EQ(StreamHandler(std::make_shared<io::FdWriter>(-1), f)->Log(r).message(),
              "write: Bad file descriptor");
}

TEST(Filter, ByPredicateAndByKeyValue) {
    Record r;
    r.Lvl = LvlWarn;
    r.Msg = "disk";
    // This record doesn't come from a logger, so its key names are set by hand; the "msg" and
    // "lvl" cases below depend on them.
    r.KeyNames = {"t", "msg", "lvl", "ctx"};
    // Three pairs in six entries. The last has the int 7 as its key, for the case that looks for
    // the text "7".
    r.Ctx = {Value("module"), Value("p2p"), Value("peers"), Value(3), Value(7), Value("x")};
    const struct {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; those with an
        // auto parameter are instantiated for this signature.
        std::shared_ptr<Handler> (*make)(std::shared_ptr<Handler>);
        bool pass;
    } cases[] = {
        {"predicate true",
         [](std::shared_ptr<Handler> h) {
             return FilterHandler([](const Record& x) { return x.Lvl <= LvlWarn; }, h);
         },
         true},
        {"predicate false",
         [](std::shared_ptr<Handler> h) {
             // Ctx holds exactly 6 entries, so this is false.
             return FilterHandler([](const Record& x) { return x.Ctx.size() > 6; }, h);
         },
         false},
        {"context pair", [](auto h) { return MatchFilterHandler("module", "p2p", h); }, true},
        {"other value", [](auto h) { return MatchFilterHandler("module", "rpc", h); }, false},
        // Values match by type and content: 3 is an int, not the text "3".
        {"number", [](auto h) { return MatchFilterHandler("peers", 3, h); }, true},
        {"number as text", [](auto h) { return MatchFilterHandler("peers", "3", h); }, false},
        {"missing key", [](auto h) { return MatchFilterHandler("nope", "p2p", h); }, false},
        // A pair whose key is no string has no key to match.
        {"no key", [](auto h) { return MatchFilterHandler("7", "x", h); }, false},
        {"message", [](auto h) { return MatchFilterHandler("msg", "disk", h); }, true},
        {"level as text", [](auto h) { return MatchFilterHandler("lvl", "warn", h); }, true},
        {"level", [](auto h) { return MatchFilterHandler("lvl", LvlWarn, h); }, true},
        {"other level", [](auto h) { return MatchFilterHandler("lvl", LvlInfo, h); }, false},
    };
    for (const auto& [name, make, pass] : cases) {
        SCOPED_TRACE(name);
        Counting c;
        // Log takes a mutable reference, so each case gets its own copy and can't affect the next.
        Record copy = r;
        // A dropped record gives no error either, so only the call count tells passed from
        // dropped.
        EXPECT_FALSE(make(c.handler())->Log(copy));
        EXPECT_EQ(c.calls, pass ? 1 : 0);
    }
}

/// The text of the value under `key` in the one record `rec` holds.
std::string valueOf(testing::Recorder& rec, std::string_view key) {
    EXPECT_EQ(rec.records.size(), 1u);
    // The EXPECT above doesn't stop the function, so this guard keeps records[0] from being read
    // when nothing arrived.
    if (rec.records.empty()) return "(no record)";
    const Record& r = rec.records[0];
    for (std::size_t i = 0; i + 1 < r.Ctx.size(); i += 2) {
        // The dereference requires every key up to the match to be a string, which holds for the
        // records these tests log.
        if (*r.Ctx[i].as<std::string>() == key) return formatLogfmtValue(r.Ctx[i + 1], false);
    }
    return "(no pair)";
}

// Inlining could merge this frame into its caller, and the stack test needs both.
[[gnu::noinline]] void logFromHelper(const logger& l, int& line) {
    // Names the line of the Info call, so the two statements must stay adjacent. It is set before
    // the call so that the caller can read it afterwards.
    line = __LINE__ + 1;
    l.Info("deep");
}

TEST(Caller, FileLineFunctionAndStack) {
    {
        testing::Recorder rec;
        const int line = __LINE__ + 1;
        logger(CallerFileHandler(rec.handler())).Info("m");
        EXPECT_EQ(valueOf(rec, "caller"), "compose_test.cpp:" + std::to_string(line));
    }
    {
        testing::Recorder rec;
        logger(CallerFuncHandler(rec.handler())).Info("m");
        // The TEST macro puts the body in a method called TestBody; the name comes without its
        // class.
        EXPECT_EQ(valueOf(rec, "fn"), "TestBody");
    }
    {
        // From the logging call outwards: the helper, then this test, then
        // gtest's frames that have debug information (none in a release
        // build), and never the logger's own.
        testing::Recorder rec;
        int helperLine = 0;
        const int line = __LINE__ + 1;
        logFromHelper(logger(CallerStackHandler(rec.handler())), helperLine);
        const std::string got = valueOf(rec, "stack");
        // Built after the call, which fills helperLine. The closing bracket is left off because
        // outer frames may follow.
        const std::string want = "[compose_test.cpp:" + std::to_string(helperLine) +
                                 " compose_test.cpp:" + std::to_string(line);
        EXPECT_TRUE(got.starts_with("\"" + want + " ") || got == "\"" + want + "]\"") << got;
    }
    // The level query passes through every one of them.
    const auto off = LvlFilterHandler(LvlError, DiscardHandler());
    for (const auto& h :
         {CallerFileHandler(off), CallerFuncHandler(off), CallerStackHandler(off),
          MultiHandler({off}), FailoverHandler({off}), MatchFilterHandler("k", 1, off)}) {
        EXPECT_FALSE(h->Enabled(LvlInfo));
        EXPECT_TRUE(h->Enabled(LvlError));
    }
}

}  // namespace
}  // namespace chainkit::log
