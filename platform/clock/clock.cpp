#include "platform/clock/clock.hpp"

#include <charconv>
#include <ctime>

namespace chainkit::clock {
namespace {

constexpr std::int64_t nanosPerSecond = 1'000'000'000;

char* two(char* p, int v) noexcept {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

/// The calendar fields of second `sec` in `t`'s zone, and that zone's offset.
std::tm fields(const Time& t, std::int64_t sec, long& offset) {
    std::tm tm{};
    offset = t.offset;
    if (t.local) {
        const std::time_t tt = static_cast<std::time_t>(sec);
        if (::localtime_r(&tt, &tm) == nullptr) {
            // Out of the C library's range: show it in UTC rather than garbage.
            ::gmtime_r(&tt, &tm);
            offset = 0;
        } else {
            offset = tm.tm_gmtoff;
        }
    } else {
        const std::time_t tt = static_cast<std::time_t>(sec + offset);
        ::gmtime_r(&tt, &tm);
    }
    return tm;
}

/// The layout text of second `sec` of `t`'s zone into `buf` (room for 40).
std::size_t format(const Time& t, std::int64_t sec, char* buf) {
    long offset = 0;
    const std::tm tm = fields(t, sec, offset);

    char* p = buf;
    const long long year = static_cast<long long>(tm.tm_year) + 1900;
    if (year >= 0 && year <= 9999) {
        p = two(p, static_cast<int>(year / 100));
        p = two(p, static_cast<int>(year % 100));
    } else {
        p = std::to_chars(p, buf + 20, year).ptr;
    }
    *p++ = '-';
    p = two(p, tm.tm_mon + 1);
    *p++ = '-';
    p = two(p, tm.tm_mday);
    *p++ = 'T';
    p = two(p, tm.tm_hour);
    *p++ = ':';
    p = two(p, tm.tm_min);
    *p++ = ':';
    p = two(p, tm.tm_sec);
    *p++ = offset < 0 ? '-' : '+';
    const long mag = offset < 0 ? -offset : offset;
    p = two(p, static_cast<int>(mag / 3600 % 100));
    p = two(p, static_cast<int>(mag / 60 % 60));
    return static_cast<std::size_t>(p - buf);
}

/// The short form's "01-02|15:04:05" of second `sec` into `buf` (room for 14).
std::size_t formatShort(const Time& t, std::int64_t sec, char* buf) {
    long offset = 0;
    const std::tm tm = fields(t, sec, offset);
    char* p = two(buf, tm.tm_mon + 1);
    *p++ = '-';
    p = two(p, tm.tm_mday);
    *p++ = '|';
    p = two(p, tm.tm_hour);
    *p++ = ':';
    p = two(p, tm.tm_min);
    *p++ = ':';
    p = two(p, tm.tm_sec);
    return static_cast<std::size_t>(p - buf);
}

/// The last text this thread made: lines come many to a second, and the C
/// library's conversion takes a process-wide lock. (A change of TZ while the
/// process runs shows from the next second on.)
struct lastText {
    std::int64_t sec = 0;
    std::int32_t offset = 0;
    bool local = false;
    bool valid = false;
    std::size_t size = 0;
    char text[40];
};
thread_local lastText last;
thread_local lastText lastShort;

/// `c`, holding the text of second `sec` in `t`'s zone: remade by `make` when
/// it held another second or zone.
template <class Make>
const lastText& cached(lastText& c, const Time& t, std::int64_t sec, Make make) {
    if (!c.valid || c.sec != sec || c.local != t.local || (!t.local && c.offset != t.offset)) {
        c.size = make(t, sec, c.text);
        c.sec = sec;
        c.local = t.local;
        c.offset = t.offset;
        c.valid = true;
    }
    return c;
}

/// Floor division: a time before 1970 still falls in the second it lies in.
std::int64_t floorSecond(const Time& t) noexcept {
    std::int64_t sec = t.unixNano / nanosPerSecond;
    if (t.unixNano % nanosPerSecond < 0) --sec;
    return sec;
}

}  // namespace

Time Time::Now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return {static_cast<std::int64_t>(ts.tv_sec) * nanosPerSecond + ts.tv_nsec, 0, true};
}

void appendLayout(std::string& out, const Time& t) {
    const lastText& c = cached(last, t, floorSecond(t), format);
    out.append(c.text, c.size);
}

void appendShort(std::string& out, const Time& t) {
    const std::int64_t sec = floorSecond(t);
    const lastText& c = cached(lastShort, t, sec, formatShort);
    std::int64_t within = t.unixNano % nanosPerSecond;  // no product: it may not fit
    if (within < 0) within += nanosPerSecond;
    const auto ms = static_cast<int>(within / 1'000'000);
    char tail[4] = {'.', static_cast<char>('0' + ms / 100), 0, 0};
    two(tail + 2, ms % 100);
    out.append(c.text, c.size);
    out.append(tail, sizeof tail);
}

std::string layoutText(const Time& t) {
    std::string s;
    s.reserve(layoutSize);
    appendLayout(s, t);
    return s;
}

}  // namespace chainkit::clock
