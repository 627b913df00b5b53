#include "chainkit/log/syslog.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/tcp.h>  // tcp_info with tcpi_bytes_acked
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "chainkit/log/detail/state.hpp"
#include "chainkit/log/format.hpp"

namespace chainkit::log {

constinit const FixedError ErrSyslogFacility{"log: syslog facility outside 0 to 23"};
constinit const FixedError ErrSyslogAddress{"log: syslog address is not host:port"};
constinit const FixedError ErrSyslogPending{"log: syslog lines still wait for the collector"};
constinit const FixedError ErrSyslogSDID{
    "log: syslog SD-ID must be 1 to 32 visible ASCII characters without '=', ']', '\"' or blank"};

namespace {

using steady = std::chrono::steady_clock;

bool sdNameChar(unsigned char c) noexcept {
    return c > 32 && c < 127 && c != '=' && c != ']' && c != '"';
}

/// `s` as a header field: visible ASCII, at most `max` characters, "-" when empty.
std::string headerField(std::string_view s, std::size_t max) {
    std::string out;
    for (const char ch : s.substr(0, max)) {
        const auto c = static_cast<unsigned char>(ch);
        out += c > 32 && c < 127 ? ch : '_';
    }
    return out.empty() ? "-" : out;
}

/// An SD-NAME: cut to 32, characters it may not hold as '_'.
void appendSDName(std::string& out, std::string_view s) {
    if (s.empty()) s = "_";
    for (const char ch : s.substr(0, 32))
        out += sdNameChar(static_cast<unsigned char>(ch)) ? ch : '_';
}

/// A PARAM-VALUE: '"', '\' and ']' escaped with a backslash.
void appendParamText(std::string& out, std::string_view s) {
    for (const char c : s) {
        if (c == '"' || c == '\\' || c == ']') out += '\\';
        out += c;
    }
}

/// The value as logfmt shows it, but never quoted: the quotes and escapes
/// of logfmt would be read as part of the text.
void appendParamValue(std::string& out, const Value& v) {
    const Value s = formatShared(v);  // times, errors and String as text
    if (const std::string* str = s.as<std::string>()) return appendParamText(out, *str);
    const std::size_t k = s.storage().index();
    if (k <= 11 || s.as<const BigInt*>() != nullptr)
        return appendParamText(out, formatLogfmtValue(s, false));
    appendParamText(out, value::verbose(s));
}

/// "YYYY-MM-DDTHH:MM:SS.uuuuuuZ" for a time in nanoseconds since the epoch.
void appendTimestamp(std::string& out, std::int64_t unixNano) {
    std::int64_t secs = unixNano / 1000000000;
    std::int64_t nanos = unixNano % 1000000000;
    if (nanos < 0) {
        nanos += 1000000000;
        --secs;
    }
    std::int64_t days = secs / 86400;
    std::int64_t rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Days to a civil date (H. Hinnant's algorithm).
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2);
    char buf[40];
    const int n =
        std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%06lldZ",
                      static_cast<long long>(std::clamp<std::int64_t>(y, 0, 9999)),
                      static_cast<long long>(m), static_cast<long long>(d),
                      static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                      static_cast<long long>(rem % 60), static_cast<long long>(nanos / 1000));
    out.append(buf, static_cast<std::size_t>(n));
}

int severity(Lvl l) noexcept {
    switch (l.value) {
        case 0:
            return 2;  // critical
        case 1:
            return 3;  // error
        case 2:
            return 4;  // warning
        case 3:
            return 6;  // informational
        default:
            return 7;  // debug
    }
}

/// "host:port", "[v6]:port" or "host" split; false when it names no host or
/// its port is no number.
bool splitHostPort(std::string_view a, std::string& host, std::string& port) {
    port = "514";
    if (a.starts_with('[')) {
        const std::size_t close = a.find(']');
        if (close == std::string_view::npos) return false;
        host = a.substr(1, close - 1);
        a.remove_prefix(close + 1);
        if (!a.empty()) {
            if (a.front() != ':') return false;
            port = a.substr(1);
        }
    } else if (const std::size_t colon = a.rfind(':'); colon != std::string_view::npos) {
        if (a.find(':') != colon) return false;  // a bare IPv6 address needs brackets
        host = a.substr(0, colon);
        port = a.substr(colon + 1);
    } else {
        host = a;
    }
    if (host.empty() || port.empty() || port.size() > 5) return false;
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    return std::stoi(port) > 0 && std::stoi(port) < 65536;
}

}  // namespace

