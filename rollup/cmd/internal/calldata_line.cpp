#include "rollup/cmd/internal/calldata_line.hpp"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>


#include "common/types/message/records.hpp"
#include "platform/cpu/cpu.hpp"
#include "platform/json/base64.hpp"
#include "platform/json/string_scan.hpp"
#include "platform/json/unmarshal.hpp"
#include "platform/print/hex.hpp"
#include "rollup/cmd/internal/io.hpp"
#include "rollup/cmd/internal/workers.hpp"

namespace rollup::cmd {
namespace {

using chainkit::json::Base64Text;

// The bundle proof records with their byte arrays left as base64 text: they
// read the document exactly as the library's records do, with the same
// names in their errors, and hold nothing of its size.
struct EvmProofText {
    Base64Text Proof, Instances;
};
struct BundleProofText {
    message::VarnexBundleMeta MetaData;
    std::unique_ptr<EvmProofText> EvmProof;
    Base64Text Vk;
    std::string GitVersion;
};

}  // namespace
}  // namespace rollup::cmd

template <>
struct chainkit::json::Record<rollup::cmd::EvmProofText> {
    using T = rollup::cmd::EvmProofText;
    static constexpr std::string_view name = Record<rollup::message::VarnexEvmProof>::name;
    static constexpr const Type& type = Record<rollup::message::VarnexEvmProof>::type;
    static constexpr std::tuple fields{
        Field{"Proof", "proof", &T::Proof},
        Field{"Instances", "instances", &T::Instances},
    };
};

template <>
struct chainkit::json::Record<rollup::cmd::BundleProofText> {
    using T = rollup::cmd::BundleProofText;
    static constexpr std::string_view name = Record<rollup::message::VarnexBundleProof>::name;
    static constexpr const Type& type = Record<rollup::message::VarnexBundleProof>::type;
    static constexpr std::tuple fields{
        Field{"MetaData", "metadata", &T::MetaData},
        Field{"EvmProof", "proof", &T::EvmProof},
        Field{"Vk", "vk", &T::Vk},
        Field{"GitVersion", "git_version", &T::GitVersion},
    };
};

namespace rollup::cmd {
namespace {

// The library's records name the same fields: a change there must show here.
static_assert(chainkit::json::fieldKeys<EvmProofText> ==
              chainkit::json::fieldKeys<message::VarnexEvmProof>);
static_assert(chainkit::json::fieldKeys<BundleProofText> ==
              chainkit::json::fieldKeys<message::VarnexBundleProof>);

LineFault located(chainkit::Error err, std::size_t offset) {
    return {std::move(err), offset, true, false};
}
LineFault writing(chainkit::Error err) {
    return {std::move(err), 0, false, true};
}

/// The line's hex, made a chunk at a time in one reused buffer and written
/// when full; a line that fits goes out in one request.
class HexLine {
public:
    explicit HexLine(int fd) noexcept : fd_(fd), fill_(writeSize(fd)) {}

    /// Whether the line goes into a pipe, whose reader sets the pace.
    bool piped() const noexcept { return fill_ == pipeFill; }

    /// False once a write has failed (`error()` says why).
    bool put(std::span<const std::uint8_t> in) {
        while (!in.empty() && !err_) {
            const std::size_t take = std::min(in.size(), (fill_ - used_) / 2);
            chainkit::print::hexLower(in.first(take), buf_ + used_);
            used_ += 2 * take;
            in = in.subspan(take);
            if (fill_ - used_ < 2) flushPages();
        }
        return !err_;
    }

    /// The first `limit` bytes of `t` (all of them by default). An error of
    /// the text is the input's having changed since it was checked.
    chainkit::Error putBase64(const Base64Text& t, std::size_t limit = unlimited) {
        if (!t.inText) {
            put(std::span(t.bytes).first(std::min(limit, t.bytes.size())));
            return {};
        }
        return putText(t.text, limit);
    }

