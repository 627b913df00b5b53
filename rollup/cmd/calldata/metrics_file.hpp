#pragma once

/// calldata --metrics-file PATH: the run's own figures, written when it ends
/// in Prometheus' text format for node exporter's textfile collector (the
/// file replaced whole, never seen half-written). Without the option nothing
/// is measured, made or written.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

namespace rollup::cmd {

class RunMetrics {
public:
    /// Off for a null path and a null push URL.
    explicit RunMetrics(const char* path, const char* pushUrl = nullptr);
    ~RunMetrics();

    using Clock = std::chrono::steady_clock;

    /// A document was read: `bytes` of it, since `start`. Documents add up.
    void Read(std::size_t bytes, Clock::time_point start);
    /// A line (or the JSON) is out, since `start`. Documents add up.
    void Printed(Clock::time_point start);

    /// Writes the file with the run's exit status `status`: gauges
    /// calldata_bytes_in, calldata_bytes_out (everything the process handed
    /// to write(2), as the kernel counts it: the line, or the complaint),
    /// calldata_read_seconds,
    /// calldata_print_seconds (decoding, encoding and writing) and
    /// calldata_exit_status. Returns `status`, or 1 with
    /// "<program>: writing metrics file: <reason>" on standard error when the
    /// file cannot be written. With a push URL the same figures go to that
    /// Pushgateway, job "calldata" (PUT), and a failed push gives
    /// "<program>: pushing metrics: <reason>" and 1 likewise. Off, returns
    /// `status` and does nothing.
    int Finish(int status, std::string_view program);

    RunMetrics(const RunMetrics&) = delete;
    RunMetrics& operator=(const RunMetrics&) = delete;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace rollup::cmd
