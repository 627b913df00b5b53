// The logger's sinks beside spdlog's, one line content for both: a file from
// 1 and 8 threads (our FileWriter with a write(2) a line against spdlog's
// basic_file_sink_mt flushed after every line, which writes each line so too;
// and both buffered: ours with a 4 KiB and a 64 KiB buffer, spdlog's as it
// comes, with stdio's buffer of 4 KiB, which spdlog does not let one change); the terminal format
// against spdlog's colour console sink, both writing each line to /dev/null with one write(2)
// (spdlog's sink flushes its FILE after every line); and a call that per-file verbosity turns off
// against one that the handler's level turns off. The bare write(2) of the line is the floor of
// the rows with one write a line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "bench/log_line.hpp"
#include "chainkit/common/format.hpp"
#include "chainkit/common/types.hpp"
#include "chainkit/log/file.hpp"
#include "chainkit/log/format.hpp"
#include "chainkit/log/handler.hpp"
#include "chainkit/log/root.hpp"
#include "chainkit/log/terminal.hpp"

// g++ sees the replaced operators' malloc and free meet inlined and takes
// them for a mismatched new and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every allocation counted, per thread (a shared counter would be one more
// contended line for the threaded rows), so the file rows report what a
// record allocates ("allocs" a call: the loop's allocations over its calls).
namespace {
constinit thread_local std::uint64_t allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
    ++allocations;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using namespace chainkit;

/// Runs the loop of `state` over `call` and reports its allocations a call.
template <class Call>
void countedLoop(benchmark::State& state, Call&& call) {
    const std::uint64_t before = allocations;
    for (auto _ : state) call();
    const std::uint64_t made = allocations - before;
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(made), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations());
}

using bench::benchHash, bench::message;

/// Where the file benchmarks write: $BENCH_DIR (bench/README.md uses
/// /dev/shm, so that the disk's noise stays out), else the temporary folder.
std::string benchFile(const char* name) {
    const char* dir = std::getenv("BENCH_DIR");
    return (std::filesystem::path(dir ? dir : std::filesystem::temp_directory_path().c_str()) /
            name)
        .string();
}

// ---- a file ---------------------------------------------------------------------

// One logger and one spdlog logger per run, shared by its threads: made before
// the threads start and dropped after they end, each on a new file.

std::unique_ptr<log::logger> ourFile;

/// `buffer`: FileOptions::BufferBytes (0: a write(2) a line).
template <std::size_t buffer>
void openOurFile(const benchmark::State&) {
    const std::string path = benchFile("chainkit-bench.log");
    std::filesystem::remove(path);
    auto [h, err] = log::FileHandler(path, log::LogfmtFormat(), {.BufferBytes = buffer});
    if (err) std::abort();
    ourFile = std::make_unique<log::logger>(h);
}
void closeOurFile(const benchmark::State&) {
    ourFile.reset();
    std::filesystem::remove(benchFile("chainkit-bench.log"));
}

void BM_FileOurs(benchmark::State& state) {
    const common::Hash h = benchHash();
    const log::logger& l = *ourFile;
    countedLoop(state,
                [&] { l.Info(message, "text", "some value", "number", 1234567, "hash", h); });
}

/// The line without the Hash, which the value holds in place and writes
/// straight into the line: what the Hash itself costs.
void BM_FileOursNoHash(benchmark::State& state) {
    const log::logger& l = *ourFile;
    countedLoop(state, [&] { l.Info(message, "text", "some value", "number", 1234567); });
}
BENCHMARK(BM_FileOursNoHash)
    ->Setup(openOurFile<0>)
    ->Teardown(closeOurFile)
    ->Threads(1)
    ->UseRealTime();
BENCHMARK(BM_FileOursNoHash)
    ->Name("BM_FileOursNoHashBuffered64K")
    ->Setup(openOurFile<65536>)
    ->Teardown(closeOurFile)
    ->Threads(1)
    ->UseRealTime();
BENCHMARK(BM_FileOurs)
    ->Setup(openOurFile<0>)
    ->Teardown(closeOurFile)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

BENCHMARK(BM_FileOurs)
    ->Name("BM_FileOursBuffered64K")
    ->Setup(openOurFile<65536>)
    ->Teardown(closeOurFile)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_FileOurs)
    ->Name("BM_FileOursBuffered4K")
    ->Setup(openOurFile<4096>)
    ->Teardown(closeOurFile)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

std::shared_ptr<spdlog::logger> spdlogFile;

template <bool flushEach>
void openSpdlogFile(const benchmark::State&) {
    const std::string path = benchFile("spdlog-bench.log");
    std::filesystem::remove(path);
    spdlogFile = std::make_shared<spdlog::logger>(
        "bench", std::make_shared<spdlog::sinks::basic_file_sink_mt>(path));
    spdlogFile->set_pattern("t=%Y-%m-%dT%H:%M:%S%z lvl=%l msg=%v");
    if (flushEach) spdlogFile->flush_on(spdlog::level::trace);
}
void closeSpdlogFile(const benchmark::State&) {
    spdlogFile.reset();
    std::filesystem::remove(benchFile("spdlog-bench.log"));
}

