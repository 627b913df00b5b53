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

/// Writes "<program>: <name>: <reason>\n" as `Complain` does, without
/// allocating: e.g. "calldata: /dev/zero: Cannot allocate memory".
void ComplainAbout(std::string_view program, std::string_view name, std::string_view reason);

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
    /// The mapping of a file, whose pages another program can take away by
    /// truncating it; empty for input read into memory.
    std::span<const char> fileMapping() const noexcept {
        return file_ ? std::span<const char>(base_, mapped_) : std::span<const char>();
    }
    /// All the memory it holds (the file's mapping, or what it was read
    /// into), page-aligned: where a caller that is done with the input drops
    /// the pages before it ends.
    std::span<const char> mapping() const noexcept { return {base_, mapped_}; }

private:
    friend std::pair<Input, chainkit::Error> ReadAll(int fd, std::size_t maxBytes);
    char* data_ = nullptr;
    std::size_t size_ = 0;    ///< bytes of input
    char* base_ = nullptr;    ///< the mapping, which may start a little before data_
    std::size_t mapped_ = 0;  ///< bytes mapped at base_, 0 for none
    bool file_ = false;       ///< whether the mapping is of a file
};

/// While it lives, a bus error from touching `input`'s file mapping (another
/// program truncated the file) ends the process with "<program>: <name>: file
/// shrank while being read" on standard error and status 1. The previous
/// handler comes back when it ends, and gets every other bus error meanwhile.
/// One guard at a time; nothing is installed for input read into memory.
class ShrinkGuard {
public:
    ShrinkGuard(const Input& input, std::string_view program, std::string_view name);
    ~ShrinkGuard();
    ShrinkGuard(const ShrinkGuard&) = delete;
    ShrinkGuard& operator=(const ShrinkGuard&) = delete;

private:
    bool installed_ = false;
};

/// No limit on the input's size.
inline constexpr std::size_t unlimited = static_cast<std::size_t>(-1);
/// The limit `DefaultMaxBytes` gives, found only for input past
/// `smallInput`, which is always taken: a small document costs no look at the
/// system's memory.
inline constexpr std::size_t defaultLimit = 0;
inline constexpr std::size_t smallInput = std::size_t{64} << 20;

/// Reads `fd` to its end. A regular file of known size is mapped whole (its
/// pages brought in as they are first read, not at once); a
/// pipe, a terminal, a device or a file whose size says nothing (/proc) is
/// read in chunks into a mapping that doubles as it fills, whose pages only
/// count once read into. A non-blocking descriptor with nothing to read yet
/// is waited on. Input of more than `maxBytes` is refused before it fills
/// memory: a file by its size, before it is mapped; anything else once the
/// bytes read pass the limit (`defaultLimit`: see there). Fails with "input
/// larger than N bytes (see --max-bytes)" for that, or the system's reason
/// (strerror): "Is a directory", or "Cannot allocate memory" once the input
/// outgrows what can be mapped.
[[nodiscard]] std::pair<Input, chainkit::Error> ReadAll(int fd, std::size_t maxBytes = unlimited);

/// The default for `maxBytes`: seven eighths of the memory available when
/// the process started (the system's MemAvailable, or less where the process's
/// control group has less room left), so that input that never ends is
/// refused before the kernel runs out of memory.
std::size_t DefaultMaxBytes() noexcept;

/// `text` as a count: 1 to 20 decimal digits and nothing else, within 64 bits.
bool WholeCount(std::string_view text, std::uint64_t& n) noexcept;

/// A byte count as a user writes one: decimal digits and an optional suffix
/// K, M or G (powers of 1024; lowercase too). False for anything else, zero,
/// or a count past what size_t holds.
bool ParseByteCount(std::string_view text, std::size_t& bytes) noexcept;

}  // namespace rollup::cmd
