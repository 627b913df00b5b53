#include "chainkit/log/signal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>

#include "chainkit/log/root.hpp"

namespace chainkit::log {
namespace {

/// A signal's pipe and the disposition the watcher replaced. The pipe is made
/// on the signal's first watch and kept for the process: a handler that runs
/// while a watcher stops may still write to it, so it is never closed.
struct signalSlot {
    int readFd = -1;
    std::atomic<int> writeFd{-1};
    struct sigaction old {};
    bool watched = false;
};

constexpr int maxSignal = 65;
constinit signalSlot slots[maxSignal];
constinit std::mutex slotsMu;  // Start and stop

void onSignal(int signo, siginfo_t* info, void* context) {
    const int saved = errno;
    signalSlot& s = slots[signo];
    // The handler that was there first, so it has run when the action does.
    if (s.old.sa_flags & SA_SIGINFO) {
        s.old.sa_sigaction(signo, info, context);
    } else if (s.old.sa_handler != SIG_DFL && s.old.sa_handler != SIG_IGN) {
        s.old.sa_handler(signo);
    }
    if (const int fd = s.writeFd.load(std::memory_order_relaxed); fd >= 0) {
        const char b = 0;
        (void)!::write(fd, &b, 1);  // a full pipe has a wake-up in it already
    }
    errno = saved;
}

chainkit::Error sysError(const std::string& what) {
    return NewError(what + ": " + std::strerror(errno));
}

void drain(int fd) {
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

}  // namespace

SignalWatcher::SignalWatcher(int signo, int stopRead, int stopWrite)
    : signo_(signo), stopRead_(stopRead), stopWrite_(stopWrite) {}

std::pair<std::unique_ptr<SignalWatcher>, chainkit::Error> SignalWatcher::Start(
    int signo, std::function<void()> action) {
    if (signo <= 0 || signo >= maxSignal || signo == SIGKILL || signo == SIGSTOP) {
        return Fail{
            NewError("watch signal " + std::to_string(signo) + ": no such signal to catch")};
    }
    const std::lock_guard lock(slotsMu);
    signalSlot& s = slots[signo];
    if (s.watched) {
        return Fail{NewError("watch signal " + std::to_string(signo) + ": watched already")};
    }
    if (s.readFd < 0) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return Fail{sysError("watch signal: pipe")};
        s.readFd = p[0];
        s.writeFd.store(p[1], std::memory_order_relaxed);
    }
    drain(s.readFd);  // wake-ups left from an earlier watcher
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) return Fail{sysError("watch signal: pipe")};

    struct sigaction sa {};
    sa.sa_sigaction = onSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigemptyset(&sa.sa_mask);
    // The old disposition is in place before the handler can read it.
    if (::sigaction(signo, nullptr, &s.old) != 0 || ::sigaction(signo, &sa, nullptr) != 0) {
        const chainkit::Error err = sysError("watch signal " + std::to_string(signo));
        ::close(stop[0]);
        ::close(stop[1]);
        return Fail{err};
    }
    s.watched = true;

    std::unique_ptr<SignalWatcher> w(new SignalWatcher(signo, stop[0], stop[1]));
    w->thread_ =
        std::thread([signo, sigFd = s.readFd, stopFd = stop[0], action = std::move(action)] {
            // The signal reaches this thread even where the program blocks it
            // in all the others.
            sigset_t mine;
            ::sigemptyset(&mine);
            ::sigaddset(&mine, signo);
            ::pthread_sigmask(SIG_UNBLOCK, &mine, nullptr);
            for (;;) {
                pollfd fds[2] = {{sigFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) continue;  // EINTR
                if (fds[1].revents != 0) return;
                if (fds[0].revents != 0) {
                    drain(sigFd);
                    action();
                }
            }
        });
    return Ok(std::move(w));
}

SignalWatcher::~SignalWatcher() {
    {
        const std::lock_guard lock(slotsMu);
        signalSlot& s = slots[signo_];
        (void)::sigaction(signo_, &s.old, nullptr);
        s.watched = false;
    }
    const char b = 0;
    (void)!::write(stopWrite_, &b, 1);
    thread_.join();
    ::close(stopRead_);
    ::close(stopWrite_);
}

std::pair<std::unique_ptr<SignalWatcher>, chainkit::Error> ReopenOnSIGHUP(
    std::vector<std::shared_ptr<FileWriter>> files) {
    return SignalWatcher::Start(SIGHUP, [files = std::move(files)] {
        for (const auto& f : files) {
            if (const chainkit::Error err = f->Reopen()) {
                log::Error("Reopening a log file failed", "path", f->path(), "err", err);
            }
        }
    });
}

}  // namespace chainkit::log
