/*
 * Gathers a run's figures in a registry and, at the end, hands them to a textfile, a push gateway
 * or both. The constructor makes the State only when a path or URL is given; otherwise s_ stays
 * null and Read, Printed and Finish return at once. Read and Printed add to their gauges for each
 * document, then Finish sets the totals known at the end and exports the one registry to each
 * target. Output is counted as a difference from the constructor's reading, so construct the
 * object before anything that should count is written.
 */
#include "rollup/cmd/calldata/metrics_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "chainkit/metrics/prometheus/push.hpp"
#include "chainkit/metrics/prometheus/textfile.hpp"
#include "chainkit/metrics/registry.hpp"
#include "rollup/cmd/internal/io.hpp"

namespace rollup::cmd {

namespace metrics = chainkit::metrics;

struct RunMetrics::State {
    std::string path;     // empty: no file
    std::string pushUrl;  // empty: no push
    metrics::Registry registry = metrics::NewRegistry();
    // The counter's value at construction, taken off in Finish: 500 before and 9500 at the end
    // give 9000 bytes out.
    std::int64_t writtenBefore = 0;
};

namespace {

/// Bytes the process has handed to write(2) so far, all threads together
/// (the kernel's "wchar"), or 0 where the kernel does not tell.
std::int64_t bytesWritten() {
    const int fd = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[512];
    // Reads one byte less than the buffer holds, which leaves room for the NUL that strstr needs.
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    const char* w = std::strstr(buf, "wchar: ");
    // Skips the 7 characters of the label; strtoll then stops at the line's end, so "wchar: 1234"
    // gives 1234.
    return w ? std::strtoll(w + 7, nullptr, 10) : 0;
}

void set(const metrics::Registry& r, const char* name, std::int64_t v, const char* help) {
    r.GetOrRegisterGauge(name, metrics::Gate::Always).first.Update(v);
    r.Describe(name, help);
}

// Several documents in one run add up.
void add(const metrics::Registry& r, const char* name, std::int64_t v, const char* help) {
    r.GetOrRegisterGauge(name, metrics::Gate::Always).first.Inc(v);
    r.Describe(name, help);
}

void addSeconds(const metrics::Registry& r, const char* name, RunMetrics::Clock::time_point start,
                const char* help) {
    const double seconds = std::chrono::duration<double>(RunMetrics::Clock::now() - start).count();
    // A float gauge keeps fractions: 250 ms is added as 0.25, which an integer gauge would lose.
    r.GetOrRegisterGaugeFloat64(name, metrics::Gate::Always).first.Add(seconds);
    r.Describe(name, help);
}

}  // namespace

RunMetrics::RunMetrics(const char* path, const char* pushUrl) {
    if (path == nullptr && pushUrl == nullptr) return;
    s_ = std::make_unique<State>();
    if (path) s_->path = path;
    if (pushUrl) s_->pushUrl = pushUrl;
    s_->writtenBefore = bytesWritten();
}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
RunMetrics::~RunMetrics() = default;

void RunMetrics::Read(std::size_t bytes, Clock::time_point start) {
    if (!s_) return;
    add(s_->registry, "calldata/bytes_in", static_cast<std::int64_t>(bytes),
        "Bytes of the bundle proof documents read.");
    addSeconds(s_->registry, "calldata/read_seconds", start,
               "Seconds spent reading the documents.");
}

void RunMetrics::Printed(Clock::time_point start) {
    if (!s_) return;
    addSeconds(s_->registry, "calldata/print_seconds", start,
               "Seconds spent decoding the documents and writing their calldata.");
}

int RunMetrics::Finish(int status, std::string_view program) {
    if (!s_) return status;
    set(s_->registry, "calldata/bytes_out", bytesWritten() - s_->writtenBefore,
        "Bytes written on standard output and standard error.");
    set(s_->registry, "calldata/exit_status", status, "The run's exit status.");
    // Both totals are fixed by now, so file and gateway get equal figures. A complaint printed
    // below is not in calldata_bytes_out, and a failed export changes the returned status but not
    // the gauge. A file that cannot be written does not keep the push from being tried.
    if (!s_->path.empty()) {
        if (const chainkit::Error err =
                chainkit::prometheus::WriteTextfile(s_->path, s_->registry)) {
            Complain(program, "writing metrics file: " + err.message());
            status = 1;
        }
    }
    if (!s_->pushUrl.empty()) {
        if (const chainkit::Error err =
                chainkit::prometheus::Push(s_->registry, {s_->pushUrl, "calldata", {}})) {
            Complain(program, "pushing metrics: " + err.message());
            status = 1;
        }
    }
    return status;
}

}  // namespace rollup::cmd
