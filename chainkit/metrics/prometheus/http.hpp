// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// The endpoint Prometheus scrapes: GET /metrics answered with the text
/// format of the moment, served by cpp-httplib on threads of its own.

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

    struct Options {
        /// "host:port" or "[v6 host]:port" to listen on; port 0 lets the kernel
        /// pick one (see `Port`). A bare port means 127.0.0.1.
        std::string address = "127.0.0.1:0";
        /// Scrapes served at once; more connections wait their turn.
        int threads = 2;
        /// `Start(Registry)` adds the process's figures (`ExpositionOptions`).
        bool processMetrics = false;
    };

    /// Listens and serves `render`'s text at /metrics (GET and HEAD; other
    /// methods get 405, other paths 404, nothing is served from files). Each
    /// connection carries one scrape. An address that cannot be listened on
    /// gives an error such as
    /// "metrics endpoint 127.0.0.1:9100: cannot listen: Address already in use".
    [[nodiscard]] static std::pair<std::unique_ptr<Server>, Error> Start(Render render,
                                                                         Options options);
    [[nodiscard]] static std::pair<std::unique_ptr<Server>, Error> Start(Render render) {
        return Start(std::move(render), Options());
    }
    /// Serves `r` of the moment of each scrape, in the format its Accept
    /// header asks for (`RenderExposition`); `r` shares its metrics, so it is
    /// kept.
    [[nodiscard]] static std::pair<std::unique_ptr<Server>, Error> Start(metrics::Registry r,
                                                                         Options options);
    [[nodiscard]] static std::pair<std::unique_ptr<Server>, Error> Start(metrics::Registry r) {
        return Start(std::move(r), Options());
    }

    /// The port it listens on, the kernel's pick for port 0.
    std::uint16_t Port() const noexcept { return port_; }

    /// Stops listening, lets the scrapes under way finish and joins the
    /// threads: at once, or after at most a second for a client that has
    /// connected and sent nothing (two for one that stopped reading). Safe to
    /// call more than once; the destructor calls it.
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
