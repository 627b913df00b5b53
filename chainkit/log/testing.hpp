#pragma once

// Test helpers: a handler that keeps copies of the records it sees, a writer
// that keeps its writes, and a guard that puts the root's discard handler back.

#include <unistd.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chainkit/log/handler.hpp"
#include "chainkit/log/root.hpp"

namespace chainkit::log::testing {

struct Recorder {
    std::mutex mu;
    std::vector<Record> records;
    /// Owned copies of the messages, which records only view.
    std::deque<std::string> texts;

    std::shared_ptr<Handler> handler() {
        return newFuncHandler([this](Record& r) {
            const std::lock_guard lock(mu);
            records.push_back(r);
            records.back().Msg = texts.emplace_back(r.Msg);
            return chainkit::Error();
        });
    }
};

/// A writer that keeps each write.
struct Collect final : io::Writer {
    std::vector<std::string> writes;
    std::pair<std::size_t, chainkit::Error> Write(std::string_view b) override {
        writes.emplace_back(b);
        return chainkit::Ok(b.size());
    }
};

/// Everything left to read from `fd`, which it then closes.
inline std::string readAll(int fd) {
    std::string got;
    char buf[512];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return got;
}

/// Installs a recording handler on the root for the scope.
struct RootRecorder : Recorder {
    RootRecorder() { root.SetHandler(handler()); }
    ~RootRecorder() { root.SetHandler(DiscardHandler()); }
    RootRecorder(const RootRecorder&) = delete;
    RootRecorder& operator=(const RootRecorder&) = delete;
};

}  // namespace chainkit::log::testing