    /// What the base64 `text` decodes to, its first `limit` bytes.
    chainkit::Error putText(std::string_view text, std::size_t limit = unlimited) {
        if (limit == unlimited) {
            // Whole steps straight from the text into the buffer, where the
            // CPU has them; the rest a chunk of bytes at a time.
            for (;;) {
                const std::size_t took = chainkit::json::detail::base64ToHex(
                    text, buf_ + used_, fill_ - used_, chainkit::cpu::widest());
                used_ += took / 4 * 6;
                text.remove_prefix(took);
                if (fill_ - used_ >= 96 || took == 0) break;
                if (!flushPages()) return {};
            }
        }
        struct Context {
            HexLine* line;
            std::size_t left;
        } c{this, limit};
        const chainkit::Error err = chainkit::json::detail::decodeBase64Chunks(
            text,
            [](void* p, const std::uint8_t* b, std::size_t n) {
                auto& ctx = *static_cast<Context*>(p);
                const std::size_t take = std::min(n, ctx.left);
                ctx.left -= take;
                return ctx.line->put({b, take}) && ctx.left != 0;
            },
            &c, chainkit::cpu::widest());
        return err ? chainkit::Error(chainkit::json::ErrInputChanged) : chainkit::Error();
    }

    /// Whatever is in the buffer goes out now.
    bool flush() {
        if (!err_ && used_ != 0) err_ = WriteAll(fd_, {buf_, used_});
        used_ = 0;
        return !err_;
    }

    /// The whole pages of the buffer go out now, the rest moves to its
    /// start: a pipe takes whole pages without merging them into the last.
    bool flushPages() {
        const std::size_t whole = used_ / page * page;
        if (!err_ && whole != 0) err_ = WriteAll(fd_, {buf_, whole});
        std::memmove(buf_, buf_ + whole, used_ - whole);
        used_ -= whole;
        return !err_;
    }
    static constexpr std::size_t page = 4096;
    /// Bytes a write takes. A write that fills a pipe's 64 KiB sleeps until
    /// the reader has emptied it; a few pages at a time keep the writer and
    /// the reader copying side by side (measured: 12 KiB through the pipe ran
    /// fastest, 32 KiB 1.1 to 1.6 times slower, 64 KiB 3 times). Elsewhere
    /// the whole buffer, for the fewest requests. A line that fits goes out
    /// in one write.
    static constexpr std::size_t pipeFill = std::size_t{12} << 10;
    static_assert(pipeFill % page == 0 && hexLineChunk % page == 0 && pipeFill <= hexLineChunk);
    static std::size_t writeSize(int fd) noexcept {
        struct stat st;
        return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) ? pipeFill : hexLineChunk;
    }

