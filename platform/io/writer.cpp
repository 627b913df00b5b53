#include "platform/io/writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace chainkit::io {

std::pair<std::size_t, Error> FdWriter::Write(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const int err = n < 0 ? errno : EIO;
        return {done, NewError(std::string("write: ") + std::strerror(err))};
    }
    return Ok(done);
}

}  // namespace chainkit::io
