// calldata: prints the verifier calldata of a bundle proof document read from
// a file or standard input, exactly as calldata-test does for its own; with
// --json, the decoded record as one normalised JSON line instead.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "rollup/cmd/calldata/metrics_file.hpp"
#include "rollup/cmd/internal/io.hpp"
#include "rollup/cmd/internal/print_calldata.hpp"

namespace {

constexpr std::string_view program = "calldata";

constexpr std::string_view usage =
    "usage: calldata [--json] [FILE]\n"
    "Prints the verifier calldata of the bundle proof JSON document in FILE, or on\n"
    "standard input when FILE is \"-\" or absent, as one line of lowercase hex.\n"
    "\n"
    "  --json      print the decoded document instead, as one line of compact JSON:\n"
    "              keys in the records' order and case, no white space, a repeated\n"
    "              key as its last value, unknown keys left out (handy for diffing\n"
    "              two proofs)\n"
    "  --metrics-file PATH\n"
    "              when done, write the run's figures (bytes in and out, seconds\n"
    "              reading and printing, exit status) to PATH in Prometheus' text\n"
    "              format, replacing it whole, for node exporter's textfile collector\n"
    "  -h, --help  print this help\n";

/// A bad command line: what was wrong, then the usage, on standard error.
int usageError(std::string_view what) {
    rollup::cmd::Complain(program, what);
    [[maybe_unused]] const chainkit::Error ignored = rollup::cmd::WriteAll(STDERR_FILENO, usage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = nullptr;
    bool options = true;
    bool json = false;
    const char* metricsFile = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (options && arg == "--") {
            options = false;
        } else if (options && (arg == "--help" || arg == "-h")) {
            if (const chainkit::Error err = rollup::cmd::WriteAll(STDOUT_FILENO, usage)) {
                rollup::cmd::Complain(program, "writing usage: " + err.message());
                return 1;
            }
            return 0;
        } else if (options && arg == "--json") {
            json = true;
        } else if (options && arg == "--metrics-file") {
            if (++i == argc) return usageError("--metrics-file wants a path");
            metricsFile = argv[i];
        } else if (options && arg.starts_with("--metrics-file=")) {
            metricsFile = argv[i] + std::string_view("--metrics-file=").size();
        } else if (options && arg.size() > 1 && arg.front() == '-') {
            return usageError("unknown option " + std::string(arg));
        } else if (path != nullptr) {
            return usageError("too many arguments");
        } else {
            path = argv[i];
        }
    }

    const bool fromStdin = path == nullptr || std::string_view(path) == "-";
    const int fd = fromStdin ? STDIN_FILENO : ::open(path, O_RDONLY | O_CLOEXEC);
    const std::string_view name = fromStdin ? "standard input" : path;
    rollup::cmd::RunMetrics metrics(metricsFile);
    if (fd < 0) {
        rollup::cmd::ComplainAbout(program, "cannot read", name, std::strerror(errno));
        return metrics.Finish(1, program);
    }
    rollup::cmd::ReportShrinkingInput(program, name);
    return metrics.Finish(
        rollup::cmd::ReportingOutOfMemory(
            program, name,
            [&] {
                const auto readStart = rollup::cmd::RunMetrics::Clock::now();
                auto [document, err] = rollup::cmd::ReadAll(fd);
                metrics.Read(document.view().size(), readStart);
                // A file may have been given descriptor 1 when standard output was
                // closed; closing it keeps the calldata from being written anywhere
                // but there. A mapped file stays mapped.
                if (!fromStdin) ::close(fd);
                if (err) {
                    rollup::cmd::ComplainAbout(program, "cannot read", name, err.message());
                    return 1;
                }
                const auto printStart = rollup::cmd::RunMetrics::Clock::now();
                const int status = json ? rollup::cmd::PrintJSON(document.view(), program)
                                        : rollup::cmd::PrintCalldata(document.view(), program);
                metrics.Printed(printStart);
                return status;
            }),
        program);
}
