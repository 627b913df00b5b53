// calldata: prints the verifier calldata of bundle proof documents read from
// files or standard input, exactly as calldata-test does for its own; with
// --json, the decoded records as normalised JSON lines instead.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "rollup/cmd/calldata/metrics_file.hpp"
#include "rollup/cmd/internal/calldata_line.hpp"
#include "rollup/cmd/internal/io.hpp"
#include "rollup/cmd/internal/threaded_passes.hpp"
#include "rollup/cmd/internal/workers.hpp"

namespace {

constexpr std::string_view program = "calldata";

constexpr std::string_view usage =
    "usage: calldata [--json] [--threads N] [--max-bytes N] [FILE...]\n"
    "Prints the verifier calldata of each bundle proof JSON document named, in\n"
    "order, or of standard input for \"-\" or no name, as one line of lowercase hex.\n"
    "A document that fails gives one line \"calldata: FILE: why\" on standard\n"
    "error instead, the others still print, and the status is 1.\n"
    "\n"
    "  --json         print the decoded documents instead, as lines of compact\n"
    "                 JSON: keys in the records' order and case, no white space,\n"
    "                 a repeated key as its last value, unknown keys left out\n"
    "                 (handy for diffing two proofs)\n"
    "  --threads N    threads that check and decode a document of 4 MiB or more\n"
    "                 (default: every core it may run on, from 32 MiB; into a\n"
    "                 pipe one of them decodes)\n"
    "  --max-bytes N  refuse documents larger than N bytes, with a suffix K, M or\n"
    "                 G for KiB, MiB, GiB (default: 7/8 of the memory available)\n"
    "  --metrics-file PATH\n"
    "                 when done, write the run's figures (bytes in and out, seconds\n"
    "                 reading and printing, exit status) to PATH in Prometheus' text\n"
    "                 format, replacing it whole, for node exporter's textfile\n"
    "                 collector (only a regular file, or the one a link names)\n"
    "  --metrics-push URL\n"
    "                 when done, push the same figures to the Pushgateway at URL\n"
    "                 (http://host:port), job \"calldata\", replacing what the job\n"
    "                 pushed last\n"
    "  -h, --help     print this help\n";

/// A bad command line: what was wrong, then the usage, on standard error.
int usageError(std::string_view what) {
    rollup::cmd::Complain(program, what);
    [[maybe_unused]] const chainkit::Error ignored = rollup::cmd::WriteAll(STDERR_FILENO, usage);
    return 2;
}

struct Options {
    bool json = false;
    unsigned threads = 0;  // 0: every core it may run on
    std::size_t maxBytes = rollup::cmd::defaultLimit;
    std::vector<std::string_view> names;
    const char* metricsFile = nullptr;
    const char* metricsPush = nullptr;
};

/// Documents from this size get threads by default. Below it, starting them
/// costs about what they save (measured on 15 cores: 1.05 to 1.1 times one
/// thread's time at 16 MiB, 0.85 times at 32 MiB, 0.4 at 64 MiB).
constexpr std::size_t threadedByDefault = std::size_t{32} << 20;

/// The threads of the first big document, kept for the next ones and parked
/// until the process ends: joining them would cost a millisecond, for
/// nothing.
rollup::cmd::Workers& workers(unsigned threads) {
    static rollup::cmd::Workers* const kept = new rollup::cmd::Workers(threads);
    return *kept;
}

/// A document's pages, dropped on its threads when it is done with, before
/// it is unmapped: unmapping drops them one by one on one thread.
class DropPages {
public:
    DropPages(rollup::cmd::Workers* workers, const rollup::cmd::Input& document) noexcept
        : workers_(workers), document_(document) {}
    ~DropPages() {
        if (workers_ != nullptr) rollup::cmd::DropPagesOnThreads(*workers_, document_.mapping());
    }
    DropPages(const DropPages&) = delete;
    DropPages& operator=(const DropPages&) = delete;

private:
    rollup::cmd::Workers* workers_;
    const rollup::cmd::Input& document_;
};

/// One document: its line on standard output, or its error line on standard
/// error. Returns 0, 1 for a document that failed, or 3 when standard output
/// failed, so that no later document is tried.
int runOne(std::string_view name, const Options& opt, rollup::cmd::RunMetrics& metrics) {
    const bool fromStdin = name == "-";
    const std::string_view shown = fromStdin ? "standard input" : name;
    const int fd =
        fromStdin ? STDIN_FILENO : ::open(std::string(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        rollup::cmd::ComplainAbout(program, shown, std::strerror(errno));
        return 1;
    }
    try {
        const auto readStart = rollup::cmd::RunMetrics::Clock::now();
        auto [document, err] = rollup::cmd::ReadAll(fd, opt.maxBytes);
        metrics.Read(document.view().size(), readStart);
        // A file may have been given descriptor 1 when standard output was
        // closed; closing it keeps the calldata from being written anywhere
        // but there. A mapped file stays mapped.
        if (!fromStdin) ::close(fd);
        if (err) {
            rollup::cmd::ComplainAbout(program, shown, err.message());
            return 1;
        }
        const rollup::cmd::ShrinkGuard guard(document, program, shown);
        const std::string_view doc = document.view();
        // Threads for a document big enough to have a big proof, as many as
        // asked, or all cores from where they pay (asked only then: it reads
        // /sys).
        unsigned threads = 1;
        if (opt.threads != 0 && doc.size() >= rollup::cmd::threadedProof)
            threads = opt.threads;
        else if (opt.threads == 0 && doc.size() >= threadedByDefault)
            threads = rollup::cmd::AvailableCores();
        rollup::cmd::Workers* const pool = !opt.json && threads > 1 ? &workers(threads) : nullptr;
        const DropPages drop(pool, document);
        const auto printStart = rollup::cmd::RunMetrics::Clock::now();
        const rollup::cmd::LineFault fault =
            opt.json ? rollup::cmd::WriteJSONLine(doc, STDOUT_FILENO)
                     : rollup::cmd::WriteCalldataLine(doc, STDOUT_FILENO,
                                                      {.threads = threads, .workers = pool});
        metrics.Printed(printStart);
        if (fault.writing) {
            rollup::cmd::Complain(program,
                                  std::string(opt.json ? "writing JSON: " : "writing calldata: ") +
                                      fault.err.message());
            return 3;
        }
        if (fault.err) {
            rollup::cmd::ComplainAbout(program, shown, rollup::cmd::Describe(doc, fault));
            return 1;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        rollup::cmd::ComplainAbout(program, shown, rollup::cmd::outOfMemory);
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The threads allocate next to nothing, but each one's first allocation
    // would reserve an arena of 64 MiB of address space, which under a memory
    // limit can leave too little to map the next document: they share the
    // main one.
    ::mallopt(M_ARENA_MAX, 1);
    Options opt;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // An option's value: the next word, or what follows "=" in this one.
        const auto value = [&](std::string_view option, std::string_view& v) {
            if (arg == option) {
                if (i + 1 == argc) return false;
                v = argv[++i];
                return true;
            }
            v = arg.substr(option.size() + 1);
            return true;
        };
        const auto is = [&](std::string_view option) {
            return arg == option || (arg.starts_with(option) && arg.size() > option.size() &&
                                     arg[option.size()] == '=');
        };
        std::string_view v;
        if (!options || arg == "-" || arg.empty() || arg.front() != '-') {
            opt.names.push_back(arg);
        } else if (arg == "--") {
            options = false;
        } else if (arg == "--help" || arg == "-h") {
            if (const chainkit::Error err = rollup::cmd::WriteAll(STDOUT_FILENO, usage)) {
                rollup::cmd::Complain(program, "writing usage: " + err.message());
                return 1;
            }
            return 0;
        } else if (arg == "--json") {
            opt.json = true;
        } else if (is("--threads")) {
            std::uint64_t n = 0;
            if (!value("--threads", v) || !rollup::cmd::WholeCount(v, n) || n == 0 || n > 1024)
                return usageError("--threads takes a count from 1 to 1024");
            opt.threads = static_cast<unsigned>(n);
        } else if (is("--max-bytes")) {
            if (!value("--max-bytes", v) || !rollup::cmd::ParseByteCount(v, opt.maxBytes))
                return usageError("--max-bytes takes a byte count such as 64M");
        } else if (is("--metrics-file")) {
            if (!value("--metrics-file", v) || v.empty())
                return usageError("--metrics-file wants a path");
            opt.metricsFile = v.data();  // a whole argv word or its tail: NUL-terminated
        } else if (is("--metrics-push")) {
            if (!value("--metrics-push", v) || v.empty())
                return usageError("--metrics-push wants a URL");
            opt.metricsPush = v.data();
        } else {
            return usageError("unknown option " + std::string(arg));
        }
    }
    if (opt.names.empty()) opt.names.push_back("-");

    rollup::cmd::RunMetrics metrics(opt.metricsFile, opt.metricsPush);
    int status = 0;
    for (const std::string_view name : opt.names) {
        const int s = runOne(name, opt, metrics);
        if (s == 3) return metrics.Finish(1, program);
        status |= s;
    }
    return metrics.Finish(status, program);
}
