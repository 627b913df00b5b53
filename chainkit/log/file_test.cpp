#include "chainkit/log/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "chainkit/log/format.hpp"
#include "chainkit/log/handler.hpp"
#include "chainkit/log/signal.hpp"
#include "chainkit/log/testing.hpp"

namespace chainkit::log {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::shared_ptr<FileWriter> open(const std::string& path, FileOptions opts = {}) {
    auto [w, err] = FileWriter::Open(path, opts);
    EXPECT_FALSE(err) << err.message();
    return w;
}

void write(FileWriter& w, std::string_view s) {
    const auto [n, err] = w.Write(s);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(n, s.size());
}

/// Lines "L<i>" padded to 10 bytes with the line feed.
std::string line(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "L%-8d\n", i);
    std::string s = buf;
    std::replace(s.begin(), s.end(), ' ', '.');
    return s;
}
std::string lines(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += line(i);
    return s;
}

TEST(File, CreatesAppendsAndClosesOnExec) {
    TempDir dir;
    const std::string path = dir / "app.log";
    const mode_t oldMask = ::umask(022);
    {
        const auto w = open(path);
        write(*w, "one\n");
        // The writer's descriptor is the one open on the file, close-on-exec.
        int found = 0;
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (fs::read_symlink(e.path(), ec) != path) continue;
            ++found;
            EXPECT_TRUE(::fcntl(std::stoi(e.path().filename()), F_GETFD) & FD_CLOEXEC);
        }
        EXPECT_EQ(found, 1);
    }
    ::umask(oldMask);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // A second writer appends after what is there.
    write(*open(path), "two\n");
    EXPECT_EQ(contents(path), "one\ntwo\n");
}

TEST(File, OpenErrors) {
    TempDir dir;
    const struct {
        std::string path;
        FileOptions opts;
        std::string want;
    } cases[] = {
        {dir / "none/app.log",
         {},
         "open " + (dir / "none/app.log") + ": No such file or directory"},
        {dir.path.string(), {}, "open " + dir.path.string() + ": Is a directory"},
        {dir / "app.log",
         {.MaxBytes = 100, .Keep = 0},
         "log file " + (dir / "app.log") + ": size rotation keeps at least one file"},
    };
    for (const auto& [path, opts, want] : cases) {
        SCOPED_TRACE(want);
        const auto [w, err] = FileWriter::Open(path, opts);
        EXPECT_EQ(w, nullptr);
        EXPECT_EQ(err.message(), want);
    }
}

TEST(File, ReopenAfterAnOutsideRename) {
    TempDir dir;
    const std::string path = dir / "app.log";
    const auto w = open(path);
    write(*w, "before\n");
    fs::rename(path, dir / "app.log.1");
    write(*w, "still the renamed file\n");
    ASSERT_FALSE(w->Reopen());
    write(*w, "after\n");
    EXPECT_EQ(contents(dir / "app.log.1"), "before\nstill the renamed file\n");
    EXPECT_EQ(contents(path), "after\n");

    // A path that cannot be opened: the writer keeps its file.
    fs::rename(path, dir / "app.log.2");
    fs::create_directory(path);
    EXPECT_EQ(w->Reopen().message(), "open " + path + ": Is a directory");
    write(*w, "kept\n");
    EXPECT_EQ(contents(dir / "app.log.2"), "after\nkept\n");

    // Rotating a file moved away meanwhile moves the numbered ones on and
    // starts a new one.
    fs::remove(path);
    ASSERT_FALSE(w->Rotate());
    write(*w, "new\n");
    EXPECT_EQ(contents(path), "new\n");
    EXPECT_FALSE(fs::exists(dir / "app.log.1"));
    EXPECT_EQ(contents(dir / "app.log.2"), "before\nstill the renamed file\n");
    EXPECT_EQ(contents(dir / "app.log.3"), "after\nkept\n");
}

