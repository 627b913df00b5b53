/* Runs one command with standard output on /dev/null, or with --pipe on a
 * pipe that this process reads to its end, and prints its wall time in
 * nanoseconds and its peak RSS in KiB. A small static process of its own,
 * because the peak RSS of a child counts what it held before exec: spawned
 * from the Python that drives the runs, every program would start at
 * Python's size.
 *   calldata_run_once [--pipe] PROGRAM [ARG...] */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const int piped = argc > 1 && strcmp(argv[1], "--pipe") == 0;
    if (piped) {
        ++argv;
        --argc;
    }
    if (argc < 2) return 2;
    int out[2] = {-1, -1};
    if (piped ? pipe(out) != 0 : (out[1] = open("/dev/null", O_WRONLY)) < 0) return 2;
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        if (piped) close(out[0]);
        execv(argv[1], argv + 1);
        _exit(127);
    }
    if (piped) {
        /* The reader every program meets: 64 KiB reads until the end. */
        static char buf[64 * 1024];
        close(out[1]);
        while (read(out[0], buf, sizeof buf) > 0) {
        }
    }
    int status = 0;
    struct rusage ru;
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return 2;
    clock_gettime(CLOCK_MONOTONIC, &b);
    const long long ns = (b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
    printf("%lld %ld\n", ns, ru.ru_maxrss);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
