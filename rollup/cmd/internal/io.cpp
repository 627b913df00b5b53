#include "rollup/cmd/internal/io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>

#include "platform/print/hex.hpp"
#include "rollup/cmd/internal/huge_pages.hpp"

namespace rollup::cmd {
namespace {

/// Made before memory runs out, so that saying so allocates nothing.
constinit const chainkit::FixedError errOutOfMemory{outOfMemory};

chainkit::Error systemError(int errnum) {
    if (errnum == ENOMEM) return errOutOfMemory;
    return chainkit::NewError(std::strerror(errnum));
}

/// Waits until `fd` is ready for `events`; false (errno set) when it cannot.
bool waitFor(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, -1) >= 0 || errno == EINTR;
}

/// First mapping for input of unknown length; a bundle proof is a few KiB.
constexpr std::size_t firstChunk = 64 * 1024;

void writevAll(std::span<iovec> parts) {
    // One request; a failure or a short write to standard error is let go.
    [[maybe_unused]] const ssize_t n =
        ::writev(STDERR_FILENO, parts.data(), static_cast<int>(parts.size()));
}

iovec piece(std::string_view s) {
    return {const_cast<char*>(s.data()), s.size()};
}

}  // namespace

chainkit::Error WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // A descriptor left non-blocking by whoever shares it: wait until
            // it takes more rather than call the line lost.
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT)) continue;
            return systemError(errno);
        }
        if (n == 0) return chainkit::NewError("write made no progress");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

chainkit::Error WriteHexLine(int fd, std::initializer_list<std::span<const std::uint8_t>> pieces) {
    // Room for a chunk of digits and the line feed; each step fills what is
    // left of the chunk, then writes it out.
    alignas(64) char buf[hexLineChunk + 1];
    std::size_t used = 0;
    for (std::span<const std::uint8_t> in : pieces) {
        while (!in.empty()) {
            const std::size_t take = std::min(in.size(), (hexLineChunk - used) / 2);
            chainkit::print::hexLower(in.first(take), buf + used);
            used += 2 * take;
            in = in.subspan(take);
            if (hexLineChunk - used < 2) {
                if (chainkit::Error err = WriteAll(fd, {buf, used})) return err;
                used = 0;
            }
        }
    }
    buf[used++] = '\n';
    return WriteAll(fd, {buf, used});
}

void Complain(std::string_view program, std::string_view text) {
    iovec parts[] = {piece(program), piece(": "), piece(text), piece("\n")};
    writevAll(parts);
}

void ComplainAbout(std::string_view program, std::string_view name, std::string_view reason) {
    iovec parts[] = {piece(program), piece(": "),   piece(name),
                     piece(": "),    piece(reason), piece("\n")};
    writevAll(parts);
}

void ComplainAbout(std::string_view program, std::string_view what, std::string_view name,
                   std::string_view reason) {
    iovec parts[] = {piece(program), piece(": "), piece(what),   piece(" "),
                     piece(name),    piece(": "), piece(reason), piece("\n")};
    writevAll(parts);
}

namespace {

// What the bus error handler needs, set while a guard lives.
struct {
    std::string_view program, name;
    const char* begin = nullptr;
    const char* end = nullptr;
    struct sigaction previous {};
} shrinking;

extern "C" void onBusError(int sig, siginfo_t* info, void* context) {
    const auto* at = static_cast<const char*>(info->si_addr);
    if (info->si_code > 0 && at >= shrinking.begin && at < shrinking.end) {
        // Only async-signal-safe calls: one writev, then _exit.
        ComplainAbout(shrinking.program, shrinking.name, "file shrank while being read");
        ::_exit(1);
    }
    // Not ours: as if the guard were not there. A sent signal goes to the
    // previous handler; a fault elsewhere comes back at once, to it.
    const struct sigaction& prev = shrinking.previous;
    if (info->si_code <= 0 && (prev.sa_flags & SA_SIGINFO) != 0) {
        prev.sa_sigaction(sig, info, context);
    } else if (info->si_code <= 0 && prev.sa_handler != SIG_DFL) {
        if (prev.sa_handler != SIG_IGN) prev.sa_handler(sig);
    } else {
        ::sigaction(SIGBUS, &prev, nullptr);
        if (info->si_code <= 0) ::raise(SIGBUS);
    }
}

}  // namespace

