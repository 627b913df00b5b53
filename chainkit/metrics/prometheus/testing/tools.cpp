#include "chainkit/metrics/prometheus/testing/tools.hpp"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program; both spawns pass it on, so children inherit the
// environment.
extern char** environ;

namespace chainkit::prometheus::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers lead into the strings of `argv`, which must stay alive and unchanged until the
// spawn has returned. The null at the end marks where the list stops.
std::vector<char*> argvOf(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

/// Waits for `pid` until `deadline`; the exit status, or -1 for a signal.
/// Kills it at the deadline.
int reap(pid_t pid, Clock::time_point deadline, bool& timedOut) {
    for (;;) {
        int status = 0;
        // WNOHANG gives 0 while the child still runs, so the loop can look at the clock between
        // checks.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR) return -1;
        if (Clock::now() >= deadline) {
            // SIGKILL cannot be caught, so the blocking wait after it ends, and it collects the
            // child so that no zombie is left.
            timedOut = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

bool Executable(const char* path) {
    return ::access(path, X_OK) == 0;
}

bool HavePrometheusClient() {
    // The path is tested first, which spares a spawn where there is no interpreter. The import
    // exits with 0 only if the module loads.
    return Executable(python) &&
           Run({python, "-c", "import prometheus_client.parser"}, "").status == 0;
}

Output Run(const std::vector<std::string>& argv, std::string_view in,
           std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    // Close-on-exec leaves the child just the copies made by dup2 as 0, 1 and 2. Otherwise it
    // would also hold the write end of its own input and never see that input end.
    std::array<int, 2> pin{}, pout{}, perr{};
    if (::pipe2(pin.data(), O_CLOEXEC) || ::pipe2(pout.data(), O_CLOEXEC) ||
        ::pipe2(perr.data(), O_CLOEXEC)) {
        throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
    posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
    posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
    pid_t pid = -1;
    std::vector<char*> args = argvOf(argv);
    const int spawned = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    // The parent then closes the child's ends. While it held the write ends of the output pipes
    // itself, the reads below would never reach end of file.
    posix_spawn_file_actions_destroy(&fa);
    ::close(pin[0]);
    ::close(pout[1]);
    ::close(perr[1]);
    Output o;
    // posix_spawn returns the error number itself, 0 for success.
    if (spawned != 0) {
        ::close(pin[1]);
        ::close(pout[0]);
        ::close(perr[0]);
        o.err = "cannot run " + argv[0];
        return o;
    }
    ::fcntl(pin[1], F_SETFL, O_NONBLOCK);
    // A slot becomes -1 once its descriptor is closed; poll skips negative descriptors, so the
    // array keeps its fixed order.
    int fds[3] = {pin[1], pout[0], perr[0]};
    // With nothing to send, the child sees the end of its input at once.
    if (in.empty()) {
        ::close(fds[0]);
        fds[0] = -1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Writing and reading take turns in one loop because a child blocked on a full output pipe may
    // stop reading its input. Only the outputs keep the loop going; input left unsent does not.
    while ((fds[1] >= 0 || fds[2] >= 0) && Clock::now() < deadline) {
        pollfd p[3] = {{fds[0], POLLOUT, 0}, {fds[1], POLLIN, 0}, {fds[2], POLLIN, 0}};
        // The wait is at most 50 ms, so the deadline is looked at regularly. After an interruption
        // `revents` is still 0 and the round does nothing.
        if (::poll(p, 3, 50) < 0 && errno != EINTR) break;
        if (fds[0] >= 0 && p[0].revents) {
            // SIGPIPE is ignored, so a child that has closed its input makes this fail with an
            // error, which ends the sending and not the test process. A partial write is kept
            // track of by dropping what was sent.
            const ssize_t n = ::write(fds[0], in.data(), in.size());
            if (n > 0) in.remove_prefix(static_cast<std::size_t>(n));
            if ((n < 0 && errno != EAGAIN) || in.empty()) {
                ::close(fds[0]);
                fds[0] = -1;
            }
        }
        for (int i = 1; i < 3; ++i) {
            // Tests for any event, not just POLLIN: a hang-up has to reach the read as well, whose
            // 0 closes the slot.
            if (fds[i] < 0 || !p[i].revents) continue;
            char buf[65536];
            const ssize_t n = ::read(fds[i], buf, sizeof buf);
            if (n > 0) {
                (i == 1 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i]);
                fds[i] = -1;
            }
        }
    }
    // Whatever a timeout or a failed poll left open is closed before the wait, so the child is not
    // held up by a pipe nobody serves.
    for (const int fd : fds) {
        if (fd >= 0) ::close(fd);
    }
    // The deadline is the same one, not a new timeout: with 9 of 10 seconds used, a child that
    // closed its outputs but runs on has one left.
    o.status = reap(pid, deadline, o.timedOut);
    return o;
}

Process::Process(const std::vector<std::string>& argv, const std::string& logPath) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard error is a copy of the log's descriptor. The two share one file offset, so neither
    // overwrites the other's lines.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args = argvOf(argv);
    if (::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
}

bool Process::Running() {
    if (pid_ < 0 || reaped_) return false;
    int status = 0;
    // A successful wait frees the pid for reuse by the system. `reaped_` remembers it, so the
    // destructor does not signal a stranger.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

Process::~Process() {
    if (!Running()) return;
    ::kill(pid_, SIGTERM);
    bool timedOut = false;
    // Ten seconds to end after SIGTERM, then `reap` kills it.
    reap(pid_, Clock::now() + std::chrono::seconds(10), timedOut);
}

// Binding to port 0 lets the kernel choose, and getsockname tells which it was. The socket is
// closed before the return, so the number is not reserved for the caller; 0 means failure.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

TempDir::TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "chainkit_metrics_XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs a writable string, and the path is
    // stored only afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // This overload reports filesystem errors through `ec`, which keeps them from being thrown out
    // of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

Response Get(int port, const std::string& path, const char* method,
             std::chrono::milliseconds timeout) {
    httplib::Client c("127.0.0.1", port);
    // The client takes whole seconds and microseconds: 1500 ms becomes 1 and 500000.
    const auto seconds = static_cast<time_t>(timeout.count() / 1000);
    const auto micros = static_cast<time_t>(timeout.count() % 1000 * 1000);
    c.set_connection_timeout(seconds, micros);
    c.set_read_timeout(seconds, micros);
    httplib::Request req;
    req.method = method;
    req.path = path;
    Response r;
    const httplib::Result res = c.send(req);
    // Only a missing answer ends here, with `status` left at its initial value. A 404 or 405 is an
    // answer and is returned below.
    if (!res) {
        r.error = httplib::to_string(res.error());
        return r;
    }
    r.status = res->status;
    r.contentType = res->get_header_value("Content-Type");
    r.body = res->body;
    return r;
}

Pushgateway::Pushgateway() {
    // The port is free a moment before the gateway binds it: try again
    // should another program take it meanwhile.
    for (int attempt = 0; attempt < 3 && !ready(); ++attempt) {
        port_ = FreePort();
        process_ = std::make_unique<Process>(
            std::vector<std::string>{
                pushgateway, "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                "--persistence.file=" + dir_.path() + "/data", "--log.level=warn"},
            dir_.path() + "/log");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (process_->Running() && std::chrono::steady_clock::now() < deadline && !ready())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool Pushgateway::ready() const {
    return process_ && Get(port_, "/-/ready", "GET", std::chrono::seconds(1)).status == 200;
}

std::string Pushgateway::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> Pushgateway::lines(std::string_view metric) const {
    std::vector<std::string> out;
    const std::string body = Get(port_, "/metrics").body;
    std::size_t at = 0;
    while (at < body.size()) {
        std::size_t end = body.find('\n', at);
        if (end == std::string::npos) end = body.size();
        const std::string_view line(body.data() + at, end - at);
        if (line.starts_with(metric) && line.size() > metric.size() &&
            (line[metric.size()] == '{' || line[metric.size()] == ' '))
            out.emplace_back(line);
        at = end + 1;
    }
    return out;
}

std::string BcryptOf(const std::string& password, unsigned long cost) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$2b$", cost, nullptr, 0, salt, sizeof salt)) return {};
    crypt_data data{};
    const char* h = crypt_r(password.c_str(), salt, &data);
    return h && h[0] != '*' ? h : "";
}

}  // namespace chainkit::prometheus::testing
