#include "platform/fatal/fatal.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace chainkit::fatal {
namespace {

/// Room for "-YYYYYYYYYYY/MM/DD HH:MM:SS ": the widest year a 64-bit time gives.
constexpr std::size_t maxPrefix = 32;

/// Writes `v` as decimal digits, zero-padded to at least `width`; returns the end.
char* digits(char* out, long long v, int width) noexcept {
    unsigned long long u = static_cast<unsigned long long>(v);
    if (v < 0) {
        *out++ = '-';
        u = 0 - u;
    }
    std::array<char, 24> tmp{};
    int n = 0;
    do {
        tmp[static_cast<std::size_t>(n++)] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    for (; n < width; --width) *out++ = '0';
    while (n > 0) *out++ = tmp[static_cast<std::size_t>(--n)];
    return out;
}

/// The date and time prefix for `when` in local time; returns its length.
std::size_t prefix(std::time_t when, char (&out)[maxPrefix]) noexcept {
    // localtime_r need not consult TZ by itself; tzset makes it do so.
    tzset();
    std::tm t{};
    if (localtime_r(&when, &t) == nullptr) std::memset(&t, 0, sizeof t);
    char* p = out;
    p = digits(p, 1900LL + t.tm_year, 4);
    *p++ = '/';
    p = digits(p, t.tm_mon + 1, 2);
    *p++ = '/';
    p = digits(p, t.tm_mday, 2);
    *p++ = ' ';
    p = digits(p, t.tm_hour, 2);
    *p++ = ':';
    p = digits(p, t.tm_min, 2);
    *p++ = ':';
    p = digits(p, t.tm_sec, 2);
    *p++ = ' ';
    return static_cast<std::size_t>(p - out);
}

bool needsNewline(std::string_view message) noexcept {
    return message.empty() || message.back() != '\n';
}

constinit std::mutex writeLock;

}  // namespace

std::string Line(std::time_t when, std::string_view message) {
    char head[maxPrefix];
    const std::size_t n = prefix(when, head);
    std::string line;
    line.reserve(n + message.size() + 1);
    line.append(head, n).append(message);
    if (needsNewline(message)) line += '\n';
    return line;
}

void Fatal(std::string_view message) noexcept {
    char head[maxPrefix];
    const std::size_t n = prefix(std::time(nullptr), head);
    const std::size_t total = n + message.size() + (needsNewline(message) ? 1 : 0);
    // Held until _exit, so a second fatal caller cannot interleave its line.
    writeLock.lock();
    if (char* buf = static_cast<char*>(std::malloc(total))) {
        std::memcpy(buf, head, n);
        std::memcpy(buf + n, message.data(), message.size());
        if (total > n + message.size()) buf[total - 1] = '\n';
        [[maybe_unused]] const ssize_t r = ::write(STDERR_FILENO, buf, total);
    } else {
        // Out of memory: still one request, gathered from the pieces.
        iovec iov[3] = {{head, n},
                        {const_cast<char*>(message.data()), message.size()},
                        {const_cast<char*>("\n"), total - n - message.size()}};
        [[maybe_unused]] const ssize_t r = ::writev(STDERR_FILENO, iov, 3);
    }
    ::_exit(1);
}

}  // namespace chainkit::fatal
