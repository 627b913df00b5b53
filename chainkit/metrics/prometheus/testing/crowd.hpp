#pragma once

/// Careless and hostile clients of an endpoint: connections that connect and
/// send nothing, and ones that send a request's head a line at a time.

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace chainkit::prometheus::testing {

class Crowd {
public:
    /// Opens `idle` silent connections and `trickling` ones that send a
    /// header line every `every` to 127.0.0.1:`port`, raising the process's
    /// descriptor limit as far as it may go for them. Connections the server
    /// closes are not opened again.
    Crowd(int port, int idle, int trickling,
          std::chrono::milliseconds every = std::chrono::milliseconds(500));
    ~Crowd();
    /// How many of the connections are open (connected and not closed by the
    /// server when last looked at).
    int Open() const { return open_.load(); }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

private:
    std::vector<int> idle_, trickling_;
    std::atomic<int> open_{0};
    std::atomic<bool> stop_{false};
    std::thread sender_;
};

/// One scrape of /metrics on a new connection, as Prometheus makes it; its
/// wall time, or a negative duration if it failed or took over `timeout`.
std::chrono::microseconds TimedScrape(int port, std::chrono::milliseconds timeout);

}  // namespace chainkit::prometheus::testing
