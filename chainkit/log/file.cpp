#include "chainkit/log/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "chainkit/log/detail/file_put.hpp"
#include "chainkit/log/detail/fork.hpp"
#include "chainkit/log/handler.hpp"

namespace chainkit::log {
namespace {

constexpr int openFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;

chainkit::Error sysError(const std::string& what, int err) {
    return NewError(what + ": " + std::strerror(err));
}

/// `path` opened for appending and its size, or the error.
std::pair<std::pair<int, std::uint64_t>, chainkit::Error> openFile(const std::string& path) {
    const int fd = ::open(path.c_str(), openFlags, 0644);
    if (fd < 0) return Fail{sysError("open " + path, errno)};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return Fail{sysError("stat " + path, err)};
    }
    return Ok(std::pair{fd, static_cast<std::uint64_t>(st.st_size)});
}

std::string numbered(const std::string& path, int i) {
    return path + "." + std::to_string(i);
}

void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

/// Takes `mu`, trying a while before sleeping: a buffered write holds it for
/// a copy into the buffer, far less than a sleep and a wake-up cost the waiter.
void lockSpinning(std::mutex& mu) {
    for (int i = 0; i < 64; ++i) {
        if (mu.try_lock()) return;
        pause();
    }
    mu.lock();
}

std::uint64_t firstLimit(const FileOptions& o) {
    return o.MaxBytes == 0 ? std::numeric_limits<std::uint64_t>::max() : o.MaxBytes;
}

/// Writes `bytes`, whole lines, to `fd`. When the disk takes only part (full,
/// or the file size limit), the file is cut back to the end of the last line
/// that went out whole, so no part of a line stays behind; returns the bytes
/// of the lines that did, with the error.
/// `already`: the bytes at the front a write(2) has taken before.
std::pair<std::size_t, chainkit::Error> writeWhole(int fd, std::string_view bytes,
                                                   std::size_t already = 0) {
    auto [more, err] = io::FdWriter(fd).Write(bytes.substr(already));
    const std::size_t done = already + more;
    if (!err || done == 0) return {done, std::move(err)};
    const std::size_t whole = bytes.substr(0, done).rfind('\n') + 1;  // 0 when none
    if (whole < done) {
        // The offset is where this descriptor's last write ended.
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        if (end < 0 || ::ftruncate(fd, end - static_cast<off_t>(done - whole)) != 0) {
            return {done, std::move(err)};  // not a file that can be cut (a FIFO)
        }
    }
    return {whole, std::move(err)};
}

/// The bytes of the whole lines at the front of `bytes` that fit in `room`.
std::size_t linesWithin(std::string_view bytes, std::uint64_t room) {
    if (room == 0) return 0;
    const std::size_t n = room < bytes.size() ? static_cast<std::size_t>(room) : bytes.size();
    return bytes.substr(0, n).rfind('\n') + 1;  // 0 when none
}

/// The bytes of the first line of `bytes` (all of them without a line feed).
std::size_t firstLine(std::string_view bytes) {
    const std::size_t nl = bytes.find('\n');
    return nl == std::string_view::npos ? bytes.size() : nl + 1;
}

}  // namespace

std::pair<std::shared_ptr<FileWriter>, chainkit::Error> FileWriter::Open(std::string path,
                                                                         FileOptions opts) {
    if (opts.MaxBytes > 0 && opts.Keep < 1) {
        return Fail{NewError("log file " + path + ": size rotation keeps at least one file")};
    }
    auto [file, err] = openFile(path);
    if (err) return Fail{std::move(err)};
    return Ok(std::shared_ptr<FileWriter>(
        new FileWriter(std::move(path), opts, file.first, file.second)));
}

FileWriter::FileWriter(std::string path, FileOptions opts, int fd, std::uint64_t size)
    : path_(std::move(path)), opts_(opts), fd_(fd), size_(size), limit_(firstLimit(opts)) {
    forking::enlist(this, forking::rank::file, {forkLock, forkUnlock, forkChild});
}

FileWriter::~FileWriter() {
    forking::leave(this);
    (void)flushLocked();  // nobody else holds the writer any more
    ::close(fd_);
}

void FileWriter::forkLock(void* w) {
    static_cast<FileWriter*>(w)->mu_.lock();
}

