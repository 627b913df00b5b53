/*
 * Replaces a file by writing a temporary beside it and renaming that onto the target. The data is
 * synced and closed before the rename, and the directory is synced after it; the first step to
 * fail gives the error its name and its errno text.
 */
#include "platform/io/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/io/writer.hpp"

namespace chainkit::io {
namespace {

Error fail(std::string_view step, std::string_view file, int err) {
    std::string text(step);
    text += ' ';
    text += file;
    text += ": ";
    text += std::strerror(err);
    return NewError(std::move(text));
}

/// Closes a descriptor, keeping the first error.
int closeKeeping(int fd, int err) {
    // EINTR from close does not count as a failure, and an earlier error wins over one from close.
    if (::close(fd) != 0 && err == 0 && errno != EINTR) return errno;
    return err;
}

}  // namespace

Error WriteFileAtomically(const std::string& path, std::string_view bytes) {
    const std::size_t slash = path.rfind('/');
    // "m.prom" gives ".", "/m.prom" gives "/" and "/run/x/m.prom" gives "/run/x".
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    const std::string_view base = slash == std::string::npos
                                      ? std::string_view(path)
                                      : std::string_view(path).substr(slash + 1);
    if (base.empty()) return fail("create", path, EISDIR);

    // A name no other writer, thread or process, uses at the same time.
    static std::atomic<unsigned> serial{0};
    std::string temp;
    int fd = -1;
    // O_EXCL refuses a name that exists, such as one left by an earlier process with the same id;
    // each retry takes the next serial.
    for (int attempt = 0; fd < 0 && attempt < 64; ++attempt) {
        temp = dir + "/." + std::string(base) + '.' + std::to_string(::getpid()) + '.' +
               std::to_string(serial.fetch_add(1, std::memory_order_relaxed));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return fail("create", temp, errno);
    }
    if (fd < 0) return fail("create", temp, EEXIST);

    int err = 0;
    // The error number is read back from errno, so a stale value must not survive until then.
    errno = 0;
    if (const auto [n, werr] = FdWriter(fd).Write(bytes); werr) {
        err = errno != 0 ? errno : EIO;  // a write that took nothing and said nothing
    }
    const char* step = "write";
    if (err == 0 && ::fsync(fd) != 0) {
        err = errno;
        step = "sync";
    }
    // Closed on failure too, and before the rename, so that a close error still prevents the
    // replacement.
    err = closeKeeping(fd, err);
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
        err = errno;
        step = "rename";
    }
    if (err != 0) {
        ::unlink(temp.c_str());
        return fail(step, path, err);
    }
    // The rename itself is durable only once the directory is.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new bytes are already under the target name here; an error concerns only the directory.
    if (dfd < 0) return fail("sync", dir, errno);
    // EINVAL means that the file system cannot sync a directory, which is tolerated.
    err = ::fsync(dfd) != 0 && errno != EINVAL ? errno : 0;
    err = closeKeeping(dfd, err);
    return err != 0 ? fail("sync", dir, err) : Error{};
}

}  // namespace chainkit::io
