// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Byte writers: where formatted lines go.

#include <cstddef>
#include <string_view>
#include <utility>

#include "chainkit/platform/error/error.hpp"

namespace chainkit::io {

/// Takes bytes; returns how many it took and an error when it took fewer.
class CHAINKIT_API Writer {
public:
    virtual ~Writer() = default;
    /// Writes `bytes`; the count taken, and an error when it is fewer than all.
    [[nodiscard]] virtual std::pair<std::size_t, Error> Write(std::string_view bytes) = 0;
    /// Writes out what the writer holds in memory, if it buffers; returns
    /// once that is in the descriptor.
    virtual Error Flush() { return {}; }
    /// `Write`, and what the writer holds in memory before the bytes, all in
    /// the descriptor when it returns: for lines that must not wait.
    [[nodiscard]] virtual std::pair<std::size_t, Error> WriteThrough(std::string_view bytes) {
        return Write(bytes);
    }
};

/// An unbuffered writer on a file descriptor, which it does not own. Each
/// Write is one write(2) of all the bytes; only when the kernel takes fewer
/// (a signal, a full device) does it go on with the rest, and on a full
/// non-blocking descriptor it waits in poll(2) for room, so no byte is lost
/// and nothing is left waiting in a buffer. It holds no lock: callers that
/// share one writer between threads serialise their writes (the log stream
/// handlers do, one lock per writer).
class CHAINKIT_API FdWriter final : public Writer {
public:
    /// A writer on `fd`, which must stay open while the writer is used.
    explicit constexpr FdWriter(int fd) noexcept : fd_(fd) {}
    /// All of `bytes` (see above); on a failed write the count written and the error
    /// "write: " and errno's text.
    [[nodiscard]] std::pair<std::size_t, Error> Write(std::string_view bytes) override;
    /// The descriptor.
    constexpr int fd() const noexcept { return fd_; }

private:
    int fd_;
};

}  // namespace chainkit::io
