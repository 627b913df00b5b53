#pragma once

/// calldata's line of lowercase hex as it is written: made a chunk at a time
/// in one reused buffer and written when full, so that the process holds a
/// few pages of it whatever its length; a line that fits goes out in one
/// request.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/json/base64.hpp"
#include "rollup/cmd/internal/io.hpp"

namespace rollup::cmd {

class HexLine {
public:
    explicit HexLine(int fd) noexcept;

    /// Whether the line goes into a pipe, whose reader sets the pace.
    bool piped() const noexcept { return piped_; }

    /// The hex of `in`; false once a write has failed (`error()` says why).
    bool put(std::span<const std::uint8_t> in);

    /// The hex of the first `limit` bytes of `t` (all of them by default).
    /// An error is the text's: the input changed since it was checked.
    chainkit::Error putBase64(const chainkit::json::Base64Text& t, std::size_t limit = unlimited);
    /// The same for base64 `text`.
    chainkit::Error putText(std::string_view text, std::size_t limit = unlimited);

    /// Digits made elsewhere, after those in the buffer, written straight
    /// from `d` (the buffer's first): into a pipe in requests of `fill_`
    /// bytes, elsewhere all in one once they fill the buffer; the rest kept.
    bool putDigits(std::string_view d);

    /// The line feed, and the rest of the line.
    chainkit::Error finish();

    const chainkit::Error& error() const noexcept { return err_; }

private:
    static constexpr std::size_t page = 4096;
    /// A pipe is first made to hold this much: a writer that fills a pipe
    /// sleeps until the reader has emptied it, and on a virtual machine each
    /// sleep and wake costs more than the copy (into a pipe of 1 MiB, writes
    /// of 64 KiB ran 1.5 to 2.5 times faster than the best into 64 KiB).
    static constexpr int pipeSize = 1 << 20;
    /// Bytes a write takes: the whole buffer, for the fewest requests; into a
    /// pipe that stays at 64 KiB, a few pages at a time keep the writer and
    /// the reader copying side by side (measured: 12 KiB ran fastest, 32 KiB
    /// 1.1 to 1.6 times slower, 64 KiB 3 times).
    static constexpr std::size_t smallPipeFill = std::size_t{12} << 10;
    static_assert(smallPipeFill % page == 0 && hexLineChunk % page == 0 &&
                  smallPipeFill <= hexLineChunk);

    /// The whole pages of the buffer go out now, the rest moves to its
    /// start: a pipe takes whole pages without merging them into the last.
    bool flushPages();

    /// Decoded bytes into the line, up to `left` of them.
    struct Limited {
        HexLine* line;
        std::size_t left;
    };
    static bool putLimited(void* context, const std::uint8_t* b, std::size_t n);

    int fd_;
    bool piped_;
    std::size_t fill_;
    std::size_t used_ = 0;
    chainkit::Error err_;
    alignas(64) char buf_[hexLineChunk + 1];
};

}  // namespace rollup::cmd