TEST(File, SizeRotationDropsTheOldest) {
    for (const std::size_t buffer : {0, 64}) {
        SCOPED_TRACE(buffer);
        TempDir dir;
        const std::string path = dir / "app.log";
        const auto w = open(path, {.MaxBytes = 100, .Keep = 2, .BufferBytes = buffer});
        for (int i = 1; i <= 35; ++i) write(*w, line(i));
        ASSERT_FALSE(w->Flush());
        EXPECT_EQ(contents(path), lines(31, 35));
        EXPECT_EQ(contents(path + ".1"), lines(21, 30));
        EXPECT_EQ(contents(path + ".2"), lines(11, 20));
        EXPECT_FALSE(fs::exists(path + ".3"));
        EXPECT_FALSE(w->RotationError());

        // A line longer than the limit goes whole into a file of its own.
        const std::string big(150, 'x');
        write(*w, big + "\n");
        write(*w, line(36));
        ASSERT_FALSE(w->Flush());
        EXPECT_EQ(contents(path + ".1"), big + "\n");
        EXPECT_EQ(contents(path), line(36));
    }
}

TEST(File, RotationMovesOnlyWhatIsThere) {
    // A gap at path.2: path.1 fills it, path.3 stays; a huge Keep costs
    // nothing but the files there are.
    TempDir dir;
    const std::string path = dir / "app.log";
    std::ofstream(path + ".1") << "one\n";
    std::ofstream(path + ".3") << "three\n";
    const auto w = open(path, {.MaxBytes = 100, .Keep = 1'000'000'000});
    write(*w, "current\n");
    ASSERT_FALSE(w->Rotate());
    write(*w, "new\n");
    EXPECT_EQ(contents(path), "new\n");
    EXPECT_EQ(contents(path + ".1"), "current\n");
    EXPECT_EQ(contents(path + ".2"), "one\n");
    EXPECT_EQ(contents(path + ".3"), "three\n");
    EXPECT_FALSE(fs::exists(path + ".4"));
}

TEST(File, FailedRotationLosesNothing) {
    for (const std::size_t buffer : {0, 64}) {
        SCOPED_TRACE(buffer);
        TempDir dir;
        const std::string path = dir / "app.log";
        // The rotated name is taken by a directory: the rename fails.
        fs::create_directories(path + ".1/inside");
        const auto w = open(path, {.MaxBytes = 100, .Keep = 1, .BufferBytes = buffer});
        for (int i = 1; i <= 15; ++i) write(*w, line(i));
        ASSERT_FALSE(w->Flush());
        EXPECT_EQ(contents(path), lines(1, 15));
        EXPECT_EQ(w->RotationError().message(),
                  "rename " + path + " " + path + ".1: Is a directory");

        // Once the way is clear, the next try, after another 100 bytes, rotates.
        fs::remove_all(path + ".1");
        for (int i = 16; i <= 25; ++i) write(*w, line(i));
        ASSERT_FALSE(w->Flush());
        EXPECT_EQ(contents(path + ".1"), lines(1, 20));
        EXPECT_EQ(contents(path), lines(21, 25));
        EXPECT_FALSE(w->RotationError());
    }
}

TEST(File, BufferedLinesWaitForAFlush) {
    TempDir dir;
    const std::string path = dir / "app.log";
    {
        const auto w = open(path, {.BufferBytes = 32});
        for (int i = 0; i < 3; ++i) write(*w, "ab\n");
        EXPECT_EQ(contents(path), "");
        ASSERT_FALSE(w->Flush());
        EXPECT_EQ(contents(path), "ab\nab\nab\n");
        write(*w, "cd\n");
        // A line that does not fit: what waits goes first, then the line.
        const std::string big(40, 'x');
        write(*w, big + "\n");
        EXPECT_EQ(contents(path), "ab\nab\nab\ncd\n" + big + "\n");
        write(*w, "last\n");
    }
    // The destructor flushes.
    EXPECT_TRUE(contents(path).ends_with("x\nlast\n"));
}

/// Checks that the lines in `text` are whole "t<thread> n<seq> <pad>" lines
/// and adds each to `seen`.
void collect(const std::string& text, std::map<int, std::vector<int>>& seen, std::size_t& bad) {
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        int t = -1, n = -1;
        char pad[8] = {};
        if (std::sscanf(l.c_str(), "t%d n%d %7s", &t, &n, pad) != 3 ||
            std::string(pad) != "xxxxxxx" || l.size() != l.find(' ', l.find(' ') + 1) + 1 + 200) {
            ++bad;
            continue;
        }
        seen[t].push_back(n);
    }
}

std::string threadLine(int t, int n) {
    char head[32];
    std::snprintf(head, sizeof head, "t%d n%d ", t, n);
    return head + std::string(200, 'x') + "\n";
}

/// Every thread's lines 0 to count-1, each once.
void expectAll(std::map<int, std::vector<int>>& seen, int threads, int count) {
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(threads));
    for (auto& [t, ns] : seen) {
        SCOPED_TRACE(t);
        std::sort(ns.begin(), ns.end());
        ASSERT_EQ(ns.size(), static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) ASSERT_EQ(ns[static_cast<std::size_t>(i)], i);
    }
}

