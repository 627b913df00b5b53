#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "chainkit/log/format.hpp"
#include "chainkit/log/handler.hpp"
#include "chainkit/log/root.hpp"
#include "chainkit/metrics/metrics.hpp"

extern char** environ;

extern "C" {
void chainkit_hexutil_startup();
void chainkit_log_startup();
void chainkit_metrics_startup(int argc, char** argv, char** envp);
}

namespace {

// An ordinary static initialiser: it runs after the start-up, whatever the
// link order, so it already finds the log package made.
const bool madeBeforeStaticInit = *chainkit::log::StdoutHandler != nullptr;

struct ProbeRun {
    std::string out, err;
    int status = -1;
};

std::string drain(int fd) {
    std::string s;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return s;
}

/// Runs the probe with exactly `argv` (element 0 included).
ProbeRun probe(std::vector<std::string> argv) {
    int out[2], err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    ProbeRun r;
    const int rc = posix_spawn(&pid, METRICS_PROBE, &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    EXPECT_EQ(rc, 0);
    // Outputs are small; reading one after the other cannot block the child.
    r.out = drain(out[0]);
    r.err = drain(err[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(Startup, ScansTheRealArgumentVector) {
    const struct {
        const char* name;
        std::vector<std::string> argv;
        const char* want;
    } cases[] = {
        {"no arguments", {"probe"}, "Enabled=0 EnabledExpensive=0\n"},
        {"--metrics", {"probe", "--metrics"}, "Enabled=1 EnabledExpensive=0\n"},
        {"expensive", {"probe", "--metrics.expensive"}, "Enabled=0 EnabledExpensive=1\n"},
        {"both", {"probe", "--metrics.expensive", "-metrics"}, "Enabled=1 EnabledExpensive=1\n"},
        {"near misses",
         {"probe", "--metrics=true", "--Metrics", "--"},
         "Enabled=0 EnabledExpensive=0\n"},
        // Element 0 is scanned: invoked under the name metrics.
        {"named metrics", {"metrics"}, "Enabled=1 EnabledExpensive=0\n"},
        {"named --metrics.expensive", {"--metrics.expensive"}, "Enabled=0 EnabledExpensive=1\n"},
    };
    for (const auto& [name, argv, want] : cases) {
        SCOPED_TRACE(name);
        const ProbeRun r = probe(argv);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, want);
        // The announcements meet the discard handler: nothing on either stream.
        EXPECT_EQ(r.err, "");
    }
}

TEST(Startup, RanBeforeStaticInitialisers) {
    EXPECT_TRUE(madeBeforeStaticInit);
}

TEST(Startup, RunsOnce) {
    // A second run must not rebuild the package state under running code.
    const std::shared_ptr<chainkit::log::Handler> before = *chainkit::log::StdoutHandler;
    char name[] = "metrics";
    char* argv[] = {name, nullptr};
    chainkit_hexutil_startup();
    chainkit_log_startup();
    chainkit_metrics_startup(1, argv, nullptr);
    EXPECT_EQ(*chainkit::log::StdoutHandler, before);
    EXPECT_FALSE(chainkit::metrics::Enabled);
}

}  // namespace
