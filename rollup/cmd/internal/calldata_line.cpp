#include "rollup/cmd/internal/calldata_line.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <climits>

#include "common/types/message/records.hpp"
#include "platform/cpu/cpu.hpp"
#include "platform/json/base64.hpp"
#include "platform/json/string_scan.hpp"
#include "platform/json/unmarshal.hpp"
#include "platform/print/hex.hpp"
#include "rollup/cmd/internal/io.hpp"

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
        std::string_view text = t.text;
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

    /// Digits made elsewhere, after those in the buffer: out in requests of
    /// `fill_` bytes straight from `d` (the buffer's digits first), the rest
    /// kept in the buffer.
    bool putDigits(std::string_view d) {
        while (!err_ && used_ + d.size() >= fill_) {
            const std::size_t take = fill_ - used_;
            iovec parts[] = {{buf_, used_}, {const_cast<char*>(d.data()), take}};
            const ssize_t n = ::writev(fd_, parts, 2);
            // Short or failed: the rest one piece at a time, which says why.
            const std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 0;
            if (done < fill_) {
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

/// The proof's base64 decoded into hex by `threads` workers, a block at a
/// time into a ring of buffers, and written in order by the calling thread:
/// the same bytes as one thread makes, with a few MiB of buffers whatever
/// the proof's size. `text` holds whole groups and no line breaks.
class ParallelHex {
public:
    /// Hex bytes of one block: what its base64 decodes to, twice.
    static constexpr std::size_t blockHex = std::size_t{256} << 10;
    /// At most this many blocks in the ring: 3 MiB.
    static constexpr std::size_t maxSlots = 12;
    static constexpr std::size_t blockText = blockHex / 6 * 4;

    ParallelHex(std::string_view text, unsigned threads)
        : text_(text),
          blocks_((text.size() + blockText - 1) / blockText),
          slots_(std::min<std::size_t>({threads + 2, maxSlots, blocks_})),
          ring_(std::make_unique_for_overwrite<char[]>(slots_ * blockHex)),
          state_(std::make_unique<Slot[]>(slots_)) {
        for (std::size_t i = 0; i < slots_; ++i) state_[i].free.store(i);
        workers_.reserve(threads);
        // As many as the system gives (an address-space limit may allow few
        // thread stacks); none at all leaves the work to one thread.
        try {
            for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
        }
    }
    bool running() const noexcept { return !workers_.empty(); }
    /// Whether block numbers fit the slots' words, which keep two marks.
    static bool fits(std::string_view text) noexcept { return text.size() / blockText < failed; }
    ~ParallelHex() {
        stop();
        for (auto& w : workers_) w.join();
    }

    /// Writes every block in order through `line`; the input's change, if
    /// any (a failed write is `line`'s).
    chainkit::Error writeAll(HexLine& line) {
        for (std::size_t b = 0; b < blocks_; ++b) {
            Slot& s = state_[b % slots_];
            // A block no worker has taken yet, the writer decodes itself: it
            // never waits on threads that are slow to start or to run.
            if (std::size_t unclaimed = b;
                next_.compare_exchange_strong(unclaimed, b + 1, std::memory_order_relaxed)) {
                if (!decode(b)) {
                    stop();
                    return chainkit::json::ErrInputChanged;
                }
                s.ready.store(b, std::memory_order_relaxed);
            }
            for (std::uint32_t r; (r = settled(s.ready, b)) != b;) {
                if (r == failed || stopping_.load(std::memory_order_acquire))
                    return chainkit::json::ErrInputChanged;
                futexWait(s.ready, r);
            }
            if (!line.putDigits({slot(b), s.size})) return {};
            // Free for the block `slots_` on.
            s.ready.store(notReady, std::memory_order_release);
            s.free.store(b + slots_, std::memory_order_release);
            futexWake(s.free);
        }
        return {};
    }

private:
    static constexpr std::uint32_t notReady = ~std::uint32_t{0};
    static constexpr std::uint32_t failed = notReady - 1;
    struct Slot {
        alignas(64) std::atomic<std::uint32_t> ready{notReady};  ///< the block it holds
        std::atomic<std::uint32_t> free{0};                      ///< the block it may take
        std::size_t size = 0;
    };

    // Waits on the futex itself: std::atomic's wait yields the processor in
    // a loop first, which on a busy machine hands it to other processes for
    // milliseconds at a time.
    static void futexWait(std::atomic<std::uint32_t>& a, std::uint32_t old) noexcept {
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&a), FUTEX_WAIT_PRIVATE, old, nullptr,
                  nullptr, 0);
    }
    static void futexWake(std::atomic<std::uint32_t>& a) noexcept {
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&a), FUTEX_WAKE_PRIVATE, INT_MAX,
                  nullptr, nullptr, 0);
    }

    /// `a`'s value once it is `want`, or after a short spin: a block takes
    /// some microseconds, about what waking a sleeping thread takes.
    static std::uint32_t settled(const std::atomic<std::uint32_t>& a, std::uint32_t want) noexcept {
        std::uint32_t v = a.load(std::memory_order_acquire);
        for (int i = 0; i < 200 && v != want; ++i) {
#if defined(__x86_64__)
            __builtin_ia32_pause();
#endif
            v = a.load(std::memory_order_acquire);
        }
        return v;
    }

    char* slot(std::size_t b) noexcept {
        return ring_.get() + (b % slots_) * blockHex;
    }

    /// Every worker ends after the block it is decoding, and the writer
    /// after the block it is writing.
    void stop() {
        stopping_.store(true, std::memory_order_release);
        for (std::size_t i = 0; i < slots_; ++i) {
            state_[i].free.store(notReady, std::memory_order_release);
            futexWake(state_[i].free);
            state_[i].ready.store(failed, std::memory_order_release);
            futexWake(state_[i].ready);
        }
    }

    void work() {
        for (;;) {
            const std::size_t b = next_.fetch_add(1, std::memory_order_relaxed);
            if (b >= blocks_) return;
            Slot& s = state_[b % slots_];
            for (std::uint32_t f; (f = settled(s.free, b)) != b;) {
                if (f == notReady || stopping_.load(std::memory_order_acquire)) return;
                futexWait(s.free, f);
            }
            const bool err = !decode(b);
            const bool stopped = err || stopping_.load(std::memory_order_acquire);
            s.ready.store(stopped ? failed : b, std::memory_order_release);
            futexWake(s.ready);
            if (err) return stop();
        }
    }

    /// Block `b` into its slot; false where its text no longer decodes.
    bool decode(std::size_t b) noexcept {
        std::string_view part = text_.substr(b * blockText, blockText);
        const std::size_t took =
            chainkit::json::detail::base64ToHex(part, slot(b), blockHex, chainkit::cpu::widest());
        part.remove_prefix(took);
        struct Out {
            char* at;
        } out{slot(b) + took / 4 * 6};
        const chainkit::Error err = chainkit::json::detail::decodeBase64Chunks(
            part,
            [](void* p, const std::uint8_t* bytes, std::size_t n) {
                auto& o = *static_cast<Out*>(p);
                o.at = chainkit::print::hexLower({bytes, n}, o.at);
                return true;
            },
            &out, chainkit::cpu::widest());
        state_[b % slots_].size = static_cast<std::size_t>(out.at - slot(b));
        return !err;
    }

    std::string_view text_;
    std::size_t blocks_;
    std::size_t slots_;
    std::unique_ptr<char[]> ring_;
    std::unique_ptr<Slot[]> state_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> workers_;
};

