/*
 * Pushes a whole byte string into a descriptor, looping until the kernel has taken all of it.
 * Interrupted calls are retried and a full descriptor is waited on; other failures end the loop
 * with the count so far.
 */
#include "platform/io/writer.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/io/sys_write.hpp"

namespace chainkit::io {

namespace {

Error writeError(int err) {
    return NewError(std::string("write: ") + std::strerror(err));
}

}  // namespace

std::pair<std::size_t, Error> FdWriter::Write(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = sysWrite(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking descriptor that is full: wait for room rather
            // than drop the rest of the line.
            pollfd p{fd_, POLLOUT, 0};
            while (::poll(&p, 1, -1) < 0) {
                if (errno != EINTR) return {done, writeError(errno)};
            }
            continue;
        }
        // A result of 0 sets no errno, so EIO is reported; retrying instead could spin forever.
        return {done, writeError(n < 0 ? errno : EIO)};
    }
    return Ok(done);
}

}  // namespace chainkit::io