void FileWriter::forkUnlock(void* w) {
    static_cast<FileWriter*>(w)->mu_.unlock();
}

/// The child's copy: the parent writes the lines it buffered, and releases
/// its own hold.
void FileWriter::forkChild(void* w) {
    auto* self = static_cast<FileWriter*>(w);
    self->size_ -= std::min<std::uint64_t>(self->size_, self->buf_.size());
    self->buf_.clear();
    self->held_.store(false, std::memory_order_relaxed);
    // Lines the parent's other threads left are theirs to write.
    self->waiting_.store(nullptr, std::memory_order_relaxed);
    self->mu_.unlock();
}

chainkit::Error FileWriter::flushLocked() {
    if (buf_.empty()) return {};
    auto [done, err] = writeWhole(fd_, buf_);
    buf_.erase(0, done);  // what did not go out waits for the next try
    return std::move(err);
}

chainkit::Error FileWriter::Flush() {
    const std::lock_guard lock(mu_);
    return flushLocked();
}

std::pair<std::size_t, chainkit::Error> FileWriter::Write(std::string_view bytes) {
    return detail::filePut::put(*this, bytes, false);
}

std::pair<std::size_t, chainkit::Error> FileWriter::WriteThrough(std::string_view bytes) {
    return detail::filePut::put(*this, bytes, true);
}

/// A line a thread leaves, when another holds the writer, for that one to
/// write with its own; on the leaving thread's stack until `done`.
struct FileWriter::waiting {
    waiting(std::string_view b, bool t) : bytes(b), through(t) {}
    std::string_view bytes;
    bool through;
    waiting* next = nullptr;  // the one left before it
    std::pair<std::size_t, chainkit::Error> result;
    std::atomic<bool> done{false};  // set last: the writer touches it no more
};

/// The rest of a write(2) that took part of `bytes` (`already` of them) or
/// failed: see writeWhole.
std::pair<std::size_t, chainkit::Error> FileWriter::putPartial(std::string_view bytes,
                                                               std::size_t already) {
    auto [done, err] = writeWhole(fd_, bytes, already);
    size_ += done;
    return {done, std::move(err)};
}

/// `put` with the lock, when other lines wait, a hold, or the limit is in
/// the way.
std::pair<std::size_t, chainkit::Error> FileWriter::putServing(std::unique_lock<std::mutex>& lock,
                                                               std::string_view bytes,
                                                               bool through) {
    waiting own{bytes, through};
    serveLocked(lock, &own);
    return std::move(own.result);
}

/// `put` into the buffer: a copy under the lock, which its waiters try a
/// while before they sleep (a sleep and a wake-up cost far more).
std::pair<std::size_t, chainkit::Error> FileWriter::putBuffered(std::string_view bytes,
                                                                bool through) {
    lockSpinning(mu_);
    std::unique_lock lock(mu_, std::adopt_lock);
    released_.wait(lock, [this] { return !held_.load(std::memory_order_relaxed); });
    return putLines(bytes, through);
}

/// `put` unbuffered when another thread holds the writer: the line is left
/// for it, and this thread spins until it is written, or until the writer is
/// free, and then writes what waits itself. It sleeps on the lock alone, so
/// a line nobody took is never left waiting.
std::pair<std::size_t, chainkit::Error> FileWriter::putWaiting(std::string_view bytes,
                                                               bool through) {
    waiting me{bytes, through};
    me.next = waiting_.load(std::memory_order_relaxed);
    while (!waiting_.compare_exchange_weak(me.next, &me, std::memory_order_release,
                                           std::memory_order_relaxed)) {
    }
    // About 12 us here, the time of several of the holder's writes (the lock
    // is tried now and then, not at every turn, to leave its cache line to
    // the holder), then asleep on the lock.
    constexpr int spins = 512;
    for (int i = 0;; ++i) {
        if (me.done.load(std::memory_order_acquire)) return std::move(me.result);
        if (i == spins) {
            mu_.lock();
            break;
        }
        if (i % 16 == 15 && mu_.try_lock()) break;
        pause();
    }
    std::unique_lock lock(mu_, std::adopt_lock);
    // Not written yet: then it still waits (a holder writes all it takes
    // before it lets the lock go), and this thread writes it.
    if (!me.done.load(std::memory_order_relaxed)) serveLocked(lock, nullptr);
    return std::move(me.result);
}