struct Syslog::core {
    core(SyslogOptions o, std::string h, std::string p)
        : opts(std::move(o)), host(std::move(h)), port(std::move(p)) {}

    const SyslogOptions opts;
    const std::string host, port;      // UDP, TCP
    std::string hostname, prefixTail;  // " HOST APP " and " MSGID "

    mutable std::mutex mu;
    int fd = -1;
    steady::time_point nextTry{};
    int failures = 0;  // attempts to connect that failed in a row
    /// Lines not handed to the kernel yet, oldest first (TCP: framed).
    std::deque<std::string> backlog;
    /// TCP: lines written on this connection and not yet known to be
    /// acknowledged, and the connection's count of bytes acknowledged when
    /// the window's first line was written.
    std::deque<std::string> window;
    std::uint64_t windowStart = 0, ackBase = 0;
    /// TCP: bytes of the backlog's first frame already written on this
    /// connection. That frame is finished on it before anything else goes,
    /// and never dropped: the collector would read the next frame as its tail.
    std::size_t frontSent = 0;
    /// TCP: the last write timed out on a collector that is alive but not
    /// reading; writes wait until the socket has room or `nextTry` (a Crit
    /// record tries at once).
    bool stalled = false;
    int stalls = 0;  // timed-out writes in a row that moved no byte
    std::uint64_t droppedUnreported = 0, droppedTotal = 0;
    bool reporting = false;

    bool tcp() const noexcept { return opts.network == SyslogNetwork::TCP; }

    // ---- lines ------------------------------------------------------------

    void appendLine(std::string& out, const Record& r) const {
        const std::size_t start = out.size();
        out += '<';
        out += std::to_string(opts.facility * 8 + severity(r.Lvl));
        out += ">1 ";
        appendTimestamp(out, r.Time.unixNano);
        out += hostname;
        out += std::to_string(::getpid());
        out += prefixTail;
        if (r.Ctx.empty()) {
            out += '-';
        } else {
            out += '[';
            out += opts.sdID;
            for (std::size_t i = 0; i < r.Ctx.size(); i += 2) {
                out += ' ';
                const std::string* k = r.Ctx[i].as<std::string>();
                appendSDName(out, k ? std::string_view(*k) : errorKey);
                out += "=\"";
                if (i + 1 < r.Ctx.size()) appendParamValue(out, r.Ctx[i + 1]);
                out += '"';
            }
            out += ']';
        }
        if (!r.Msg.empty()) {
            out += ' ';
            out += r.Msg;
        }
        if (tcp()) {  // octet counting: the length in front
            const std::string len = std::to_string(out.size() - start) + ' ';
            out.insert(start, len);
        }
    }

    // ---- the connection ---------------------------------------------------

    void closeConn() {
        if (fd < 0) return;
        frontSent = 0;  // a frame cut short goes whole on the next connection
        stalled = false;
        stalls = 0;
        if (tcp()) {
            // What the collector did not acknowledge goes again, first.
            const std::uint64_t acked = ackedBytes() - ackBase;
            std::uint64_t at = windowStart;
            while (!window.empty() && at + window.front().size() <= acked) {
                at += window.front().size();
                window.pop_front();
            }
            while (!window.empty()) {
                backlog.push_front(std::move(window.back()));
                window.pop_back();
            }
            trimBacklog();
        }
        ::close(fd);
        fd = -1;
    }

