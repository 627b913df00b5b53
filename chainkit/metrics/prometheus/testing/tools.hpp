#pragma once

/// What the tests need to put the text format before real readers: running
/// a tool with a deadline, a running server process, free ports, temporary
/// directories and plain HTTP requests (cpp-httplib's client).

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace chainkit::prometheus::testing {

/// Debian's Python, whose modules the distribution installs.
inline constexpr const char* python = "/usr/bin/python3";
inline constexpr const char* promtool = "/usr/bin/promtool";
inline constexpr const char* prometheus = "/usr/bin/prometheus";
inline constexpr const char* pushgateway = "/usr/bin/prometheus-pushgateway";

bool Executable(const char* path);

/// Whether Debian's Python has prometheus_client's text parser.
bool HavePrometheusClient();

struct Output {
    int status = -1;  // the exit status, or -1 after a signal or a timeout
    bool timedOut = false;
    std::string out, err;
};

/// Runs `argv` with `in` on its standard input and waits for it, killing it
/// once `timeout` has passed.
Output Run(const std::vector<std::string>& argv, std::string_view in,
           std::chrono::milliseconds timeout = std::chrono::seconds(60));

/// A child process with its output in a file; killed (SIGTERM, then SIGKILL
/// after a grace period) when destroyed.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::string& logPath);
    ~Process();
    bool Running();
    pid_t pid() const { return pid_; }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

/// A port on 127.0.0.1 that nothing listened on a moment ago, for a server
/// that cannot be told to take port 0.
int FreePort();

/// A new empty directory, removed with everything in it when destroyed.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

private:
    std::string path_;
};

struct Response {
    int status = 0;  // 0 when the request failed
    std::string contentType, body, error;
};

/// GET (or another method) of `path` on 127.0.0.1:`port`, waiting at most
/// `timeout` for the response's head.
Response Get(int port, const std::string& path, const char* method = "GET",
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Debian's Pushgateway on 127.0.0.1, a port of its own, its storage in a
/// directory of its own; stopped when destroyed.
class Pushgateway {
public:
    Pushgateway();
    /// Whether it answers.
    bool ready() const;
    int port() const { return port_; }
    /// "http://127.0.0.1:PORT"
    std::string url() const;
    /// The lines of its /metrics that give a sample of `metric`.
    std::vector<std::string> lines(std::string_view metric) const;

private:
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<Process> process_;
};

/// A bcrypt hash ($2b$) of `password`, of cost 4 (the least: tests need no
/// strength) unless a slow one is wanted. Empty if libxcrypt cannot make one.
std::string BcryptOf(const std::string& password, unsigned long cost = 4);

}  // namespace chainkit::prometheus::testing
