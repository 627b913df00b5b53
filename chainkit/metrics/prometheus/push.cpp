#include "chainkit/metrics/prometheus/push.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "chainkit/metrics/prometheus/exposition.hpp"
#include "chainkit/metrics/prometheus/names.hpp"
#include "chainkit/metrics/prometheus/text.hpp"

namespace chainkit::prometheus {
namespace {

struct Url {
    std::string host;
    int port = 80;
    std::string path;  // without a trailing '/'
};

Error pushError(std::string why) {
    return NewError("metrics push: " + std::move(why));
}

std::pair<Url, Error> parseUrl(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme))
        return Fail{pushError("URL \"" + std::string(url) + "\" is not http://host[:port][/path]")};
    std::string_view rest = url.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    Url u;
    if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
    while (u.path.ends_with('/')) u.path.pop_back();
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            host = {};
        else {
            host = authority.substr(1, close - 1);
            if (close + 1 < authority.size()) {
                if (authority[close + 1] != ':') host = {};
                port = authority.substr(close + 2);
            }
        }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    const bool portOk =
        port.empty() || (std::from_chars(port.data(), port.data() + port.size(), u.port).ptr ==
                             port.data() + port.size() &&
                         u.port > 0 && u.port < 65536);
    if (host.empty() || !portOk || host.find('@') != std::string_view::npos)
        return Fail{pushError("URL \"" + std::string(url) + "\" is not http://host[:port][/path]")};
    u.host = std::string(host);
    return Ok(std::move(u));
}

std::string base64url(std::string_view s) {
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= s.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(s[i]) << 16 |
                           static_cast<unsigned char>(s[i + 1]) << 8 |
                           static_cast<unsigned char>(s[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out += digits[(v >> k) & 63];
    }
    if (i + 1 == s.size()) {
        const unsigned v = static_cast<unsigned char>(s[i]) << 16;
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == s.size()) {
        const unsigned v =
            static_cast<unsigned char>(s[i]) << 16 | static_cast<unsigned char>(s[i + 1]) << 8;
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += '=';
    }
    return out.empty() ? "=" : out;
}

std::string percent(std::string_view s) {
    std::string out;
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            static constexpr char hex[] = "0123456789ABCDEF";
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

void appendLabel(std::string& path, std::string_view name, std::string_view value) {
    path += '/';
    path += name;
    if (value.empty() || value.find('/') != std::string_view::npos) {
        path += "@base64/";
        path += base64url(value);
    } else {
        path += '/';
        path += percent(value);
    }
}

using Clock = std::chrono::steady_clock;

/// A socket closed when it goes.
struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

/// Waits until `fd` is ready for `events` or `deadline` passes.
bool await(int fd, short events, Clock::time_point deadline) {
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

/// Connects to `u` (a numeric address, or a name resolved as the system
/// does) before `deadline`; the reason if not.
std::pair<int, std::string> connectTo(const Url& u, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(u.port);
    if (const int rc = ::getaddrinfo(u.host.c_str(), port.c_str(), &hints, &found); rc != 0)
        return {-1, std::string("cannot resolve host: ") + ::gai_strerror(rc)};
    std::string why = "cannot connect";
    int fd = -1;
    for (const addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int err = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        if (err == EINPROGRESS) {
            socklen_t len = sizeof err;
            err = !await(fd, POLLOUT, deadline)                             ? ETIMEDOUT
                  : ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ? errno
                                                                            : err;
        }
        if (err != 0) {
            why = std::string("cannot connect: ") + std::strerror(err);
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return {fd, fd < 0 ? why : std::string()};
}

/// One request on a connection of its own; the status and at most 512 bytes
/// of the body, or the reason it failed.
Error send(const char* method, const PushTarget& t, const std::string* body) {
    auto [u, err] = parseUrl(t.URL);
    if (err) return err;
    auto [path, perr] = PushPath(t);
    if (perr) return perr;
    const std::string what = std::string(method) + " " + t.URL + path;
    const auto deadline = Clock::now() + t.Timeout;
    const auto [fd, why] = connectTo(u, deadline);
    if (fd < 0) return pushError(what + ": " + why);
    const Socket s{fd};

    std::string request = std::string(method) + " " + path + " HTTP/1.1\r\nHost: " +
                          (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host) +
                          ":" + std::to_string(u.port) + "\r\nConnection: close\r\n";
    if (body) {
        request += "Content-Type: " + std::string(textContentType) +
                   "\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
    }
    request += "\r\n";
    if (body) request += *body;
    for (std::size_t off = 0; off < request.size();) {
        const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
        } else if (n < 0 && errno == EAGAIN) {
            if (!await(fd, POLLOUT, deadline)) return pushError(what + ": timed out sending");
        } else {
            return pushError(what + ": cannot send: " + std::strerror(errno));
        }
    }
    // The answer up to the end of the connection, kept to a bound: only the
    // status line and the start of the body matter.
    constexpr std::size_t keep = 64 * 1024;
    std::string answer;
    char buf[4096];
    while (true) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            if (answer.size() < keep) answer.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno == EINTR) {
        } else if (errno == EAGAIN) {
            if (!await(fd, POLLIN, deadline))
                return pushError(what + ": timed out waiting for the answer");
        } else {
            return pushError(what + ": cannot receive: " + std::strerror(errno));
        }
    }
    // "HTTP/1.1 200 OK"
    int status = 0;
    if (answer.starts_with("HTTP/1.") && answer.size() >= 12 && answer[8] == ' ')
        std::from_chars(answer.data() + 9, answer.data() + 12, status);
    if (status < 100) return pushError(what + ": not an HTTP answer");
    if (status >= 200 && status <= 299) return Error();
    const std::size_t start = answer.find("\r\n\r\n");
    std::string reason = start == std::string::npos ? "" : answer.substr(start + 4, 512);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    return pushError(what + ": status " + std::to_string(status) +
                     (reason.empty() ? "" : ": " + reason));
}

}  // namespace

std::pair<std::string, Error> PushPath(const PushTarget& t) {
    auto [u, err] = parseUrl(t.URL);
    if (err) return Fail{err};
    if (t.Job.empty()) return Fail{pushError("the job is empty")};
    std::string path = u.path + "/metrics";
    appendLabel(path, "job", t.Job);
    metrics::Labels sorted = t.Grouping;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const std::string& n = sorted[i].Name;
        if (!ValidLabelName(n) || n == "job" || (i > 0 && sorted[i - 1].Name == n))
            return Fail{pushError("grouping label \"" + n +
                                  "\" is not a valid label name, is job or comes twice")};
    }
    // In the order given: the gateway keys the group by the set.
    for (const metrics::Label& l : t.Grouping) appendLabel(path, l.Name, l.Value);
    return Ok(std::move(path));
}

Error Push(const metrics::Registry& r, const PushTarget& t) {
    const std::string body = Text(r);
    return send("PUT", t, &body);
}

Error PushAdd(const metrics::Registry& r, const PushTarget& t) {
    const std::string body = Text(r);
    return send("POST", t, &body);
}

Error DeletePushed(const PushTarget& t) {
    return send("DELETE", t, nullptr);
}

}  // namespace chainkit::prometheus
