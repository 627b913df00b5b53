#pragma once

// Test helpers: a handler that keeps copies of the records it sees, a writer
// that keeps its writes, and a guard that puts the root's discard handler back.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

/// Runs `f` on a thread of its own and waits at most `limit` for it: a hang
/// (a deadlock) ends the process with a message naming `what`, since a
/// deadlocked thread cannot be taken back.
template <class F>
void withinOrAbort(std::chrono::seconds limit, const char* what, F f) {
    std::packaged_task<void()> task(std::move(f));
    std::future<void> done = task.get_future();
    std::thread t(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "hang: %s did not finish within %llds\n", what,
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(3);
    }
    t.join();
    done.get();
}

/// Installs a recording handler on the root for the scope.
struct RootRecorder : Recorder {
    RootRecorder() { root.SetHandler(handler()); }
    ~RootRecorder() { root.SetHandler(DiscardHandler()); }
    RootRecorder(const RootRecorder&) = delete;
    RootRecorder& operator=(const RootRecorder&) = delete;
};

/// A new private (0700) folder for the test, removed with all it holds after it.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "chainkit-log-XXXXXX").string();
        path = ::mkdtemp(t.data()) ? std::filesystem::path(t) : std::filesystem::path();
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    /// The path of `name` in the folder.
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

}  // namespace chainkit::log::testing
