// Makes live meters, so the arbiter's thread runs, then ends the process
// from main and from a forked child: neither exit may hang. Status 0 when
// both ended, 2 when the child had to be killed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "chainkit/metrics/meter.hpp"
#include "chainkit/metrics/timer.hpp"

int main() {
    using namespace chainkit::metrics;
    const Meter m = NewMeter(Gate::Always);
    m.Mark(3);
    const Timer t = NewTimer(Gate::Always);
    t.Time([] {});
    // Fork once the arbiter's thread is parked in its wait: a thread still
    // starting may hold a sanitizer runtime's locks, which a child keeps
    // held forever.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const pid_t child = ::fork();
    if (child == 0) std::exit(0);  // the arbiter's thread is not in this process
    if (child < 0) return 3;
    for (int i = 0; i < 2000; ++i) {  // up to 20 s
        int st = 0;
        if (::waitpid(child, &st, WNOHANG) == child)
            return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : 4;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return 2;
}