    /// Digits made elsewhere, after those in the buffer, straight from `d`
    /// (the buffer's digits first): into a pipe in requests of `fill_` bytes,
    /// elsewhere all in one once they fill the buffer; the rest kept in the
    /// buffer.
    bool putDigits(std::string_view d) {
        while (!err_ && used_ + d.size() >= fill_) {
            const std::size_t take = piped() ? fill_ - used_ : d.size();
            const std::size_t request = used_ + take;
            iovec parts[] = {{buf_, used_}, {const_cast<char*>(d.data()), take}};
            const ssize_t n = ::writev(fd_, parts, 2);
            // Short or failed: the rest one piece at a time, which says why.
            const std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 0;
            if (done < request) {
                if (done < used_) err_ = WriteAll(fd_, {buf_ + done, used_ - done});
                if (!err_) {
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

    /// The line feed, and the rest of the line.
    chainkit::Error finish() {
        if (!err_) {
            buf_[used_++] = '\n';
            flush();
        }
        return err_;
    }
    const chainkit::Error& error() const noexcept { return err_; }

private:
    int fd_;
    const std::size_t fill_;
    std::size_t used_ = 0;
    chainkit::Error err_;
    alignas(64) char buf_[hexLineChunk + 1];
};

/// Fresh pages for the ring, of small pages: the worker that first writes a
/// slot faults it in, all of them at once. (Huge pages would be zeroed by the
/// first thread to touch each, and may wait for the kernel to compact memory.)
class Ring {
public:
    Ring() = default;
    explicit Ring(std::size_t n) : size_(n) {
        void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<char*>(p);
    }
    Ring(Ring&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(o.size_) {}
    Ring& operator=(Ring&& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        return *this;
    }
    ~Ring() {
        if (data_ != nullptr) ::munmap(data_, size_);
    }
    char* data() const noexcept { return data_; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

/// The proof's base64 decoded into hex by the workers a block at a time,
/// each into one of its own two buffers, and written in order by the calling
/// thread: the same bytes as one thread makes, with a few MiB of buffers
/// whatever the proof's size. A block no worker has taken, or whose worker
/// is late (its thread lost its core, say), the writer decodes itself, so
/// no thread waits long on another. `text` holds whole groups and no line
/// breaks.
class ParallelHex {
public:
    /// The hex of 64 KiB of base64: whole AVX-512 steps, some microseconds.
    static constexpr std::size_t blockHex = std::size_t{96} << 10;
    static constexpr std::size_t blockText = blockHex / 6 * 4;

    ParallelHex(std::string_view text, Workers& workers,
                const std::function<void(std::size_t)>& beforeBlock)
        : text_(text),
          workers_(workers),
          beforeBlock_(beforeBlock),
          blocks_((text.size() + blockText - 1) / blockText),
          buffers_(2 * (std::size_t{workers.size()} - 1)),
          ring_(buffers_ * blockHex),
          buffer_(std::make_unique<Buffer[]>(buffers_)),
          block_(std::make_unique<Block[]>(blocks_)) {}

    /// Writes every block in order through `line`; the input's change, if
    /// any (a failed write is `line`'s).
    chainkit::Error writeAll(HexLine& line) {
        chainkit::Error result;
        workers_.run([&](unsigned i) {
            if (i == 0) {
                result = write(line);
            } else {
                work(i);
            }
        });
        return result;
    }

private:
    /// What became of a block.
    enum : std::uint8_t { pending, ready, taken, failed };
    struct Block {
        std::atomic<std::uint8_t> state{pending};
        std::uint32_t buffer = 0;  ///< where its digits are, once ready
        std::uint32_t size = 0;
    };
    /// A worker's buffer: busy from when its block is ready until written.
    struct Buffer {
        Signal busy{0};
    };
    static constexpr std::uint32_t stopped = 2;  ///< `busy` once the writer has stopped

    /// How long the writer waits for a block before decoding it itself: a
    /// few blocks' time.
    static constexpr auto patience = std::chrono::microseconds(60);

    chainkit::Error write(HexLine& line) {
        for (std::size_t b = 0; b < blocks_; ++b) {
            Block& k = block_[b];
            std::uint8_t s = k.state.load(std::memory_order_acquire);
            if (s == pending) {
                // Not taken by any worker yet, or late: the writer's own.
                std::size_t unclaimed = b;
                const bool mine =
                    next_.compare_exchange_strong(unclaimed, b + 1, std::memory_order_relaxed);
                if (!mine) s = awaitBlock(k);
                if (mine || (s == pending && k.state.compare_exchange_strong(
                                                 s, taken, std::memory_order_acquire))) {
                    if (line.putText(text_.substr(b * blockText, blockText))) return stop();
                    if (line.error()) break;
                    continue;
                }
            }
            if (s == failed) return stop();
            const char* digits = ring_.data() + std::size_t{k.buffer} * blockHex;
            if (!line.putDigits({digits, k.size})) break;
            buffer_[k.buffer].busy.store(0);
        }
        // Done, or the line failed (`line` says why).
        if (line.error()) [[maybe_unused]] const chainkit::Error ignored = stop();
        return {};
    }

    /// `k`'s state once it is no longer pending, or after `patience`.
    static std::uint8_t awaitBlock(const Block& k) noexcept {
        std::uint8_t s = k.state.load(std::memory_order_acquire);
        for (const auto until = std::chrono::steady_clock::now() + patience;
             s == pending && std::chrono::steady_clock::now() < until;) {
            for (int i = 0; i < 16 && s == pending; ++i) {
#if defined(__x86_64__)
                __builtin_ia32_pause();
#endif
                s = k.state.load(std::memory_order_acquire);
            }
        }
        return s;
    }

    /// Ends the workers: none takes another block, and none waits on a buffer.
    chainkit::Error stop() {
        stopping_.store(true, std::memory_order_relaxed);
        next_.store(blocks_, std::memory_order_relaxed);
        for (std::size_t i = 0; i < buffers_; ++i) buffer_[i].busy.store(stopped);
        return chainkit::json::ErrInputChanged;
    }

    /// Worker `i` (from 1): takes the next block once one of its buffers is
    /// free, until none is left.
    void work(unsigned i) {
        for (std::uint32_t turn = 0;; ++turn) {
            const std::uint32_t buf = 2 * (i - 1) + turn % 2;
            if (buffer_[buf].busy.await([](std::uint32_t v) { return v != 1; }) == stopped) return;
            const std::size_t b = next_.fetch_add(1, std::memory_order_relaxed);
            if (b >= blocks_) return;
            if (beforeBlock_) beforeBlock_(b);
            Block& k = block_[b];
            char* out = ring_.data() + std::size_t{buf} * blockHex;
            const std::size_t n = decode(text_.substr(b * blockText, blockText), out);
            k.buffer = buf;
            k.size = static_cast<std::uint32_t>(n);
            if (n == 0) {
                // The text no longer decodes; the writer says so.
                k.state.store(failed, std::memory_order_release);
                return;
            }
            // The writer's until written, unless it has stopped.
            if (!buffer_[buf].busy.replace(0, 1)) return;
            std::uint8_t expected = pending;
            // Taken by the writer meanwhile: the buffer is free again.
            if (!k.state.compare_exchange_strong(expected, ready, std::memory_order_release) &&
                !buffer_[buf].busy.replace(1, 0))
                return;
        }
    }

    /// The hex of `part` into `out`: its length, or 0 where the text no
    /// longer decodes.
    static std::size_t decode(std::string_view part, char* out) noexcept {
        const std::size_t took =
            chainkit::json::detail::base64ToHex(part, out, blockHex, chainkit::cpu::widest());
        part.remove_prefix(took);
        struct Out {
            char* at;
        } o{out + took / 4 * 6};
        const chainkit::Error err = chainkit::json::detail::decodeBase64Chunks(
            part,
            [](void* p, const std::uint8_t* bytes, std::size_t n) {
                auto& x = *static_cast<Out*>(p);
                x.at = chainkit::print::hexLower({bytes, n}, x.at);
                return true;
            },
            &o, chainkit::cpu::widest());
        return err ? 0 : static_cast<std::size_t>(o.at - out);
    }

    std::string_view text_;
    Workers& workers_;
    const std::function<void(std::size_t)>& beforeBlock_;
    std::size_t blocks_;
    std::size_t buffers_;
    Ring ring_;
    std::unique_ptr<Buffer[]> buffer_;
    std::unique_ptr<Block[]> block_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stopping_{false};
};

/// The syntax pass's look for the base64 run of a long string, on the
/// workers: each takes the next part of 1 MiB and finds where the run ends in
/// it; the run ends in the first part where it ends before the part does.
/// Parts past such a one are left.
const char* parallelAlphabetRun(void* context, const char* p, const char* end) {
    Workers& workers = *static_cast<Workers*>(context);
    constexpr std::size_t part = std::size_t{1} << 20;  // whole 64-byte steps
    const auto n = static_cast<std::size_t>(end - p);
    const std::size_t parts = (n + part - 1) / part;
    const auto partEnd = [&](std::size_t i) { return p + std::min(n, (i + 1) * part); };
    const std::unique_ptr<const char*[]> found = std::make_unique<const char*[]>(parts);
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first{parts};  // the first part seen to end the run
    workers.run([&](unsigned) {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < parts;) {
            if (i > first.load(std::memory_order_relaxed)) return;
            const char* e = chainkit::json::detail::findAlphabetRun(p + i * part, partEnd(i),
                                                                    chainkit::cpu::widest());
            found[i] = e;
            if (e != partEnd(i)) {
                for (std::size_t f = first.load(std::memory_order_relaxed);
                     i < f && !first.compare_exchange_weak(f, i, std::memory_order_relaxed);) {
                }
            }
        }
    });
    const std::size_t f = first.load(std::memory_order_relaxed);
    return f == parts ? end : found[f];
}

}  // namespace

LineFault WriteCalldataLine(std::string_view document, int fd, const LineOptions& options) {
    BundleProofText proof;
    // Threads for a big document, made before the first pass and kept for both.
    std::optional<Workers> own;
    Workers* workers = nullptr;
    if (options.threads > 1 && document.size() >= threadedProof)
        workers = options.workers != nullptr ? options.workers : &own.emplace(options.threads);
    const bool threaded = workers != nullptr;
    // The base64 runs noted, so that the reader checks only what follows
    // them; on the threads for a big proof.
    const chainkit::json::detail::AlphabetScan wide{threaded ? parallelAlphabetRun : nullptr,
                                                    workers, threadedProof};
    const auto [err, offset] = chainkit::json::detail::unmarshal(
        document, proof, [] {}, &wide);
    if (err) return located(err, offset);
    if (options.betweenPasses) options.betweenPasses();
    if (!proof.EvmProof) return {message::ErrNoEvmProof};
    const EvmProofText& evm = *proof.EvmProof;
    if (evm.Instances.decodedSize() < message::calldataInstanceBytes) {
        return {chainkit::NewError(
            "bundle proof instances hold " + std::to_string(evm.Instances.decodedSize()) +
            " bytes, want at least " + std::to_string(message::calldataInstanceBytes))};
    }
    // Where a text stands in the document, for an error in it.
    const auto at = [document](const Base64Text& t) {
        return static_cast<std::size_t>(t.text.data() - document.data());
    };
    // From here the line goes out; a failure part-way leaves what went.
    const auto line = std::make_unique<HexLine>(fd);
    if (chainkit::Error e = line->putBase64(evm.Instances, message::calldataInstanceBytes))
        return located(e, at(evm.Instances));
    const Base64Text& p = evm.Proof;
    chainkit::Error e;
    // Into a pipe the reader sets the pace, which one thread keeps up with:
    // more would only hand it digits from other cores' caches.
    std::unique_ptr<ParallelHex> hex;
    if (threaded && !line->piped() && p.inText && !p.lineBreaks && p.text.size() >= threadedProof)
        hex = std::make_unique<ParallelHex>(p.text, *workers, options.beforeBlock);
    if (hex) {
        e = hex->writeAll(*line);
    } else {
        e = line->putBase64(p);
    }
    if (line->error()) return writing(line->error());
    if (e) return located(e, at(p));
    if (chainkit::Error w = line->finish()) return writing(w);
    return {};
}

LineFault WriteJSONLine(std::string_view document, int fd) {
    message::VarnexBundleProof proof;
    const auto [err, offset] = chainkit::json::detail::unmarshal(document, proof, [] {});
    if (err) return located(err, offset);
    auto [text, merr] = message::Marshal(proof);
    if (merr) return {merr};  // the records' text forms never fail; kept honest all the same
    text += '\n';             // the writer leaves room for it
    if (chainkit::Error w = WriteAll(fd, text)) return writing(w);
    return {};
}

std::string Describe(std::string_view document, const LineFault& fault) {
    std::string text = fault.err.message();
    if (!fault.located) return text;
    const std::string_view before = document.substr(0, fault.offset);
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t lastBreak = before.rfind('\n');
    const std::size_t column =
        1 + (lastBreak == std::string_view::npos ? before.size() : before.size() - lastBreak - 1);
    text += " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
    return text;
}

}  // namespace rollup::cmd