    /// The connection's count of bytes acknowledged; where the kernel does
    /// not tell, the count at connect, so nothing counts as acknowledged and
    /// a broken connection's lines go again rather than being lost.
    std::uint64_t ackedBytes() const {
        tcp_info info{};
        socklen_t len = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
            len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
            return ackBase;
        }
        return std::max<std::uint64_t>(info.tcpi_bytes_acked, ackBase);
    }

    /// Waits for a non-blocking connect to finish, within the timeout.
    bool connected(int s) const {
        pollfd p{s, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(opts.timeout.count())) != 1) return false;
        int err = 0;
        socklen_t len = sizeof err;
        return ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }

    bool open(bool force) {
        if (fd >= 0) return true;
        if (!force && steady::now() < nextTry) return false;
        const int s = connectSocket();
        if (s < 0) {
            // Each failure in a row doubles the wait, up to 32 times `retry`:
            // a collector that does not answer holds the loggers for one
            // timeout in that many.
            nextTry = steady::now() + opts.retry * (1 << std::min(failures, 5));
            ++failures;
            return false;
        }
        failures = 0;
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(opts.timeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>(opts.timeout.count() % 1000 * 1000);
        ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        fd = s;
        if (tcp()) {
            ackBase = 0;  // a new connection counts from its own start
            ackBase = ackedBytes();
            windowStart = 0;
        }
        return true;
    }

    /// A socket connected to the collector, or -1.
    int connectSocket() const {
        int s = -1;
        if (opts.network == SyslogNetwork::Local) {
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            const std::string& path = opts.address.empty() ? defaultPath : opts.address;
            if (path.size() >= sizeof a.sun_path) return -1;
            std::memcpy(a.sun_path, path.data(), path.size());
            s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (s < 0) return -1;
            if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(s);
                return -1;
            }
        } else {
            addrinfo hints{};
            hints.ai_socktype = tcp() ? SOCK_STREAM : SOCK_DGRAM;
            addrinfo* list = nullptr;
            if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return -1;
            for (addrinfo* ai = list; ai != nullptr && s < 0; ai = ai->ai_next) {
                s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                             ai->ai_protocol);
                if (s < 0) continue;
                const bool ok = ::connect(s, ai->ai_addr, ai->ai_addrlen) == 0 ||
                                (errno == EINPROGRESS && connected(s));
                if (!ok) {
                    ::close(s);
                    s = -1;
                }
            }
            ::freeaddrinfo(list);
            if (s >= 0) ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
        }
        return s;
    }

    // ---- sending ----------------------------------------------------------

    void drop(std::uint64_t n) {
        droppedUnreported += n;
        droppedTotal += n;
    }

    void trimBacklog() {
        while (backlog.size() > opts.backlog) {
            // A frame partly written is kept: the oldest after it goes.
            backlog.erase(backlog.begin() + (frontSent > 0 && backlog.size() > 1 ? 1 : 0));
            drop(1);
        }
    }

    /// Writes TCP frames from the front of the backlog, many at once. A
    /// write that times out leaves the connection as it is: the collector is
    /// slow, not gone, and its kernel still delivers all it holds, so lines
    /// sent again on a new connection would arrive twice. Only an error the
    /// kernel reports (a reset, a peer gone) ends the connection.
    bool sendStream() {
        const auto deadline = steady::now() + opts.timeout;
        while (!backlog.empty()) {
            iovec iov[64];
            std::size_t n = 0, bytes = 0;
            for (; n < std::size(iov) && n < backlog.size(); ++n) {
                iov[n] = {backlog[n].data(), backlog[n].size()};
                bytes += backlog[n].size();
            }
            msghdr m{};
            m.msg_iov = iov;
            m.msg_iovlen = n;
            advance(m, frontSent);
            std::size_t done = frontSent;
            while (done < bytes) {
                const ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    moveToWindow(done);
                    stall(false);
                    return false;
                }
                if (w <= 0) {
                    // A frame cut short cannot go on: the connection is
                    // dropped and whole frames go again on the next.
                    moveToWindow(done);
                    closeConn();
                    return false;
                }
                done += static_cast<std::size_t>(w);
                advance(m, static_cast<std::size_t>(w));
                // A collector that reads only a little at a time holds the
                // caller for one timeout at most.
                if (done < bytes && steady::now() >= deadline) {
                    moveToWindow(done);
                    stall(true);
                    return false;
                }
            }
            moveToWindow(done);
        }
        stalled = false;
        stalls = 0;
        return true;
    }

    /// Writes wait until the socket has room again or `nextTry`: each write
    /// in a row that moved nothing doubles the pause, up to 32 times `retry`,
    /// so a collector that does not read holds the loggers for one timeout in
    /// that many.
    void stall(bool progressed) {
        if (progressed) stalls = 0;
        stalled = true;
        nextTry = steady::now() + opts.retry * (1 << std::min(stalls, 5));
        ++stalls;
    }

    /// A stalled connection takes writes again once the collector has read
    /// enough to make room, or once the pause is over.
    bool writable() const {
        if (!stalled || steady::now() >= nextTry) return true;
        pollfd p{fd, POLLOUT, 0};
        return ::poll(&p, 1, 0) == 1;
    }

    /// The frames fully written among the first `done` bytes of the backlog
    /// move to the window; of one partly written, `frontSent` keeps how much.
    void moveToWindow(std::size_t done) {
        while (!backlog.empty() && done >= backlog.front().size()) {
            done -= backlog.front().size();
            window.push_back(std::move(backlog.front()));
            backlog.pop_front();
        }
        frontSent = backlog.empty() ? 0 : done;
        if (window.size() > 256) trimWindow();
    }

    static void advance(msghdr& m, std::size_t w) {
        while (w > 0 && m.msg_iovlen > 0) {
            if (w >= m.msg_iov->iov_len) {
                w -= m.msg_iov->iov_len;
                ++m.msg_iov;
                --m.msg_iovlen;
            } else {
                m.msg_iov->iov_base = static_cast<char*>(m.msg_iov->iov_base) + w;
                m.msg_iov->iov_len -= w;
                w = 0;
            }
        }
    }

    /// Forgets the window's lines the collector has acknowledged; keeps it
    /// bounded even when it acknowledges nothing (those lines are written:
    /// only the chance to send them again goes).
    void trimWindow() {
        const std::uint64_t acked = ackedBytes() - ackBase;
        while (!window.empty() &&
               (windowStart + window.front().size() <= acked || window.size() > opts.backlog)) {
            windowStart += window.front().size();
            window.pop_front();
        }
    }

    bool sendDatagrams() {
        while (!backlog.empty()) {
            const std::string& line = backlog.front();
            const ssize_t w = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && (errno == EMSGSIZE || errno == ENOBUFS)) {
                backlog.pop_front();  // it can never go; the others may
                drop(1);
                continue;
            }
            if (w < 0) {
                closeConn();
                return false;
            }
            backlog.pop_front();
        }
        return true;
    }

    /// Sends what waits, if the collector can be reached; a Crit record
    /// (`force`) tries to reach it at once.
    void pump(bool force) {
        if (fd >= 0 && !force && !writable()) return;
        for (int round = 0; round < 2 && !backlog.empty(); ++round) {
            if (!open(force || round > 0)) return;
            // A connection that broke while idle shows on the first write;
            // the second round sends on a fresh one what that write lost.
            if (tcp() ? sendStream() : sendDatagrams()) break;
            if (fd >= 0) return;  // stalled: the lines wait for this connection
        }
        if (backlog.empty() && droppedUnreported > 0 && !reporting) {
            reporting = true;
            Record r{.Time = clock::Time::Now(),
                     .Lvl = LvlWarn,
                     .Msg = "Dropped log records",
                     .Ctx = valueList("dropped", droppedUnreported),
                     .Call = callsite::Frame::here(),
                     .KeyNames = recordKeys};
            droppedUnreported = 0;
            std::string line;
            appendLine(line, r);
            backlog.push_back(std::move(line));
            pump(false);
            reporting = false;
        }
    }

    void enqueue(std::string line) {
        backlog.push_back(std::move(line));
        trimBacklog();
    }

    bool flush() {
        std::unique_lock lock(mu);
        pump(true);
        if (!tcp()) return backlog.empty();
        const auto deadline = steady::now() + opts.timeout;
        while (fd >= 0 && backlog.empty() && !window.empty()) {
            trimWindow();
            if (window.empty() || steady::now() >= deadline) break;
            // Between polls the lock is free: loggers go on meanwhile.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lock.lock();
            // A collector that closed the connection shows on a peek.
            char c;
            if (fd >= 0 && ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
                closeConn();
                pump(true);
            }
        }
        return backlog.empty() && window.empty();
    }

    // ---- fork -------------------------------------------------------------

    /// In the child, which has only the thread that forked: the connection
    /// and the lines waiting are the parent's, and a parent thread may have
    /// been inside `Log`, holding the lock with the lists half changed. So
    /// the child takes a fresh lock and fresh lists, and leaves the old ones
    /// as they are (never destroyed: they may be torn).
    void abandonInChild() {
        new (&mu) std::mutex;
        new (&backlog) std::deque<std::string>;
        new (&window) std::deque<std::string>;
        if (fd >= 0) ::close(fd);
        fd = -1;
        windowStart = ackBase = 0;
        frontSent = 0;
        stalled = false;
        stalls = 0;
        droppedUnreported = 0;
        reporting = false;
        nextTry = {};
        failures = 0;
    }

    static inline const std::string defaultPath = "/dev/log";
};

