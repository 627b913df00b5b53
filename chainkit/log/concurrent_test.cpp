// Many threads logging at once: lines stay whole, the padding memory and the
// handler slot stay consistent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chainkit/log/async.hpp"
#include "chainkit/log/detail/state.hpp"
#include "chainkit/log/format.hpp"
#include "chainkit/log/handler.hpp"
#include "chainkit/log/root.hpp"
#include "chainkit/log/testing.hpp"

namespace chainkit::log {
namespace {

constexpr int threads = 8;
constexpr int perThread = 400;

/// A pipe whose read end a thread of its own drains, `chunk` bytes a read.
class drainedPipe {
public:
    explicit drainedPipe(std::size_t chunk = 4096) {
        EXPECT_EQ(::pipe(p_), 0);
        reader_ = std::thread([this, chunk] {
            std::vector<char> buf(chunk);
            for (ssize_t n; (n = ::read(p_[0], buf.data(), buf.size())) > 0;)
                got_.append(buf.data(), static_cast<std::size_t>(n));
        });
    }
    drainedPipe(const drainedPipe&) = delete;
    drainedPipe& operator=(const drainedPipe&) = delete;
    ~drainedPipe() {
        if (reader_.joinable()) (void)finish();
    }

    int writeEnd() const noexcept { return p_[1]; }
    /// Closes the write end; everything that was written.
    std::string finish() {
        ::close(p_[1]);
        reader_.join();
        ::close(p_[0]);
        return std::move(got_);
    }

private:
    int p_[2] = {-1, -1};
    std::string got_;
    std::thread reader_;
};

/// Everything written while `logging` runs with a logfmt stream handler on the
/// root over a pipe.
template <class F>
std::string streamedLines(F logging) {
    drainedPipe pipe;
    root.SetHandler(StreamHandler(std::make_shared<io::FdWriter>(pipe.writeEnd()), LogfmtFormat()));
    logging();
    root.SetHandler(DiscardHandler());
    return pipe.finish();
}

TEST(Concurrent, StreamLinesNeverInterleave) {
    const std::string got = streamedLines([] {
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t) {
            ts.emplace_back([t] {
                // Long values (past PIPE_BUF together) so a torn write would show.
                const std::string filler(200 + 97 * t, static_cast<char>('a' + t));
                for (int i = 0; i < perThread; ++i) {
                    Info("concurrent", "thread", t, "seq", i, "filler", filler, "lazy",
                         Lazy{Value([t] { return t * 2; })});
                }
            });
        }
        for (auto& t : ts) t.join();
    });

    std::set<std::pair<int, int>> seen;
    std::size_t start = 0;
    int lines = 0;
    while (start < got.size()) {
        const std::size_t end = got.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "cut-off line";
        const std::string line = got.substr(start, end - start);
        start = end + 1;
        ++lines;
        int t = -1, i = -1, lazy = -1;
        const std::size_t at = line.find(" thread=");
        ASSERT_NE(at, std::string::npos) << line;
        ASSERT_EQ(std::sscanf(line.c_str() + at, " thread=%d seq=%d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        const std::string filler(200 + 97 * t, static_cast<char>('a' + t));
        EXPECT_NE(line.find(" filler=" + filler + " lazy="), std::string::npos) << line;
        ASSERT_EQ(std::sscanf(line.c_str() + line.find(" lazy="), " lazy=%d", &lazy), 1);
        EXPECT_EQ(lazy, 2 * t);
        EXPECT_TRUE(line.starts_with("t=")) << line;
        EXPECT_TRUE(seen.insert({t, i}).second) << "twice: " << line;
    }
    EXPECT_EQ(lines, threads * perThread);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * perThread));
}

TEST(Concurrent, PaddingMemoryUnderManyWriters) {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
        ts.emplace_back([t] {
            for (int i = 0; i < perThread; ++i) {
                std::string buf;
                const std::string v(static_cast<std::size_t>((i + t) % 45), 'v');
                const std::vector<Value> ctx{Value("cpad" + std::to_string(i % 7)), Value(v),
                                             Value("end"), Value(i)};
                logfmt(buf, ctx, 0, false);
                // Whatever width the race left, the value itself is intact.
                EXPECT_NE(buf.find("=" + v), std::string::npos);
            }
        });
    }
    for (auto& t : ts) t.join();
    // Every remembered width is one a writer had, never above the limit.
    const std::shared_lock lock(*fieldPaddingLock);
    for (int k = 0; k < 7; ++k) {
        const auto it = fieldPadding->find("cpad" + std::to_string(k));
        ASSERT_NE(it, fieldPadding->end());
        EXPECT_GE(it->second, 1);
        EXPECT_LE(it->second, termCtxMaxPadding);
    }
}

