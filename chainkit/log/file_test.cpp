#include "chainkit/log/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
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

#include "chainkit/log/async.hpp"
#include "chainkit/log/compose.hpp"
#include "chainkit/log/format.hpp"
#include "chainkit/log/handler.hpp"
#include "chainkit/log/signal.hpp"
#include "chainkit/log/testing.hpp"

namespace chainkit::log {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A file that cannot be opened also reads as "", so a comparison with "" does not show that the
// file exists.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed open
// the test goes on with whatever pointer came back.
std::shared_ptr<FileWriter> open(const std::string& path, FileOptions opts = {}) {
    auto [w, err] = FileWriter::Open(path, opts);
    EXPECT_FALSE(err) << err.message();
    return w;
}

// Checks the count as well as the error, since a writer can report fewer bytes than it was given.
void write(FileWriter& w, std::string_view s) {
    const auto [n, err] = w.Write(s);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(n, s.size());
}

/// Lines "L<i>" padded to 10 bytes with the line feed.
std::string line(int i) {
    // One letter, a number left-aligned in 8 columns and the line feed make 10 bytes: line(7) is
    // "L7", seven dots and the line feed. Numbers of up to 8 digits keep that width, and the
    // rotation tests rely on it: 10 lines are exactly 100 bytes.
    char buf[16];
    std::snprintf(buf, sizeof buf, "L%-8d\n", i);
    std::string s = buf;
    std::replace(s.begin(), s.end(), ' ', '.');
    return s;
}
// Both ends are included: lines(31, 35) is 5 lines, 50 bytes.
std::string lines(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += line(i);
    return s;
}

TEST(File, CreatesAppendsAndClosesOnExec) {
    TempDir dir;
    const std::string path = dir / "app.log";
    // The umask belongs to the whole process and is taken off the mode at creation. Fixing it at
    // 022 makes the result 0644 whatever the caller's environment, and the old one is restored
    // below.
    const mode_t oldMask = ::umask(022);
    {
        const auto w = open(path);
        write(*w, "one\n");
        // The writer's descriptor is the one open on the file, close-on-exec.
        int found = 0;
        // Each entry is named after a descriptor number and links to the open file. The iteration
        // has a descriptor of its own in this list; a link that cannot be read gives an empty path
        // and is skipped like any other mismatch.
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
    // The second writer was a temporary, destroyed at the end of its statement, so its descriptor
    // is closed by now.
    EXPECT_EQ(contents(path), "one\ntwo\n");
}

// The first two cases fail in open(2), with a missing parent directory and with a directory opened
// for writing. The third is refused on its options before any file is touched.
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
    // The descriptor follows the file, not its name, so until Reopen the lines go on into
    // app.log.1.
    write(*w, "still the renamed file\n");
    ASSERT_FALSE(w->Reopen());
    write(*w, "after\n");
    EXPECT_EQ(contents(dir / "app.log.1"), "before\nstill the renamed file\n");
    EXPECT_EQ(contents(path), "after\n");

    // A path that cannot be opened: the writer keeps its file.
    fs::rename(path, dir / "app.log.2");
    // Opening a directory for writing fails. Reopen opens the new descriptor before it gives up
    // the old one, so the writer still has its file.
    fs::create_directory(path);
    EXPECT_EQ(w->Reopen().message(), "open " + path + ": Is a directory");
    write(*w, "kept\n");
    EXPECT_EQ(contents(dir / "app.log.2"), "after\nkept\n");

    // Rotating a file moved away meanwhile moves the numbered ones on and
    // starts a new one.
    fs::remove(path);
    // With .1 and .2 present and .3 missing, .2 moves to .3 and .1 to .2. Nothing is at the path
    // to become .1, so that name stays vacant, as checked below.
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
        // The file holds 50 bytes, so these 151 rotate it first. They then go whole into the empty
        // file, since an empty file is never rotated by size.
        write(*w, big + "\n");
        // The file now stands at 151 bytes, past the limit of 100, so even a short line rotates.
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
    // The temporary stream closes at the end of the statement, which puts the bytes in the file
    // before the writer starts.
    std::ofstream(path + ".1") << "one\n";
    std::ofstream(path + ".3") << "three\n";
    const auto w = open(path, {.MaxBytes = 100, .Keep = 1'000'000'000});
    write(*w, "current\n");
    // The search for a free number finds .1, misses .2 and stops there, so only .1 and the current
    // file are renamed.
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

TEST(File, SizeRotationSplitsWritesOfManyLines) {
    // One write of 100 lines (as a batch comes) with room for 9 a file: each
    // file takes the whole lines that fit, in order; one line larger than
    // the limit goes whole into a file of its own.
    for (const std::size_t buffer : {0, 64, 4096}) {
        SCOPED_TRACE(buffer);
        TempDir dir;
        const std::string path = dir / "app.log";
        const auto w = open(path, {.MaxBytes = 95, .Keep = 20, .BufferBytes = buffer});
        write(*w, "first\n");
        write(*w, lines(1, 100));
        const std::string big(200, 'b');
        write(*w, big + "\n" + line(101));
        ASSERT_FALSE(w->Flush());
        std::string all;
        for (int i = 20; i >= 1; --i) {
            const std::string name = path + "." + std::to_string(i);
            if (!fs::exists(name)) continue;
            const std::string got = contents(name);
            if (got.find(big) == std::string::npos) {
                EXPECT_LE(got.size(), 95u) << name;
            }
            all += got;
        }
        EXPECT_EQ(contents(path), line(101));
        EXPECT_EQ(all, "first\n" + lines(1, 100) + big + "\n");
        EXPECT_EQ(contents(path + ".1"), big + "\n");
    }
}

TEST(File, SizeRotationBelowAnAsyncHandler) {
    // The writer thread hands over batches of many lines: no file grows past
    // the limit, and every record is in one of them, once.
    TempDir dir;
    const std::string path = dir / "app.log";
    constexpr std::uint64_t limit = 16 * 1024;
    constexpr int count = 20000;
    {
        const auto w = open(path, {.MaxBytes = limit, .Keep = 400});
        const auto a = AsyncHandler(StreamHandler(w, LogfmtFormat()));
        const logger l(a);
        testing::withinOrAbort(std::chrono::seconds(120), "async rotation", [&] {
            for (int n = 0; n < count; ++n) l.Info("record", "n", n, "pad", std::string(60, 'x'));
            ASSERT_FALSE(a->Flush());
        });
    }
    std::vector<int> seen;
    std::size_t files = 0;
    for (int i = 0; i <= 400; ++i) {
        const std::string name = i == 0 ? path : path + "." + std::to_string(i);
        if (!fs::exists(name)) continue;
        ++files;
        const std::string got = contents(name);
        EXPECT_LE(got.size(), limit) << name;
        std::istringstream in(got);
        for (std::string l; std::getline(in, l);) {
            const std::size_t at = l.find(" n=");
            ASSERT_NE(at, std::string::npos) << l;
            seen.push_back(std::atoi(l.c_str() + at + 3));
        }
    }
    EXPECT_GT(files, 50u);
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(count));
    for (int n = 0; n < count; ++n) ASSERT_EQ(seen[static_cast<std::size_t>(n)], n);
}

/// Somewhere writes run out of room and get it back: a 1 MiB tmpfs mounted
/// for the test (as root), or the process's file size limit (anyone; a
/// write past it is cut short, then fails with EFBIG).
struct Cramped {
    TempDir base;
    enum Kind { tmpfs, fileSizeLimit } kind;
    std::string dir;
    bool ready = false;
    rlimit before{};
    void (*oldXfsz)(int) = nullptr;

    explicit Cramped(Kind k) : kind(k), dir(base / "mnt") {
        fs::create_directories(dir);
        if (kind == tmpfs) {
            ready = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") == 0;
        } else {
            ready = ::getrlimit(RLIMIT_FSIZE, &before) == 0;
            oldXfsz = std::signal(SIGXFSZ, SIG_IGN);
        }
    }
    ~Cramped() {
        if (kind == tmpfs && ready) ::umount2(dir.c_str(), MNT_DETACH);
        if (kind == fileSizeLimit) {
            roomBack();
            std::signal(SIGXFSZ, oldXfsz);
        }
    }
    Cramped(const Cramped&) = delete;
    Cramped& operator=(const Cramped&) = delete;

    /// Not ready (no tmpfs without root): says so.
    bool skipped() const {
        if (!ready) std::printf("no tmpfs here (not root?): only the file size limit is tried\n");
        return !ready;
    }

    /// Room for about `bytes` more in `file`, then none.
    void fill(const std::string& file, std::size_t bytes) {
        if (kind == fileSizeLimit) {
            const rlimit r{static_cast<rlim_t>(fs::file_size(file) + bytes), before.rlim_max};
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &r), 0);
            return;
        }
        // A filler takes every free block; the log's last block keeps its slack.
        const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const std::string chunk(4096, 'f');
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        while (::write(fd, chunk.data(), 1) > 0) {
        }
        ::close(fd);
        (void)bytes;
    }
    void roomBack() {
        if (kind == fileSizeLimit) {
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
        } else {
            fs::remove(dir + "/filler");
        }
    }
};

TEST(File, FullDiskLeavesWholeLinesAndFailsOver) {
    // Three times: the disk fills while records are logged, Crit records
    // among them, then has room again. The file holds whole lines only; each
    // record is in the file or, when its write failed, with the failover
    // handler, never both, and the first record after the room came back is
    // in the file.
    for (const auto kind : {Cramped::tmpfs, Cramped::fileSizeLimit}) {
        for (const std::size_t buffer : {0, 512}) {
            SCOPED_TRACE(std::string(kind == Cramped::tmpfs ? "tmpfs" : "file size limit") +
                         ", buffer " + std::to_string(buffer));
            Cramped place(kind);
            if (place.skipped()) continue;
            const std::string path = place.dir + "/app.log";
            const auto w = open(path, {.BufferBytes = buffer});
            std::mutex mu;
            std::vector<int> failedOver;
            const auto backup = newFuncHandler([&](Record& r) {
                const std::lock_guard lock(mu);
                failedOver.push_back(*r.Ctx[1].as<std::int32_t>());
                return chainkit::Error();
            });
            const logger l(FailoverHandler({StreamHandler(w, LogfmtFormat()), backup}));
            const std::string pad(90, 'x');
            int n = 0;
            std::vector<int> firstAfter;
            for (int cycle = 0; cycle < 3; ++cycle) {
                for (int i = 0; i < 20; ++i) l.Info("record", "n", n++, "pad", pad);
                ASSERT_FALSE(w->Flush());
                place.fill(path, 250);
                l.Crit("record", "n", n++, "pad", pad);  // through the buffer
                const std::size_t had = failedOver.size();
                for (int i = 0; i < 200 && failedOver.size() < had + 3; ++i) {
                    l.Info("record", "n", n++, "pad", pad);
                }
                ASSERT_GE(failedOver.size(), had + 3);
                place.roomBack();
                firstAfter.push_back(n);
                for (int i = 0; i < 5; ++i) l.Info("record", "n", n++, "pad", pad);
            }
            ASSERT_FALSE(w->Flush());
            std::vector<int> inFile;
            std::size_t bad = 0;
            std::istringstream in(contents(path));
            for (std::string line; std::getline(in, line);) {
                const std::size_t at = line.find(" msg=record n=");
                if (at == std::string::npos || !line.ends_with(" pad=" + pad)) {
                    ++bad;
                    continue;
                }
                inFile.push_back(std::atoi(line.c_str() + at + 14));
            }
            EXPECT_EQ(bad, 0u);
            for (const int f : firstAfter) {
                EXPECT_NE(std::find(inFile.begin(), inFile.end(), f), inFile.end()) << f;
            }
            std::vector<int> all = inFile;
            all.insert(all.end(), failedOver.begin(), failedOver.end());
            std::sort(all.begin(), all.end());
            ASSERT_EQ(all.size(), static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) ASSERT_EQ(all[static_cast<std::size_t>(i)], i);
        }
    }
}

TEST(File, BufferedLinesWaitForAFlush) {
    TempDir dir;
    const std::string path = dir / "app.log";
    {
        const auto w = open(path, {.BufferBytes = 32});
        for (int i = 0; i < 3; ++i) write(*w, "ab\n");
        // Three lines make 9 bytes, well under 32, so nothing has been written yet.
        EXPECT_EQ(contents(path), "");
        ASSERT_FALSE(w->Flush());
        EXPECT_EQ(contents(path), "ab\nab\nab\n");
        write(*w, "cd\n");
        // A line that does not fit: what waits goes first, then the line.
        const std::string big(40, 'x');
        // With 3 bytes waiting, 41 more exceed 32, so the buffer is flushed. The line alone is
        // also larger than the buffer and is written directly; doing that before the flush would
        // swap the order.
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
        // The length is counted from the second space: "t3 n12 " has it at index 6, so the line
        // must be 6 + 1 + 200 = 207 long. A line cut short or run into another fails here even if
        // its start parses.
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
    // An ASSERT here leaves only this helper, not the calling test.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(threads));
    for (auto& [t, ns] : seen) {
        SCOPED_TRACE(t);
        // Files are read in directory order, so the numbers arrive unsorted. Once sorted, the
        // right count with ns[i] == i rules out both gaps and repeats.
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
        // All lines together come to about 3.3 MB, some 50 files of 64 KiB. Keep is far above
        // that, because a dropped file would look like lost lines.
        const auto w = open(path, {.MaxBytes = 64 * 1024, .Keep = 1000, .BufferBytes = buffer});
        testing::withinOrAbort(std::chrono::seconds(120), "rotating and reopening", [&] {
            std::atomic<bool> done{false};
            std::thread renamer([&] {
                for (int i = 0; !done.load(); ++i) {
                    std::error_code ec;
                    // The rename may fail when a rotation has just moved the file away, which is
                    // fine, so the error is ignored. A new number each round keeps one moved file
                    // from overwriting another.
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
            // The renamer is stopped only after the last writer has finished, so renames go on for
            // as long as lines are written.
            done = true;
            renamer.join();
        });
        EXPECT_FALSE(w->RotationError());
        // Up to 4096 bytes may still wait in memory, and they must be on disk before the files are
        // read.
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

TEST(File, UnbufferedThreadsFindTheirLinesWrittenInOrder) {
    // 8 threads write one file unbuffered (lines that find it busy go out with
    // another thread's): every line whole and once, each thread's in its
    // order, and every line is in the file when its Write returns: the file
    // is then at least as large as it and all lines whose Write returned
    // before it began, and every 25th line is looked for.
    TempDir dir;
    const std::string path = dir / "app.log";
    constexpr int threads = 8, count = 2000;
    const auto w = open(path);
    std::atomic<int> missing{0}, small{0};
    std::atomic<std::uint64_t> returned{0};
    testing::withinOrAbort(std::chrono::seconds(120), "threads writing unbuffered", [&] {
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t) {
            ts.emplace_back([&, t] {
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                std::string tail(256 * 1024, '\0');
                for (int n = 0; n < count; ++n) {
                    const std::string l = threadLine(t, n);
                    const std::uint64_t before = returned.load();
                    const auto [k, err] = w->Write(l);
                    struct stat st {};
                    ASSERT_EQ(::fstat(fd, &st), 0);
                    if (std::uint64_t(st.st_size) < before + l.size()) ++small;
                    returned += l.size();
                    EXPECT_FALSE(err);
                    EXPECT_EQ(k, l.size());
                    if (n % 25 != 0) continue;
                    const off_t from = std::max<off_t>(0, st.st_size - off_t(tail.size()));
                    const ssize_t got = ::pread(fd, tail.data(), tail.size(), from);
                    ASSERT_GE(got, 0);
                    if (std::string_view(tail.data(), std::size_t(got)).find(l) ==
                            std::string_view::npos &&
                        contents(path).find(l) == std::string::npos) {
                        ++missing;
                    }
                }
                ::close(fd);
            });
        }
        for (auto& t : ts) t.join();
    });
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(small.load(), 0);
    std::map<int, std::vector<int>> seen;
    std::size_t bad = 0;
    collect(contents(path), seen, bad);
    EXPECT_EQ(bad, 0u);
    for (const auto& [t, ns] : seen) {
        SCOPED_TRACE(t);
        EXPECT_TRUE(std::is_sorted(ns.begin(), ns.end()));
    }
    expectAll(seen, threads, count);
}

TEST(File, FullDiskFromManyThreadsLeavesWholeLines) {
    // 6 threads log unbuffered while the disk fills and has room again, twice:
    // whole lines only in the file, and each record is there or with the
    // failover handler, never both, never neither; each thread's in order.
    // (Keys of this test's own: the padding memory widens the values of keys
    // other tests use.)
    for (const auto kind : {Cramped::tmpfs, Cramped::fileSizeLimit}) {
        SCOPED_TRACE(kind == Cramped::tmpfs ? "tmpfs" : "file size limit");
        Cramped place(kind);
        if (place.skipped()) continue;
        const std::string path = place.dir + "/app.log";
        const auto w = open(path);
        std::mutex mu;
        std::map<int, std::vector<int>> failedOver;
        std::atomic<int> failures{0};
        const auto backup = newFuncHandler([&](Record& r) {
            const std::lock_guard lock(mu);
            failedOver[*r.Ctx[1].as<std::int32_t>()].push_back(*r.Ctx[3].as<std::int32_t>());
            ++failures;
            return chainkit::Error();
        });
        const logger l(FailoverHandler({StreamHandler(w, LogfmtFormat()), backup}));
        constexpr int threads = 6;
        std::atomic<bool> stop{false};
        std::atomic<int> logged[threads] = {};
        // Records each phase may log: were the threads to log on while this
        // one waits for its core (a loaded machine), the log itself could
        // take the room that comes back.
        constexpr int phase = 1000;
        std::atomic<int> budget{phase};
        const std::string pad(90, 'x');
        testing::withinOrAbort(std::chrono::seconds(120), "threads on a full disk", [&] {
            std::vector<std::thread> ts;
            for (int t = 0; t < threads; ++t) {
                ts.emplace_back([&, t] {
                    for (int n = 0; !stop.load();) {
                        if (budget.fetch_sub(1) <= 0) {
                            budget.fetch_add(1);
                            std::this_thread::sleep_for(std::chrono::microseconds(50));
                            continue;
                        }
                        l.Info("record", "fm_t", t, "fm_n", n, "fm_pad", pad);
                        logged[t] = ++n;
                    }
                });
            }
            const auto waitFor = [](const auto& enough) {
                for (int i = 0; i < 20000 && !enough(); ++i) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
                return enough();
            };
            for (int cycle = 0; cycle < 2; ++cycle) {
                const int had = failures.load();
                place.fill(path, 4000);
                budget = phase;
                EXPECT_TRUE(waitFor([&] { return failures.load() >= had + 20; }));
                place.roomBack();
                const auto size = fs::file_size(path);
                budget = phase;
                EXPECT_TRUE(waitFor([&] { return fs::file_size(path) > size + 8000; }));
            }
            stop = true;
            for (auto& t : ts) t.join();
        });
        std::map<int, std::vector<int>> inFile;
        std::size_t bad = 0;
        std::istringstream in(contents(path));
        for (std::string line; std::getline(in, line);) {
            int t = -1, n = -1;
            const std::size_t at = line.find(" msg=record ");
            if (at == std::string::npos || !line.ends_with(" fm_pad=" + pad) ||
                std::sscanf(line.c_str() + at, " msg=record fm_t=%d fm_n=%d ", &t, &n) != 2) {
                ++bad;
                continue;
            }
            inFile[t].push_back(n);
        }
        EXPECT_EQ(bad, 0u);
        EXPECT_GE(failures.load(), 40);
        for (int t = 0; t < threads; ++t) {
            SCOPED_TRACE(t);
            EXPECT_TRUE(std::is_sorted(inFile[t].begin(), inFile[t].end()));
            std::vector<int> all = inFile[t];
            all.insert(all.end(), failedOver[t].begin(), failedOver[t].end());
            std::sort(all.begin(), all.end());
            ASSERT_EQ(all.size(), static_cast<std::size_t>(logged[t].load()));
            for (int i = 0; i < logged[t].load(); ++i) ASSERT_EQ(all[std::size_t(i)], i);
        }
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
            // The child opens its own writer, so the processes share no descriptor or lock and
            // only O_APPEND keeps their lines apart. It leaves through _exit, which runs no
            // destructors: the temporary directory stays for the parent, and an unbuffered writer
            // has nothing left to flush.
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
        // Every child must have ended before the file is read, or its last lines could be missing.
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
    // The check can miss a fault if the thread has not run yet, but it cannot fail for a writer
    // that waits properly.
    EXPECT_FALSE(wrote.load());
    EXPECT_EQ(contents(path), "");
    w->Release();
    t.join();
    EXPECT_EQ(contents(path), "held\n");
}

TEST(File, HandlerOnABufferSendsACritLineAndAllBeforeIt) {
    // The stream handler writes into a FileWriter itself: a buffered writer
    // keeps an Info line, and a Crit line goes out at once with it, in order.
    TempDir dir;
    const std::string path = dir / "app.log";
    auto [h, err] = FileHandler(path, LogfmtFormat(), {.BufferBytes = 4096});
    ASSERT_FALSE(err);
    const auto record = [](Lvl l, const char* msg) {
        return Record{clock::Time::At(1709644029'000000000, 3600),
                      l,
                      msg,
                      {},
                      {},
                      {"t", "msg", "lvl", "ctx"}};
    };
    Record info = record(LvlInfo, "kept");
    ASSERT_FALSE(h->Log(info));
    EXPECT_EQ(contents(path), "");
    Record crit = record(LvlCrit, "now");
    ASSERT_FALSE(h->Log(crit));
    EXPECT_EQ(contents(path),
              "t=2024-03-05T14:07:09+0100 lvl=info msg=kept\n"
              "t=2024-03-05T14:07:09+0100 lvl=crit msg=now\n");
}

TEST(File, HandlerWritesLines) {
    TempDir dir;
    const std::string path = dir / "app.log";
    auto [h, err] = FileHandler(path, LogfmtFormat());
    ASSERT_FALSE(err);
    // The second argument is the zone offset in seconds: 13:07:09 UTC is printed as 14:07:09+0100.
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
        // Tests the total count, so a call that came before the wait is not missed. False means
        // that 30 seconds passed without reaching it.
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return n >= want; });
    }
};

// Global because a plain signal handler is passed nothing but the signal number, and atomic
// because it may run on any thread.
std::atomic<int> oldHandlerCalls{0};
void oldHandler(int) {
    oldHandlerCalls.fetch_add(1);
}

TEST(Signal, RunsTheActionOnItsThreadAndRestores) {
    struct sigaction before {};
    before.sa_handler = oldHandler;
    ::sigemptyset(&before.sa_mask);
    // Installed before the watcher, so that there is a handler to be called along with it and to
    // be found again after it stops.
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
            // Waiting after each signal matters: a second SIGUSR1 sent while one is pending is
            // merged with it, and the count would fall short.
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
    // The counter still stands at 3 from the first watcher, so the fourth call is the first one of
    // this watcher.
    EXPECT_TRUE(calls.waitFor(4));
    again.reset();
    ::signal(SIGUSR1, SIG_DFL);

    // SIGKILL exists but cannot be caught, while 0 and 99 are no signal numbers on Linux.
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
        // Taken anew in each round and released before the next sleep, so the thread that logs can
        // add its record.
        const std::lock_guard lock(rec.mu);
        logged = !rec.records.empty();
    }
    ASSERT_TRUE(logged);
    // Held to the end of the test, since r refers into the guarded list.
    const std::lock_guard lock(rec.mu);
    const Record& r = rec.records[0];
    EXPECT_EQ(r.Lvl, LvlError);
    EXPECT_EQ(r.Msg, "Reopening a log file failed");
    ASSERT_EQ(r.Ctx.size(), 4u);
    EXPECT_EQ(r.Ctx[0], Value("path"));
    EXPECT_EQ(r.Ctx[1], Value(a));
    EXPECT_EQ(r.Ctx[2], Value("err"));
    const chainkit::Error* failure = r.Ctx[3].as<chainkit::Error>();
    // The lookup by type gives a pointer, so it must be checked before the message is read through
    // it.
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->message(), "open " + a + ": Is a directory");
    write(*wa, "a3\n");
    EXPECT_EQ(contents(a + ".2"), "a2\na3\n");
}

}  // namespace
}  // namespace chainkit::log
