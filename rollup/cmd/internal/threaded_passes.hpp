#pragma once

/// The two passes over a big proof, shared by the workers.

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "platform/error/error.hpp"
#include "rollup/cmd/internal/hex_line.hpp"
#include "rollup/cmd/internal/workers.hpp"

namespace rollup::cmd {

/// Where the run of base64 alphabet characters that [p, end) begins with
/// ends, looked for in parts of `part` bytes (a multiple of 64).
const char* AlphabetRunOnThreads(Workers& workers, std::size_t part, const char* p,
                                 const char* end);

/// The hex of base64 `text` (whole groups, no line breaks) through `line`, in
/// order: the same bytes as `line.putText(text)` makes. Workers decode blocks
/// of `block` characters (a multiple of 64) into two buffers each, a few MiB
/// whatever the text's size, and the caller writes them; a block no worker
/// has taken, or whose worker is late (its thread lost its core, say), the
/// caller decodes itself, so no thread waits long on another. The error is
/// the input's having changed; a failed write is `line`'s. `beforeBlock(N)`
/// is called by a worker before it decodes block N, where a test makes it
/// late.
chainkit::Error HexOnThreads(std::string_view text, Workers& workers, std::size_t block,
                             const std::function<void(std::size_t)>& beforeBlock, HexLine& line);

/// Drops the pages of `mapping` (page-aligned) on the threads, a part each,
/// so that unmapping it after costs little: unmapping a big document frees
/// its pages one by one on one thread (5 ms for 128 MiB of 4 KiB pages),
/// which the threads share. What was a file's reads it again if touched; what
/// was anonymous memory reads as zeros.
void DropPagesOnThreads(Workers& workers, std::span<const char> mapping) noexcept;

}  // namespace rollup::cmd
