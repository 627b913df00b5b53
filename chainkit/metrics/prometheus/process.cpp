/*
 * Reads the process's own figures from /proc and writes them as metric families.
 * `ReadProcessStats` runs `readStat` and then `readFds`, each filling its share of one
 * ProcessStats from small parsers over whole files; the first failure ends the read.
 * `detail::appendProcess` walks the table of families and writes them in the chosen format,
 * skipping those whose names are already claimed. No figures are kept between calls, so a later
 * read shows the state at its own moment.
 */
#include "chainkit/metrics/prometheus/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "chainkit/metrics/prometheus/detail/format.hpp"
#include "chainkit/metrics/prometheus/detail/writers.hpp"
#include "chainkit/metrics/prometheus/exposition.hpp"

namespace chainkit::prometheus {
namespace {

std::string failure(std::string_view path, std::string_view why) {
    return "process metrics: " + std::string(path) + ": " + std::string(why);
}

/// A /proc file whole (their sizes show as 0, so read to the end).
std::pair<std::string, Error> readProc(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail{NewError(failure(path, std::strerror(errno)))};
    std::string out;
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved because close() may overwrite errno before the message is made.
            const int e = errno;
            ::close(fd);
            return Fail{NewError(failure(path, std::strerror(e)))};
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return Ok(std::move(out));
}

// Accepts only a number that fills the whole text: "12" passes, while "", "12kB", "-1" and a value
// past 64 bits fail.
bool parseUint(std::string_view s, std::uint64_t& v) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
}

/// The words of `s` split on blanks.
std::vector<std::string_view> words(std::string_view s) {
    // The words are views into `s`, so the text behind it must outlive the result.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (true) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
        if (i == s.size()) return out;
        const std::size_t start = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
        out.push_back(s.substr(start, i - start));
    }
}

Error readStat(ProcessStats& s) {
    static constexpr const char* path = "/proc/self/stat";
    auto [text, err] = readProc(path);
    if (err) return err;
    // The command name in parentheses may hold blanks and parentheses itself.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return NewError(failure(path, "no command name"));
    const std::vector<std::string_view> f = words(std::string_view(text).substr(close + 1));
    // f[0] is field 3 (the state): utime 14, stime 15, threads 20, start 22,
    // vsize 23, rss 24.
    std::uint64_t utime, stime, threads, start, vsize, rss;
    // A field's index is its number less 3: utime, field 14, is f[11] and rss, field 24, is f[21],
    // so at least 22 words are needed. The size is tested first, before anything is indexed.
    if (f.size() < 22 || !parseUint(f[11], utime) || !parseUint(f[12], stime) ||
        !parseUint(f[17], threads) || !parseUint(f[19], start) || !parseUint(f[20], vsize) ||
        !parseUint(f[21], rss)) {
        return NewError(failure(path, "unexpected fields"));
    }
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    // Both times count clock ticks: at 100 ticks a second, utime 120 and stime 30 give 1.5 s.
    s.CpuSeconds = static_cast<double>(utime + stime) / tick;
    s.Threads = static_cast<double>(threads);
    s.VirtualBytes = static_cast<double>(vsize);
    s.ResidentBytes = static_cast<double>(rss) * page;

    static constexpr const char* statPath = "/proc/stat";
    auto [stat, serr] = readProc(statPath);
    if (serr) return serr;
    // The line feed ties the match to the start of a line; with it the key is 7 characters long,
    // hence the offset below.
    const std::size_t at = stat.find("\nbtime ");
    std::uint64_t boot = 0;
    if (at == std::string::npos) return NewError(failure(statPath, "no btime"));
    const std::size_t from = at + 7, to = stat.find('\n', from);
    if (!parseUint(std::string_view(stat).substr(from, to == std::string::npos ? to : to - from),
                   boot)) {
        return NewError(failure(statPath, "bad btime"));
    }
    // Boot time is in seconds since the epoch and `start` in ticks after boot: with a boot at
    // 1000, 250 ticks at 100 a second give 1002.5.
    s.StartTimeSeconds = static_cast<double>(boot) + static_cast<double>(start) / tick;
    return Error();
}