/// Threads that log until `stop`, returned once each has logged: swaps that
/// end before the loggers run would test nothing.
std::vector<std::thread> startLoggers(const std::atomic<bool>& stop) {
    std::atomic<int> started{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
        ts.emplace_back([&stop, &started] {
            Info("swap", "k", 1);
            started.fetch_add(1);
            while (!stop.load(std::memory_order_relaxed)) Info("swap", "k", 1);
        });
    }
    while (started.load() < threads) std::this_thread::yield();
    return ts;
}

TEST(Concurrent, HandlerSwapsWhileLogging) {
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0};
    const auto counting = newFuncHandler([&seen](Record&) {
        seen.fetch_add(1, std::memory_order_relaxed);
        return chainkit::Error();
    });
    std::vector<std::thread> ts = startLoggers(stop);
    for (int i = 0; i < 200; ++i) root.SetHandler(i % 2 ? DiscardHandler() : counting);
    // After all the swaps the slot still delivers to what it holds.
    root.SetHandler(counting);
    const int before = seen.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.load() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    stop = true;
    for (auto& t : ts) t.join();
    root.SetHandler(DiscardHandler());
    EXPECT_GT(seen.load(), before);
}

/// A handler that counts the live objects of its kind and checks on each
/// record that it is still alive (a freed one would show under ASan, or as a
/// wrong mark).
struct Tracked final : Handler {
    static inline std::atomic<int> live{0};
    static inline std::atomic<long> records{0};
    static constexpr std::uint64_t aliveMark = 0x600dcafe;
    std::atomic<std::uint64_t> mark{aliveMark};
    Tracked() { live.fetch_add(1, std::memory_order_relaxed); }
    ~Tracked() override {
        mark.store(0, std::memory_order_relaxed);
        live.fetch_sub(1, std::memory_order_relaxed);
    }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
    chainkit::Error Log(Record&) override {
        if (mark.load(std::memory_order_relaxed) != aliveMark) std::abort();
        records.fetch_add(1, std::memory_order_relaxed);
        return {};
    }
};

TEST(Concurrent, SwappedOutHandlersAreFreedWhileOthersLog) {
    std::atomic<bool> stop{false};
    root.SetHandler(std::make_shared<Tracked>());  // each logger's first record reaches one
    std::vector<std::thread> ts = startLoggers(stop);
    // Each handler is held by the slot alone: once swapped out and no longer
    // in use it must go. Kept forever, `live` would reach the swap count.
    constexpr int swaps = 20000;
    int most = 0;
    for (int i = 0; i < swaps; ++i) {
        root.SetHandler(std::make_shared<Tracked>());
        most = std::max(most, Tracked::live.load());
    }
    stop = true;
    for (auto& t : ts) t.join();
    EXPECT_GT(Tracked::records.load(), 0);
    // At most the installed one, one per reader still using an old one, and
    // what waits for the next swap.
    EXPECT_LE(most, 2 * threads + 2);
    root.SetHandler(DiscardHandler());
    EXPECT_EQ(Tracked::live.load(), 0);
}

/// Replaces itself from inside Log, then uses its own members.
struct SelfSwapping final : Handler {
    static inline std::atomic<int> live{0};
    std::atomic<int>& calls;
    std::string own = std::string(64, 's');
    explicit SelfSwapping(std::atomic<int>& c) : calls(c) { live.fetch_add(1); }
    ~SelfSwapping() override { live.fetch_sub(1); }
    SelfSwapping(const SelfSwapping&) = delete;
    SelfSwapping& operator=(const SelfSwapping&) = delete;
    chainkit::Error Log(Record&) override {
        root.SetHandler(std::make_shared<Tracked>());
        if (own != std::string(64, 's')) std::abort();
        calls.fetch_add(1);
        return {};
    }
};

/// Logs again from inside Log, ten calls deep, checking it is alive.
struct Nesting final : Handler {
    static inline std::atomic<int> live{0};
    static inline thread_local int depth = 0;
    static inline std::atomic<long> deepest{0};
    std::atomic<std::uint64_t> mark{Tracked::aliveMark};
    Nesting() { live.fetch_add(1); }
    ~Nesting() override {
        mark.store(0, std::memory_order_relaxed);
        live.fetch_sub(1);
    }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    chainkit::Error Log(Record&) override {
        if (mark.load(std::memory_order_relaxed) != Tracked::aliveMark) std::abort();
        if (depth < 10) {
            ++depth;
            Info("deeper");
            --depth;
        } else {
            deepest.fetch_add(1, std::memory_order_relaxed);
        }
        if (mark.load(std::memory_order_relaxed) != Tracked::aliveMark) std::abort();
        return {};
    }
};