void BM_FileSpdlog(benchmark::State& state) {
    const common::Hash h = benchHash();
    spdlog::logger& lg = *spdlogFile;
    // The Hash through its own fmt formatter, as our line asks it for String.
    countedLoop(state, [&] {
        lg.info("\"{}\" text=\"{}\" number={} hash={}", message, "some value", 1234567, h);
    });
}
BENCHMARK(BM_FileSpdlog)
    ->Name("BM_FileSpdlogBuffered")
    ->Setup(openSpdlogFile<false>)
    ->Teardown(closeSpdlogFile)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_FileSpdlog)
    ->Name("BM_FileSpdlogFlushed")
    ->Setup(openSpdlogFile<true>)
    ->Teardown(closeSpdlogFile)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// The sinks alone: one finished line (the logfmt line above) appended to a
// file by our FileWriter's Write and by spdlog's sink, whose pattern "%v"
// only copies the text and its line feed.

std::string benchLine() {
    return log::LogfmtFormat()->format(bench::threePairs());
}

std::shared_ptr<log::FileWriter> ourSink;

template <std::size_t buffer>
void openOurSink(const benchmark::State&) {
    const std::string path = benchFile("chainkit-bench.log");
    std::filesystem::remove(path);
    auto [w, err] = log::FileWriter::Open(path, {.BufferBytes = buffer});
    if (err) std::abort();
    ourSink = w;
}
void closeOurSink(const benchmark::State&) {
    ourSink.reset();
    std::filesystem::remove(benchFile("chainkit-bench.log"));
}

void BM_SinkOurs(benchmark::State& state) {
    const std::string line = benchLine();
    log::FileWriter& w = *ourSink;
    for (auto _ : state) benchmark::DoNotOptimize(w.Write(line).first);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SinkOurs)
    ->Setup(openOurSink<0>)
    ->Teardown(closeOurSink)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_SinkOurs)
    ->Name("BM_SinkOursBuffered64K")
    ->Setup(openOurSink<65536>)
    ->Teardown(closeOurSink)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_SinkOurs)
    ->Name("BM_SinkOursBuffered4K")
    ->Setup(openOurSink<4096>)
    ->Teardown(closeOurSink)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

std::shared_ptr<spdlog::sinks::basic_file_sink_mt> spdlogSink;

void openSpdlogSink(const benchmark::State&) {
    const std::string path = benchFile("spdlog-bench.log");
    std::filesystem::remove(path);
    spdlogSink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path);
    spdlogSink->set_pattern("%v");
}
void closeSpdlogSink(const benchmark::State&) {
    spdlogSink.reset();
    std::filesystem::remove(benchFile("spdlog-bench.log"));
}

template <bool flushEach>
void BM_SinkSpdlog(benchmark::State& state) {
    std::string line = benchLine();
    line.pop_back();  // the pattern adds the line feed
    spdlog::sinks::basic_file_sink_mt& sink = *spdlogSink;
    const spdlog::details::log_msg msg("bench", spdlog::level::info, line);
    for (auto _ : state) {
        sink.log(msg);
        if (flushEach) sink.flush();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SinkSpdlog<false>)
    ->Name("BM_SinkSpdlogBuffered")
    ->Setup(openSpdlogSink)
    ->Teardown(closeSpdlogSink)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_SinkSpdlog<true>)
    ->Name("BM_SinkSpdlogFlushed")
    ->Setup(openSpdlogSink)
    ->Teardown(closeSpdlogSink)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// The floor of the rows with one write a line: a write(2) of the finished line
// to a file opened with O_APPEND, and nothing else (8 threads: no lock of
// their own, the kernel orders the appends).

int bareFile = -1;
void openBareFile(const benchmark::State&) {
    const std::string path = benchFile("bare-bench.log");
    std::filesystem::remove(path);
    bareFile = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (bareFile < 0) std::abort();
}
void closeBareFile(const benchmark::State&) {
    ::close(bareFile);
    std::filesystem::remove(benchFile("bare-bench.log"));
}

void BM_FileBareWrite(benchmark::State& state) {
    const std::string line = benchLine();
    for (auto _ : state) {
        if (::write(bareFile, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            std::abort();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileBareWrite)
    ->Setup(openBareFile)
    ->Teardown(closeBareFile)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// ---- the terminal format --------------------------------------------------------

int devNull() {
    static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}

void BM_TerminalOurs(benchmark::State& state) {
    const common::Hash h = benchHash();
    const log::logger l(
        log::StreamHandler(std::make_shared<io::FdWriter>(devNull()), log::TerminalFormat(true)));
    for (auto _ : state) l.Info(message, "text", "some value", "number", 1234567, "hash", h);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TerminalOurs);

void BM_TerminalSpdlog(benchmark::State& state) {
    std::FILE* f = ::fdopen(::dup(devNull()), "w");
    {
        auto sink = std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
            f, spdlog::color_mode::always);
        spdlog::logger lg("bench", sink);
        // The coloured level, the short time, the message in its column.
        lg.set_pattern("%^%-5!L%$ [%m-%d|%H:%M:%S.%e] %v");
        const common::Hash h = benchHash();
        for (auto _ : state) {
            lg.info("{:<40} text=\"{}\" number={} hash={}", message, "some value", 1234567, h);
        }
    }
    std::fclose(f);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TerminalSpdlog);

}  // namespace
