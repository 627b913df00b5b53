// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Acting on signals from a thread: a signal handler only writes a byte to a
/// pipe, and a thread of the watcher's own runs the action, so the action may
/// take locks, allocate and log.

#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "chainkit/log/file.hpp"
#include "chainkit/platform/error/error.hpp"

namespace chainkit::log {

/// A thread that runs an action for a signal; see `Start`.
class CHAINKIT_API SignalWatcher {
public:
    /// Runs `action` on the watcher's thread after the process receives
    /// `signo`, once for one or more signals that arrive while it is busy.
    /// The watcher replaces the signal's disposition, calls a handler that
    /// was installed before it from its own, and puts the old disposition
    /// back when it stops. One watcher per signal at a time.
    [[nodiscard]] static std::pair<std::unique_ptr<SignalWatcher>, chainkit::Error> Start(
        int signo, std::function<void()> action);
    /// Stops: restores the disposition, then ends the thread after the
    /// action in progress, if any.
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

private:
    SignalWatcher(int signo, int stopRead, int stopWrite);
    int signo_;
    int stopRead_, stopWrite_;
    std::thread thread_;
};

/// Reopens every one of `files` on each SIGHUP: logrotate's "create" with a
/// postrotate `kill -HUP`. A file that cannot be reopened keeps writing to
/// the file it has, and the failure is logged through the root logger
/// ("Reopening a log file failed", with "path" and "err").
[[nodiscard]] CHAINKIT_API std::pair<std::unique_ptr<SignalWatcher>, chainkit::Error>
ReopenOnSIGHUP(std::vector<std::shared_ptr<FileWriter>> files);

}  // namespace chainkit::log
