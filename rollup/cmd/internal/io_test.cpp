#include "rollup/cmd/internal/io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "rollup/cmd/internal/huge_pages.hpp"  // ROLLUP_SANITIZED
#include "rollup/cmd/internal/print_calldata.hpp"

namespace {

using rollup::cmd::ReadAll;
using rollup::cmd::WriteAll;
using rollup::cmd::WriteHexLine;

TEST(WriteAll, NonBlockingPipeTakesEverythingInParts) {
    // A small non-blocking pipe and far more data than it holds: the writes
    // come back short or with EAGAIN, and every byte must still arrive in order.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    std::string data(1 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    std::string got;
    std::thread reader([&] {
        char buf[1000];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<std::size_t>(n));
    });
    const chainkit::Error err = WriteAll(fds[1], data);
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(got == data) << got.size();
}

TEST(WriteAll, FailuresNameTheReason) {
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    const int readOnly = open("/dev/null", O_RDONLY);
    ASSERT_GE(readOnly, 0);
    const struct {
        int fd;
        const char* err;
    } cases[] = {
        // A device with no room: the first request fails outright.
        {full, "No space left on device"},
        // A descriptor not open for writing.
        {readOnly, "Bad file descriptor"},
        // No descriptor at all.
        {-1, "Bad file descriptor"},
    };
    for (const auto& [fd, err] : cases) {
        SCOPED_TRACE(err);
        EXPECT_EQ(WriteAll(fd, "x").message(), err);
    }
    close(full);
    close(readOnly);
    // Nothing to write is no request at all, even where one would fail.
    EXPECT_FALSE(WriteAll(-1, ""));
}

std::string tempFile(const std::string& name, std::string_view content) {
    const std::string path = ::testing::TempDir() + "io_test_" + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0) << path;
    EXPECT_FALSE(WriteAll(fd, content));
    close(fd);
    return path;
}

/// Bytes that differ from their neighbours, so a piece read twice, dropped or
/// out of order does not compare equal.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + i / 251);
    return s;
}

TEST(ReadAll, FilesPipesAndFailures) {
    const std::string content(100000, 'q');
    const std::string path = tempFile("file", content);
    const int fd = open(path.c_str(), O_RDONLY);
    auto [got, err] = ReadAll(fd);
    close(fd);
    EXPECT_FALSE(err);
    EXPECT_TRUE(got.view() == content) << got.view().size();

    // An empty file reads as nothing, without error.
    const int empty = open("/dev/null", O_RDONLY);
    auto [none, emptyErr] = ReadAll(empty);
    close(empty);
    EXPECT_FALSE(emptyErr);
    EXPECT_EQ(none.view(), "");

    const int dir = open(::testing::TempDir().c_str(), O_RDONLY);
    EXPECT_EQ(ReadAll(dir).second.message(), "Is a directory");
    close(dir);
    EXPECT_EQ(ReadAll(-1).second.message(), "Bad file descriptor");
}

TEST(ReadAll, RegularFilesFromWhereTheDescriptorStands) {
    const std::string content = pattern(3 * 4096 + 123);
    const std::string path = tempFile("offsets", content);
    const struct {
        off_t at;
        const char* fault;
    } cases[] = {
        {0, "the whole file"},
        {1, "a mapping that starts at the file's start and not at the position"},
        {4096, "a position on a page boundary"},
        {4096 + 77, "a position inside a later page: the page offset counted twice or not at all"},
        {3 * 4096 + 122, "the last byte alone"},
        {3 * 4096 + 123, "at the end: nothing left, which must not map zero bytes"},
    };
    for (const auto& [at, fault] : cases) {
        SCOPED_TRACE(fault);
        const int fd = open(path.c_str(), O_RDONLY);
        ASSERT_EQ(lseek(fd, at, SEEK_SET), at);
        auto [got, err] = ReadAll(fd);
        EXPECT_FALSE(err) << err.message();
        EXPECT_TRUE(got.view() == std::string_view(content).substr(static_cast<std::size_t>(at)))
            << got.view().size();
        // Left at the end, as a read to the end leaves it.
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(content.size()));
        close(fd);
    }
}

