// The asynchronous handler: order, flush, the three full-queue policies, the
// dropped-records report, Crit, exit, and kept records that own their values.
#include "chainkit/log/async.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chainkit/log/compose.hpp"
#include "chainkit/log/file.hpp"
#include "chainkit/log/format.hpp"
#include "chainkit/log/handler.hpp"
#include "chainkit/log/root.hpp"
#include "chainkit/log/testing.hpp"

namespace chainkit::log {

/// Holds a queue that is never released: reachable, so not reported as a leak.
extern std::shared_ptr<Async>* leakedQueue;
std::shared_ptr<Async>* leakedQueue = nullptr;

namespace {

using namespace std::chrono_literals;

/// Records as "msg k=v ..." lines, formatted when they arrive.
struct Lines {
    std::mutex mu;
    std::vector<std::string> got;

    std::shared_ptr<Handler> handler() {
        return newFuncHandler([this](Record& r) {
            std::string s(r.Msg);
            for (std::size_t i = 0; i + 1 < r.Ctx.size(); i += 2) {
                s += ' ' + *r.Ctx[i].as<std::string>() + '=' +
                     formatLogfmtValue(r.Ctx[i + 1], false);
            }
            const std::lock_guard lock(mu);
            got.push_back(std::move(s));
            return chainkit::Error();
        });
    }
    std::vector<std::string> snapshot() {
        const std::lock_guard lock(mu);
        return got;
    }
};

TEST(Async, FlushWaitsForEveryRecordQueuedBefore) {
    // Several threads; after Flush every record is there, each thread's in
    // the order it logged them.
    Lines lines;
    const auto a = AsyncHandler(lines.handler(), {.capacity = 16});
    const logger l(a);
    constexpr int threads = 4, each = 500;
    testing::withinOrAbort(60s, "async flush", [&] {
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t) {
            ts.emplace_back([&l, t] {
                for (int i = 0; i < each; ++i) l.Info("r", "t", t, "i", i);
            });
        }
        for (auto& t : ts) t.join();
        EXPECT_FALSE(a->Flush());
    });
    const std::vector<std::string> got = lines.snapshot();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(threads * each));
    std::vector<int> next(threads, 0);
    for (const std::string& s : got) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(s.c_str(), "r t=%d i=%d", &t, &i), 2) << s;
        ASSERT_TRUE(t >= 0 && t < threads) << s;
        EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << s;
    }
    EXPECT_EQ(a->Dropped(), 0u);
}

/// A handler that holds the writer thread inside its first record until
/// `leave` opens: the queue behind it then fills.
struct Gate {
    std::latch entered{1}, leave{1};
    std::atomic<bool> first{true};
    std::shared_ptr<Handler> over(std::shared_ptr<Handler> next) {
        return newFuncHandler([this, next](Record& r) {
            if (first.exchange(false)) {
                entered.count_down();
                leave.wait();
            }
            return next->Log(r);
        });
    }
};

/// A queue of capacity 4 whose writer is held inside record 0 while
/// records 1 to n are logged behind it.
struct HeldQueue {
    Lines lines;
    Gate gate;
    std::shared_ptr<Async> a;
    logger l;
    explicit HeldQueue(Overflow policy)
        : a(AsyncHandler(gate.over(lines.handler()), {.capacity = 4, .overflow = policy})), l(a) {}
    void fill(int n) {
        l.Info("r", "i", 0);
        gate.entered.wait();
        for (int i = 1; i <= n; ++i) l.Info("r", "i", i);
    }
};

