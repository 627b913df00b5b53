#include "chainkit/metrics/prometheus/push.hpp"

#include <httplib.h>

#include <algorithm>
#include <charconv>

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
        if (close == std::string_view::npos) host = {};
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
    const bool portOk = port.empty() ||
                        (std::from_chars(port.data(), port.data() + port.size(), u.port).ptr ==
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

Error send(const char* method, const PushTarget& t, const std::string* body) {
    auto [u, err] = parseUrl(t.URL);
    if (err) return err;
    auto [path, perr] = PushPath(t);
    if (perr) return perr;
    httplib::Client c(u.host, u.port);
    const auto secs = t.Timeout.count() / 1000, usecs = (t.Timeout.count() % 1000) * 1000;
    c.set_connection_timeout(secs, usecs);
    c.set_read_timeout(secs, usecs);
    c.set_write_timeout(secs, usecs);
    httplib::Result res = std::string_view(method) == "PUT"
                              ? c.Put(path, *body, std::string(textContentType))
                          : std::string_view(method) == "POST"
                              ? c.Post(path, *body, std::string(textContentType))
                              : c.Delete(path);
    if (!res)
        return pushError(std::string(method) + " " + t.URL + path + ": " +
                         httplib::to_string(res.error()));
    if (res->status < 200 || res->status > 299) {
        std::string why = res->body.substr(0, 512);
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
        return pushError(std::string(method) + " " + t.URL + path + ": status " +
                         std::to_string(res->status) + (why.empty() ? "" : ": " + why));
    }
    return Error();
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
            return Fail{pushError("grouping label \"" + n + "\" is not a valid label name, is job or comes twice")};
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
