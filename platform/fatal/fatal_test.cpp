#include "platform/fatal/fatal.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "platform/fatal/line_shape_test.hpp"

namespace {

using chainkit::fatal::Line;
using chainkit::fatal::testing::IsDatedLine;

#if defined(__SANITIZE_THREAD__)
constexpr bool threadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool threadSanitizer = true;
#else
constexpr bool threadSanitizer = false;
#endif
#else
constexpr bool threadSanitizer = false;
#endif

/// Sets TZ for the scope of one test and puts the old value back.
class TzScope {
public:
    explicit TzScope(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TzScope() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    TzScope(const TzScope&) = delete;
    TzScope& operator=(const TzScope&) = delete;

private:
    std::optional<std::string> old_;
};

TEST(Line, FixedWidthLocalFields) {
    const struct {
        const char* tz;
        std::time_t when;
        std::string message;
        std::string want;
    } cases[] = {
        // Month and day below ten: catches unpadded fields.
        {"UTC", 1709629622, "hello", "2024/03/05 09:07:02 hello\n"},
        // Five hours east of UTC: catches a UTC clock where local time is due.
        {"UTC-5", 1709629622, "hello", "2024/03/05 14:07:02 hello\n"},
        // The zone moves the date across a year end, not just the hour.
        {"UTC-5", 1704067199, "m", "2024/01/01 04:59:59 m\n"},
        {"UTC", 1704067199, "m", "2023/12/31 23:59:59 m\n"},
        // A year below 1000 is padded to four digits.
        {"UTC", -61788430555, "m", "0012/01/02 03:04:05 m\n"},
        // A five-digit year is not cut to four.
        {"UTC", 253402300800, "m", "10000/01/01 00:00:00 m\n"},
        // A message that ends in a line feed gets no second one.
        {"UTC", 1709629622, "done\n", "2024/03/05 09:07:02 done\n"},
        // An empty message still makes a whole line.
        {"UTC", 1709629622, "", "2024/03/05 09:07:02 \n"},
    };
    for (const auto& [tz, when, message, want] : cases) {
        SCOPED_TRACE(std::string(tz) + " " + std::to_string(when));
        TzScope scope(tz);
        EXPECT_EQ(Line(when, message), want);
    }
}

struct Child {
    int status = 0;
    std::string out;
    std::string err;
};

std::string drain(int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return s;
}

/// Runs Fatal(message) in a child with TZ set, after leaving text in the
/// child's stdio buffer for standard output.
Child runFatal(const char* tz, const std::string& message) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) ADD_FAILURE() << "pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(err[0]);
        setenv("TZ", tz, 1);
        std::fputs("buffered", stdout);  // stays in the buffer unless exit flushes it
        chainkit::fatal::Fatal(message);
    }
    close(out[1]);
    close(err[1]);
    Child c;
    c.out = drain(out[0]);
    c.err = drain(err[0]);
    waitpid(pid, &c.status, 0);
    return c;
}

/// The seconds since the epoch that the line's fields give when read as UTC.
std::time_t fieldsAsUtc(const std::string& line) {
    std::tm t{};
    EXPECT_EQ(sscanf(line.c_str(), "%d/%d/%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday,
                     &t.tm_hour, &t.tm_min, &t.tm_sec),
              6);
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return timegm(&t);
}

TEST(Fatal, WritesDatedLocalLineAndExitsOne) {
    const struct {
        const char* tz;
        long offset;  // local time minus UTC, in seconds
    } zones[] = {
        {"UTC", 0},
        // East of UTC: a logger that prints UTC shows an hour five less.
        {"UTC-5", 5 * 3600},
        // West of UTC, with minutes: catches a sign or minute slip.
        {"UTC+3:30", -(3 * 3600 + 30 * 60)},
    };
    for (const auto& [tz, offset] : zones) {
        SCOPED_TRACE(tz);
        const std::time_t before = std::time(nullptr);
        const Child c = runFatal(tz, "JSON unmarshal error: x");
        const std::time_t after = std::time(nullptr);
        ASSERT_TRUE(WIFEXITED(c.status));
        EXPECT_EQ(WEXITSTATUS(c.status), 1);
        // _exit runs no clean-up, so the stdio buffer is never flushed; except
        // under ThreadSanitizer, whose _exit hook flushes it.
        if (!threadSanitizer) {
            EXPECT_EQ(c.out, "");
        }
        EXPECT_TRUE(IsDatedLine(c.err, "JSON unmarshal error: x")) << c.err;
        const std::time_t local = fieldsAsUtc(c.err) - offset;
        EXPECT_GE(local, before);
        EXPECT_LE(local, after);
    }
}

TEST(Fatal, KeepsTheMessagesOwnLineFeed) {
    const Child c = runFatal("UTC", "stop\n");
    ASSERT_TRUE(WIFEXITED(c.status));
    EXPECT_EQ(WEXITSTATUS(c.status), 1);
    EXPECT_TRUE(IsDatedLine(c.err, "stop")) << c.err;
}

TEST(Fatal, IgnoresAClosedStandardError) {
    const pid_t pid = fork();
    if (pid == 0) {
        close(STDERR_FILENO);
        chainkit::fatal::Fatal("nowhere to go");
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
