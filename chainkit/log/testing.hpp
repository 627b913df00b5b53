#pragma once

// Test helpers: a handler that keeps copies of the records it sees, and a
// guard that puts the root's discard handler back.

#include <memory>
#include <mutex>
#include <vector>

#include "chainkit/log/handler.hpp"
#include "chainkit/log/root.hpp"

namespace chainkit::log::testing {

struct Recorder {
    std::mutex mu;
    std::vector<Record> records;

    std::shared_ptr<Handler> handler() {
        return newFuncHandler([this](Record& r) {
            const std::lock_guard lock(mu);
            records.push_back(r);
            return Error();
        });
    }
};

/// Installs a recording handler on the root for the scope.
struct RootRecorder : Recorder {
    RootRecorder() { root.SetHandler(handler()); }
    ~RootRecorder() { root.SetHandler(DiscardHandler()); }
    RootRecorder(const RootRecorder&) = delete;
    RootRecorder& operator=(const RootRecorder&) = delete;
};

}  // namespace chainkit::log::testing