namespace {

/// Every live handler, for the child of a `fork`. Only the list's own lock
/// is held across the fork, never a handler's: another fork handler that
/// runs after this one may still log (an asynchronous handler draining its
/// queue into this one) without waiting on a lock held here.
struct liveCores {
    std::mutex mu;
    std::vector<std::weak_ptr<Syslog::core>> all;
};

liveCores& live() {
    static liveCores& l = *new liveCores;  // used until the very end
    return l;
}

void beforeFork() {
    live().mu.lock();
}

void afterForkParent() {
    live().mu.unlock();
}

void afterForkChild() {
    liveCores& l = live();
    for (const auto& w : l.all) {
        if (auto c = w.lock()) c->abandonInChild();
    }
    l.mu.unlock();
}

void enlist(const std::shared_ptr<Syslog::core>& c) {
    static const bool registered = [] {
        return ::pthread_atfork(beforeFork, afterForkParent, afterForkChild) == 0;
    }();
    (void)registered;
    liveCores& l = live();
    const std::lock_guard lock(l.mu);
    std::erase_if(l.all, [](const auto& w) { return w.expired(); });
    l.all.push_back(c);
}

}  // namespace

Syslog::Syslog(std::shared_ptr<core> c) : c_(std::move(c)) {}

Syslog::~Syslog() {
    const std::lock_guard lock(c_->mu);
    // A frame partly written is finished (within the timeout), or the
    // collector would read half a line.
    c_->pump(c_->frontSent > 0);
    c_->closeConn();
}

