// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// The endpoint Prometheus scrapes: GET /metrics answered with the text
/// format of the moment, served by libmicrohttpd on event loops of its own,
/// so that idle and slow clients hold no thread. Optionally behind TLS and
/// basic auth, set up by an exporter web configuration file (webconfig.hpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "chainkit/metrics/registry.hpp"
#include "chainkit/platform/error/error.hpp"

namespace chainkit::prometheus {

/// A running endpoint; destroying it stops it.
class CHAINKIT_API Server {
public:
    /// Fills the body of one scrape. Called on the server's threads, several
    /// at once when scrapes overlap; it must not throw.
    using Render = std::function<void(std::string& body)>;

    /// How the endpoint listens and what it allows each client.
    struct Options {
        /// "host:port" or "[v6 host]:port" to listen on; port 0 lets the kernel
        /// pick one (see `Port`). A bare port means 127.0.0.1.
        std::string address = "127.0.0.1:0";
        /// Event loops, each with a thread of its own, that serve any number of
        /// connections between them; scrapes are rendered on them, so this many
        /// render at once.
        int threads = 2;
        /// Connections open at once; one more closes the oldest of those that
        /// have not yet sent a whole request.
        int maxConnections = 2048;
        /// What a connection is given from its accept to its close, request
        /// and response together; then it is closed, whatever it was doing.
        std::chrono::milliseconds deadline = std::chrono::seconds(10);
        /// A connection's buffer for its request head (a Prometheus request is
        /// under 1 KB; a larger head gets 431).
        std::size_t connectionMemory = 16 * 1024;
        /// An exporter web configuration file (TLS, basic auth, response
        /// headers), read once at start; empty for plain HTTP.
        std::string webConfigFile = {};
        /// `Start(Registry)` adds the process's figures (`ExpositionOptions`).
        bool processMetrics = false;
    };

    /// Listens and serves `render`'s text at /metrics (GET and HEAD; other
    /// methods get 405, other paths 404, nothing is served from files). Each
    /// connection carries one scrape. An address that cannot be listened on
    /// gives an error such as
    /// "metrics endpoint 127.0.0.1:9100: cannot listen: Address already in use",
    /// a bad web configuration one such as "metrics endpoint 127.0.0.1:9100:
    /// web config /etc/web.yml: tls_server_config: key_file is missing".
    ///
    /// Basic auth's bcrypt runs on a thread of its own, for at most 64
    /// requests waiting (more get 503), never on a loop; credentials that
    /// passed are remembered for the server's life as an HMAC under a key of
    /// its own, so a scraper is checked by bcrypt once.
    ///
    /// Bounds, whatever clients do: `threads` + 1 threads (the loops and the
    /// one that closes connections at their deadline), + 1 with basic auth;
    /// at most `maxConnections` connections (a few more for a moment) of
    /// `connectionMemory` bytes each, and a body for each connection being
    /// answered.
    [[nodiscard]] static std::pair<std::unique_ptr<Server>, Error> Start(Render render,
                                                                         Options options);
    /// `Start(render, Options())`: plain HTTP on a port of the kernel's pick.
    [[nodiscard]] static std::pair<std::unique_ptr<Server>, Error> Start(Render render) {
        return Start(std::move(render), Options());
    }
    /// Serves `r` of the moment of each scrape, in the format its Accept
    /// header asks for (`RenderExposition`); `r` shares its metrics, so it is
    /// kept.
    [[nodiscard]] static std::pair<std::unique_ptr<Server>, Error> Start(metrics::Registry r,
                                                                         Options options);
    /// `Start(r, Options())`: plain HTTP on a port of the kernel's pick.
    [[nodiscard]] static std::pair<std::unique_ptr<Server>, Error> Start(metrics::Registry r) {
        return Start(std::move(r), Options());
    }

    /// The port it listens on, the kernel's pick for port 0.
    std::uint16_t Port() const noexcept { return port_; }

    /// Stops listening, closes every connection (a scrape being rendered is
    /// finished first) and joins the threads. Safe to call more than once; the
    /// destructor calls it.
    void Stop();
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

private:
    struct Context;
    static std::pair<std::unique_ptr<Server>, Error> start(
        std::function<std::string_view(std::string_view accept, std::string& body)> render,
        Options options);
    Server() = default;
    std::unique_ptr<Context> ctx_;
    std::uint16_t port_ = 0;
};

}  // namespace chainkit::prometheus
