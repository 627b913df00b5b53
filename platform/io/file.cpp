#include "platform/io/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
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

/// What a file that is not a regular one is, for the error that refuses it.
const char* kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "an unknown kind of file";
}

/// The file that writing `path` would reach: `path` itself, or the end of
/// the chain of symbolic links it starts (a link's relative target counted
/// from the link's directory), which may not exist yet. Only a regular file
/// or a missing one may be replaced: renaming over a device, a FIFO or a
/// socket would swap the node itself for a text file (/dev/null, say), and
/// over a link would cut the link.
Error reach(std::string& path) {
    for (int hops = 0; hops <= 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return {};
            return fail("stat", path, errno);
        }
        if (S_ISREG(st.st_mode)) return {};
        if (!S_ISLNK(st.st_mode)) {
            return NewError("replace " + path + ": " + kind(st.st_mode) + ", not a regular file");
        }
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return fail("readlink", path, errno);
        if (static_cast<std::size_t>(n) >= target.size())
            return fail("readlink", path, ENAMETOOLONG);
        target.resize(static_cast<std::size_t>(n));
        const std::size_t slash = path.rfind('/');
        path = target.starts_with('/') || slash == std::string::npos
                   ? target
                   : path.substr(0, slash + 1) + target;
    }
    return fail("stat", path, ELOOP);
}

}  // namespace

Error WriteFileAtomically(const std::string& linkPath, std::string_view bytes) {
    std::string path = linkPath;
    if (Error err = reach(path)) return err;
    const std::size_t slash = path.rfind('/');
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
    for (int attempt = 0; fd < 0 && attempt < 64; ++attempt) {
        temp = dir + "/." + std::string(base) + '.' + std::to_string(::getpid()) + '.' +
               std::to_string(serial.fetch_add(1, std::memory_order_relaxed));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return fail("create", temp, errno);
    }
    if (fd < 0) return fail("create", temp, EEXIST);

    int err = 0;
    errno = 0;
    if (const auto [n, werr] = FdWriter(fd).Write(bytes); werr) {
        err = errno != 0 ? errno : EIO;  // a write that took nothing and said nothing
    }
    const char* step = "write";
    if (err == 0 && ::fsync(fd) != 0) {
        err = errno;
        step = "sync";
    }
    err = closeKeeping(fd, err);
    // Looked at again just before: what stands there may have changed
    // while the bytes were written.
    std::string now = path;
    if (err == 0) {
        if (Error e = reach(now); e || now != path) {
            ::unlink(temp.c_str());
            return e ? e : NewError("replace " + path + ": became a symbolic link");
        }
    }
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
    if (dfd < 0) return fail("sync", dir, errno);
    err = ::fsync(dfd) != 0 && errno != EINVAL ? errno : 0;
    err = closeKeeping(dfd, err);
    return err != 0 ? fail("sync", dir, err) : Error{};
}

}  // namespace chainkit::io