std::string Syslog::format(const Record& r) const {
    std::string line;
    c_->appendLine(line, r);
    if (c_->tcp()) line.erase(0, line.find(' ') + 1);
    return line;
}

chainkit::Error Syslog::Log(Record& r) {
    resolveLazies(r);
    std::string line;  // formatted before the lock: a value's text may log
    line.reserve(256);
    c_->appendLine(line, r);
    const std::lock_guard lock(c_->mu);
    c_->enqueue(std::move(line));
    c_->pump(r.Lvl == LvlCrit);
    if (r.Lvl == LvlCrit && !c_->backlog.empty()) return ErrSyslogPending;
    return {};
}

chainkit::Error Syslog::LogBatch(std::span<OwnedRecord> records) {
    std::vector<std::string> lines;
    lines.reserve(records.size());
    bool crit = false;
    for (OwnedRecord& k : records) {
        resolveLazies(k.record());
        c_->appendLine(lines.emplace_back(), k.record());
        crit = crit || k.record().Lvl == LvlCrit;
    }
    const std::lock_guard lock(c_->mu);
    for (std::string& l : lines) c_->enqueue(std::move(l));
    c_->pump(crit);
    if (crit && !c_->backlog.empty()) return ErrSyslogPending;
    return {};
}

chainkit::Error Syslog::Flush() {
    if (c_->flush()) return {};
    return ErrSyslogPending;
}

std::uint64_t Syslog::Dropped() const {
    const std::lock_guard lock(c_->mu);
    return c_->droppedTotal;
}

std::pair<std::shared_ptr<Syslog>, chainkit::Error> SyslogHandler(SyslogOptions opts) {
    if (opts.facility < 0 || opts.facility > 23) return Fail{ErrSyslogFacility};
    if (opts.sdID.empty() || opts.sdID.size() > 32 ||
        !std::all_of(opts.sdID.begin(), opts.sdID.end(),
                     [](char c) { return sdNameChar(static_cast<unsigned char>(c)); })) {
        return Fail{ErrSyslogSDID};
    }
    std::string host, port;
    if (opts.network != SyslogNetwork::Local) {
        if (opts.address.empty()) opts.address = "127.0.0.1";
        if (!splitHostPort(opts.address, host, port)) return Fail{ErrSyslogAddress};
    }
    opts.backlog = std::max<std::size_t>(opts.backlog, 1);
    const std::string app = headerField(
        opts.appName.empty() ? std::string_view(program_invocation_short_name) : opts.appName, 48);
    const std::string msgID = headerField(opts.msgID, 32);
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    auto c = std::make_shared<Syslog::core>(std::move(opts), std::move(host), std::move(port));
    c->hostname = ' ' + headerField(name, 255) + ' ' + app + ' ';
    c->prefixTail = ' ' + msgID + ' ';
    enlist(c);
    {
        const std::lock_guard lock(c->mu);
        c->open(true);  // may fail: the collector can come up later
    }
    return Ok(std::make_shared<Syslog>(std::move(c)));
}

}  // namespace chainkit::log