TEST(File, ThreadsWhileRotatingAndReopening) {
    // 8 threads write while the file rotates by size and a ninth thread
    // renames it away and reopens: every line whole, none lost, none twice.
    for (const std::size_t buffer : {0, 4096}) {
        SCOPED_TRACE(buffer);
        TempDir dir;
        const std::string path = dir / "app.log";
        constexpr int threads = 8, count = 2000;
        const auto w = open(path, {.MaxBytes = 64 * 1024, .Keep = 1000, .BufferBytes = buffer});
        testing::withinOrAbort(std::chrono::seconds(120), "rotating and reopening", [&] {
            std::atomic<bool> done{false};
            std::thread renamer([&] {
                for (int i = 0; !done.load(); ++i) {
                    std::error_code ec;
                    fs::rename(path, dir / ("moved." + std::to_string(i)), ec);
                    EXPECT_FALSE(w->Reopen());
                    std::this_thread::yield();
                }
            });
            std::vector<std::thread> ts;
            for (int t = 0; t < threads; ++t) {
                ts.emplace_back([&w, t] {
                    for (int n = 0; n < count; ++n) (void)w->Write(threadLine(t, n));
                });
            }
            for (auto& t : ts) t.join();
            done = true;
            renamer.join();
        });
        EXPECT_FALSE(w->RotationError());
        ASSERT_FALSE(w->Flush());

        std::map<int, std::vector<int>> seen;
        std::size_t bad = 0, files = 0;
        for (const auto& e : fs::directory_iterator(dir.path)) {
            collect(contents(e.path().string()), seen, bad);
            ++files;
        }
        EXPECT_EQ(bad, 0u);
        EXPECT_GT(files, 2u);
        expectAll(seen, threads, count);
    }
}

TEST(File, ProcessesAppendingToOneFile) {
    // Lines longer than a pipe's atomic size from 4 processes: whole, each once.
    TempDir dir;
    const std::string path = dir / "app.log";
    constexpr int procs = 4, count = 300;
    const std::string pad(8000, 'p');
    std::vector<pid_t> kids;
    for (int p = 0; p < procs; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto [w, err] = FileWriter::Open(path);
            if (err) ::_exit(2);
            for (int n = 0; n < count; ++n) {
                char head[32];
                std::snprintf(head, sizeof head, "p%d n%d ", p, n);
                const std::string l = head + pad + "\n";
                if (w->Write(l).second) ::_exit(3);
            }
            ::_exit(0);
        }
        kids.push_back(pid);
    }
    for (const pid_t k : kids) {
        int status = 0;
        ASSERT_EQ(::waitpid(k, &status, 0), k);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::istringstream in(contents(path));
    std::map<int, std::vector<int>> seen;
    std::size_t bad = 0;
    for (std::string l; std::getline(in, l);) {
        int p = -1, n = -1;
        const std::size_t sp = l.find(' ', l.find(' ') + 1);
        if (std::sscanf(l.c_str(), "p%d n%d ", &p, &n) != 2 || sp == std::string::npos ||
            l.substr(sp + 1) != pad) {
            ++bad;
            continue;
        }
        seen[p].push_back(n);
    }
    EXPECT_EQ(bad, 0u);
    expectAll(seen, procs, count);
}

TEST(File, HoldWaitsForRelease) {
    TempDir dir;
    const std::string path = dir / "app.log";
    const auto w = open(path);
    w->Hold();
    std::atomic<bool> wrote{false};
    std::thread t([&] {
        write(*w, "held\n");
        wrote = true;
    });
    // Nothing can show that a write waits but its not having happened: the
    // writer thread is given every chance to run first.
    for (int i = 0; i < 100; ++i) std::this_thread::yield();
    EXPECT_FALSE(wrote.load());
    EXPECT_EQ(contents(path), "");
    w->Release();
    t.join();
    EXPECT_EQ(contents(path), "held\n");
}

