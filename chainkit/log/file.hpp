// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Log files: a writer that appends whole lines to a file, reopens it after an
/// outside rotation (logrotate's rename and SIGHUP), rotates it by size, and
/// holds its writes while an outside copy-and-truncate runs.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "chainkit/log/logger.hpp"
#include "chainkit/platform/io/writer.hpp"

namespace chainkit::log {

namespace detail {
struct filePut;
}

/// How `FileWriter` rotates and buffers.
struct CHAINKIT_API FileOptions {
    /// Size rotation: a write that would take the file past this many bytes
    /// first moves it to path.1 (path.1 to path.2 and so on, the oldest
    /// beyond `Keep` dropped) and starts a new file. 0: never rotate. A
    /// single line longer than this still goes whole into a file of its own.
    /// A write of several lines (a batch) is split between lines, so no file
    /// grows past this unless one line alone is larger.
    /// The writer counts the bytes it writes: one process should rotate a
    /// file (others may append to it, and reopen it on SIGHUP).
    std::uint64_t MaxBytes = 0;
    /// How many rotated files are kept, path.1 (the newest) to path.Keep.
    int Keep = 5;
    /// 0: each `Write` goes out at once, in one write(2) (shared with the
    /// lines of other threads that wait meanwhile, see `FileWriter`), and is
    /// in the file when it returns. Otherwise lines are gathered in memory
    /// and written, whole, in one write(2) when this many bytes would be
    /// exceeded, and by `Flush`, a reopen, a rotation, `Hold` and the
    /// destructor: faster, but the last lines wait in memory, and are lost
    /// if the process dies without flushing. `WriteThrough` (what a
    /// stream handler uses for a Crit line) writes them and its bytes at once.
    std::size_t BufferBytes = 0;
};

/// Appends to a file opened with O_APPEND, created with mode 0644 (less the
/// umask) and closed on exec. Each `Write` is one write(2) of all its bytes
/// (or goes whole into a buffer, see `FileOptions::BufferBytes`), so lines
/// from several threads, handlers or processes appending to one file stay
/// whole. Unbuffered, a `Write` that finds another thread writing leaves its
/// bytes to that one, which writes them with its own and all others waiting,
/// in the order they came, in one write(2); the `Write` returns when they
/// are in the file. Safe for any number of threads; `Reopen`, `Rotate`,
/// `Hold` and `Release` may be called while others write.
///
/// A write the disk cannot take whole (full, or past the file size limit)
/// leaves no part of a line behind: the file is cut back to the end of the
/// last whole line, and `Write` returns the error, so the line goes to a
/// failover handler if there is one and the next line starts clean once
/// there is room again (of a write shared by several threads' lines, those
/// it did not take whole get the error). (The cut assumes this process is
/// the one appending to the file then.) Buffered lines that do not go out stay buffered for
/// the next try; a line that finds the buffer full and the disk too is
/// refused with the error.
///
/// After fork(2) the child writes to the same file; lines the parent had
/// buffered are left to the parent, and a `Hold` of the parent's does not
/// hold the child.
class CHAINKIT_API FileWriter final : public io::Writer {
public:
    /// Opens (or creates) `path` for appending.
    [[nodiscard]] static std::pair<std::shared_ptr<FileWriter>, chainkit::Error> Open(
        std::string path, FileOptions opts = {});
    ~FileWriter() override;
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    /// Appends `bytes` (whole lines) in one write(2), or into the buffer; the bytes taken
    /// and the error of a write the disk refused (see above).
    [[nodiscard]] std::pair<std::size_t, chainkit::Error> Write(std::string_view bytes) override;
    /// `Write`, with what the buffer holds before it, out to the file now.
    [[nodiscard]] std::pair<std::size_t, chainkit::Error> WriteThrough(
        std::string_view bytes) override;

    /// Opens the path again and writes there from now on: after an outside
    /// rotation has renamed the file, the next lines go to a new one at the
    /// path. On failure the writer keeps the file it has.
    chainkit::Error Reopen();

    /// Writes what the buffer holds.
    chainkit::Error Flush() override;

    /// Rotates now, as size rotation does. On failure the writer keeps
    /// writing to the file it has (an earlier step may have renamed it).
    chainkit::Error Rotate();

    /// The error of the last size rotation that failed, absent once one
    /// succeeds. A failed size rotation loses no line: the writer keeps its
    /// file and tries again after another `MaxBytes`.
    chainkit::Error RotationError() const;

    /// Makes writers wait, from when `Hold` returns (no write is then in
    /// progress) until `Release`: for logrotate's copytruncate, which loses
    /// the lines written between its copy and its truncation otherwise.
    void Hold();
    /// Lets the writers `Hold` stopped go on.
    void Release();

    /// The path the writer opens and reopens.
    const std::string& path() const noexcept { return path_; }

private:
    FileWriter(std::string path, FileOptions opts, int fd, std::uint64_t size);
    // The common write(2), inlined into Write, WriteThrough and the stream
    // handler's line, so it is made in their frame (detail/file_put.hpp).
    friend struct detail::filePut;
    std::pair<std::size_t, chainkit::Error> putPartial(std::string_view bytes, std::size_t already);
    std::pair<std::size_t, chainkit::Error> putServing(std::unique_lock<std::mutex>& lock,
                                                       std::string_view bytes, bool through);
    std::pair<std::size_t, chainkit::Error> putLines(std::string_view bytes, bool through);
    std::pair<std::size_t, chainkit::Error> putBuffered(std::string_view bytes, bool through);
    struct waiting;
    std::pair<std::size_t, chainkit::Error> putWaiting(std::string_view bytes, bool through);
    void serveLocked(std::unique_lock<std::mutex>& lock, waiting* own);
    void writeWaiting(waiting* left, waiting* own);
    std::pair<std::size_t, chainkit::Error> putLocked(std::string_view bytes, bool through);
    void rotateBySizeLocked();
    chainkit::Error rotateLocked();
    chainkit::Error flushLocked();
    // Held across fork(2); see detail/fork.hpp.
    static void forkLock(void* w);
    static void forkUnlock(void* w);
    static void forkChild(void* w);
    void adoptLocked(int fd, std::uint64_t size);

    const std::string path_;
    const FileOptions opts_;
    mutable std::mutex mu_;
    std::condition_variable released_;
    int fd_;               // guarded by mu_, as all below
    std::uint64_t size_;   // bytes in the file, as far as this writer knows
    std::uint64_t limit_;  // the size past which the next write rotates
    // Set before Hold takes the lock, so writers stop competing for it.
    std::atomic<bool> held_{false};
    chainkit::Error rotateErr_;
    std::string buf_;  // whole lines not written yet
    // Lines other threads left for the holder of mu_ to write (newest first),
    // and where it gathers them for one write(2).
    std::atomic<waiting*> waiting_{nullptr};
    std::string group_;  // guarded by mu_
};

/// A stream handler (see `StreamHandler`) on a new `FileWriter` for `path`.
[[nodiscard]] CHAINKIT_API std::pair<std::shared_ptr<Handler>, chainkit::Error> FileHandler(
    std::string path, std::shared_ptr<Format> fmtr, FileOptions opts = {});

}  // namespace chainkit::log