TEST(Async, FullQueuePolicies) {
    // Capacity 4, the writer held inside record 0, then records 1 to 10:
    // the queue takes four of them and the policy decides which.
    const struct {
        const char* name;
        Overflow policy;
        std::vector<int> kept;
    } cases[] = {
        {"drop newest", Overflow::DropNewest, {1, 2, 3, 4}},
        {"drop oldest", Overflow::DropOldest, {7, 8, 9, 10}},
    };
    for (const auto& [name, policy, kept] : cases) {
        SCOPED_TRACE(name);
        HeldQueue q(policy);
        Lines& lines = q.lines;
        const std::shared_ptr<Async>& a = q.a;
        testing::withinOrAbort(60s, name, [&] {
            q.fill(10);
            EXPECT_EQ(a->Dropped(), 6u);
            q.gate.leave.count_down();
            EXPECT_FALSE(a->Flush());
        });
        std::vector<std::string> want{"r i=0"};
        for (const int i : kept) want.push_back("r i=" + std::to_string(i));
        // The report comes when the queue runs empty, after the kept ones;
        // Flush waits for queued records only, so wait for it to arrive.
        want.emplace_back("Dropped log records dropped=6");
        testing::withinOrAbort(60s, "report", [&] {
            while (lines.snapshot().size() < want.size()) std::this_thread::yield();
        });
        EXPECT_EQ(lines.snapshot(), want);
        EXPECT_EQ(a->Dropped(), 6u);
    }
}

TEST(Async, BlockLosesNothing) {
    // The writer held, capacity 2: the logging thread waits for room
    // instead of dropping, and every record arrives in order.
    Lines lines;
    Gate gate;
    const auto a = AsyncHandler(gate.over(lines.handler()), {.capacity = 2});
    const logger l(a);
    testing::withinOrAbort(60s, "block", [&] {
        l.Info("r", "i", 0);
        gate.entered.wait();
        std::thread producer([&l] {
            for (int i = 1; i <= 20; ++i) l.Info("r", "i", i);
        });
        gate.leave.count_down();
        producer.join();
        EXPECT_FALSE(a->Flush());
    });
    std::vector<std::string> want;
    for (int i = 0; i <= 20; ++i) want.push_back("r i=" + std::to_string(i));
    EXPECT_EQ(lines.snapshot(), want);
    EXPECT_EQ(a->Dropped(), 0u);
}

TEST(Async, CritReturnsOnceWritten) {
    Lines lines;
    const auto a = AsyncHandler(lines.handler());
    const logger l(a);
    for (int i = 0; i < 100; ++i) l.Info("before", "i", i);
    l.Crit("fatal", "code", 7);
    // No flush: Crit itself waited for it and for everything before it.
    const std::vector<std::string> got = lines.snapshot();
    ASSERT_EQ(got.size(), 101u);
    EXPECT_EQ(got.back(), "fatal code=7");
}

TEST(Async, CritBehindABusyWriterKeepsOrderAndLosesNothing) {
    // Far more records than the writer takes at a time, from several
    // threads: at Crit's return every record its thread logged before it is
    // in, in order, and at the end every record is in exactly once.
    Lines lines;
    const auto a = AsyncHandler(lines.handler());
    const logger l(a);
    constexpr int others = 3, each = 4000, mine = 3000;
    testing::withinOrAbort(60s, "crit behind a busy writer", [&] {
        std::vector<std::thread> ts;
        for (int t = 0; t < others; ++t) {
            ts.emplace_back([&l, t] {
                for (int i = 0; i < each; ++i) l.Info("o", "t", t, "i", i);
            });
        }
        for (int i = 0; i < mine; ++i) l.Info("m", "i", i);
        l.Crit("fatal", "code", 7);
        std::vector<int> seen;
        for (const std::string& s : lines.snapshot()) {
            if (s.starts_with("m i=")) seen.push_back(std::stoi(s.substr(4)));
        }
        std::vector<int> want(mine);
        std::iota(want.begin(), want.end(), 0);
        EXPECT_EQ(seen, want);
        for (auto& t : ts) t.join();
        ASSERT_FALSE(a->Flush());
    });
    std::map<std::string, int> count;
    for (const std::string& s : lines.snapshot()) ++count[s];
    EXPECT_EQ(count.size(), std::size_t{others * each + mine + 1});
    for (const auto& [s, n] : count) ASSERT_EQ(n, 1) << s;
    EXPECT_EQ(count.count("fatal code=7"), 1u);
}

