// Debian's logrotate rotates a log file while 8 threads log JSON lines into
// it: by rename with "create" and a postrotate SIGHUP that reopens the file,
// and by "copytruncate" with a prerotate hold and a postrotate release.
// Python's json then reads every line of every file, and every record is
// there exactly once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "chainkit/log/file.hpp"
#include "chainkit/log/handler.hpp"
#include "chainkit/log/json.hpp"
#include "chainkit/log/root.hpp"
#include "chainkit/log/signal.hpp"
#include "chainkit/log/testing.hpp"

namespace chainkit::log {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr int threads = 8;
constexpr int rotations = 5;
const char* const logrotate = "/usr/sbin/logrotate";

/// Reads every line of every file in `dir` but the configuration and state
/// as JSON, and checks that thread t's records are n = 0 .. counts[t]-1,
/// each once. Prints what is wrong; exits 0 when nothing is.
const char* const checker = R"(
import json, os, sys
dir, counts = sys.argv[1], [int(c) for c in sys.argv[2].split(',')]
seen = [[] for _ in counts]
lines = 0
for name in sorted(os.listdir(dir)):
    if not name.startswith('app.log'):
        continue
    with open(os.path.join(dir, name), 'rb') as f:
        for raw in f:
            lines += 1
            rec = json.loads(raw.decode('utf-8', 'strict'))
            assert rec['msg'] == 'working' and len(rec['pad']) == 200, rec
            seen[rec['thread']].append(rec['n'])
bad = [t for t, ns in enumerate(seen) if sorted(ns) != list(range(counts[t]))]
print('lines', lines, 'threads with records missing or twice', bad)
sys.exit(1 if bad else 0)
)";

/// Runs logrotate on `conf` with its own state file; its exit status.
int runLogrotate(const fs::path& dir, const fs::path& conf) {
    const std::string cmd = std::string(logrotate) + " -f -s " + (dir / "state").string() + " " +
                            conf.string() + " >" + (dir / "logrotate.out").string() + " 2>&1";
    return std::system(cmd.c_str());
}

/// Blocks the signals the scripts send in this thread for the scope, and so
/// in the threads it starts meanwhile: they reach only the watchers' threads.
/// ThreadSanitizer runs a handler on a thread that waits (for a child, on a
/// condition) only once the wait ends, and here the waits end only once the
/// signal has been handled.
struct BlockWatched {
    sigset_t old;
    BlockWatched() {
        sigset_t watched;
        ::sigemptyset(&watched);
        for (const int s : {SIGHUP, SIGUSR1, SIGUSR2}) ::sigaddset(&watched, s);
        ::pthread_sigmask(SIG_BLOCK, &watched, &old);
    }
    ~BlockWatched() { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); }
    BlockWatched(const BlockWatched&) = delete;
    BlockWatched& operator=(const BlockWatched&) = delete;
};

/// 8 threads log until the rotations are done; the records each logged.
std::vector<int> logWhile(const std::function<void()>& rotate) {
    const BlockWatched blocked;
    std::atomic<bool> stop{false};
    std::vector<int> counts(threads);
    std::vector<std::thread> ts;
    const std::string pad(200, 'p');
    for (int t = 0; t < threads; ++t) {
        ts.emplace_back([&, t] {
            int n = 0;
            for (; !stop.load(std::memory_order_relaxed); ++n) {
                Info("working", "thread", t, "n", n, "pad", pad);
            }
            counts[static_cast<std::size_t>(t)] = n;
        });
    }
    rotate();
    stop = true;
    for (auto& t : ts) t.join();
    return counts;
}

/// Waits until `path` holds something, for at most 30 seconds.
void waitForLines(const fs::path& path) {
    std::error_code ec;
    for (int i = 0; i < 30000 && fs::file_size(path, ec) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void check(const fs::path& dir, const std::vector<int>& counts) {
    const fs::path py = dir / "check.py";
    std::ofstream(py) << checker;
    std::string list;
    for (const int c : counts) {
        if (!list.empty()) list += ',';
        list += std::to_string(c);
    }
    const std::string cmd = "/usr/bin/python3 " + py.string() + " " + dir.string() + " " + list;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

class Logrotate : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(logrotate, X_OK) != 0)
            GTEST_FAIL() << logrotate << " is missing (tools/deps.sh)";
        path_ = dir_.path / "app.log";
        auto [w, err] = FileWriter::Open(path_.string());
        ASSERT_FALSE(err) << err.message();
        writer_ = w;
        root.SetHandler(StreamHandler(writer_, JSONFormat()));
    }
    void TearDown() override { root.SetHandler(DiscardHandler()); }

    fs::path config(const std::string& body) const {
        const fs::path conf = dir_.path / "logrotate.conf";
        std::ofstream(conf) << path_.string() << " {\n  rotate 100\n" << body << "}\n";
        return conf;
    }

    TempDir dir_;
    fs::path path_;
    std::shared_ptr<FileWriter> writer_;
};

TEST_F(Logrotate, CreateAndSIGHUP) {
    auto [watch, err] = ReopenOnSIGHUP({writer_});
    ASSERT_FALSE(err);
    const fs::path conf = config("  create 0644\n  postrotate\n    kill -HUP " +
                                 std::to_string(::getpid()) + "\n  endscript\n");
    const std::vector<int> counts = logWhile([&] {
        for (int i = 0; i < rotations; ++i) {
            waitForLines(path_);
            ASSERT_EQ(runLogrotate(dir_.path, conf), 0);
        }
        waitForLines(path_);  // the last reopen has happened
    });
    EXPECT_TRUE(fs::exists(dir_.path / ("app.log." + std::to_string(rotations))));
    check(dir_.path, counts);
}

TEST_F(Logrotate, CopytruncateWithHold) {
    // Without the hold, the lines written between logrotate's copy and its
    // truncation are lost.
    const fs::path held = dir_.path / "held";
    auto [hold, err1] = SignalWatcher::Start(SIGUSR1, [&] {
        writer_->Hold();
        std::ofstream{held};
    });
    ASSERT_FALSE(err1);
    auto [release, err2] = SignalWatcher::Start(SIGUSR2, [&] { writer_->Release(); });
    ASSERT_FALSE(err2);
    const std::string pid = std::to_string(::getpid());
    const fs::path conf = config(
        "  copytruncate\n"
        "  prerotate\n"
        "    kill -USR1 " +
        pid +
        "\n"
        "    i=0; while [ ! -e " +
        held.string() +
        " ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
        "  endscript\n"
        "  postrotate\n"
        "    rm -f " +
        held.string() +
        "\n"
        "    kill -USR2 " +
        pid +
        "\n"
        "  endscript\n");
    const std::vector<int> counts = logWhile([&] {
        for (int i = 0; i < rotations; ++i) {
            waitForLines(path_);
            ASSERT_EQ(runLogrotate(dir_.path, conf), 0);
        }
        waitForLines(path_);  // released
    });
    EXPECT_TRUE(fs::exists(dir_.path / ("app.log." + std::to_string(rotations))));
    check(dir_.path, counts);
}

}  // namespace
}  // namespace chainkit::log
