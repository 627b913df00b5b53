#include "rollup/cmd/internal/threaded_passes.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "platform/cpu/cpu.hpp"
#include "platform/json/base64.hpp"
#include "platform/json/decoder.hpp"
#include "platform/json/string_scan.hpp"
#include "platform/print/hex.hpp"
#include "rollup/cmd/internal/huge_pages.hpp"

namespace rollup::cmd {
namespace {

/// The workers' buffers, of small pages: the worker that first writes one
/// faults it in, all of them at once. (Huge pages would be zeroed by the
/// first thread to touch each, and may wait for the kernel to compact memory.)
class Ring {
public:
    explicit Ring(std::size_t n) : size_(n) {
        void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<char*>(p);
    }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    ~Ring() { ::munmap(data_, size_); }
    char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

private:
    char* data_;
    std::size_t size_;
};

/// The buffers for one proof: those of the last proof, where they are large
/// enough and no other proof has them, kept until the process ends.
/// Unmapping them while the threads run would stop every core they run on to
/// flush its TLB (0.15 to 0.25 ms, a tenth of the pass over 128 MiB). Those
/// of many threads are not kept, for the address space the next document
/// may need (16 threads have 3 MiB).
class KeptRing {
public:
    explicit KeptRing(std::size_t n) {
        {
            const std::lock_guard hold(mutex_);
            if (spare_ != nullptr && spare_->size() >= n)
                ring_.reset(std::exchange(spare_, nullptr));
        }
        if (!ring_) ring_ = std::make_unique<Ring>(n);
    }
    ~KeptRing() {
        const std::lock_guard hold(mutex_);
        // The larger one kept; the other unmapped as `ring_` ends.
        if (ring_->size() <= keptAtMost && (spare_ == nullptr || spare_->size() < ring_->size())) {
            Ring* const smaller = std::exchange(spare_, ring_.release());
            ring_.reset(smaller);
        }
    }
    KeptRing(const KeptRing&) = delete;
    KeptRing& operator=(const KeptRing&) = delete;
    char* data() const noexcept { return ring_->data(); }

private:
    static constexpr std::size_t keptAtMost = std::size_t{4} << 20;
    std::unique_ptr<Ring> ring_;
    static inline std::mutex mutex_;
    static inline Ring* spare_ = nullptr;  // never freed: the process's end takes it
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
    /// `blockText` bytes of base64 a block (a multiple of 64: whole AVX-512
    /// steps); the command's 64 KiB take some microseconds.
    ParallelHex(std::string_view text, Workers& workers, std::size_t blockText,
                const std::function<void(std::size_t)>& beforeBlock)
        : text_(text),
          workers_(workers),
          beforeBlock_(beforeBlock),
          blockText_(blockText),
          blockHex_(blockText / 4 * 6),
          blocks_((text.size() + blockText - 1) / blockText),
          buffers_(2 * (std::size_t{workers.size()} - 1)),
          ring_(buffers_ * blockHex_),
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
                    if (line.putText(text_.substr(b * blockText_, blockText_))) return stop();
                    if (line.error()) break;
                    continue;
                }
            }
            if (s == failed) return stop();
            const char* digits = ring_.data() + std::size_t{k.buffer} * blockHex_;
            if (!line.putDigits({digits, k.size})) break;
            buffer_[k.buffer].busy.store(0);
        }
        // Done, or the line failed (`line` says why).
        if (line.error()) [[maybe_unused]]
            const chainkit::Error ignored = stop();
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
        next_.store(blocks_, std::memory_order_relaxed);
        for (std::size_t i = 0; i < buffers_; ++i) buffer_[i].busy.store(stopped);
        return chainkit::json::ErrInputChanged;
    }

    /// Worker `i` (from 1): takes the next block once one of its buffers is
    /// free, until none is left.
    void work(unsigned i) {
        for (std::uint32_t turn = 0;; ++turn) {
            // Every block handed out: done, without waiting for a buffer
            // (its thread may be asleep by the time the writer frees it).
            if (next_.load(std::memory_order_relaxed) >= blocks_) return;
            const std::uint32_t buf = 2 * (i - 1) + turn % 2;
            if (buffer_[buf].busy.await([](std::uint32_t v) { return v != 1; }) == stopped) return;
            const std::size_t b = next_.fetch_add(1, std::memory_order_relaxed);
            if (b >= blocks_) return;
            if (beforeBlock_) beforeBlock_(b);
            Block& k = block_[b];
            char* out = ring_.data() + std::size_t{buf} * blockHex_;
            const std::size_t n = decode(text_.substr(b * blockText_, blockText_), out, blockHex_);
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
    static std::size_t decode(std::string_view part, char* out, std::size_t room) noexcept {
        const std::size_t took =
            chainkit::json::detail::base64ToHex(part, out, room, chainkit::cpu::widest());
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
    std::size_t blockText_, blockHex_;
    std::size_t blocks_;
    std::size_t buffers_;
    KeptRing ring_;
    std::unique_ptr<Buffer[]> buffer_;
    std::unique_ptr<Block[]> block_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace

chainkit::Error HexOnThreads(std::string_view text, Workers& workers, std::size_t block,
                             const std::function<void(std::size_t)>& beforeBlock, HexLine& line) {
    return ParallelHex(text, workers, block, beforeBlock).writeAll(line);
}

// Each thread takes the next part and finds where the run ends in it; the
// run ends in the first part where it ends before the part does. Parts past
// such a one are left.
const char* AlphabetRunOnThreads(Workers& workers, std::size_t part, const char* p,
                                 const char* end) {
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

// A part a thread, since each call stops every core the threads run on to
// flush its TLB; split at whole 2 MiB of addresses, so that no two threads
// share a page table, whose lock each takes. Measured with 8 threads: 128
// MiB of tmpfs unmapped in 5 ms alone, in 1 ms so; on ext4, whose page cache
// holds large folios where memory allows, 0.04 to 0.5 ms alone and 0.25 ms
// so, and 512 MiB of small folios there 4 to 9 ms alone.
void DropPagesOnThreads(Workers& workers, std::span<const char> mapping) noexcept {
    struct Parts {
        std::uintptr_t begin, end;
        std::uintptr_t base = 0, step = 0;
        std::atomic<std::uintptr_t> next{0};
    } parts{reinterpret_cast<std::uintptr_t>(mapping.data()),
            reinterpret_cast<std::uintptr_t>(mapping.data() + mapping.size())};
    if (parts.begin == parts.end) return;
    parts.base = parts.begin / hugePage * hugePage;
    const std::uintptr_t perThread = (parts.end - parts.base) / workers.size() + 1;
    parts.step = (perThread + hugePage - 1) / hugePage * hugePage;
    // One pointer captured: a job this small is held without allocating.
    workers.run([p = &parts](unsigned) {
        for (std::uintptr_t i;
             (i = p->next.fetch_add(1, std::memory_order_relaxed)) * p->step < p->end - p->base;) {
            const std::uintptr_t from = std::max(p->base + i * p->step, p->begin);
            const std::uintptr_t to = std::min(p->base + (i + 1) * p->step, p->end);
            ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
        }
    });
}

}  // namespace rollup::cmd
