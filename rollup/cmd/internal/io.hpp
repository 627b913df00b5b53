#pragma once

/// Whole-input reads and streamed writes on file descriptors, for the
/// commands: they print without stdio so that nothing is buffered and nothing
/// needs flushing.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>

#include "platform/error/error.hpp"

namespace rollup::cmd {

/// Writes all of `data` to `fd`. Normally that is one write request; a write
/// interrupted by a signal is repeated, after a short write the rest is
/// written, and a non-blocking descriptor that is full is waited on, so a
/// pipe that takes the line in parts still gets all of it. Fails with the
/// system's reason (strerror) for the first request that fails otherwise, or
/// when a request makes no progress.
chainkit::Error WriteAll(int fd, std::string_view data);

/// Bytes of hex text `WriteHexLine` formats before each write: the bound on
/// its buffer, which lives on the stack and is reused for every chunk.
inline constexpr std::size_t hexLineChunk = 64 * 1024;

/// Writes the pieces, in order, as one line of lowercase hex ("%x\n" of
/// their concatenation) to `fd` with `WriteAll`, formatting at most
/// `hexLineChunk` bytes at a time into one reused buffer: nothing is
/// assembled or allocated, and a line that fits the buffer (calldata-test's)
/// goes out in one write request. Fails as `WriteAll` does; what was written
/// before the failure stays written.
chainkit::Error WriteHexLine(int fd, std::initializer_list<std::span<const std::uint8_t>> pieces);

/// Writes "<program>: <text>\n" to standard error in one request, without
/// allocating, so it still works when memory has run out; a failure is
/// ignored, as there is nowhere left to report it.
void Complain(std::string_view program, std::string_view text);

/// Writes "<program>: <what> <name>: <reason>\n" as `Complain` does, without
/// allocating: e.g. "calldata: cannot read /dev/zero: Cannot allocate memory".
void ComplainAbout(std::string_view program, std::string_view what, std::string_view name,
                   std::string_view reason);

/// The text of a failed allocation, as the system words ENOMEM.
inline constexpr std::string_view outOfMemory = "Cannot allocate memory";

/// An input read whole, which owns its bytes: a regular file mapped as it is
/// (no copy, and no page of it zeroed), anything else read into memory mapped
/// for it.
class Input {
public:
    constexpr Input() noexcept = default;
    Input(Input&& o) noexcept;
    Input& operator=(Input&& o) noexcept;
    ~Input();

    std::string_view view() const noexcept { return {data_, size_}; }

private:
    friend std::pair<Input, chainkit::Error> ReadAll(int fd);
    char* data_ = nullptr;
    std::size_t size_ = 0;    ///< bytes of input
    char* base_ = nullptr;    ///< the mapping, which may start a little before data_
    std::size_t mapped_ = 0;  ///< bytes mapped at base_, 0 for none
};

/// From here on, a mapped input file that shrinks under the process (another
/// program truncates it) ends the process with "<program>: cannot read
/// <name>: file shrank while being read" on standard error and status 1,
/// instead of the bus error that touching the lost pages raises. Both texts
/// must outlive the process (literals, argv).
void ReportShrinkingInput(std::string_view program, std::string_view name) noexcept;

/// Reads `fd` to its end. A regular file of known size is mapped whole; a
/// pipe, a terminal, a device or a file whose size says nothing (/proc) is
/// read in chunks into a mapping that doubles as it fills, whose pages only
/// count once read into. A non-blocking descriptor with nothing to read yet
/// is waited on. Fails with the system's reason (strerror): "Is a directory",
/// or "Cannot allocate memory" once the input outgrows what can be mapped
/// (endless input such as /dev/zero).
[[nodiscard]] std::pair<Input, chainkit::Error> ReadAll(int fd);

}  // namespace rollup::cmd