/// With the lock, unbuffered: waits out a `Hold`, then writes `own` (if any)
/// and every line other threads left.
void FileWriter::serveLocked(std::unique_lock<std::mutex>& lock, waiting* own) {
    released_.wait(lock, [this] { return !held_.load(std::memory_order_relaxed); });
    // Lines left while these were written go out too, for a few rounds (so
    // their threads need not take the lock in turn), not for ever (this
    // thread's own call waits meanwhile).
    for (int round = 0; round < 3; ++round) {
        waiting* left = waiting_.load(std::memory_order_relaxed) == nullptr
                            ? nullptr
                            : waiting_.exchange(nullptr, std::memory_order_acquire);
        if (left == nullptr && own == nullptr) return;
        writeWaiting(left, std::exchange(own, nullptr));
        if (held_.load(std::memory_order_relaxed)) return;
    }
}

/// Writes `own` (if any), then the lines of `left` (newest first) in the
/// order they came, and tells each its result.
void FileWriter::writeWaiting(waiting* left, waiting* own) {
    waiting* first = nullptr;  // newest first: turned round
    while (left != nullptr) {
        waiting* next = left->next;
        left->next = first;
        first = left;
        left = next;
    }
    if (own != nullptr) {
        own->next = first;
        first = own;
    }
    const auto finish = [](waiting* w, std::pair<std::size_t, chainkit::Error> r) {
        waiting* next = w->next;
        w->result = std::move(r);
        w->done.store(true, std::memory_order_release);
        return next;
    };
    while (first != nullptr) {
        // The lines that fit before the limit go in one write(2), copied
        // together (at most groupBytes); one that does not fit, with
        // rotation, alone.
        constexpr std::size_t groupBytes = 64 * 1024;
        const std::uint64_t room = size_ < limit_ ? limit_ - size_ : 0;
        std::size_t total = first->bytes.size();
        waiting* end = first->next;
        while (end != nullptr && total + end->bytes.size() <= groupBytes &&
               total + end->bytes.size() <= room) {
            total += end->bytes.size();
            end = end->next;
        }
        if (end == first->next) {
            first = finish(first, putLines(first->bytes, first->through));
            continue;
        }
        group_.clear();
        for (waiting* w = first; w != end; w = w->next) group_ += w->bytes;
        auto [done, err] = writeWhole(fd_, group_);
        size_ += done;
        // Each line is told the part of it that went out: all of it, or
        // what the disk took of it (whole lines, see writeWhole), with the error.
        std::size_t at = 0;
        while (first != end) {
            const std::size_t n = first->bytes.size();
            const std::size_t took = done <= at ? 0 : std::min(n, done - at);
            at += n;
            first = finish(first, took == n ? std::pair<std::size_t, chainkit::Error>{n, {}}
                                            : std::pair{took, err});
        }
    }
}

/// `put` of all but the common write: the buffer, rotation, a line larger
/// than the limit.
std::pair<std::size_t, chainkit::Error> FileWriter::putLines(std::string_view bytes, bool through) {
    // Lines that would take the file past the limit go into the next one;
    // several lines at once (a batch) are split between them.
    std::size_t done = 0;
    bool rotated = false;
    while (done < bytes.size()) {
        const std::string_view rest = bytes.substr(done);
        std::size_t n = rest.size();
        const std::uint64_t room = size_ < limit_ ? limit_ - size_ : 0;
        if (n > room) {
            n = linesWithin(rest, room);
            if (n == 0 && size_ > 0 && !rotated) {
                rotateBySizeLocked();
                rotated = true;
                continue;
            }
            if (n == 0) n = firstLine(rest);  // alone larger than the limit, or no way to rotate
        }
        auto [k, err] = putLocked(rest.substr(0, n), through);
        done += k;
        if (err) return {done, std::move(err)};
        rotated = false;
    }
    return Ok(done);
}