TEST(File, HandlerWritesLines) {
    TempDir dir;
    const std::string path = dir / "app.log";
    auto [h, err] = FileHandler(path, LogfmtFormat());
    ASSERT_FALSE(err);
    Record r{clock::Time::At(1709644029'000000000, 3600),
             LvlInfo,
             "written",
             {Value("fh_k"), Value(1)},
             {},
             {"t", "msg", "lvl", "ctx"}};
    ASSERT_FALSE(h->Log(r));
    EXPECT_EQ(contents(path), "t=2024-03-05T14:07:09+0100 lvl=info msg=written fh_k=1\n");
    EXPECT_EQ(FileHandler(dir / "no/app.log", LogfmtFormat()).second.message(),
              "open " + (dir / "no/app.log") + ": No such file or directory");
}

/// A value whose text logs a record of its own through `l` while its line is
/// being made.
struct LogsWhenShown {
    const logger* l;
    int t, n;
    std::string String() const {
        l->Info("inner", "th", t, "n", n);
        return "shown";
    }
};

TEST(File, HandlersSharingAWriterKeepLinesWhole) {
    // Stream handlers on one FileWriter, one of them behind a SyncHandler,
    // written from 6 threads, some of whose values log through the same
    // handler while their line is made, as the file rotates by size and is
    // held now and then: every line whole, each once.
    for (const std::size_t buffer : {0, 4096}) {
        SCOPED_TRACE(buffer);
        TempDir dir;
        const std::string path = dir / "app.log";
        const auto w = open(path, {.MaxBytes = 256 * 1024, .Keep = 1000, .BufferBytes = buffer});
        const logger ls[] = {logger(StreamHandler(w, LogfmtFormat())),
                             logger(StreamHandler(w, LogfmtFormat())),
                             logger(SyncHandler(StreamHandler(w, LogfmtFormat())))};
        constexpr int threads = 6, count = 1500;
        testing::withinOrAbort(std::chrono::seconds(120), "handlers sharing a writer", [&] {
            std::atomic<bool> done{false};
            std::thread holder([&] {
                while (!done.load()) {
                    w->Hold();
                    std::this_thread::yield();
                    w->Release();
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
            std::vector<std::thread> ts;
            for (int t = 0; t < threads; ++t) {
                ts.emplace_back([&ls, t] {
                    for (int n = 0; n < count; ++n) {
                        const logger& l = ls[(t + n) % 3];
                        if (n % 10 == 0) {
                            l.Info("outer", "th", t, "n", n, "v", LogsWhenShown{&l, t, n});
                        } else {
                            l.Info("outer", "th", t, "n", n, "pad", std::string(100, 'x'));
                        }
                    }
                });
            }
            for (auto& t : ts) t.join();
            done = true;
            holder.join();
        });
        ASSERT_FALSE(w->Flush());
        EXPECT_FALSE(w->RotationError());

        std::map<std::pair<std::string, int>, std::vector<int>> seen;  // (msg, thread): seqs
        std::size_t bad = 0, files = 0;
        for (const auto& e : fs::directory_iterator(dir.path)) {
            ++files;
            std::istringstream in(contents(e.path().string()));
            for (std::string l; std::getline(in, l);) {
                char msg[8] = {};
                int t = -1, n = -1;
                const std::size_t at = l.find(" msg=");
                if (!l.starts_with("t=") || at == std::string::npos ||
                    std::sscanf(l.c_str() + at, " msg=%7s th=%d n=%d", msg, &t, &n) != 3 ||
                    !(l.ends_with(" v=shown") || l.ends_with(std::string(100, 'x')) ||
                      std::string(msg) == "inner")) {
                    ++bad;
                    continue;
                }
                seen[{msg, t}].push_back(n);
            }
        }
        EXPECT_EQ(bad, 0u);
        EXPECT_GT(files, 2u);
        for (int t = 0; t < threads; ++t) {
            SCOPED_TRACE(t);
            std::vector<int> outer = seen[{"outer", t}], inner = seen[{"inner", t}];
            std::sort(outer.begin(), outer.end());
            std::sort(inner.begin(), inner.end());
            ASSERT_EQ(outer.size(), static_cast<std::size_t>(count));
            for (int n = 0; n < count; ++n) ASSERT_EQ(outer[static_cast<std::size_t>(n)], n);
            ASSERT_EQ(inner.size(), static_cast<std::size_t>(count / 10));
            for (int k = 0; k < count / 10; ++k) {
                ASSERT_EQ(inner[static_cast<std::size_t>(k)], k * 10);
            }
        }
    }
}

// ---- signals --------------------------------------------------------------------

/// Counts calls and lets a test wait for the next one, up to a bound.
struct Calls {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
    void add() {
        {
            const std::lock_guard lock(mu);
            ++n;
        }
        cv.notify_all();
    }
    bool waitFor(int want) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return n >= want; });
    }
};

std::atomic<int> oldHandlerCalls{0};
void oldHandler(int) {
    oldHandlerCalls.fetch_add(1);
}

TEST(Signal, RunsTheActionOnItsThreadAndRestores) {
    struct sigaction before {};
    before.sa_handler = oldHandler;
    ::sigemptyset(&before.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &before, nullptr), 0);
    Calls calls;
    const std::thread::id me = std::this_thread::get_id();
    std::atomic<bool> onOtherThread{true};
    {
        auto [w, err] = SignalWatcher::Start(SIGUSR1, [&] {
            if (std::this_thread::get_id() == me) onOtherThread = false;
            calls.add();
        });
        ASSERT_FALSE(err);
        EXPECT_EQ(SignalWatcher::Start(SIGUSR1, [] {}).second.message(),
                  "watch signal " + std::to_string(SIGUSR1) + ": watched already");
        for (int i = 1; i <= 3; ++i) {
            ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
            ASSERT_TRUE(calls.waitFor(i));
        }
        EXPECT_TRUE(onOtherThread.load());
        EXPECT_EQ(oldHandlerCalls.load(), 3);  // the old handler is called too
    }
    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, oldHandler);
    ::signal(SIGUSR1, SIG_DFL);

    // Watched again after a stop.
    auto [again, err] = SignalWatcher::Start(SIGUSR1, [&] { calls.add(); });
    ASSERT_FALSE(err);
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    EXPECT_TRUE(calls.waitFor(4));
    again.reset();
    ::signal(SIGUSR1, SIG_DFL);

    for (const int bad : {0, SIGKILL, 99}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(SignalWatcher::Start(bad, [] {}).second.message(),
                  "watch signal " + std::to_string(bad) + ": no such signal to catch");
    }
}

