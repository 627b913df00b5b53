// Native histograms. Each stripe has a hot and a cold shard as a bucketed
// histogram's (detail/hotcold.hpp); a shard is a dense window of bucket
// counts per sign at its own schema. A thread with a slot of its own is the
// only writer of its stripe's hot shard, so it grows the window or halves
// the resolution in place, with plain loads and stores; threads without one
// take the shared stripe's spin lock. Snapshots read a cold shard only once
// its writers are done (acquire on its done count), and merge it into the
// total at the lower of the two schemas. A stripe's memory is made on its
// first value: a histogram costs the threads that observe it.

#include "chainkit/metrics/native.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "chainkit/metrics/detail/hotcold.hpp"
#include "chainkit/metrics/detail/stripes.hpp"

namespace chainkit::metrics {

constinit const FixedError ErrBadNative{
    "metrics: native histogram schema must be -4 to 8, bucket limit 1 to 32768 and zero "
    "threshold finite and not negative"};

namespace {

constexpr std::uint64_t mantissaMask = (std::uint64_t{1} << 52) - 1;
constexpr std::uint64_t signBit = std::uint64_t{1} << 63;

/// For schema s > 0: the mantissa bits of 2^(k / 2^s), k = 0 .. 2^s - 1, and
/// for each of the 2^(s+2) cells of the top mantissa bits the number of those
/// below the cell. A cell is narrower than the gap between two bounds, so it
/// holds at most one: the index is the cell's count plus one comparison.
struct Table {
    std::uint64_t bounds[(1u << maxNativeSchema) + 1];  // and a sentinel above them
    std::uint16_t below[1u << (maxNativeSchema + 2)];
    int shift;  // 52 - (s + 2): the mantissa bits under a cell
};

const std::array<Table, maxNativeSchema + 1>& tables() {
    // Made once on the heap (37 KB, too much for the stack of any thread
    // that happens to ask first) and kept for the process.
    static const auto* t = [] {
        auto* out = new std::array<Table, maxNativeSchema + 1>{};
        for (int s = 1; s <= maxNativeSchema; ++s) {
            Table& tb = (*out)[static_cast<std::size_t>(s)];
            const unsigned n = 1u << s;
            for (unsigned k = 0; k < n; ++k) {
                const double b = std::exp2(static_cast<double>(k) / n);
                tb.bounds[k] = std::bit_cast<std::uint64_t>(b) & mantissaMask;
            }
            tb.bounds[n] = ~std::uint64_t{0};
            tb.shift = 52 - (s + 2);
            unsigned k = 0;
            for (unsigned c = 0; c < (1u << (s + 2)); ++c) {
                const std::uint64_t lo = std::uint64_t{c} << tb.shift;
                while (k < n && tb.bounds[k] < lo) ++k;
                tb.below[c] = static_cast<std::uint16_t>(k);
            }
        }
        return out;
    }();
    return *t;
}

/// ceil(i / 2^d) for d >= 0.
constexpr std::int32_t coarser(std::int32_t i, int d) noexcept {
    return d == 0 ? i
                  : static_cast<std::int32_t>(
                        (static_cast<std::int64_t>(i) + (std::int64_t{1} << d) - 1) >> d);
}

/// NativeIndex with the schema's table at hand (null for schema <= 0).
inline std::int32_t indexIn(double v, int schema, const Table* t) noexcept {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    int e = static_cast<int>(bits >> 52) - 1023;
    if (e == -1023) [[unlikely]] {
        // Subnormal: normalise the mantissa.
        const int lead = std::countl_zero(bits) - 11;  // bits above the 52 of the mantissa
        bits = (bits << lead) & mantissaMask;
        e = -1022 - lead;
    }
    const std::uint64_t m = bits & mantissaMask;
    if (schema > 0) [[likely]] {
        std::uint32_t j = t->below[m >> t->shift];
        j += t->bounds[j] < m;
        return (e << schema) + static_cast<std::int32_t>(j);
    }
    return coarser(m == 0 ? e : e + 1, -schema);
}

const Table* tableOf(int schema) {
    return schema > 0 ? &tables()[static_cast<std::size_t>(schema)] : nullptr;
}

}  // namespace

std::int32_t NativeIndex(double v, int schema) noexcept {
    return indexIn(v, schema, tableOf(schema));
}

double NativeSnapshot::UpperBound(std::int32_t index) const noexcept {
    if (Schema > 0) {
        const auto n = std::int32_t{1} << Schema;
        const std::int32_t e = index >= 0 ? index / n : -((-index + n - 1) / n);
        const std::int32_t k = index - e * n;
        return std::ldexp(std::exp2(static_cast<double>(k) / n), e);
    }
    return std::ldexp(1.0, index << -Schema);
}

std::vector<NativeSnapshot::Span> NativeSnapshot::spans(std::int32_t offset,
                                                        const std::vector<std::uint64_t>& counts) {
    std::vector<Span> out;
    for (std::size_t k = 0; k < counts.size();) {
        if (counts[k] == 0) {
            ++k;
            continue;
        }
        std::size_t j = k + 1;
        for (;;) {
            while (j < counts.size() && counts[j] != 0) ++j;
            std::size_t z = j;
            while (z < counts.size() && counts[z] == 0 && z - j < 3) ++z;
            if (z == j || z - j > 2 || z == counts.size() || counts[z] == 0) break;
            j = z;
        }
        out.push_back({offset + static_cast<std::int32_t>(k), static_cast<std::uint32_t>(j - k)});
        k = j;
    }
    return out;
}

double NativeSnapshot::Quantile(double p) const noexcept {
    const std::uint64_t finite = Count - NonFinite;
    if (finite == 0 || std::isnan(p)) return 0;
    const double rank = std::clamp(p, 0.0, 1.0) * static_cast<double>(Count);
    double seen = 0;
    // Ascending: the negative buckets from the largest |v|, zero, positive.
    for (std::size_t k = Negative.size(); k-- > 0;) {
        const auto n = static_cast<double>(Negative[k]);
        const auto i = NegativeOffset + static_cast<std::int32_t>(k);
        if (n > 0 && seen + n >= rank) {
            const double lo = -UpperBound(i), hi = -UpperBound(i - 1);
            return lo + (hi - lo) * ((rank - seen) / n);
        }
        seen += n;
    }
    if (ZeroCount > 0 && seen + static_cast<double>(ZeroCount) >= rank) {
        const double lo = Negative.empty() && !Positive.empty() ? 0 : -ZeroThreshold;
        const double hi = Positive.empty() && !Negative.empty() ? 0 : ZeroThreshold;
        return lo + (hi - lo) * ((rank - seen) / static_cast<double>(ZeroCount));
    }
    seen += static_cast<double>(ZeroCount);
    double last = ZeroThreshold;
    for (std::size_t k = 0; k < Positive.size(); ++k) {
        const auto n = static_cast<double>(Positive[k]);
        const auto i = PositiveOffset + static_cast<std::int32_t>(k);
        if (n == 0) continue;
        last = UpperBound(i);
        if (seen + n >= rank) {
            const double lo = UpperBound(i - 1);
            return lo + (last - lo) * ((rank - seen) / n);
        }
        seen += n;
    }
    return last;  // the rank is among the values of no bucket
}

namespace detail {

namespace {

/// The buckets of one sign: counts of indices lo .. lo + span - 1 at the
/// front of `c`, whose room is the bucket limit.
struct Window {
    std::int32_t lo = 0;
    std::uint32_t span = 0;
    std::uint64_t* c = nullptr;
};

/// A shard, or the total of the snapshots: plain memory, one writer at a time.
struct Shard {
    int schema = 0;
    const Table* table = nullptr;  // the schema's
    std::uint64_t count = 0, zero = 0, nonFinite = 0;
    double sum = 0;
    Window win[2];  // positive, negative

