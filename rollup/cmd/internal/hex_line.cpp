/*
 * Gathers lowercase hex from bytes, base64 text or ready digits in `buf_`, where `used_`
 * characters wait, and writes it out as the buffer fills. Calls may be mixed; their digits follow
 * one another in call order. The first failed write stays in `err_` and stops later output.
 * `finish()` comes last, to write what is left.
 */
#include "rollup/cmd/internal/hex_line.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/cpu/cpu.hpp"
#include "platform/json/decoder.hpp"
#include "platform/print/hex.hpp"

namespace rollup::cmd {

HexLine::HexLine(int fd) noexcept : fd_(fd), piped_(false), fill_(hexLineChunk) {
    struct stat st;
    piped_ = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
    // A pipe that keeps its size (the system's limit, or not ours to grow)
    // takes small writes.
    if (piped_ && ::fcntl(fd, F_SETPIPE_SZ, pipeSize) < pipeSize) fill_ = smallPipeFill;
}

bool HexLine::put(std::span<const std::uint8_t> in) {
    while (!in.empty() && !err_) {
        // Rounded down, as a byte needs two digits: 5 free characters take 2 bytes.
        const std::size_t take = std::min(in.size(), (fill_ - used_) / 2);
        chainkit::print::hexLower(in.first(take), buf_ + used_);
        used_ += 2 * take;
        in = in.subspan(take);
        if (fill_ - used_ < 2) flushPages();
    }
    return !err_;
}

chainkit::Error HexLine::putBase64(const chainkit::json::Base64Text& t, std::size_t limit) {
    if (!t.inText) {
        put(std::span(t.bytes).first(std::min(limit, t.bytes.size())));
        return {};
    }
    if (t.escaped) {
        // Resolved again a piece at a time, as the check did.
        Limited c{this, limit};
        const chainkit::Error err = chainkit::json::detail::decodeEscapedBase64Chunks(
            t.text, putLimited, &c, chainkit::cpu::widest());
        return err ? chainkit::Error(chainkit::json::ErrInputChanged) : chainkit::Error();
    }
    return putText(t.text, limit);
}

bool HexLine::putLimited(void* context, const std::uint8_t* b, std::size_t n) {
    auto& c = *static_cast<Limited*>(context);
    const std::size_t take = std::min(n, c.left);
    c.left -= take;
    // False for a spent limit as well as a failed write: with a limit of 100, two chunks of 64
    // bytes give 64, then 36 and false.
    return c.line->put({b, take}) && c.left != 0;
}

chainkit::Error HexLine::putText(std::string_view text, std::size_t limit) {
    if (limit == unlimited) {
        // Whole steps straight from the text into the buffer, where the CPU
        // has them; the rest a chunk of bytes at a time.
        for (;;) {
            const std::size_t took = chainkit::json::detail::base64ToHex(
                text, buf_ + used_, fill_ - used_, chainkit::cpu::widest());
            used_ += took / 4 * 6;
            text.remove_prefix(took);
            // Four base64 characters make six digits, so 64 of them need 96 free; with that much
            // room left, flushing would not help, and the decoder below takes the rest.
            if (fill_ - used_ >= 96 || took == 0) break;
            // No error of the text: the failed write is in `err_`.
            if (!flushPages()) return {};
        }
    }
    Limited c{this, limit};
    const chainkit::Error err =
        chainkit::json::detail::decodeBase64Chunks(text, putLimited, &c, chainkit::cpu::widest());
    return err ? chainkit::Error(chainkit::json::ErrInputChanged) : chainkit::Error();
}

bool HexLine::flushPages() {
    // With 65535 characters waiting, 61440 go out and 4095 stay.
    const std::size_t whole = used_ / page * page;
    if (!err_ && whole != 0) err_ = WriteAll(fd_, {buf_, whole});
    // Without a whole page, source and destination coincide, which memcpy would not allow.
    std::memmove(buf_, buf_ + whole, used_ - whole);
    used_ -= whole;
    return !err_;
}

bool HexLine::putDigits(std::string_view d) {
    while (!err_ && used_ + d.size() >= fill_) {
        const std::size_t take = piped_ ? fill_ - used_ : d.size();
        const std::size_t request = used_ + take;
        iovec parts[] = {{buf_, used_}, {const_cast<char*>(d.data()), take}};
        const ssize_t n = ::writev(fd_, parts, 2);
        // Short or failed: the rest one piece at a time, which says why.
        const std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 0;
        if (done < request) {
            if (done < used_) err_ = WriteAll(fd_, {buf_ + done, used_ - done});
            if (!err_) {
                // With 100 characters buffered and 5000 written, `d` resumes at 4900; its digits
                // never go before the buffer's.
                const std::size_t from = done > used_ ? done - used_ : 0;
                err_ = WriteAll(fd_, d.substr(from, take - from));
            }
        }
        used_ = 0;
        d.remove_prefix(take);
    }
    if (err_) return false;
    std::memcpy(buf_ + used_, d.data(), d.size());
    used_ += d.size();
    return true;
}

chainkit::Error HexLine::finish() {
    if (!err_) {
        // Fits even after a full chunk: `buf_` has one byte more.
        buf_[used_++] = '\n';
        err_ = WriteAll(fd_, {buf_, used_});
        used_ = 0;
    }
    return err_;
}

}  // namespace rollup::cmd