/// Maps `path` with ReadAll, truncates it under the mapping and touches the
/// last byte; exits 3 to 5 where the scene could not be set.
void touchAfterTruncation(const std::string& path, std::size_t size) {
    const int fd = open(path.c_str(), O_RDWR);
    auto [got, err] = ReadAll(fd);
    if (err || got.view().size() != size) _exit(3);
    const rollup::cmd::ShrinkGuard guard(got, "calldata", "proof.json");
    if (ftruncate(fd, 0) != 0) _exit(4);
    volatile char last = got.view().back();
    static_cast<void>(last);
    _exit(5);  // the page was still there: the test would prove nothing
}

TEST(ReadAllDeathTest, AMappedFileThatShrinksIsReportedNotABusError) {
    // Another program truncates the file while it is mapped: touching the
    // pages that went raises SIGBUS, which must end in one line and status 1.
    const std::string content = pattern(5 * 4096);
    const std::string path = tempFile("shrinks", content);
    EXPECT_EXIT(touchAfterTruncation(path, content.size()), ::testing::ExitedWithCode(1),
                "^calldata: proof.json: file shrank while being read\n$");
}

volatile sig_atomic_t busErrors = 0;

TEST(ShrinkGuard, OtherBusErrorsAndTheHandlerAfterwardsAreThePrevious) {
    struct sigaction mine {
    }, before{}, after{}, during{};
    mine.sa_handler = [](int) { busErrors = busErrors + 1; };
    sigemptyset(&mine.sa_mask);
    ASSERT_EQ(sigaction(SIGBUS, &mine, &before), 0);
    const std::string path = tempFile("guarded", pattern(3 * 4096));
    const int fd = open(path.c_str(), O_RDONLY);
    auto [got, err] = ReadAll(fd);
    close(fd);
    ASSERT_FALSE(err);
    {
        const rollup::cmd::ShrinkGuard guard(got, "calldata", "guarded");
        sigaction(SIGBUS, nullptr, &during);
        EXPECT_NE(during.sa_handler, mine.sa_handler);  // the guard's own
        // A bus error that is no fault in the mapping goes to the previous
        // handler, and the guard stays for the next one.
        raise(SIGBUS);
        EXPECT_EQ(busErrors, 1);
    }
    sigaction(SIGBUS, nullptr, &after);
    EXPECT_EQ(after.sa_handler, mine.sa_handler);
    // Input read into memory cannot shrink: no guard is installed for it.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    auto [piped, perr] = ReadAll(fds[0]);
    close(fds[0]);
    {
        const rollup::cmd::ShrinkGuard guard(piped, "calldata", "pipe");
        sigaction(SIGBUS, nullptr, &during);
        EXPECT_EQ(during.sa_handler, mine.sa_handler);
    }
    sigaction(SIGBUS, &before, nullptr);
}

TEST(ReadAll, InputPastTheLimitIsRefusedBeforeItFillsMemory) {
    const std::string path = tempFile("limit", pattern(10000));
    const struct {
        std::size_t limit;
        bool fits;
    } cases[] = {{9999, false}, {10000, true}, {1, false}};
    for (const auto& [limit, fits] : cases) {
        SCOPED_TRACE(limit);
        const std::string want =
            fits ? "" : "input larger than " + std::to_string(limit) + " bytes (see --max-bytes)";
        // A file by its size.
        const int fd = open(path.c_str(), O_RDONLY);
        EXPECT_EQ(ReadAll(fd, limit).second.message(), want);
        close(fd);
        // A pipe once the bytes read pass it.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::thread writer([&] {
            EXPECT_FALSE(WriteAll(fds[1], pattern(10000)));
            close(fds[1]);
        });
        EXPECT_EQ(ReadAll(fds[0], limit).second.message(), want);
        writer.join();
        close(fds[0]);
    }
    // Endless input stops at the limit.
    const int zero = open("/dev/zero", O_RDONLY);
    EXPECT_EQ(ReadAll(zero, 1 << 20).second.message(),
              "input larger than 1048576 bytes (see --max-bytes)");
    close(zero);
}