ShrinkGuard::ShrinkGuard(const Input& input, std::string_view program, std::string_view name) {
    const std::span<const char> mapping = input.fileMapping();
    if (mapping.empty()) return;
    shrinking.program = program;
    shrinking.name = name;
    shrinking.begin = mapping.data();
    shrinking.end = mapping.data() + mapping.size();
    struct sigaction sa {};
    sa.sa_sigaction = onBusError;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    installed_ = ::sigaction(SIGBUS, &sa, &shrinking.previous) == 0;
}

ShrinkGuard::~ShrinkGuard() {
    if (installed_) ::sigaction(SIGBUS, &shrinking.previous, nullptr);
    shrinking.begin = shrinking.end = nullptr;
}

Input::Input(Input&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      base_(std::exchange(o.base_, nullptr)),
      mapped_(std::exchange(o.mapped_, 0)),
      file_(std::exchange(o.file_, false)) {}

Input& Input::operator=(Input&& o) noexcept {
    Input old(std::move(*this));
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    base_ = std::exchange(o.base_, nullptr);
    mapped_ = std::exchange(o.mapped_, 0);
    file_ = std::exchange(o.file_, false);
    return *this;
}

Input::~Input() {
    if (mapped_ != 0) ::munmap(base_, mapped_);
}

std::pair<Input, chainkit::Error> ReadAll(int fd, std::size_t maxBytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return chainkit::Fail{systemError(errno)};
    // The default only once the input is past a small one's size.
    const auto limit = [&maxBytes](std::uint64_t size) {
        if (maxBytes == defaultLimit) {
            if (size <= smallInput) return false;
            maxBytes = DefaultMaxBytes();
        }
        return size > maxBytes;
    };
    const auto tooBig = [&maxBytes] {
        return chainkit::NewError("input larger than " + std::to_string(maxBytes) +
                                  " bytes (see --max-bytes)");
    };
    Input in;
    std::size_t cap = firstChunk;
    if (S_ISREG(st.st_mode)) {
        // Mapped from where the descriptor stands (standard input may have
        // been read into already), and left at the end, as reading would.
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        if (at >= 0 && st.st_size > at) {
            if (limit(static_cast<std::uint64_t>(st.st_size - at))) return chainkit::Fail{tooBig()};
            const auto page = static_cast<off_t>(::sysconf(_SC_PAGESIZE));
            const off_t start = at / page * page;
            const auto len = static_cast<std::size_t>(st.st_size - start);
            // Not populated up front: the pages come in as the passes reach
            // them (the kernel maps the cached neighbours of each fault too,
            // and reads ahead of a cold file), so a document that fails early
            // costs what was read, not the file's size in time and memory.
            void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, start);
            if (p != MAP_FAILED && ::lseek(fd, st.st_size, SEEK_SET) >= 0) {
                in.base_ = static_cast<char*>(p);
                in.mapped_ = len;
                in.data_ = in.base_ + (at - start);
                in.size_ = static_cast<std::size_t>(st.st_size - at);
                in.file_ = true;
                return chainkit::Ok(std::move(in));
            }
            if (p != MAP_FAILED) ::munmap(p, len);
            // A file that does not map (some file systems) is read instead,
            // into room for all of it and one byte more to meet the end.
            cap = std::max(cap, len + 1);
        }
    }
    void* p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return chainkit::Fail{systemError(errno)};
    in.base_ = in.data_ = static_cast<char*>(p);
    in.mapped_ = cap;
    for (;;) {
        if (in.size_ == in.mapped_) {
            // Doubling by remapping moves page tables, not bytes; a failure
            // is the end of memory (endless input), reported, not thrown.
            if (in.mapped_ > std::numeric_limits<std::size_t>::max() / 2)
                return chainkit::Fail{systemError(ENOMEM)};
            void* q = ::mremap(in.base_, in.mapped_, 2 * in.mapped_, MREMAP_MAYMOVE);
            if (q == MAP_FAILED) return chainkit::Fail{systemError(errno)};
            in.base_ = in.data_ = static_cast<char*>(q);
            in.mapped_ *= 2;
            // Faulting in 4 KiB pages costs more than reading into them.
            AdviseHugePages(q, in.mapped_);
        }
        const ssize_t n = ::read(fd, in.data_ + in.size_, in.mapped_ - in.size_);
        if (n < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLIN)) continue;
            return chainkit::Fail{systemError(errno)};
        }
        if (n == 0) break;
        in.size_ += static_cast<std::size_t>(n);
        if (limit(in.size_)) return chainkit::Fail{tooBig()};
    }
    return chainkit::Ok(std::move(in));
}