    /// On `c`, room for 2 * limit counts: positive, then negative.
    void bind(std::uint64_t* c, std::uint32_t limit) noexcept {
        win[0].c = c;
        win[1].c = c + limit;
    }

    void reset(int s, std::uint32_t limit) noexcept {
        schema = s;
        table = tableOf(s);
        count = zero = nonFinite = 0;
        sum = 0;
        for (Window& w : win) {
            w.lo = 0;
            w.span = 0;
            std::fill(w.c, w.c + limit, 0);
        }
    }

    /// One resolution lower: index i goes to ceil(i / 2).
    void halve() noexcept {
        for (int neg = 0; neg < 2; ++neg) {
            Window& w = win[neg];
            if (w.span == 0) continue;
            std::uint64_t* cs = w.c;
            const std::int32_t lo = coarser(w.lo, 1);
            // Ascending, each count read and cleared before its (lower or
            // equal) new place takes it.
            for (std::uint32_t k = 0; k < w.span; ++k) {
                const std::uint64_t n = cs[k];
                cs[k] = 0;
                cs[coarser(w.lo + static_cast<std::int32_t>(k), 1) - lo] += n;
            }
            const std::int32_t hi = coarser(w.lo + static_cast<std::int32_t>(w.span) - 1, 1);
            w.lo = lo;
            w.span = static_cast<std::uint32_t>(hi - lo + 1);
        }
        table = tableOf(--schema);
    }