Error readFds(ProcessStats& s) {
    static constexpr const char* path = "/proc/self/fd";
    DIR* d = ::opendir(path);
    if (!d) return NewError(failure(path, std::strerror(errno)));
    double n = 0;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    // Less the one the listing itself held open.
    s.OpenFds = n - 1;

    static constexpr const char* limits = "/proc/self/limits";
    auto [text, err] = readProc(limits);
    if (err) return err;
    const std::size_t at = text.find("Max open files");
    if (at == std::string::npos) return NewError(failure(limits, "no \"Max open files\""));
    const std::size_t end = text.find('\n', at);
    // 14 is the length of "Max open files". The first word after it is the soft limit, the one in
    // force: a line with 1024 and 4096 gives 1024.
    const std::vector<std::string_view> f = words(
        std::string_view(text).substr(at + 14, end == std::string::npos ? end : end - at - 14));
    std::uint64_t soft = 0;
    if (!f.empty() && f[0] == "unlimited") {
        s.MaxFds = INFINITY;
    } else if (!f.empty() && parseUint(f[0], soft)) {
        s.MaxFds = static_cast<double>(soft);
    } else {
        return NewError(failure(limits, "bad \"Max open files\""));
    }
    return Error();
}

// One row of the table below. A row with `counter` set needs a name ending in "_total", because
// `appendProcess` cuts six characters from it for OpenMetrics.
struct ProcessFamily {
    std::string_view name;  // as text 0.0.4 writes it
    std::string_view help, unit;
    bool counter;
    double ProcessStats::*value;
};

constexpr ProcessFamily processFamilies[] = {
    {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "seconds",
     true, &ProcessStats::CpuSeconds},
    {"process_max_fds", "Maximum number of open file descriptors.", "", false,
     &ProcessStats::MaxFds},
    {"process_open_fds", "Number of open file descriptors.", "", false, &ProcessStats::OpenFds},
    {"process_resident_memory_bytes", "Resident memory size in bytes.", "bytes", false,
     &ProcessStats::ResidentBytes},
    {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
     "seconds", false, &ProcessStats::StartTimeSeconds},
    {"process_threads", "Number of OS threads in the process.", "", false, &ProcessStats::Threads},
    {"process_virtual_memory_bytes", "Virtual memory size in bytes.", "bytes", false,
     &ProcessStats::VirtualBytes},
};

}  // namespace

std::pair<ProcessStats, Error> ReadProcessStats() {
    ProcessStats s;
    // On failure the partly filled stats are dropped and only the error is returned.
    if (Error err = readStat(s)) return Fail{std::move(err)};
    if (Error err = readFds(s)) return Fail{std::move(err)};
    return Ok(s);
}

void detail::appendProcess(std::string& out, const ProcessStats& s, Format format,
                           Written& written) {
    const bool openMetrics = format == Format::OpenMetrics;
    for (const ProcessFamily& f : processFamilies) {
        // For OpenMetrics, "process_cpu_seconds_total" gives the family "process_cpu_seconds"; in
        // the other formats family and sample are the same.
        const std::string sample(f.name);
        // OpenMetrics names a counter's family without "_total".
        const std::string family =
            openMetrics && f.counter ? sample.substr(0, sample.size() - 6) : sample;
        // Both names are claimed before anything is written, so a family that clashes with a
        // registry's own metric is left out whole, header included.
        if (!claim(written, {family, sample})) continue;
        if (format == Format::Protobuf) {
            appendProtobufSample(out, family, f.help, f.counter, s.*f.value);
            continue;
        }
        out += "# HELP ";
        out += family;
        out += ' ';
        out += f.help;
        out += "\n# TYPE ";
        out += family;
        out += f.counter ? " counter\n" : " gauge\n";
        if (openMetrics && !f.unit.empty()) {
            out += "# UNIT ";
            out += family;
            out += ' ';
            out += f.unit;
            out += '\n';
        }
        out += sample;
        out += ' ';
        appendFloat(out, s.*f.value);
        out += '\n';
    }
}

void AppendProcessMetrics(std::string& out, const ProcessStats& s, bool openMetrics) {
    // Starts with no names claimed, so no family is held back by an earlier text. No "# EOF"
    // follows; an OpenMetrics text needs the caller to add it.
    detail::Written written;
    detail::appendProcess(out, s, openMetrics ? Format::OpenMetrics : Format::Text, written);
}

}  // namespace chainkit::prometheus