/// `bytes` into the buffer, or to the file when not buffering, when the
/// buffer has no room for them or when `through`.
std::pair<std::size_t, chainkit::Error> FileWriter::putLocked(std::string_view bytes,
                                                              bool through) {
    if (opts_.BufferBytes > 0 && through) {
        // One write for what waits and these; what of these does not go out
        // is not kept.
        buf_ += bytes;
        chainkit::Error err = flushLocked();
        const std::size_t left = std::min(buf_.size(), bytes.size());
        buf_.resize(buf_.size() - left);
        size_ += bytes.size() - left;
        return {bytes.size() - left, std::move(err)};
    }
    if (opts_.BufferBytes > 0) {
        if (buf_.size() + bytes.size() > opts_.BufferBytes) {
            // What waits goes first; when it cannot, neither can these.
            if (chainkit::Error err = flushLocked()) return {0, std::move(err)};
        }
        if (bytes.size() < opts_.BufferBytes) {
            if (buf_.capacity() < opts_.BufferBytes) buf_.reserve(opts_.BufferBytes);
            buf_ += bytes;
            size_ += bytes.size();
            return Ok(bytes.size());
        }
    }
    auto [done, err] = writeWhole(fd_, bytes);
    size_ += done;
    return {done, std::move(err)};
}

void FileWriter::rotateBySizeLocked() {
    if (chainkit::Error err = rotateLocked()) {
        rotateErr_ = std::move(err);
        limit_ = size_ + opts_.MaxBytes;  // try again after as much again
    } else {
        rotateErr_ = {};
    }
}

chainkit::Error FileWriter::rotateLocked() {
    // The buffered lines belong to the file being rotated.
    (void)flushLocked();
    // The rotated files go up by one, the newest last, each onto a name just
    // vacated: from the first missing number (none missing: path.Keep, the
    // oldest, is overwritten and so dropped). Only the files there are
    // touched, however large Keep is.
    int top = 1;
    while (top < opts_.Keep && ::access(numbered(path_, top).c_str(), F_OK) == 0) ++top;
    for (int i = top - 1; i >= 1; --i) {
        const std::string from = numbered(path_, i), to = numbered(path_, i + 1);
        if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
            return sysError("rename " + from + " " + to, errno);
        }
    }
    const std::string first = numbered(path_, 1);
    // A file moved away meanwhile (an outside rotation before its reopen)
    // needs no moving: a new one is started all the same.
    bool moved = true;
    if (::rename(path_.c_str(), first.c_str()) != 0) {
        if (errno != ENOENT) return sysError("rename " + path_ + " " + first, errno);
        moved = false;
    }
    auto [file, err] = openFile(path_);
    if (err) {
        // Put the file back where the lines are expected; they went into it
        // all along, under whichever name.
        if (moved) (void)::rename(first.c_str(), path_.c_str());
        return std::move(err);
    }
    adoptLocked(file.first, file.second);
    return {};
}

/// From now on writes go to `fd`, a file of `size` bytes.
void FileWriter::adoptLocked(int fd, std::uint64_t size) {
    ::close(fd_);
    fd_ = fd;
    size_ = size + buf_.size();  // lines a full disk kept back go there
    limit_ = firstLimit(opts_);
}

chainkit::Error FileWriter::Reopen() {
    auto [file, err] = openFile(path_);
    if (err) return std::move(err);
    const std::lock_guard lock(mu_);
    (void)flushLocked();
    adoptLocked(file.first, file.second);
    return {};
}

chainkit::Error FileWriter::Rotate() {
    const std::lock_guard lock(mu_);
    return rotateLocked();
}

chainkit::Error FileWriter::RotationError() const {
    const std::lock_guard lock(mu_);
    return rotateErr_;
}

void FileWriter::Hold() {
    // Writers that take the lock from now on wait at once, so the lock comes
    // free even while many threads write; once Hold has had it, the write
    // that held it is done.
    held_.store(true);
    const std::lock_guard lock(mu_);
    (void)flushLocked();
}

void FileWriter::Release() {
    {
        const std::lock_guard lock(mu_);
        held_.store(false, std::memory_order_relaxed);
    }
    released_.notify_all();
}

std::pair<std::shared_ptr<Handler>, chainkit::Error> FileHandler(std::string path,
                                                                 std::shared_ptr<Format> fmtr,
                                                                 FileOptions opts) {
    auto [w, err] = FileWriter::Open(std::move(path), opts);
    if (err) return Fail{std::move(err)};
    return Ok(StreamHandler(std::move(w), std::move(fmtr)));
}

}  // namespace chainkit::log