/// Bytes of this process in memory now.
std::size_t resident() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, pages = 0;
    statm >> size >> pages;
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(ReadAll, AMappedFileIsBroughtInAsItIsRead) {
    // A big sparse file: mapping it costs nothing until its pages are
    // touched, so a document that fails at its start costs what was read.
    const std::string path = tempFile("sparse", "");
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    constexpr std::size_t size = std::size_t{8} << 30;
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    const std::size_t before = resident();
    auto [in, err] = ReadAll(fd, rollup::cmd::unlimited);
    close(fd);
    ASSERT_FALSE(err);
    ASSERT_EQ(in.view().size(), size);
    EXPECT_EQ(in.view()[0], '\0');
    EXPECT_EQ(in.view()[size / 2], '\0');
    EXPECT_LT(resident() - before, std::size_t{64} << 20);
    unlink(path.c_str());
}

TEST(ParseByteCount, DigitsAndSuffixes) {
    const struct {
        const char* text;
        std::size_t bytes;  // 0: refused
    } cases[] = {
        {"1", 1},
        {"4096", 4096},
        {"64K", 64 << 10},
        {"64k", 64 << 10},
        {"3M", 3 << 20},
        {"2G", std::size_t{2} << 30},
        {"0", 0},
        {"", 0},
        {"K", 0},
        {"-1", 0},
        {"1.5M", 0},
        {"12T", 0},
        {"1 M", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 0},
        {"17179869184G", 0},
    };
    for (const auto& [text, bytes] : cases) {
        SCOPED_TRACE(text);
        std::size_t got = 0;
        EXPECT_EQ(rollup::cmd::ParseByteCount(text, got), bytes != 0);
        if (bytes != 0) {
            EXPECT_EQ(got, bytes);
        }
    }
    // The default leaves room: some memory, and not more than the machine has.
    EXPECT_GT(rollup::cmd::DefaultMaxBytes(), std::size_t{1} << 20);
}

TEST(ReadAll, FilesThatDoNotTellTheirSize) {
    // /proc files say they are empty and still have content: they are read,
    // not mapped, and not taken at their word.
    const int fd = open("/proc/self/status", O_RDONLY);
    ASSERT_GE(fd, 0);
    auto [got, err] = ReadAll(fd);
    close(fd);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(got.view().substr(0, 5), "Name:");
}

TEST(ReadAll, PipesGrowTheBufferAndKeepEveryByte) {
    const struct {
        std::size_t size;
        const char* fault;
    } cases[] = {
        {0, "nothing at all"},
        {65535, "one short of the first mapping"},
        {65536, "exactly the first mapping: the read that meets the end needs more room"},
        {65537, "one past it: the first growth"},
        {5 * 65536 + 9, "several growths, each of which must keep what came before"},
    };
    for (const auto& [size, fault] : cases) {
        SCOPED_TRACE(fault);
        const std::string data = pattern(size);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::thread writer([&] {
            EXPECT_FALSE(WriteAll(fds[1], data));
            close(fds[1]);
        });
        auto [got, err] = ReadAll(fds[0]);
        writer.join();
        close(fds[0]);
        EXPECT_FALSE(err) << err.message();
        EXPECT_TRUE(got.view() == data) << got.view().size();
    }
}

/// The system call `tid` is in, from /proc ("7 ..." for poll); empty once it has gone.
std::string syscallOf(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string line;
    std::getline(in, line);
    return line;
}

