#pragma once

// For tests and benchmarks: Debian's rsyslogd run in the foreground with a
// configuration of its own (a Unix socket, a UDP and a TCP port on loopback),
// writing every message it gets to one file as "input pri app procid msgid
// structured-data msg".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "chainkit/log/testing.hpp"

namespace chainkit::log::testing {

/// A port on loopback that is free for `type` (and stays free for a moment,
/// long enough for rsyslog to take it).
inline int freePort(int type) {
    const int s = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

class Rsyslog {
public:
    /// Started at once; `up()` says whether it came up. `socket` is the
    /// Unix socket's path (one in the folder when empty).
    explicit Rsyslog(std::string socket = {})
        : udp(freePort(SOCK_DGRAM)), tcp(freePort(SOCK_STREAM)) {
        sock = socket.empty() ? dir / "log.sock" : socket;
        out = dir / "out.log";
        std::ofstream(dir / "rsyslog.conf")
            << "global(workDirectory=\"" << dir.path.string()
            << "\")\n"
            // At shutdown it writes out what it holds rather than dropping
            // it after a second or two.
            << "main_queue(queue.timeoutShutdown=\"20000\" "
               "queue.timeoutActionCompletion=\"20000\")\n"
            << "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
            << "module(load=\"imudp\")\n"
            << "module(load=\"imtcp\")\n"
            << "template(name=\"t\" type=\"string\" string=\"%inputname% %pri% %app-name% "
               "%procid% %msgid% %structured-data% %msg%\\n\")\n"
            << "input(type=\"imuxsock\" Socket=\"" << sock
            << "\" UseSpecialParser=\"off\" ParseHostname=\"on\" RateLimit.Interval=\"0\")\n"
            << "input(type=\"imudp\" Address=\"127.0.0.1\" Port=\"" << udp << "\")\n"
            << "input(type=\"imtcp\" Address=\"127.0.0.1\" Port=\"" << tcp << "\")\n"
            << "action(type=\"omfile\" file=\"" << out << "\" template=\"t\")\n";
        up_ = start();
    }
    ~Rsyslog() { stop(); }
    Rsyslog(const Rsyslog&) = delete;
    Rsyslog& operator=(const Rsyslog&) = delete;

    bool up() const noexcept { return up_; }

    /// Starts it and waits (at most 20 s) until the TCP port takes
    /// connections and the socket is there.
    bool start() {
        const std::string conf = dir / "rsyslog.conf", pidFile = dir / "rsyslog.pid";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/usr/sbin/rsyslogd", "rsyslogd", "-n", "-f", conf.c_str(), "-i",
                    pidFile.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (::access(sock.c_str(), W_OK) == 0 && canConnect()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    /// SIGTERM, then waits (at most 20 s, then SIGKILL) for it to end; false
    /// when it had to be killed.
    bool stop() {
        if (pid_ <= 0) return true;
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        bool clean = true;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                clean = false;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        return clean;
    }

    /// The file's lines once it has at least `n`, or once it has not grown
    /// for `quiet`, or after `limit`.
    std::vector<std::string> lines(std::size_t n,
                                   std::chrono::seconds limit = std::chrono::seconds(30),
                                   std::chrono::milliseconds quiet = std::chrono::hours(1)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        auto grew = std::chrono::steady_clock::now();
        std::size_t had = 0;
        for (;;) {
            std::vector<std::string> got;
            std::ifstream f(out);
            for (std::string l; std::getline(f, l);) got.push_back(l);
            const auto now = std::chrono::steady_clock::now();
            if (got.size() != had) {
                had = got.size();
                grew = now;
            }
            if (got.size() >= n || now > deadline || now - grew > quiet) return got;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    /// Waits (at most `limit`) until the file holds `n` lines: rsyslog has
    /// read and written all it was sent, so a stop now drops nothing. It
    /// reads nothing more once it is told to stop: what its kernel holds for
    /// it then (acknowledged to the sender, so never sent again by a plain
    /// TCP sender) is discarded when it closes the connection.
    bool drained(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (lineCount() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    /// Lines in the file so far, read on from where the last call stopped.
    std::size_t lineCount() {
        std::ifstream f(out, std::ios::binary);
        f.seekg(static_cast<std::streamoff>(readTo_));
        char buf[1 << 16];
        while (f.read(buf, sizeof buf) || f.gcount() > 0) {
            const auto n = static_cast<std::size_t>(f.gcount());
            for (std::size_t i = 0; i < n; ++i) counted_ += buf[i] == '\n';
            readTo_ += n;
        }
        return counted_;
    }

    TempDir dir;
    std::string sock, out;
    const int udp, tcp;

private:
    bool canConnect() const {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(tcp));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        return ok;
    }

    pid_t pid_ = -1;
    bool up_ = false;
    std::size_t readTo_ = 0, counted_ = 0;
};

}  // namespace chainkit::log::testing
