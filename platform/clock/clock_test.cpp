#include "platform/clock/clock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace chainkit::clock {
namespace {

constexpr std::int64_t sec = 1'000'000'000;

TEST(Clock, LayoutOfFixedZones) {
    const struct {
        Time t;
        const char* want;
    } cases[] = {
        // Epoch in UTC: a plus sign and four zeros.
        {Time::At(0), "1970-01-01T00:00:00+0000"},
        // The example line's time: offset hours then minutes, no colon.
        {Time::At(1709644029 * sec, 3600), "2024-03-05T14:07:09+0100"},
        // Negative offsets with minutes; the local wall time moves back.
        {Time::At(1709644029 * sec, -(5 * 3600 + 30 * 60)), "2024-03-05T07:37:09-0530"},
        // Fractions are dropped, never rounded up.
        {Time::At(59 * sec + 999'999'999), "1970-01-01T00:00:59+0000"},
        // Before 1970 the second is floored, not truncated towards zero.
        {Time::At(-1), "1969-12-31T23:59:59+0000"},
    };
    for (const auto& [t, want] : cases) {
        SCOPED_TRACE(want);
        EXPECT_EQ(layoutText(t), want);
        EXPECT_EQ(layoutText(t).size(), layoutSize);
    }
}

TEST(Clock, ShortForm) {
    const struct {
        Time t;
        const char* want;
    } cases[] = {
        {Time::At(0), "01-01|00:00:00.000"},
        // Milliseconds are cut, never rounded up into the next second.
        {Time::At(1709644029 * sec + 999'999'999, 3600), "03-05|14:07:09.999"},
        {Time::At(1709644029 * sec + 7'000'000, -(5 * 3600 + 30 * 60)), "03-05|07:37:09.007"},
        // Before 1970 the millisecond counts up from the floored second.
        {Time::At(-1), "12-31|23:59:59.999"},
        {Time::At(-1'000'000'000), "12-31|23:59:59.000"},
        // The very first and last nanoseconds that the type holds.
        {Time::At(INT64_MIN), "09-21|00:12:43.145"},
        {Time::At(INT64_MAX), "04-11|23:47:16.854"},
    };
    for (const auto& [t, want] : cases) {
        SCOPED_TRACE(want);
        std::string s = "x";
        appendShort(s, t);
        EXPECT_EQ(s, std::string("x") + want);
        EXPECT_EQ(s.size(), 1 + shortSize);
    }
}

TEST(Clock, NowIsLocal) {
    // A fixed zone through TZ shows that the local zone is read at format time.
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    ::setenv("TZ", "XYZ-5", 1);
    ::tzset();
    const Time now = Time::Now();
    EXPECT_TRUE(now.local);
    const std::string text = layoutText(now);
    EXPECT_EQ(text.substr(19), "+0500");
    const Time same = Time::At(now.unixNano, 5 * 3600);
    EXPECT_EQ(text, layoutText(same));
    if (old) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

}  // namespace
}  // namespace chainkit::clock