/// The syntax pass's look for the base64 run of a long string, on threads:
/// each takes a part of whole 64-byte steps and finds where the run ends in
/// it; the run ends in the first part where it ends before the part does.
const char* parallelAlphabetRun(void* context, const char* p, const char* end) {
    const unsigned threads = *static_cast<const unsigned*>(context);
    constexpr std::size_t step = 64;
    const auto n = static_cast<std::size_t>(end - p);
    const std::size_t part = (n / threads + step - 1) / step * step;
    const auto partEnd = [&](unsigned i) {
        return i + 1 == threads ? end : p + std::min(n, (i + 1) * part);
    };
    std::vector<const char*> found(threads, nullptr);
    const auto scan = [&](unsigned i) {
        const char* b = p + std::min(n, i * part);
        found[i] = chainkit::json::detail::findAlphabetRun(b, partEnd(i), chainkit::cpu::widest());
    };
    std::vector<std::thread> workers;
    try {
        for (unsigned i = 1; i < threads; ++i) workers.emplace_back(scan, i);
    } catch (const std::system_error&) {
    }
    scan(0);
    // Parts that no thread took, in this one.
    for (auto i = static_cast<unsigned>(workers.size()) + 1; i < threads; ++i) scan(i);
    for (auto& w : workers) w.join();
    for (unsigned i = 0; i < threads; ++i) {
        if (found[i] != partEnd(i) || i + 1 == threads) return found[i];
    }
    return p;
}

}  // namespace

LineFault WriteCalldataLine(std::string_view document, int fd, const LineOptions& options) {
    BundleProofText proof;
    unsigned threads = options.threads;
    // The base64 runs noted, so that the reader checks only what follows
    // them; on threads for a big proof.
    const chainkit::json::detail::AlphabetScan wide{threads > 1 ? parallelAlphabetRun : nullptr,
                                                    &threads, threadedProof};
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
    std::unique_ptr<ParallelHex> hex;
    if (options.threads > 1 && p.inText && !p.lineBreaks && p.text.size() >= threadedProof &&
        ParallelHex::fits(p.text)) {
        hex = std::make_unique<ParallelHex>(p.text, options.threads);
        if (!hex->running()) hex.reset();
    }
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