    /// Adds n to bucket `i` (at this shard's schema) of sign `neg`, widening
    /// the window, or lowering the resolution where it would pass `limit`.
    /// Out of line: the common update finds its bucket in the window.
    [[gnu::noinline]] void add(int neg, std::int32_t i, std::uint64_t n,
                               std::uint32_t limit) noexcept {
        for (;;) {
            Window& w = win[neg];
            std::uint64_t* cs = w.c;
            if (w.span == 0) {
                w.lo = i;
                w.span = 1;
                cs[0] += n;
                return;
            }
            const std::int64_t lo = std::min<std::int64_t>(w.lo, i);
            const std::int64_t hi =
                std::max<std::int64_t>(std::int64_t{w.lo} + std::int64_t{w.span} - 1, i);
            if (hi - lo + 1 <= limit) {
                if (i < w.lo) {
                    const auto by = static_cast<std::uint32_t>(w.lo - i);
                    std::memmove(cs + by, cs, w.span * sizeof *cs);
                    std::fill(cs, cs + by, 0);
                    w.span += by;
                    w.lo = i;
                } else if (i >= w.lo + static_cast<std::int32_t>(w.span)) {
                    w.span = static_cast<std::uint32_t>(i - w.lo + 1);
                }
                cs[i - w.lo] += n;
                return;
            }
            if (schema == minNativeSchema) {
                // Nowhere coarser to go: the nearest end bucket.
                cs[i < w.lo ? 0 : w.span - 1] += n;
                return;
            }
            halve();
            i = coarser(i, 1);
        }
    }

    /// One value in bucket `i` (at this shard's schema) of sign `neg`.
    void put(int neg, std::int32_t i, std::uint32_t limit) noexcept {
        Window& w = win[neg];
        const auto k = static_cast<std::uint32_t>(i - w.lo);
        if (k < w.span) [[likely]] {
            ++w.c[k];
        } else {
            add(neg, i, 1, limit);
        }
    }

    /// Adds `from` (whose schema may differ) to this one.
    void merge(const Shard& from, std::uint32_t limit) noexcept {
        while (schema > from.schema) halve();
        count += from.count;
        zero += from.zero;
        nonFinite += from.nonFinite;
        sum += from.sum;
        for (int neg = 0; neg < 2; ++neg) {
            const std::uint64_t* cs = from.win[neg].c;
            for (std::uint32_t k = 0; k < from.win[neg].span; ++k) {
                if (cs[k] == 0) continue;
                const std::int32_t i = from.win[neg].lo + static_cast<std::int32_t>(k);
                add(neg, coarser(i, from.schema - schema), cs[k], limit);
            }
        }
    }
};

}  // namespace

class NativeCore {
public:
    explicit NativeCore(const NativeOptions& o)
        : o_(o),
          limit_(static_cast<std::uint32_t>(o.MaxBuckets)),
          own_(stripeCount()),
          stripes_(std::make_unique<std::atomic<Stripe*>[]>(own_ + sharedCells)),
          totalCounts_(std::make_unique<std::uint64_t[]>(2 * std::size_t{limit_})) {
        total_.bind(totalCounts_.get(), limit_);
        total_.reset(o.Schema, limit_);
        // The one stripe made now: where a thread goes when memory for its own
        // cannot be had.
        fallback_ = make();
        if (fallback_ == nullptr) throw std::bad_alloc();
        stripes_[own_].store(fallback_, std::memory_order_relaxed);
    }