TEST(Async, CritIsNeitherDroppedNorKeptWaitingByAFullQueue) {
    // Capacity 4, the writer held inside record 0, the queue filled behind
    // it: whatever the policy, Crit returns once it is written, after the
    // records kept before it and the report of those dropped.
    const struct {
        const char* name;
        Overflow policy;
        int logged;  // records 1 to `logged` before the Crit
        std::vector<int> kept;
        std::uint64_t dropped;
    } cases[] = {
        {"block", Overflow::Block, 4, {1, 2, 3, 4}, 0},
        {"drop newest", Overflow::DropNewest, 10, {1, 2, 3, 4}, 6},
        {"drop oldest", Overflow::DropOldest, 10, {7, 8, 9, 10}, 6},
        // Enough drops that the queue, the report and the Crit run round the
        // end of the queue's storage.
        {"drop oldest, round the end", Overflow::DropOldest, 13, {10, 11, 12, 13}, 9},
    };
    for (const auto& [name, policy, logged, kept, dropped] : cases) {
        SCOPED_TRACE(name);
        HeldQueue q(policy);
        const int behind = logged;
        testing::withinOrAbort(60s, name, [&] {
            q.fill(behind);
            // The record in progress goes first, so the gate opens while
            // Crit waits: whenever it does, the outcome is the same.
            std::thread opener([&q] {
                std::this_thread::sleep_for(20ms);
                q.gate.leave.count_down();
            });
            q.l.Crit("fatal", "code", 7);
            opener.join();
        });
        std::vector<std::string> want{"r i=0"};
        for (const int i : kept) want.push_back("r i=" + std::to_string(i));
        if (dropped > 0) want.push_back("Dropped log records dropped=" + std::to_string(dropped));
        want.emplace_back("fatal code=7");
        EXPECT_EQ(q.lines.snapshot(), want);  // no flush: Crit waited
        EXPECT_EQ(q.a->Dropped(), dropped);
    }
}

TEST(Async, PoliciesHoldWhileACritIsWritten) {
    // Capacity 4, a Crit's own write held while another thread logs 30
    // records: the queue still takes four of them, as its policy says,
    // beside the records the Crit is writing.
    const struct {
        const char* name;
        Overflow policy;
        int first;  // kept: records first to first + 3
        std::uint64_t dropped;
        bool idle;  // the record before the Crit written first: it finds the queue idle
    } cases[] = {
        {"block", Overflow::Block, 0, 0, false},
        {"drop newest", Overflow::DropNewest, 0, 26, false},
        {"drop oldest", Overflow::DropOldest, 26, 26, false},
        {"block, idle", Overflow::Block, 0, 0, true},
        {"drop newest, idle", Overflow::DropNewest, 0, 26, true},
        {"drop oldest, idle", Overflow::DropOldest, 26, 26, true},
    };
    for (const auto& [name, policy, first, dropped, idle] : cases) {
        SCOPED_TRACE(name);
        Lines lines;
        std::latch entered{1}, leave{1};
        const auto inner = lines.handler();
        const auto a = AsyncHandler(newFuncHandler([&, inner](Record& r) {
                                        if (r.Msg == "fatal") {
                                            entered.count_down();
                                            leave.wait();
                                        }
                                        return inner->Log(r);
                                    }),
                                    {.capacity = 4, .overflow = policy});
        const logger l(a);
        const bool blocks = policy == Overflow::Block;
        const std::uint64_t drops = dropped;
        const bool flushFirst = idle;
        testing::withinOrAbort(60s, name, [&] {
            l.Info("q", "i", -1);
            if (flushFirst) {
                ASSERT_FALSE(a->Flush());
            }
            std::thread crit([&l] { l.Crit("fatal", "code", 7); });
            entered.wait();
            std::thread producer([&l] {
                for (int i = 0; i < 30; ++i) l.Info("r", "i", i);
            });
            if (blocks) {
                std::this_thread::sleep_for(20ms);  // it waits for room meanwhile
            } else {
                producer.join();
                EXPECT_EQ(a->Dropped(), drops);
            }
            leave.count_down();
            crit.join();
            if (producer.joinable()) producer.join();
            ASSERT_FALSE(a->Flush());
        });
        std::vector<std::string> want{"q i=-1", "fatal code=7"};
        for (int i = first; i < (policy == Overflow::Block ? 30 : first + 4); ++i) {
            want.push_back("r i=" + std::to_string(i));
        }
        if (dropped > 0) want.push_back("Dropped log records dropped=" + std::to_string(dropped));
        testing::withinOrAbort(60s, "report", [&] {
            while (lines.snapshot().size() < want.size()) std::this_thread::yield();
        });
        EXPECT_EQ(lines.snapshot(), want);
        EXPECT_EQ(a->Dropped(), dropped);
    }
}