TEST(ReadAll, NonBlockingInputIsWaitedFor) {
    // A non-blocking pipe with nothing in it yet: the read meets EAGAIN, which
    // means "not yet", not failure. The data is only written once the reader
    // waits in poll, so the empty pipe is met every time.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    const std::string data = pattern(200000);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::pair<rollup::cmd::Input, chainkit::Error> result;
    std::thread reader([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        result = ReadAll(fds[0]);
        done = true;
    });
    for (;;) {
        const pid_t t = tid.load();
        if (done) break;
        const std::string call = t == 0 ? "" : syscallOf(t);
        // poll on x86-64, ppoll where poll is built on it
        if (call.starts_with("7 ") || call.starts_with("271 ")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!done) {
        // In parts, each of which the reader waits for again.
        for (std::size_t at = 0; at < data.size(); at += 50000)
            ASSERT_FALSE(WriteAll(fds[1], std::string_view(data).substr(at, 50000)));
    }
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(result.second.message(), "");
    EXPECT_TRUE(result.first.view() == data) << result.first.view().size();
}

TEST(WriteHexLine, PiecesAsOneLineInBoundedWrites) {
    // Bytes of every value, so each digit pair is checked.
    std::vector<std::uint8_t> bytes(3 * rollup::cmd::hexLineChunk + 7);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    const std::span<const std::uint8_t> all(bytes);
    const std::size_t half = rollup::cmd::hexLineChunk / 2;
    const struct {
        std::size_t first, second;
        const char* fault;
    } cases[] = {
        {0, 0, "no bytes: the line feed alone"},
        {384, 1376, "calldata-test's line, which must go in one write"},
        {0, 384, "an empty first piece"},
        {half - 1, 0, "one byte short of a full buffer, where the line feed still fits"},
        {half, 0, "a full buffer: the line feed in a write of its own"},
        {half - 1, 2, "a piece that crosses the buffer's end"},
        {384, all.size() - 384, "many chunks, the pieces joined without a gap"},
    };
    for (const auto& [first, second, fault] : cases) {
        SCOPED_TRACE(fault);
        const std::string path = ::testing::TempDir() + "io_test_hexline";
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const auto a = all.first(first), b = all.subspan(first, second);
        EXPECT_FALSE(WriteHexLine(fd, {a, b}));
        close(fd);
        std::ifstream in(path, std::ios::binary);
        const std::string got(std::istreambuf_iterator<char>(in), {});
        std::string want;
        for (std::uint8_t c : all.first(first + second)) {
            want += "0123456789abcdef"[c >> 4];
            want += "0123456789abcdef"[c & 15];
        }
        want += '\n';
        EXPECT_TRUE(got == want) << got.size() << " vs " << want.size();
    }
}

TEST(WriteHexLine, ALineThatFitsIsOneWriteAndAFailureIsReported) {
    // A pipe smaller than the line would make WriteAll finish in parts;
    // O_DIRECT makes each write its own packet, so the reader sees how many
    // requests were made.
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_DIRECT), 0);
    const std::vector<std::uint8_t> instances(384, 0xab), proof(1376, 0x01);
    ASSERT_FALSE(WriteHexLine(fds[1], {instances, proof}));
    close(fds[1]);
    char buf[8192];
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 3521);  // all of it in the first packet
    close(fds[0]);

    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    const std::vector<std::uint8_t> big(rollup::cmd::hexLineChunk * 2);
    const struct {
        std::span<const std::uint8_t> bytes;
        const char* fault;
    } cases[] = {
        {proof, "the only write fails"},
        {big, "the first of several writes fails: the rest must not be tried as if it went"},
    };
    for (const auto& [bytes, fault] : cases) {
        SCOPED_TRACE(fault);
        EXPECT_EQ(WriteHexLine(full, {bytes}).message(), "No space left on device");
    }
    close(full);
}

}  // namespace

namespace {

/// What `job` writes on standard error, and what it returns.
template <class Job>
std::pair<std::string, int> stderrOf(Job job) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const int saved = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    const int status = job();
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    return {text, status};
}

TEST(ReportingOutOfMemory, OneLineNamingTheInputAndStatusOne) {
    using rollup::cmd::ReportingOutOfMemory;
    const struct {
        int (*job)();
        int status;
        const char* err;
        const char* fault;
    } cases[] = {
        {[]() -> int { throw std::bad_alloc(); }, 1,
         "calldata-test: cannot process the built-in bundle proof: Cannot allocate memory\n",
         "an allocation that fails: an abort without the guard"},
#ifndef ROLLUP_SANITIZED  // theirs abort on it
        // (operator new called as a function: a new-expression whose memory
        // is unused may be left out, as clang does)
        {[]() -> int {
             ::operator delete(::operator new (std::size_t{1} << 62));
             return 0;
         },
         1, "calldata-test: cannot process the built-in bundle proof: Cannot allocate memory\n",
         "a real allocation larger than any memory"},
#endif
        {[] { return 0; }, 0, "", "success passes through untouched"},
        {[] { return 2; }, 2, "", "so does any other status"},
    };
    for (const auto& [job, status, err, fault] : cases) {
        SCOPED_TRACE(fault);
        const auto [text, got] = stderrOf([&job = job] {
            return ReportingOutOfMemory("calldata-test", "the built-in bundle proof", job);
        });
        EXPECT_EQ(got, status);
        EXPECT_EQ(text, err);
    }
}

}  // namespace
