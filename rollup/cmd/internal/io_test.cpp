#include "rollup/cmd/internal/io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

using rollup::cmd::ReadAll;
using rollup::cmd::WriteAll;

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

TEST(ReadAll, FilesPipesAndFailures) {
    const std::string path = ::testing::TempDir() + "io_test_file";
    const std::string content(100000, 'q');
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_FALSE(WriteAll(fd, content));
        close(fd);
    }
    const int fd = open(path.c_str(), O_RDONLY);
    auto [got, err] = ReadAll(fd);
    close(fd);
    EXPECT_FALSE(err);
    EXPECT_TRUE(got == content) << got.size();

    // An empty file reads as nothing, without error.
    const int empty = open("/dev/null", O_RDONLY);
    auto [none, emptyErr] = ReadAll(empty);
    close(empty);
    EXPECT_FALSE(emptyErr);
    EXPECT_EQ(none, "");

    const int dir = open(::testing::TempDir().c_str(), O_RDONLY);
    EXPECT_EQ(ReadAll(dir).second.message(), "Is a directory");
    close(dir);
    EXPECT_EQ(ReadAll(-1).second.message(), "Bad file descriptor");
}

}  // namespace