TEST(Async, CritReachesTheFileThroughEveryBuffer) {
    // A file writer that buffers 64 KiB, behind the handlers a program puts
    // in front of it: once Crit returns its line and every one before it are
    // in the file, with no flush. Flush does the same for the others.
    const struct {
        const char* name;
        std::shared_ptr<Handler> (*over)(std::shared_ptr<Handler>);
    } cases[] = {
        {"stream", [](std::shared_ptr<Handler> h) { return h; }},
        {"async",
         [](std::shared_ptr<Handler> h) -> std::shared_ptr<Handler> {
             return AsyncHandler(std::move(h));
         }},
        {"multi of async, drop newest",
         [](std::shared_ptr<Handler> h) {
             return MultiHandler({DiscardHandler(),
                                  AsyncHandler(std::move(h), {.overflow = Overflow::DropNewest})});
         }},
        {"failover of filtered async, drop oldest",
         [](std::shared_ptr<Handler> h) {
             return FailoverHandler({LvlFilterHandler(
                 LvlInfo, AsyncHandler(std::move(h), {.overflow = Overflow::DropOldest}))});
         }},
        {"sync of async",
         [](std::shared_ptr<Handler> h) { return SyncHandler(AsyncHandler(std::move(h))); }},
    };
    for (const auto& [name, over] : cases) {
        SCOPED_TRACE(name);
        testing::TempDir dir;
        const std::string path = dir / "app.log";
        auto [file, err] = FileWriter::Open(path, {.BufferBytes = 64 * 1024});
        ASSERT_FALSE(err);
        const std::shared_ptr<Handler> h = over(StreamHandler(file, LogfmtFormat()));
        const logger l(h);
        const auto countLines = [&path] {
            const std::string got = testing::readAll(::open(path.c_str(), O_RDONLY));
            return std::count(got.begin(), got.end(), '\n');
        };
        testing::withinOrAbort(60s, name, [&] {
            for (int i = 0; i < 100; ++i) l.Info("before", "i", i);
            ASSERT_FALSE(h->Flush());
            EXPECT_EQ(countLines(), 100);
            for (int i = 0; i < 100; ++i) l.Info("before", "i", i);
            l.Crit("fatal", "code", 7);
            EXPECT_EQ(countLines(), 201);
        });
        const std::string got = testing::readAll(::open(path.c_str(), O_RDONLY));
        const std::string last = got.substr(got.rfind('\n', got.size() - 2) + 1);
        EXPECT_TRUE(last.find(" lvl=crit msg=fatal ") != std::string::npos &&
                    last.ends_with(" code=7\n"))
            << last;
    }
}

