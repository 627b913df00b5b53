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

}  // namespace
}  // namespace chainkit::io