    ~NativeCore() {
        for (unsigned st = 0; st < own_ + sharedCells; ++st)
            destroy(stripes_[st].load(std::memory_order_relaxed));
    }

    NativeCore(const NativeCore&) = delete;
    NativeCore& operator=(const NativeCore&) = delete;

    void observe(double v) noexcept {
        unsigned st = slot();
        Stripe* s = stripes_[st].load(std::memory_order_acquire);
        if (s == nullptr) [[unlikely]] {
            s = claim(st);
            if (s == fallback_) st = own_;
        }
        const bool alone = st < own_;
        if (!alone) s->lock();
        // The index first, at the schema the hot shard last had, while the
        // add on the stripe's word is under way; a shard at another schema
        // (one a snapshot emptied meanwhile) gets it again.
        const auto bits = std::bit_cast<std::uint64_t>(v);
        const double a = std::bit_cast<double>(bits & ~signBit);
        const bool inBucket = a > o_.ZeroThreshold && a <= std::numeric_limits<double>::max();
        const int schema = s->schema.load(std::memory_order_relaxed);
        const std::int32_t i = inBucket ? indexIn(a, schema, tables_ + std::max(schema, 0)) : 0;
        // Acquire: a shard emptied by a snapshot is seen empty.
        const std::uint64_t n = s->word.fetch_add(1, std::memory_order_acquire);
        const auto h = static_cast<unsigned>(n >> 63);
        Shard& sh = s->shard[h];
        sh.sum += v;
        if (inBucket) [[likely]] {
            if (sh.schema == schema) [[likely]] {
                sh.put(static_cast<int>(bits >> 63), i, limit_);
            } else {
                sh.put(static_cast<int>(bits >> 63), indexIn(a, sh.schema, sh.table), limit_);
            }
            if (sh.schema != schema) s->schema.store(sh.schema, std::memory_order_relaxed);
        } else if (a <= o_.ZeroThreshold) {
            ++sh.zero;
        } else {
            ++sh.nonFinite;  // NaN and the infinities
        }
        // Release: the snapshot that sees this count sees the update.
        std::atomic<std::uint64_t>& done = s->done[h];
        done.store(done.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        if (!alone) s->unlock();
    }

    std::uint64_t count() const noexcept {
        std::uint64_t c = 0;
        for (unsigned st = 0; st < own_ + sharedCells; ++st) {
            if (const Stripe* s = stripes_[st].load(std::memory_order_acquire))
                c += s->word.load(std::memory_order_relaxed) & begunMask;
        }
        return c;
    }

    NativeSnapshot snapshot() {
        const std::lock_guard lk(mu_);
        Stripe* ss[maxStripes];
        const unsigned n = own_ + sharedCells;
        for (unsigned st = 0; st < n; ++st) {
            ss[st] = stripes_[st].load(std::memory_order_acquire);
            if (ss[st] != nullptr) ss[st]->drain.flip(ss[st]->word);
        }
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + settleBudget;
        for (unsigned st = 0; st < n; ++st) {
            Stripe* s = ss[st];
            if (s == nullptr) continue;
            Drain& d = s->drain;
            // A shard left pending before and done now is taken, and the
            // stripe flipped once more for what came since.
            for (bool again = true; again;) {
                again = d.late;
                if (!Settled(s->done[d.cold], d.want, d.late ? start : deadline)) break;
                Shard& cold = s->shard[d.cold];
                cold.count = d.want;
                total_.merge(cold, limit_);
                // Emptied at the schema its writer is at.
                cold.reset(s->schema.load(std::memory_order_relaxed), limit_);
                s->done[d.cold].store(0, std::memory_order_relaxed);
                d.pending = false;
                if (again) d.flip(s->word);
            }
        }
        NativeSnapshot out;
        out.Schema = total_.schema;
        out.ZeroThreshold = o_.ZeroThreshold;
        out.Count = total_.count;
        out.Sum = total_.sum;
        out.ZeroCount = total_.zero;
        out.NonFinite = total_.nonFinite;
        out.PositiveOffset = total_.win[0].lo;
        out.NegativeOffset = total_.win[1].lo;
        const std::uint64_t* pos = total_.win[0].c;
        const std::uint64_t* neg = total_.win[1].c;
        out.Positive.assign(pos, pos + total_.win[0].span);
        out.Negative.assign(neg, neg + total_.win[1].span);
        return out;
    }

    const NativeOptions& options() const noexcept { return o_; }

private:
    static constexpr unsigned maxStripes = 256 + sharedCells;
    static constexpr std::size_t lineWords = lineSize / sizeof(std::uint64_t);

    struct alignas(lineSize) Stripe {
        /// Bit 63: the hot shard; below: updates begun on the stripe.
        std::atomic<std::uint64_t> word{0};
        /// Per shard: updates done in it since it was emptied.
        std::atomic<std::uint64_t> done[2] = {};
        std::atomic<bool> locked{false};  // shared stripes only
        /// The schema of the hot shard as its writer last left it: only
        /// writers store it, a snapshot empties shards at it.
        std::atomic<int> schema{0};
        Drain drain;  // snapshots only, under `mu_`
        Shard shard[2];

        void lock() noexcept {
            while (locked.exchange(true, std::memory_order_acquire)) {
                while (locked.load(std::memory_order_relaxed)) {
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#endif
                }
            }
        }
        void unlock() noexcept {
            locked.store(false, std::memory_order_release);
        }
    };

    Stripe* make() const noexcept {
        auto* s = new (std::nothrow) Stripe;
        if (s == nullptr) return nullptr;
        // Whole cache lines of its own: no other thread's counts share one.
        const std::size_t words = (4 * std::size_t{limit_} + lineWords - 1) / lineWords * lineWords;
        auto* c = static_cast<std::uint64_t*>(::operator new (
            words * sizeof(std::uint64_t), std::align_val_t{lineSize}, std::nothrow));
        if (c == nullptr) {
            delete s;
            return nullptr;
        }
        for (int h = 0; h < 2; ++h) {
            s->shard[h].bind(c + 2 * std::size_t{limit_} * static_cast<unsigned>(h), limit_);
            s->shard[h].reset(o_.Schema, limit_);
        }
        s->schema.store(o_.Schema, std::memory_order_relaxed);
        return s;
    }

    static void destroy(Stripe* s) noexcept {
        if (s == nullptr) return;
        ::operator delete (s->shard[0].win[0].c, std::align_val_t{lineSize});
        delete s;
    }

    /// The stripe of slot `st`, made on first use. Two threads may race for
    /// a shared slot: one stripe wins, the other is given back.
    [[gnu::noinline]] Stripe* claim(unsigned st) noexcept {
        Stripe* made = make();
        if (made == nullptr) return fallback_;
        Stripe* expected = nullptr;
        // Acq_rel: the stripe's start is seen by every thread that loads it.
        if (stripes_[st].compare_exchange_strong(expected, made, std::memory_order_acq_rel,
                                                 std::memory_order_acquire)) {
            return made;
        }
        destroy(made);
        return expected;
    }

    const NativeOptions o_;
    const std::uint32_t limit_;
    const Table* const tables_ = tables().data();
    const unsigned own_;
    std::unique_ptr<std::atomic<Stripe*>[]> stripes_;
    Stripe* fallback_ = nullptr;
    std::mutex mu_;  // one snapshot at a time, and `total_`
    std::unique_ptr<std::uint64_t[]> totalCounts_;
    Shard total_;
};

}  // namespace detail

void NativeHistogram::observe(double v) const noexcept {
    h_->observe(v);
}

std::uint64_t NativeHistogram::Count() const noexcept {
    return h_ ? h_->count() : 0;
}

NativeSnapshot NativeHistogram::Snapshot() const {
    return h_ ? h_->snapshot() : NativeSnapshot{};
}

NativeOptions NativeHistogram::Options() const noexcept {
    return h_ ? h_->options() : NativeOptions{};
}

std::pair<NativeHistogram, Error> NewNativeHistogram(NativeOptions o, Gate g) {
    if (o.Schema < minNativeSchema || o.Schema > maxNativeSchema || o.MaxBuckets < 1 ||
        o.MaxBuckets > 32768 || !std::isfinite(o.ZeroThreshold) || o.ZeroThreshold < 0) {
        return Fail{ErrBadNative};
    }
    if (!Live(g)) return {NativeHistogram(), Error()};
    return Ok(NativeHistogram(std::make_shared<detail::NativeCore>(o)));
}

}  // namespace chainkit::metrics