TEST(Async, DropCountsStayExactBesideCrits) {
    // A small queue under every policy, four threads logging while a fifth
    // logs Crits: each record is in exactly once or counted as dropped, and
    // every Crit is in.
    for (const Overflow policy : {Overflow::Block, Overflow::DropNewest, Overflow::DropOldest}) {
        SCOPED_TRACE(static_cast<int>(policy));
        Lines lines;
        const auto inner = lines.handler();
        // What a Crit hands over is written slowly, so the queue fills and
        // drops behind it while it does.
        const std::thread::id critThread = std::this_thread::get_id();
        const auto slowCrit = newFuncHandler([inner, critThread](Record& r) {
            if (std::this_thread::get_id() == critThread) std::this_thread::sleep_for(5us);
            return inner->Log(r);
        });
        const auto a = AsyncHandler(slowCrit, {.capacity = 8, .overflow = policy});
        const logger l(a);
        constexpr int threads = 4, each = 2000, crits = 200;
        testing::withinOrAbort(60s, "drop counts beside crits", [&] {
            std::vector<std::thread> ts;
            for (int t = 0; t < threads; ++t) {
                ts.emplace_back([&l, t] {
                    for (int i = 0; i < each; ++i) l.Info("r", "t", t, "i", i);
                });
            }
            for (int i = 0; i < crits; ++i) {
                l.Info("m", "i", i);
                l.Crit("c", "i", i);
            }
            for (auto& t : ts) t.join();
            ASSERT_FALSE(a->Flush());
        });
        std::uint64_t reported = 0;
        testing::withinOrAbort(60s, "last report", [&] {
            // The report of the last drops comes once the queue runs empty.
            for (;;) {
                reported = 0;
                for (const std::string& s : lines.snapshot()) {
                    if (s.starts_with("Dropped log records dropped=")) {
                        reported += std::stoull(s.substr(28));
                    }
                }
                if (reported == a->Dropped()) break;
                std::this_thread::yield();
            }
        });
        std::map<std::string, int> seen;
        for (const std::string& s : lines.snapshot()) {
            if (!s.starts_with("Dropped")) ++seen[s];
        }
        std::size_t kept = 0, critsIn = 0;
        for (const auto& [s, n] : seen) {
            ASSERT_EQ(n, 1) << s;
            if (s.starts_with("c ")) {
                ++critsIn;
            } else {
                ++kept;
            }
        }
        EXPECT_EQ(critsIn, std::size_t{crits});
        EXPECT_EQ(kept + a->Dropped(), std::size_t{threads * each + crits});
        if (policy == Overflow::Block) {
            EXPECT_EQ(a->Dropped(), 0u);
        }
    }
}

/// A value whose text logs through the root.
struct LogsInner {
    int t;
    std::string String() const {
        Info("inner", "t", t);
        return "nested";
    }
};

/// A value whose text cannot be made.
struct Throws {
    std::string String() const { throw std::runtime_error("no text"); }
};

