#include "platform/io/writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "platform/io/sys_write.hpp"

namespace chainkit::io {
namespace {

TEST(FdWriter, WaitsOnAFullNonBlockingDescriptor) {
    // A non-blocking pipe filled to the brim and a line far longer than the
    // pipe: the writer fills it again faster than the reader empties it, so
    // it meets a full pipe again and again and must wait for room each time,
    // as a program's non-blocking standard output needs.
    int p[2];
    ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
    std::string fill;
    for (;;) {
        const std::string chunk(4096, 'f');
        const ssize_t n = ::write(p[1], chunk.data(), chunk.size());
        if (n <= 0) break;
        fill.append(chunk, 0, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(errno, EAGAIN);
    const std::string line = std::string(1 << 20, 'x') + "\n";
    std::atomic<bool> done{false};
    std::pair<std::size_t, Error> result;
    std::thread writer([&] {
        FdWriter w(p[1]);
        result = w.Write(line);
        done = true;
    });
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.size() < fill.size() + line.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{p[0], POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) {
            if (done) break;  // the writer gave up: nothing more will come
            continue;
        }
        char buf[4096];
        const ssize_t n = ::read(p[0], buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    writer.join();
    ::close(p[0]);
    ::close(p[1]);
    EXPECT_EQ(result.second.message(), "");
    EXPECT_EQ(result.first, line.size());
    EXPECT_EQ(got.size(), fill.size() + line.size());
    EXPECT_TRUE(got == fill + line);  // not printed: a megabyte
}

TEST(FdWriter, ReportsAClosedReader) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);
    const auto old = ::signal(SIGPIPE, SIG_IGN);
    FdWriter w(p[1]);
    const auto [n, err] = w.Write("line\n");
    ::signal(SIGPIPE, old);
    ::close(p[1]);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(err.message(), "write: Broken pipe");
}

TEST(SysWrite, AsWriteItself) {
    // The inline system call (libc's write under a sanitizer): the count on
    // success with errno left alone, -1 with the kernel's errno otherwise, as
    // libc's write(2).
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    errno = 1234;
    EXPECT_EQ(sysWrite(p[1], "line\n", 5), 5);
    EXPECT_EQ(errno, 1234);
    char got[8] = {};
    EXPECT_EQ(::read(p[0], got, sizeof got), 5);
    EXPECT_EQ(std::string(got, 5), "line\n");
    EXPECT_EQ(sysWrite(p[1], "", 0), 0);
    ::close(p[0]);
    ::close(p[1]);
    struct Case {
        int fd;
        int err;
    };
    for (const Case c : {Case{p[1], EBADF}, Case{-1, EBADF}}) {
        SCOPED_TRACE(c.fd);
        errno = 0;
        EXPECT_EQ(sysWrite(c.fd, "x", 1), -1);
        EXPECT_EQ(errno, c.err);
    }
    const int ro = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ro, 0);
    errno = 0;
    EXPECT_EQ(sysWrite(ro, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
    ::close(ro);
    int q[2];
    ASSERT_EQ(::pipe(q), 0);
    ::close(q[0]);
    const auto old = ::signal(SIGPIPE, SIG_IGN);
    errno = 0;
    EXPECT_EQ(sysWrite(q[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::signal(SIGPIPE, old);
    ::close(q[1]);
}

}  // namespace
}  // namespace chainkit::io