TEST(Concurrent, AHandlerThatSwapsItselfOutLivesToTheEndOfItsCall) {
    // The handler replaces itself from inside Log and then uses its own
    // members: it is swapped out but still in use, so it must not be freed
    // until the call is over, and is freed by the next swap after.
    std::atomic<int> calls{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
        ts.emplace_back([&calls] {
            for (int i = 0; i < 200; ++i) {
                root.SetHandler(std::make_shared<SelfSwapping>(calls));
                Info("self");
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_GT(calls.load(), 0);
    // What the ended threads could not free yet waits for this swap.
    root.SetHandler(DiscardHandler());
    EXPECT_EQ(Tracked::live.load(), 0);
    EXPECT_EQ(SelfSwapping::live.load(), 0);
}

TEST(Concurrent, DeeplyNestedLogsKeepTheirHandlers) {
    // A handler that logs again from inside its Log, ten calls deep (deeper
    // than a thread's own hazard slots), while another thread keeps replacing
    // it: each call's handler must live until that call returns.
    Nesting::deepest = 0;
    root.SetHandler(std::make_shared<Nesting>());
    std::atomic<bool> stop{false};
    std::thread swapper([&stop] {
        while (!stop.load(std::memory_order_relaxed)) root.SetHandler(std::make_shared<Nesting>());
    });
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
        ts.emplace_back([] {
            for (int i = 0; i < 200; ++i) Info("top");
        });
    }
    for (auto& t : ts) t.join();
    stop = true;
    swapper.join();
    // Every top-level record went ten calls deep.
    EXPECT_EQ(Nesting::deepest.load(), threads * 200);
    root.SetHandler(DiscardHandler());
    EXPECT_EQ(Nesting::live.load(), 0);
}

TEST(Concurrent, ValuesThatLogFromManyThreads) {
    // Values whose text logs through the same stream handler, from every
    // thread at once: no deadlock, every line whole, and each thread's inner
    // line after its outer one, before its next outer one.
    struct Nested {
        int t;
        std::string String() const {
            Info("inner", "thread", t);
            return "nested";
        }
    };
    std::string got;
    testing::withinOrAbort(std::chrono::seconds(60), "values that log", [&] {
        got = streamedLines([] {
            std::vector<std::thread> ts;
            for (int t = 0; t < threads; ++t) {
                ts.emplace_back([t] {
                    for (int i = 0; i < 100; ++i) Info("outer", "thread", t, "v", Nested{t});
                });
            }
            for (auto& t : ts) t.join();
        });
    });
    std::vector<std::string> last(threads, "inner");
    int outer = 0, inner = 0;
    for (std::size_t start = 0, end; start < got.size(); start = end + 1) {
        end = got.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = got.substr(start, end - start);
        int t = -1;
        const std::size_t at = line.find(" thread=");
        ASSERT_NE(at, std::string::npos) << line;
        ASSERT_EQ(std::sscanf(line.c_str() + at, " thread=%d", &t), 1) << line;
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        const std::string kind = line.find(" msg=outer ") != std::string::npos ? "outer" : "inner";
        EXPECT_NE(kind, last[static_cast<std::size_t>(t)]) << line;
        last[static_cast<std::size_t>(t)] = kind;
        if (kind == "outer") {
            ++outer;
            EXPECT_NE(line.find(" v=nested"), std::string::npos) << line;
        } else {
            ++inner;
            EXPECT_NE(line.find(" msg=inner "), std::string::npos) << line;
        }
    }
    EXPECT_EQ(outer, threads * 100);
    EXPECT_EQ(inner, threads * 100);
}

/// A value whose text logs through the root: whichever handler the root has
/// then gets the inner record while the outer one is being formatted.
struct LogsThroughRoot {
    int t;
    std::string String() const {
        Info("inner", "thread", t);
        return "outer-value";
    }
};

TEST(Concurrent, TwoStreamHandlersSwappedWhileValuesLog) {
    // Thread A formats in one handler while its value logs into the other;
    // thread B the other way round. No handler may hold a lock that the
    // other waits for.
    drainedPipe pipe;
    const auto w = std::make_shared<io::FdWriter>(pipe.writeEnd());
    const auto h1 = StreamHandler(w, LogfmtFormat());
    const auto h2 = StreamHandler(w, LogfmtFormat());
    constexpr int perLogger = 2000;
    testing::withinOrAbort(std::chrono::seconds(60), "two swapped stream handlers", [&] {
        std::atomic<bool> stop{false};
        root.SetHandler(h1);
        std::thread swapper([&] {
            for (int i = 0; !stop.load(std::memory_order_relaxed); ++i)
                root.SetHandler(i % 2 ? h1 : h2);
        });
        std::vector<std::thread> ts;
        for (int t = 0; t < 2; ++t) {
            ts.emplace_back([t] {
                for (int i = 0; i < perLogger; ++i) Info("outer", "v", LogsThroughRoot{t});
            });
        }
        for (auto& t : ts) t.join();
        stop = true;
        swapper.join();
    });
    root.SetHandler(DiscardHandler());
    const std::string got = pipe.finish();
    int outer = 0, inner = 0;
    for (std::size_t start = 0, end; start < got.size(); start = end + 1) {
        end = got.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string_view line(got.data() + start, end - start);
        if (line.find(" msg=outer ") != std::string_view::npos) ++outer;
        if (line.find(" msg=inner ") != std::string_view::npos) ++inner;
    }
    EXPECT_EQ(outer, 2 * perLogger);
    EXPECT_EQ(inner, 2 * perLogger);
}

TEST(Concurrent, HandlersSharingAWriterWriteWholeLines) {
    // Two stream handlers over one pipe writer, swapped while threads log
    // lines longer than the pipe's atomic write: each line is one write
    // under the writer's own lock, whichever handler made it.
    drainedPipe pipe(1024);  // small reads keep the pipe busy, so writes go in pieces
    const auto w = std::make_shared<io::FdWriter>(pipe.writeEnd());
    const auto h1 = StreamHandler(w, LogfmtFormat());
    const auto h2 = StreamHandler(w, LogfmtFormat());
    constexpr int writers = 4, perWriter = 1500;
    testing::withinOrAbort(std::chrono::seconds(60), "shared writer", [&] {
        std::atomic<bool> stop{false};
        root.SetHandler(h1);
        std::thread swapper([&] {
            for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                root.SetHandler(i % 2 ? h1 : h2);
                std::this_thread::yield();
            }
        });
        std::vector<std::thread> ts;
        for (int t = 0; t < writers; ++t) {
            ts.emplace_back([t] {
                const std::string filler(3 * PIPE_BUF, static_cast<char>('a' + t));
                for (int i = 0; i < perWriter; ++i) Info("long", "thread", t, "filler", filler);
            });
        }
        for (auto& t : ts) t.join();
        stop = true;
        swapper.join();
    });
    root.SetHandler(DiscardHandler());
    const std::string got = pipe.finish();
    int lines = 0, bad = 0;
    for (std::size_t start = 0, end; start < got.size(); start = end + 1) {
        end = got.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = got.substr(start, end - start);
        ++lines;
        int t = -1;
        const std::size_t at = line.find(" thread=");
        const bool whole =
            line.starts_with("t=") && line.find("t=", 2) == std::string::npos &&
            at != std::string::npos && std::sscanf(line.c_str() + at, " thread=%d", &t) == 1 &&
            t >= 0 && t < writers &&
            line.ends_with(" filler=" + std::string(3 * PIPE_BUF, static_cast<char>('a' + t)));
        if (!whole) ++bad;
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(lines, writers * perWriter);
}

TEST(Concurrent, MixedHandlersSwappedWhileShortLivedThreadsLogValuesThatLog) {
    // Stream, sync, asynchronous (blocking, and dropping the oldest from a
    // tiny queue) and fan-out handlers over one pipe writer, swapped back and
    // forth on the root while short-lived threads log values whose text logs
    // through the root. Every line whole; every record written once or
    // counted as dropped.
    drainedPipe pipe;
    const auto w = std::make_shared<io::FdWriter>(pipe.writeEnd());
    auto stream = StreamHandler(w, LogfmtFormat());
    auto blocking = AsyncHandler(StreamHandler(w, LogfmtFormat()), {.capacity = 64});
    auto dropping = AsyncHandler(StreamHandler(w, LogfmtFormat()),
                                 {.capacity = 4, .overflow = Overflow::DropOldest});
    std::vector<std::shared_ptr<Handler>> hs{stream, SyncHandler(StreamHandler(w, LogfmtFormat())),
                                             blocking, dropping, LazyHandler(SyncHandler(stream))};
    constexpr int rounds = 40, perRound = 4, each = 25;
    testing::withinOrAbort(std::chrono::seconds(120), "mixed handlers", [&] {
        std::atomic<bool> stop{false};
        root.SetHandler(hs[0]);
        std::thread swapper([&] {
            for (std::size_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                root.SetHandler(hs[i % hs.size()]);
                std::this_thread::yield();
            }
        });
        for (int round = 0; round < rounds; ++round) {
            std::vector<std::thread> ts;
            for (int t = 0; t < perRound; ++t) {
                ts.emplace_back([t] {
                    for (int i = 0; i < each; ++i) Info("outer", "v", LogsThroughRoot{t});
                });
            }
            for (auto& t : ts) t.join();
        }
        stop = true;
        swapper.join();
        root.SetHandler(DiscardHandler());
        EXPECT_FALSE(blocking->Flush());
        EXPECT_FALSE(dropping->Flush());
    });
    const std::uint64_t dropped = dropping->Dropped();
    EXPECT_EQ(blocking->Dropped(), 0u);
    // Released, the queues write what is left, the last report included,
    // before the pipe closes.
    hs.clear();
    stream.reset();
    blocking.reset();
    dropping.reset();
    const std::string got = pipe.finish();
    std::uint64_t outer = 0, inner = 0, reported = 0;
    for (std::size_t start = 0, end; start < got.size(); start = end + 1) {
        end = got.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "cut-off line";
        const std::string line = got.substr(start, end - start);
        ASSERT_TRUE(line.starts_with("t=")) << line;
        if (line.find(" msg=outer ") != std::string::npos) {
            EXPECT_TRUE(line.ends_with(" v=outer-value")) << line;
            ++outer;
        } else if (line.find(" msg=inner ") != std::string::npos) {
            ++inner;
        } else {
            ASSERT_NE(line.find(" msg=\"Dropped log records\" dropped="), std::string::npos)
                << line;
            unsigned long long n = 0;
            ASSERT_EQ(std::sscanf(line.c_str() + line.find(" dropped="), " dropped=%llu", &n), 1);
            reported += n;
        }
    }
    constexpr std::uint64_t logged = std::uint64_t{rounds} * perRound * each;
    EXPECT_EQ(outer + inner + dropped, 2 * logged);
    EXPECT_EQ(reported, dropped);
}

/// A handler that, once `enter` is set, signals on entry and waits for
/// `leave` before it returns; its destructor counts.
struct Holding final : Handler {
    static inline std::atomic<int> live{0};
    std::latch* entered;
    std::latch* leave;
    Holding(std::latch* e, std::latch* l) : entered(e), leave(l) { live.fetch_add(1); }
    ~Holding() override { live.fetch_sub(1); }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;
    chainkit::Error Log(Record&) override {
        entered->count_down();
        leave->wait();
        return {};
    }
};

TEST(Concurrent, ASwappedOutHandlerGoesWhenItsLastCallReturns) {
    // The handler is swapped out while a thread is inside its Log; it must
    // go when that call returns, with no later swap to free it.
    std::latch entered(1), leave(1);
    std::weak_ptr<Handler> watch;
    {
        auto h = std::make_shared<Holding>(&entered, &leave);
        watch = h;
        root.SetHandler(std::move(h));
    }
    int liveAfterCall = -1;
    testing::withinOrAbort(std::chrono::seconds(60), "held handler", [&] {
        std::thread t([&] {
            Info("held");
            liveAfterCall = Holding::live.load();
        });
        entered.wait();
        root.SetHandler(DiscardHandler());
        EXPECT_EQ(Holding::live.load(), 1);  // still in use
        leave.count_down();
        t.join();
    });
    EXPECT_EQ(liveAfterCall, 0);
    EXPECT_TRUE(watch.expired());
}

/// Says on standard error that it was destroyed.
struct Announcing final : Handler {
    const char* name;
    explicit Announcing(const char* n) : name(n) {}
    ~Announcing() override { std::fprintf(stderr, "%s released\n", name); }
    Announcing(const Announcing&) = delete;
    Announcing& operator=(const Announcing&) = delete;
    chainkit::Error Log(Record&) override { return {}; }
};

TEST(ConcurrentDeathTest, EveryHandlerIsReleasedAtExit) {
    // The root's handler and one of a logger of its own are destroyed at
    // normal exit, so what they hold is flushed and closed.
    EXPECT_EXIT(
        {
            root.SetHandler(std::make_shared<Announcing>("root's"));
            static const logger own(std::make_shared<Announcing>("own"));
            own.Info("x");
            Info("y");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "own released\n(.|\n)*root's released\n");
}

}  // namespace
}  // namespace chainkit::log