/// Whether a line of `text` holds `parts`, in order.
bool hasLine(const std::string& text, std::initializer_list<std::string> parts) {
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        const std::string line =
            text.substr(start, end == std::string::npos ? end : end + 1 - start);
        std::size_t at = 0;
        bool all = true;
        for (const std::string& p : parts) {
            at = line.find(p, at);
            if (at == std::string::npos) {
                all = false;
                break;
            }
            ++at;  // parts may share their spaces
        }
        if (all) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

TEST(Async, CritsWhoseValuesLogOrThrow) {
    // Several threads each log records and then a Crit whose value logs
    // through the root (the same queue): no hang, and at its return the file
    // holds the Crit and every record its thread logged before it. A Crit
    // whose value's text throws passes the fault to its caller and loses
    // none of the records queued before it.
    testing::TempDir dir;
    const std::string path = dir / "app.log";
    auto [file, err] = FileWriter::Open(path, {.BufferBytes = 64 * 1024});
    ASSERT_FALSE(err);
    const auto a = AsyncHandler(StreamHandler(file, LogfmtFormat()), {.capacity = 64});
    root.SetHandler(a);
    const auto fileText = [&path] { return testing::readAll(::open(path.c_str(), O_RDONLY)); };
    constexpr int threads = 4, rounds = 20, each = 30;
    testing::withinOrAbort(60s, "crits whose values log", [&] {
        std::vector<std::thread> ts;
        std::atomic<int> missing{0};
        for (int t = 0; t < threads; ++t) {
            ts.emplace_back([t, &missing, &fileText] {
                for (int r = 0; r < rounds; ++r) {
                    for (int i = 0; i < each; ++i) Info("outer", "t", t, "r", r, "i", i);
                    Crit("fatal", "t", t, "r", r, "v", LogsInner{t});
                    const std::string got = fileText();
                    const std::string tt = " t=" + std::to_string(t) + " ",
                                      rr = " r=" + std::to_string(r) + " ";
                    if (!hasLine(got, {"msg=fatal", tt, rr, " v=nested\n"}) ||
                        !hasLine(got,
                                 {"msg=outer", tt, rr, " i=" + std::to_string(each - 1) + "\n"})) {
                        ++missing;
                    }
                }
            });
        }
        for (auto& t : ts) t.join();
        EXPECT_EQ(missing.load(), 0);
        for (int i = 0; i < each; ++i) Info("before", "i", i);
        EXPECT_THROW(Crit("fatal", "v", Throws{}), std::runtime_error);
        ASSERT_FALSE(a->Flush());
        Crit("after");  // the queue is whole again
    });
    root.SetHandler(DiscardHandler());
    const std::string got = fileText();
    const auto count = [&got](const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = got.find(what, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    EXPECT_EQ(count(" msg=outer "), std::size_t{threads * rounds * each});
    EXPECT_EQ(count(" msg=fatal "), std::size_t{threads * rounds});
    EXPECT_EQ(count(" msg=inner "), std::size_t{threads * rounds});
    EXPECT_EQ(count(" msg=before "), std::size_t{each});
    EXPECT_EQ(count(" msg=after"), 1u);
    EXPECT_EQ(a->Dropped(), 0u);
}

/// An object the caller logs by pointer while it lives.
struct Probe {
    std::string name = std::string(40, 'p');
    std::string String() const { return name; }
};

TEST(Async, QueuedRecordsOwnTheirValues) {
    // The writer thread formats records after the calls that made them
    // returned and their objects were freed (ASan sees a late read).
    Lines lines;
    Gate gate;
    const auto a = AsyncHandler(gate.over(lines.handler()));
    const logger l(a);
    l.Info("first");
    gate.entered.wait();
    for (int i = 0; i < 3; ++i) {
        auto obj = std::make_unique<Probe>();
        auto msg = std::make_unique<std::string>("message " + std::to_string(i) +
                                                 " long enough for the heap");
        int local = i * 10;
        l.Info(*msg, "obj", obj.get(), "lazy", Lazy{Value([&local] { return local; })});
        obj->name.assign(40, '#');  // what a late read would show
    }
    gate.leave.count_down();
    EXPECT_FALSE(a->Flush());
    const std::string p(40, 'p');
    EXPECT_EQ(lines.snapshot(), (std::vector<std::string>{
                                    "first",
                                    "message 0 long enough for the heap obj=" + p + " lazy=0",
                                    "message 1 long enough for the heap obj=" + p + " lazy=10",
                                    "message 2 long enough for the heap obj=" + p + " lazy=20",
                                }));
}

TEST(Async, RecordsLoggedOnTheWriterThreadGoStraightOn) {
    // The next handler logs through the root, which is the async handler
    // itself: no wait on its own queue.
    Lines lines;
    const auto inner = lines.handler();
    const auto a = AsyncHandler(newFuncHandler([inner](Record& r) {
        if (r.Msg == "outer") Info("inner");
        return inner->Log(r);
    }));
    root.SetHandler(a);
    testing::withinOrAbort(60s, "writer thread logs", [&] {
        for (int i = 0; i < 50; ++i) Info("outer");
        EXPECT_FALSE(a->Flush());
    });
    root.SetHandler(DiscardHandler());
    const std::vector<std::string> got = lines.snapshot();
    ASSERT_EQ(got.size(), 100u);
    for (std::size_t i = 0; i < got.size(); i += 2) {
        EXPECT_EQ(got[i], "inner");
        EXPECT_EQ(got[i + 1], "outer");
    }
}

TEST(AsyncDeathTest, EverythingQueuedIsWrittenAtExit) {
    // A slow next handler and no flush: exit still writes every record,
    // whether the root, a leaked reference or nothing else holds the queue.
    const auto slowStderr = [] {
        return newFuncHandler([](Record& r) {
            std::this_thread::yield();
            std::fprintf(stderr, "%.*s\n", static_cast<int>(r.Msg.size()), r.Msg.data());
            return chainkit::Error();
        });
    };
    std::string want;
    for (int i = 0; i < 200; ++i) want += "rec" + std::to_string(i) + "\n";
    const struct {
        const char* name;
        bool onRoot;
    } cases[] = {{"on the root", true}, {"leaked", false}};
    for (const auto& [name, onRoot] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EXIT(
            {
                const auto a = AsyncHandler(slowStderr());
                if (onRoot) {
                    root.SetHandler(a);
                } else {
                    leakedQueue = new std::shared_ptr<Async>(a);  // never released
                }
                const logger l(a);
                for (int i = 0; i < 200; ++i) l.Info("rec" + std::to_string(i));
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "^" + want + "$");
    }
}

}  // namespace
}  // namespace chainkit::log
