#include "rollup/cmd/internal/io.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rollup::cmd {
namespace {

chainkit::Error systemError(int errnum) {
    return chainkit::NewError(std::strerror(errnum));
}

/// First read size for input of unknown length; a bundle proof is a few KiB.
constexpr std::size_t firstChunk = 64 * 1024;

}  // namespace

chainkit::Error WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A descriptor left non-blocking by whoever shares it: wait
                // until it takes more rather than call the line lost.
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
            }
            return systemError(errno);
        }
        if (n == 0) return chainkit::NewError("write made no progress");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void Complain(std::string_view program, std::string_view text) {
    std::string line;
    line.reserve(program.size() + 2 + text.size() + 1);
    line.append(program).append(": ").append(text) += '\n';
    [[maybe_unused]] const chainkit::Error ignored = WriteAll(STDERR_FILENO, line);
}

std::pair<std::string, chainkit::Error> ReadAll(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return chainkit::Fail{systemError(errno)};
    // One byte over the size, so the read that meets the end needs no growth.
    std::size_t cap = firstChunk;
    if (S_ISREG(st.st_mode) && st.st_size >= 0) cap = static_cast<std::size_t>(st.st_size) + 1;
    std::string buf(cap, '\0');
    std::size_t len = 0;
    for (;;) {
        if (len == buf.size()) buf.resize(buf.size() * 2);
        const ssize_t n = ::read(fd, buf.data() + len, buf.size() - len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return chainkit::Fail{systemError(errno)};
        }
        if (n == 0) break;
        len += static_cast<std::size_t>(n);
    }
    buf.resize(len);
    return chainkit::Ok(std::move(buf));
}

}  // namespace rollup::cmd
