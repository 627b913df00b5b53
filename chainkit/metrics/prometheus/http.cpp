#include "chainkit/metrics/prometheus/http.hpp"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "chainkit/metrics/prometheus/exposition.hpp"

namespace chainkit::prometheus {

struct Server::Context {
    /// Fills the body for a request's Accept header and gives its content type.
    std::function<std::string_view(std::string_view accept, std::string& body)> render;
    httplib::Server http;
    std::thread listener;
    std::atomic<bool> listened{false};
    int socket = -1;  // the listening socket, cpp-httplib's
    std::mutex stopping;
    bool stopped = false;
};

namespace {

struct HostPort {
    std::string host;
    int port = -1;
};

/// "host:port", "[v6]:port" or a bare port; port -1 when it is not one.
HostPort split(std::string_view address) {
    HostPort hp;
    const std::size_t colon = address.rfind(':');
    std::string_view port = address;
    if (colon != std::string_view::npos) {
        std::string_view host = address.substr(0, colon);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
        hp.host = host;
        port = address.substr(colon + 1);
    } else {
        hp.host = "127.0.0.1";
    }
    int n = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec == std::errc() && end == port.data() + port.size() && !port.empty() && n >= 0 &&
        n <= 65535 && !hp.host.empty()) {
        hp.port = n;
    }
    return hp;
}

}  // namespace

namespace {

using Negotiated = std::function<std::string_view(std::string_view accept, std::string& body)>;

}  // namespace

std::pair<std::unique_ptr<Server>, Error> Server::Start(Render render, Options options) {
    return start(
        [render = std::move(render)](std::string_view, std::string& body) {
            render(body);
            return textContentType;
        },
        std::move(options));
}

std::pair<std::unique_ptr<Server>, Error> Server::start(Negotiated render, Options options) {
    const auto fail = [&](std::string_view why) {
        return Fail{NewError("metrics endpoint " + options.address + ": " + std::string(why))};
    };
    const HostPort hp = split(options.address);
    if (hp.port < 0) return fail("want host:port");

    std::unique_ptr<Server> server(new Server());
    server->ctx_ = std::make_unique<Context>();
    Context& ctx = *server->ctx_;
    ctx.render = std::move(render);
    const int threads = options.threads < 1 ? 1 : options.threads;
    ctx.http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // One scrape a connection and short waits on idle or stalled clients,
    // which are what Stop waits for.
    ctx.http.set_keep_alive_max_count(1);
    ctx.http.set_keep_alive_timeout(1);
    ctx.http.set_read_timeout(1, 0);
    ctx.http.set_write_timeout(2, 0);
    // cpp-httplib would also set SO_REUSEPORT, which lets a second server
    // take the same port and share its scrapes.
    ctx.http.set_socket_options([&ctx](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ctx.socket = sock;
    });
    ctx.http.Get("/metrics", [&ctx](const httplib::Request& req, httplib::Response& res) {
        std::string body;
        const std::string_view type = ctx.render(req.get_header_value("Accept"), body);
        res.set_content(std::move(body), std::string(type));
    });
    const auto notAllowed = [](const httplib::Request&, httplib::Response& res) {
        res.status = 405;
        res.set_header("Allow", "GET, HEAD");
    };
    ctx.http.Post("/metrics", notAllowed);
    ctx.http.Put("/metrics", notAllowed);
    ctx.http.Patch("/metrics", notAllowed);
    ctx.http.Delete("/metrics", notAllowed);
    ctx.http.Options("/metrics", notAllowed);

    errno = 0;
    int port = hp.port;
    if (port == 0) {
        port = ctx.http.bind_to_any_port(hp.host);  // the kernel's pick, or -1
    } else if (!ctx.http.bind_to_port(hp.host, port)) {
        port = -1;
    }
    if (port <= 0) {
        return fail(errno != 0 ? std::string("cannot listen: ") + std::strerror(errno)
                               : std::string("cannot listen"));
    }
    server->port_ = static_cast<std::uint16_t>(port);
    // cpp-httplib listens with a backlog of 5: more clients at once than that
    // would see their connections dropped and retried a second later.
    ::listen(ctx.socket, SOMAXCONN);
    ctx.listener = std::thread([&ctx] {
        ctx.http.listen_after_bind();
        ctx.listened = true;
    });
    // A stop before the listener runs would go unseen and leave it running.
    while (!ctx.http.is_running() && !ctx.listened) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return Ok(std::move(server));
}

std::pair<std::unique_ptr<Server>, Error> Server::Start(metrics::Registry r, Options options) {
    const ExpositionOptions o{options.processMetrics};
    return start(
        [r = std::move(r), o](std::string_view accept, std::string& body) {
            return RenderExposition(r, accept, body, o);
        },
        std::move(options));
}

void Server::Stop() {
    if (!ctx_) return;
    std::lock_guard lock(ctx_->stopping);
    if (ctx_->stopped || !ctx_->listener.joinable()) return;
    ctx_->http.stop();
    ctx_->listener.join();
    ctx_->stopped = true;
}

Server::~Server() {
    Stop();
}

}  // namespace chainkit::prometheus
