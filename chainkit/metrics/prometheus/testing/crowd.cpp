#include "chainkit/metrics/prometheus/testing/crowd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace chainkit::prometheus::testing {
namespace {

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

/// Whether the server has closed `fd` (reads and drops what it sent).
bool closedByServer(int fd) {
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0 || (p.revents & (POLLHUP | POLLERR));
}

}  // namespace

Crowd::Crowd(int port, int idle, int trickling, std::chrono::milliseconds every) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    for (int i = 0; i < idle; ++i) {
        if (const int fd = connectTo(port); fd >= 0) idle_.push_back(fd);
    }
    for (int i = 0; i < trickling; ++i) {
        const int fd = connectTo(port);
        if (fd >= 0 && sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n")) {
            trickling_.push_back(fd);
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    open_ = static_cast<int>(idle_.size() + trickling_.size());
    sender_ = std::thread([this, every] {
        for (int line = 0; !stop_.load(); ++line) {
            int open = 0;
            for (int& fd : trickling_) {
                if (fd >= 0 && !sendAll(fd, "X-Trickle-" + std::to_string(line) + ": 1\r\n")) {
                    ::close(fd);
                    fd = -1;
                }
                open += fd >= 0;
            }
            for (int& fd : idle_) {
                if (fd >= 0 && closedByServer(fd)) {
                    ::close(fd);
                    fd = -1;
                }
                open += fd >= 0;
            }
            open_ = open;
            const auto until = std::chrono::steady_clock::now() + every;
            while (!stop_.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
}

Crowd::~Crowd() {
    stop_ = true;
    sender_.join();
    for (const int fd : idle_) {
        if (fd >= 0) ::close(fd);
    }
    for (const int fd : trickling_) {
        if (fd >= 0) ::close(fd);
    }
}

std::chrono::microseconds TimedScrape(int port, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now(), end = start + timeout;
    const int fd = connectTo(port);
    if (fd < 0) return std::chrono::microseconds(-1);
    bool ok = sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string head;
    std::size_t total = 0;
    char buf[65536];
    while (ok) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            ok = false;
            break;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (head.size() < 12) head.append(buf, static_cast<std::size_t>(std::min<ssize_t>(n, 12)));
        total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!ok || !head.starts_with("HTTP/1.1 200") || total == 0)
        return std::chrono::microseconds(-1);
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

}  // namespace chainkit::prometheus::testing
