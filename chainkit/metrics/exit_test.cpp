// The arbiter's thread stops at exit: a process with live meters ends, and so
// does a child it forks.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace {

TEST(Arbiter, ProcessesWithLiveMetersExit) {
    char name[] = "metrics_exit_probe";
    char* argv[] = {name, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, METRICS_EXIT_PROBE, nullptr, nullptr, argv, environ), 0);
    int st = -1;
    bool ended = false;
    for (int i = 0; i < 3000 && !ended; ++i) {  // up to 30 s
        ended = ::waitpid(pid, &st, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
    }
    ASSERT_TRUE(ended) << "the probe hung at exit";
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
