// fork(2) while threads log: the child logs through the handlers it inherits
// (asynchronous ones included) without a hang and loses nothing; the parent
// goes on as before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chainkit/log/async.hpp"
#include "chainkit/log/compose.hpp"
#include "chainkit/log/file.hpp"
#include "chainkit/log/format.hpp"
#include "chainkit/log/json.hpp"
#include "chainkit/log/root.hpp"
#include "chainkit/log/testing.hpp"

namespace {
/// Set in a child: what only the parent's threads held (their stacks are
/// not the child's) is no leak of the child's.
bool inChild = false;
}  // namespace

// LeakSanitizer asks before it checks, at exit.
extern "C" int __lsan_is_turned_off();  // NOLINT(bugprone-reserved-identifier)
extern "C" int __lsan_is_turned_off() {
    return inChild ? 1 : 0;
}

namespace chainkit::log {
namespace {

using namespace std::chrono_literals;

/// "p3", "c2": who logged a record.
std::string writer(char kind, int i) {
    std::string s(1, kind);
    s += std::to_string(i);
    return s;
}

/// GCC 12's AddressSanitizer does not hold its allocator's locks across
/// fork, so a child may find one held by a thread of the parent's that was
/// allocating: under it the threads pause, and the queues drain, for each
/// fork. (ThreadSanitizer holds them; the other builds use glibc's malloc.)
#if defined(__SANITIZE_ADDRESS__)
constexpr bool quiesceForFork = true;
#else
constexpr bool quiesceForFork = false;
#endif

/// Waits up to `limit` for `pid`; a child still running then is killed and
/// counts as hung.
int waitOrKill(pid_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/// Per writer ("p3" a parent thread, "c2" a child), the numbers of its
/// records in `text`; lines that are not whole records are counted in `bad`.
std::map<std::string, std::vector<int>> records(const std::string& text, std::size_t& bad) {
    std::map<std::string, std::vector<int>> seen;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        const std::size_t who = l.find(" who="), n = l.find(" n="), pad = l.find(" pad=");
        if (who == std::string::npos || n == std::string::npos || pad == std::string::npos ||
            l.substr(pad + 5) != std::string(40, 'x')) {
            ++bad;
            continue;
        }
        seen[l.substr(who + 5, n - who - 5)].push_back(std::atoi(l.c_str() + n + 3));
    }
    return seen;
}

TEST(Fork, ChildrenLogThroughInheritedHandlersWhileParentThreadsLog) {
    // The root: an asynchronous handler and a synchronous one over two files,
    // one buffered, and a drop-newest queue in front of a third, swapped for
    // a root of the same handlers all the while. Eight
    // threads log while the parent forks six children; each child logs 200
    // records and a Crit, then exits through exit(3).
    testing::TempDir dir;
    const auto a = FileWriter::Open(dir / "a.log").first;
    const auto b = FileWriter::Open(dir / "b.log", {.BufferBytes = 4096}).first;
    const auto c = FileWriter::Open(dir / "c.log").first;
    ASSERT_TRUE(a && b && c);
    const auto async = AsyncHandler(StreamHandler(a, LogfmtFormat()), {.capacity = 256});
    const auto dropping = AsyncHandler(StreamHandler(c, LogfmtFormat()),
                                       {.capacity = 64, .overflow = Overflow::DropNewest});
    // Two roots to the same files, swapped all the while.
    const auto sync = SyncHandler(StreamHandler(b, LogfmtFormat()));
    const std::shared_ptr<Handler> roots[] = {
        MultiHandler({async, sync, LvlFilterHandler(LvlCrit, dropping)}),
        MultiHandler({LvlFilterHandler(LvlCrit, dropping), async, sync}),
    };
    root.SetHandler(roots[0]);
    const std::string pad(40, 'x');
    constexpr int threads = 8, children = 6, each = 200;
    std::atomic<bool> stop{false}, pause{false};
    std::atomic<int> paused{0};
    const auto pausePoint = [&] {
        if (!pause.load()) return;
        paused.fetch_add(1);
        while (pause.load()) std::this_thread::yield();
        paused.fetch_sub(1);
    };
    std::vector<int> logged(threads, 0);
    std::vector<int> status;
    testing::withinOrAbort(120s, "fork while logging", [&] {
        std::vector<std::thread> ts;
        ts.emplace_back([&] {
            for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                root.SetHandler(roots[i % 2]);
                std::this_thread::yield();
                pausePoint();
            }
        });
        for (int t = 0; t < threads; ++t) {
            ts.emplace_back([&, t] {
                const std::string who = writer('p', t);
                int n = 0;
                while (!stop.load(std::memory_order_relaxed)) {
                    Info("r", "who", who, "n", n++, "pad", pad);
                    pausePoint();
                }
                logged[static_cast<std::size_t>(t)] = n;
            });
        }
        for (int k = 0; k < children; ++k) {
            std::this_thread::sleep_for(10ms);
            if (quiesceForFork) {
                pause = true;
                while (paused.load() < threads + 1) std::this_thread::yield();
                ASSERT_FALSE(async->Flush());
                ASSERT_FALSE(dropping->Flush());
                std::this_thread::sleep_for(50ms);  // the writer threads go to sleep
            }
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                inChild = true;
                const std::string who = writer('c', k);
                for (int n = 0; n < each; ++n) Info("r", "who", who, "n", n, "pad", pad);
                Crit("r", "who", who, "n", each, "pad", pad);
                std::exit(0);  // through the exit-time flush
            }
            pause = false;
            status.push_back(waitOrKill(pid, 30s));
        }
        stop = true;
        for (auto& t : ts) t.join();
        ASSERT_FALSE(async->Flush());
        ASSERT_FALSE(b->Flush());
        ASSERT_FALSE(dropping->Flush());
    });
    root.SetHandler(DiscardHandler());
    EXPECT_EQ(status, std::vector<int>(children, 0)) << "-1: hung";

    const auto check = [&](const std::string& name, bool parentToo) {
        SCOPED_TRACE(name);
        std::size_t bad = 0;
        auto seen = records(testing::readAll(::open((dir / name).c_str(), O_RDONLY)), bad);
        EXPECT_EQ(bad, 0u);
        for (int k = 0; k < children; ++k) {
            const std::vector<int>& got = seen[writer('c', k)];
            std::vector<int> want;
            for (int n = parentToo ? 0 : each; n <= each; ++n) want.push_back(n);
            EXPECT_EQ(got, want) << "child " << k;
        }
        if (!parentToo) return;
        for (int t = 0; t < threads; ++t) {
            const std::vector<int>& got = seen[writer('p', t)];
            ASSERT_EQ(got.size(), static_cast<std::size_t>(logged[static_cast<std::size_t>(t)]));
            for (std::size_t n = 0; n < got.size(); ++n) ASSERT_EQ(got[n], static_cast<int>(n));
        }
    };
    check("a.log", true);
    check("b.log", true);
    check("c.log", false);  // the Crit records only
}

}  // namespace
}  // namespace chainkit::log