TEST(Signal, SIGHUPReopensFiles) {
    TempDir dir;
    const std::string a = dir / "a.log", b = dir / "b.log";
    const auto wa = open(a), wb = open(b);
    Calls reopened;
    auto [watch, err] = ReopenOnSIGHUP({wa, wb});
    ASSERT_FALSE(err);
    write(*wa, "a1\n");
    write(*wb, "b1\n");
    fs::rename(a, a + ".1");
    fs::rename(b, b + ".1");
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    // The reopen is seen when the file appears again at its path.
    for (int i = 0; i < 30000 && !(fs::exists(a) && fs::exists(b)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    write(*wa, "a2\n");
    write(*wb, "b2\n");
    EXPECT_EQ(contents(a + ".1"), "a1\n");
    EXPECT_EQ(contents(a), "a2\n");
    EXPECT_EQ(contents(b + ".1"), "b1\n");
    EXPECT_EQ(contents(b), "b2\n");

    // A path that cannot be opened: the file is kept and the failure logged.
    testing::RootRecorder rec;
    fs::rename(a, a + ".2");
    fs::create_directory(a);
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    bool logged = false;
    for (int i = 0; i < 30000 && !logged; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::lock_guard lock(rec.mu);
        logged = !rec.records.empty();
    }
    ASSERT_TRUE(logged);
    const std::lock_guard lock(rec.mu);
    const Record& r = rec.records[0];
    EXPECT_EQ(r.Lvl, LvlError);
    EXPECT_EQ(r.Msg, "Reopening a log file failed");
    ASSERT_EQ(r.Ctx.size(), 4u);
    EXPECT_EQ(r.Ctx[0], Value("path"));
    EXPECT_EQ(r.Ctx[1], Value(a));
    EXPECT_EQ(r.Ctx[2], Value("err"));
    const chainkit::Error* failure = r.Ctx[3].as<chainkit::Error>();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->message(), "open " + a + ": Is a directory");
    write(*wa, "a3\n");
    EXPECT_EQ(contents(a + ".2"), "a2\na3\n");
}

}  // namespace
}  // namespace chainkit::log
