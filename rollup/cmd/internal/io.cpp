#include "rollup/cmd/internal/io.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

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

void ComplainAbout(std::string_view program, std::string_view what, std::string_view name,
                   std::string_view reason) {
    iovec parts[] = {piece(program), piece(": "), piece(what),   piece(" "),
                     piece(name),    piece(": "), piece(reason), piece("\n")};
    writevAll(parts);
}

namespace {

std::string_view shrinkingProgram, shrinkingName;

extern "C" void onBusError(int) {
    // Only async-signal-safe calls: one writev, then _exit.
    ComplainAbout(shrinkingProgram, "cannot read", shrinkingName, "file shrank while being read");
    ::_exit(1);
}

}  // namespace

void ReportShrinkingInput(std::string_view program, std::string_view name) noexcept {
    shrinkingProgram = program;
    shrinkingName = name;
    struct sigaction sa {};
    sa.sa_handler = onBusError;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, nullptr);
}

Input::Input(Input&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      base_(std::exchange(o.base_, nullptr)),
      mapped_(std::exchange(o.mapped_, 0)) {}

Input& Input::operator=(Input&& o) noexcept {
    Input old(std::move(*this));
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    base_ = std::exchange(o.base_, nullptr);
    mapped_ = std::exchange(o.mapped_, 0);
    return *this;
}

Input::~Input() {
    if (mapped_ != 0) ::munmap(base_, mapped_);
}

std::pair<Input, chainkit::Error> ReadAll(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return chainkit::Fail{systemError(errno)};
    Input in;
    std::size_t cap = firstChunk;
    if (S_ISREG(st.st_mode)) {
        // Mapped from where the descriptor stands (standard input may have
        // been read into already), and left at the end, as reading would.
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        if (at >= 0 && st.st_size > at) {
            const auto page = static_cast<off_t>(::sysconf(_SC_PAGESIZE));
            const off_t start = at / page * page;
            const auto len = static_cast<std::size_t>(st.st_size - start);
            void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, start);
            if (p != MAP_FAILED && ::lseek(fd, st.st_size, SEEK_SET) >= 0) {
                in.base_ = static_cast<char*>(p);
                in.mapped_ = len;
                in.data_ = in.base_ + (at - start);
                in.size_ = static_cast<std::size_t>(st.st_size - at);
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
    }
    return chainkit::Ok(std::move(in));
}

}  // namespace rollup::cmd