namespace {

/// The number that follows `key` in the text of file `path`, in `unit`s;
/// false where there is none.
bool numberIn(const char* path, std::string_view key, std::uint64_t unit, std::uint64_t& v) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[8192];
    std::size_t got = 0;
    for (ssize_t n; got < sizeof buf - 1 && (n = ::read(fd, buf + got, sizeof buf - 1 - got)) > 0;)
        got += static_cast<std::size_t>(n);
    ::close(fd);
    const std::string_view text(buf, got);
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) return false;
    std::size_t i = at + key.size();
    while (i < text.size() && text[i] == ' ') ++i;
    std::uint64_t n = 0;
    if (std::from_chars(text.data() + i, text.data() + text.size(), n).ec != std::errc())
        return false;
    v = n * unit;
    return true;
}

}  // namespace

std::size_t DefaultMaxBytes() noexcept {
    std::uint64_t avail = 0;
    if (!numberIn("/proc/meminfo", "MemAvailable:", 1024, avail)) return unlimited;
    // A control group (version 2) with a limit: what is left under it. The
    // group's path in its hierarchy is the third field of /proc/self/cgroup.
    char line[4096];
    const int fd = ::open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC);
    ssize_t n = fd < 0 ? -1 : ::read(fd, line, sizeof line - 1);
    if (fd >= 0) ::close(fd);
    if (n > 3 && std::string_view(line, 3) == "0::") {
        std::string group(line + 3, static_cast<std::size_t>(n) - 3);
        group.resize(std::min(group.find('\n'), group.size()));
        const std::string dir = "/sys/fs/cgroup" + (group == "/" ? std::string() : group);
        std::uint64_t max = 0, current = 0;
        if (numberIn((dir + "/memory.max").c_str(), "", 1, max) &&
            numberIn((dir + "/memory.current").c_str(), "", 1, current))
            avail = std::min(avail, max > current ? max - current : 0);
    }
    avail = avail / 8 * 7;
    return avail > unlimited ? unlimited : static_cast<std::size_t>(avail);
}

bool WholeCount(std::string_view text, std::uint64_t& n) noexcept {
    if (text.size() > 20) return false;  // more digits than 64 bits have
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, n);
    return ec == std::errc() && stop == end;
}

bool ParseByteCount(std::string_view text, std::size_t& bytes) noexcept {
    std::uint64_t unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 'K':
            case 'k':
                unit = std::uint64_t{1} << 10;
                break;
            case 'M':
            case 'm':
                unit = std::uint64_t{1} << 20;
                break;
            case 'G':
            case 'g':
                unit = std::uint64_t{1} << 30;
                break;
        }
        if (unit != 1) text.remove_suffix(1);
    }
    std::uint64_t n = 0;
    if (!WholeCount(text, n) || n == 0 || n > std::numeric_limits<std::size_t>::max() / unit)
        return false;
    bytes = static_cast<std::size_t>(n * unit);
    return true;
}

}  // namespace rollup::cmd
