/* Times executables in alternation, which pairs them on a loaded machine: each
 * round runs every one once (fork, exec, wait; output to /dev/null, no
 * arguments), and after the warm-up rounds prints each one's median wall time
 * in microseconds, one line each.
 *   process_paired ROUNDS EXE... */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int byValue(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

int main(int argc, char** argv) {
    if (argc < 3 || atoi(argv[1]) <= 0) {
        fprintf(stderr, "usage: %s ROUNDS EXE...\n", argv[0]);
        return 2;
    }
    const int rounds = atoi(argv[1]), warmup = 20, n = argc - 2;
    double* times = malloc(sizeof(double) * (size_t)rounds * (size_t)n);
    const int devnull = open("/dev/null", O_WRONLY);
    if (times == NULL || devnull < 0) {
        perror("process_paired");
        return 2;
    }
    for (int r = -warmup; r < rounds; r++) {
        for (int i = 0; i < n; i++) {
            const double start = now();
            const pid_t pid = fork();
            if (pid == 0) {
                char* args[] = {argv[2 + i], NULL};
                dup2(devnull, STDOUT_FILENO);
                execv(argv[2 + i], args);
                _exit(127);
            }
            int status = 0;
            if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
                WEXITSTATUS(status) != 0) {
                fprintf(stderr, "process_paired: %s failed\n", argv[2 + i]);
                return 1;
            }
            if (r >= 0) times[(size_t)i * (size_t)rounds + (size_t)r] = now() - start;
        }
    }
    for (int i = 0; i < n; i++) {
        double* t = times + (size_t)i * (size_t)rounds;
        qsort(t, (size_t)rounds, sizeof(double), byValue);
        printf("%.1f\n", t[rounds / 2]);
    }
    return 0;
}
