#include "chainkit/log/async.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "chainkit/log/detail/fork.hpp"
#include "chainkit/log/detail/state.hpp"
#include "platform/cpu/placement.hpp"

namespace chainkit::log {

namespace {

/// Records the writer thread takes at a time: about one 64 KiB write of
/// typical lines.
constexpr std::size_t writerBatch = 512;

/// A test-and-test-and-set lock that yields while another holds it: the
/// queue's sections are a few moves long, and a thread that sleeps in the
/// kernel for one costs more than the section.
class spinLock {
public:
    void lock() noexcept {
        for (;;) {
            if (!held_.exchange(true, std::memory_order_acquire)) return;
            for (int k = 0; held_.load(std::memory_order_relaxed); ++k) {
                if (k >= 16) std::this_thread::yield();
            }
        }
    }
    bool try_lock() noexcept { return !held_.exchange(true, std::memory_order_acquire); }
    void unlock() noexcept { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};

/// The queues this thread is handing records over for itself (a Crit, a
/// child of fork), innermost first: a record it logs into one of them
/// meanwhile (the next handler's values log) goes straight on.
struct handingFrame {
    const void* queue;
    const handingFrame* up;
};
constinit thread_local const handingFrame* handingHere = nullptr;

bool handingOnThisThread(const void* queue) noexcept {
    for (const handingFrame* f = handingHere; f != nullptr; f = f->up) {
        if (f->queue == queue) return true;
    }
    return false;
}

/// The "Dropped log records" report.
OwnedRecord droppedRecord(std::uint64_t n) {
    const Record r{
        .Time = clock::Time::Now(),
        .Lvl = LvlWarn,
        .Msg = "Dropped log records",
        .Ctx = valueList("dropped", n),
        .Call = callsite::Frame::here(),
        .KeyNames = recordKeys,
    };
    return OwnedRecord(r);
}

/// Record slots in a circle. A record is handed on where it lies (no move,
/// no allocation on the way to the file) or moved out, its slot then left
/// empty; a slot a record was handed on from keeps it until a later record
/// takes the slot. The memory is taken with the first record, so a handler
/// that queues nothing (a Crit on a fresh one) takes none.
class slotRing {
public:
    explicit slotRing(std::size_t n) : n_(n) {}
    ~slotRing() {
        if (p_ == nullptr) return;
        for (std::size_t i = 0; i < n_; ++i) {
            if (held_[i]) std::destroy_at(p_ + i);
        }
        std::allocator<OwnedRecord>().deallocate(p_, n_);
    }
    slotRing(const slotRing&) = delete;
    slotRing& operator=(const slotRing&) = delete;

    std::size_t size() const noexcept { return n_; }
    OwnedRecord* at(std::uint64_t i) noexcept { return p_ + i % n_; }

    /// `k` into slot `i`; what the slot held, if anything, is returned, for
    /// the caller to free outside its lock.
    std::optional<OwnedRecord> put(std::uint64_t i, OwnedRecord&& k) {
        if (p_ == nullptr) {
            p_ = std::allocator<OwnedRecord>().allocate(n_);
            held_ = std::make_unique<bool[]>(n_);
        }
        const std::size_t j = i % n_;
        if (!held_[j]) {
            std::construct_at(p_ + j, std::move(k));
            held_[j] = true;
            return std::nullopt;
        }
        std::optional<OwnedRecord> old(std::move(p_[j]));
        p_[j] = std::move(k);
        return old;
    }

    /// The record of slot `i` moved out, the slot left empty.
    OwnedRecord takeOut(std::uint64_t i) {
        const std::size_t j = i % n_;
        OwnedRecord k(std::move(p_[j]));
        std::destroy_at(p_ + j);
        held_[j] = false;
        return k;
    }

private:
    const std::size_t n_;
    OwnedRecord* p_ = nullptr;
    std::unique_ptr<bool[]> held_;  // which slots hold a record
};

}  // namespace

/// The queue and its writer thread; the thread holds the core, so the
/// handler can go first (its destructor stops and joins the thread).
///
/// The records live in `ring`: the oldest queued at `head`, `size` of them.
/// The writer thread moves the records it takes out of their slots; a
/// caller that hands over (a Crit) hands them on where they lie, so while
/// it does the slots from `used` to `head` (those records, and the ones
/// DropOldest dropped meanwhile) are not free. The ring has room for a full
/// queue beside a full queue being handed over with a report behind it, and
/// for DropOldest as much again, so the rare move of queued records into
/// dropped slots is paid for by as many drops.
struct Async::core : std::enable_shared_from_this<Async::core> {
    core(std::shared_ptr<Handler> h, AsyncOptions o)
        : next(std::move(h)),
          opts(o),
          capacity(std::max<std::size_t>(o.capacity, 1)),
          ring(std::make_unique<slotRing>(slotsFor(capacity, o.overflow))) {}
    ~core() { forking::leave(this); }
    core(const core&) = delete;
    core& operator=(const core&) = delete;

    static std::size_t slotsFor(std::size_t capacity, Overflow o) {
        return (o == Overflow::DropOldest ? 3 : 2) * capacity + 2;
    }

    const std::shared_ptr<Handler> next;
    const AsyncOptions opts;
    const std::size_t capacity;

    spinLock mu;
    struct waits {
        std::condition_variable_any work;  // the writer waits for records, stop or its turn
        std::condition_variable_any room;  // blocked loggers wait for room
        std::condition_variable_any done;  // flushers wait for `handled`
        std::condition_variable_any turn;  // callers that hand over wait for the batch in hand
    };
    // On the heap, so a child of fork can set aside the ones a thread of the
    // parent may have been inside, as it does the ring.
    std::unique_ptr<waits> cv = std::make_unique<waits>();
    std::unique_ptr<slotRing> ring;
    /// Positions in the ring, counted from its start without wrapping;
    /// `handedEnd` ends the records a caller hands over.
    std::uint64_t used = 0, head = 0, handedEnd = 0;
    std::size_t size = 0;
    /// Records queued and records taken off the queue (handled or dropped
    /// as oldest): a flush waits for `handled` to reach its `queued`.
    std::uint64_t queued = 0, handled = 0;
    std::atomic<std::uint64_t> queuedHint{0};  // `queued`, for the writer's spin
    std::uint64_t droppedUnreported = 0, droppedTotal = 0;
    bool writerIdle = false, stopping = false;
    /// A thread is handing records to `next`, the writer thread or a caller:
    /// one at a time, so they go in queue order.
    bool handing = false;
    /// A caller hands records over from their slots.
    bool fromSlots = false;
    /// No writer thread (a child of fork): each caller hands its own on.
    bool noWriter = false;
    int waitingForRoom = 0, waitingForDone = 0, waitingForTurn = 0;
    /// Set once, under the lock, by `startWriter`; read by any thread.
    std::atomic<std::thread::id> writerId;
    std::thread writer;
    /// `startWriter`'s placing of the writer: done, and whether it moved it
    /// off the starting thread's CPU, whose set `cpus` it then restores.
    std::atomic<bool> placed{false};
    bool movedOff = false;
    cpu_set_t cpus{};
    std::vector<OwnedRecord> batch;  // the writer thread's

    bool full() const noexcept { return size >= capacity; }
    /// A free slot behind the queue: always, but for DropOldest while a
    /// caller hands records over (see `closeGap`).
    bool slotFree() const noexcept { return head + size - used < ring->size(); }

    /// On the writer thread, or handing over for this queue on this one.
    bool ownThread() const noexcept {
        return std::this_thread::get_id() == writerId.load(std::memory_order_relaxed) ||
               handingOnThisThread(this);
    }

    /// Queues `k`; returns what its slot held, to be freed outside the lock.
    [[nodiscard]] std::optional<OwnedRecord> push(OwnedRecord&& k) {
        if (size == 0 && used == head) used = head = 0;  // start again at the first slot
        if (!slotFree()) closeGap();                     // DropOldest while a caller hands over
        std::optional<OwnedRecord> old = ring->put(head + size, std::move(k));
        ++size;
        ++queued;
        queuedHint.store(queued, std::memory_order_relaxed);
        return old;
    }

    void dropOldest() {
        ++head;
        if (!fromSlots) used = head;
        --size;
        ++handled;
        ++droppedUnreported;
        ++droppedTotal;
    }

    /// Takes the first `n` queued records off the queue; they stay in their
    /// slots, from `from`, until `handed`.
    std::uint64_t take(std::size_t n) {
        const std::uint64_t from = head;
        head += n;
        size -= n;
        if (waitingForRoom > 0) cv->room.notify_all();
        return from;
    }

    /// Moves the first `n` queued records, in order, to the end of `out`.
    void takeOut(std::vector<OwnedRecord>& out, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) out.push_back(ring->takeOut(head + k));
        used = take(n) + n;
    }

    /// Moves the queue down onto the slots DropOldest freed while a caller
    /// hands records over.
    void closeGap() {
        for (std::size_t k = 0; k < size; ++k) {
            *ring->at(handedEnd + k) = std::move(*ring->at(head + k));
        }
        head = handedEnd;
    }

    /// `n` records from slot `from`, then `last`, to `next`: in one batch, or
    /// two when the ring's end falls between them. The first error.
    chainkit::Error handOn(std::uint64_t from, std::size_t n, Record& last) {
        if (n == 0) return next->Log(last);
        const std::size_t before = std::min<std::size_t>(n, ring->size() - from % ring->size());
        const std::size_t second = before < n ? before : 0;  // where the second batch starts
        chainkit::Error err;
        if (second > 0) err = next->LogBatch({ring->at(from), second});
        chainkit::Error then = next->LogBatchThen({ring->at(from + second), n - second}, last);
        return err ? err : then;
    }

    /// A batch that held `n` queued records is handled: the next one may go.
    void handed(std::uint64_t n) {
        handled += n;
        used = head;
        handing = fromSlots = false;
        if (waitingForDone > 0) cv->done.notify_all();
        if (waitingForTurn > 0) {
            cv->turn.notify_all();
        } else if (writerIdle && (size > 0 || stopping || droppedUnreported > 0)) {
            // Only when there is work: an idle writer is woken by the next
            // record, and a Crit need not pay for a system call to wake it.
            cv->work.notify_one();
        }
    }

    /// Waits until every record queued up to `target` is taken off.
    void waitFor(std::unique_lock<spinLock>& lock, std::uint64_t target) {
        ++waitingForDone;
        cv->done.wait(lock, [&] { return handled >= target; });
        --waitingForDone;
    }

    /// The caller hands on, itself, what is queued, the report of what was
    /// dropped and `mine` (a record of its own, not copied), as one batch,
    /// once the batch in hand is done.
    chainkit::Error handOver(std::unique_lock<spinLock>& lock, Record& mine) {
        ++waitingForTurn;
        // The batch in hand is a write's worth at most: yield a while before
        // sleeping, so the turn is not lost to a wake-up's latency.
        for (int k = 0; k < 256 && handing; ++k) {
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
        }
        cv->turn.wait(lock, [&] { return !handing; });
        --waitingForTurn;
        handing = true;
        std::optional<OwnedRecord> oldReport;  // freed on the way out
        if (droppedUnreported > 0) {
            oldReport = push(droppedRecord(std::exchange(droppedUnreported, 0)));
        }
        const std::size_t n = size;
        const std::uint64_t from = take(n);
        handedEnd = head;
        fromSlots = true;
        lock.unlock();
        const handingFrame f{this, handingHere};
        handingHere = &f;
        // Also when a value's text throws: that goes on to the caller, as it
        // would from a synchronous handler.
        struct done {
            core& c;
            std::size_t n;
            const handingFrame& f;
            ~done() {
                handingHere = f.up;
                const std::lock_guard l(c.mu);
                c.handed(n);
            }
        } d{*this, n, f};
        return handOn(from, n, mine);
    }

    void run() {
        batch.reserve(std::min(capacity, writerBatch));
        std::unique_lock lock(mu);
        for (;;) {
            if (handing || waitingForTurn > 0) {  // a caller hands over meanwhile
                writerIdle = true;
                cv->work.wait(lock, [&] { return !handing && waitingForTurn == 0; });
                writerIdle = false;
                continue;
            }
            if (size == 0) {
                if (droppedUnreported > 0) {
                    OwnedRecord report = droppedRecord(std::exchange(droppedUnreported, 0));
                    handing = true;
                    lock.unlock();
                    try {
                        (void)next->Log(report.record());
                    } catch (...) {  // NOLINT(bugprone-empty-catch): nobody to tell
                    }
                    lock.lock();
                    handed(0);
                    continue;
                }
                if (stopping) return;
                // A short spin first: records usually follow soon, and a
                // logger that has to wake the writer pays for a system call.
                const std::uint64_t seen = queued;
                lock.unlock();
                for (int k = 0; k < 64 && queuedHint.load(std::memory_order_relaxed) == seen; ++k) {
                    std::this_thread::yield();
                }
                lock.lock();
                if (size > 0 || stopping || droppedUnreported > 0 || handing ||
                    waitingForTurn > 0) {
                    continue;
                }
                writerIdle = true;
                cv->work.wait(lock, [&] { return size > 0 || stopping || droppedUnreported > 0; });
                writerIdle = false;
                continue;
            }
            // At most a write's worth at a time: a Crit waits for no more
            // than that, and hands on the rest itself, on the thread that
            // made the records.
            takeOut(batch, std::min(size, writerBatch));
            handing = true;
            lock.unlock();
            try {
                (void)next->LogBatch(batch);
            } catch (...) {  // NOLINT(bugprone-empty-catch): a fault of a record's text
            }
            lock.lock();
            handed(batch.size());
            // Freed once the next batch may go: a Crit waiting for its turn
            // does not wait for the frees.
            lock.unlock();
            batch.clear();
            lock.lock();
        }
    }

    chainkit::Error flush() {
        if (ownThread()) return {};
        {
            std::unique_lock lock(mu);
            waitFor(lock, queued);
        }
        return next->Flush();
    }

    /// Starts the writer thread, for the first record queued: a handler that
    /// has queued nothing (a Crit on a fresh one) meets no thread starting.
    /// The writer is moved off this thread's CPU before it runs: a young
    /// process looks idle to the scheduler, which would queue the new thread
    /// behind this one, on its CPU, where it only takes time from it. Once
    /// elsewhere, it takes this thread's CPUs back.
    void startWriter() {
        placed.store(false, std::memory_order_relaxed);
        writer = std::thread([c = shared_from_this()] {
            c->placed.wait(false, std::memory_order_acquire);
            if (c->movedOff) ::sched_setaffinity(0, sizeof c->cpus, &c->cpus);
            c->run();
        });
        writerId.store(writer.get_id(), std::memory_order_relaxed);
        cpu_set_t others;
        movedOff = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 &&
                   cpu::OtherCpus(cpus, others) &&
                   ::pthread_setaffinity_np(writer.native_handle(), sizeof others, &others) == 0;
        placed.store(true, std::memory_order_release);
        placed.notify_one();
    }

    /// Handles what is queued, then ends the writer thread.
    void stop() {
        {
            const std::lock_guard lock(mu);
            stopping = true;
            cv->work.notify_one();
        }
        if (!writer.joinable()) return;
        if (std::this_thread::get_id() == writerId.load(std::memory_order_relaxed)) {
            writer.detach();  // the last owner let go on the writer thread itself
        } else {
            writer.join();
        }
    }

    // Held across fork(2) (see detail/fork.hpp).
    static void forkLock(void* p) { static_cast<core*>(p)->mu.lock(); }
    static void forkUnlock(void* p) { static_cast<core*>(p)->mu.unlock(); }
    static void forkChild(void* p);
};

namespace {

/// What a child of fork finds in use by the parent's threads, which it
/// does not have: set aside, never touched again.
struct leftByFork {
    std::vector<std::unique_ptr<Async::core::waits>> waits;
    std::vector<std::unique_ptr<slotRing>> rings;
    std::vector<std::vector<OwnedRecord>> batches;
};

leftByFork& left() {
    static leftByFork& l = *new leftByFork;
    return l;
}

}  // namespace

/// The child's copy of a queue: what the parent queued is the parent's to
/// write; the writer thread is not there, so callers hand on their own.
void Async::core::forkChild(void* p) {
    core& c = *static_cast<core*>(p);
    left().waits.push_back(std::exchange(c.cv, std::make_unique<waits>()));
    left().rings.push_back(std::exchange(c.ring, std::make_unique<slotRing>(c.ring->size())));
    left().batches.push_back(std::move(c.batch));
    c.batch = {};
    c.used = c.head = c.handedEnd = c.size = 0;
    c.handled = c.queued;
    c.droppedUnreported = 0;
    c.writerIdle = c.handing = c.fromSlots = false;
    c.waitingForRoom = c.waitingForDone = c.waitingForTurn = 0;
    // The parent's thread: its handle is dropped unjoined.
    std::construct_at(&c.writer);
    c.writerId.store({}, std::memory_order_relaxed);
    c.noWriter = true;
    c.mu.unlock();
}

namespace {

/// Every live queue, flushed at normal exit whoever holds it.
struct liveQueues {
    std::mutex mu;
    forking::guard<std::mutex> forkGuard{mu, forking::rank::queue};
    std::vector<std::weak_ptr<Async::core>> all;
};

liveQueues& live() {
    static liveQueues& l = *new liveQueues;  // used until the very end
    return l;
}

void flushAllAtExit() {
    std::vector<std::shared_ptr<Async::core>> cores;
    {
        liveQueues& l = live();
        const std::lock_guard lock(l.mu);
        for (const auto& w : l.all) {
            if (auto c = w.lock()) cores.push_back(std::move(c));
        }
    }
    for (const auto& c : cores) (void)c->flush();
}

void enlist(const std::shared_ptr<Async::core>& c) {
    liveQueues& l = live();
    const std::lock_guard lock(l.mu);
    if (l.all.empty()) std::atexit(flushAllAtExit);
    std::erase_if(l.all, [](const auto& w) { return w.expired(); });
    l.all.push_back(c);
}

}  // namespace

Async::Async(std::shared_ptr<core> c) : c_(std::move(c)) {}

Async::~Async() {
    c_->stop();
}

chainkit::Error Async::Log(Record& r) {
    core& c = *c_;
    if (c.ownThread()) return c.next->Log(r);
    if (r.Lvl == LvlCrit) {
        resolveLazies(r);  // before the lock: a lazy value may log
        std::unique_lock lock(c.mu);
        if (c.size > 0 || c.handing || c.waitingForTurn > 0 || c.droppedUnreported > 0) {
            return c.handOver(lock, r);
        }
        // Nothing queued, in hand or to report: the record alone takes the
        // turn and goes straight on.
        c.handing = true;
        lock.unlock();
        const handingFrame f{&c, handingHere};
        handingHere = &f;
        const struct done {
            core& c;
            const handingFrame& f;
            ~done() {
                handingHere = f.up;
                const std::lock_guard l(c.mu);
                c.handed(0);
            }
        } d{c, f};
        return c.next->Log(r);
    }
    OwnedRecord kept(r);  // before the lock: taking texts may log
    std::unique_lock lock(c.mu);
    if (c.noWriter) return c.handOver(lock, kept.record());
    if (!c.writer.joinable()) {
        // Under the lock, so the id is set before the thread handles a record.
        try {
            c.startWriter();
        } catch (const std::system_error&) {
            c.noWriter = true;  // no thread to be had: each record is handed on at once
            return c.handOver(lock, kept.record());
        }
    }
    if (c.full()) {
        switch (c.opts.overflow) {
            case Overflow::Block:
                ++c.waitingForRoom;
                c.cv->room.wait(lock, [&] { return !c.full(); });
                --c.waitingForRoom;
                break;
            case Overflow::DropNewest:
                ++c.droppedUnreported;
                ++c.droppedTotal;
                return {};
            case Overflow::DropOldest:
                c.dropOldest();
                if (c.waitingForDone > 0) c.cv->done.notify_all();
                break;
        }
    }
    std::optional<OwnedRecord> old = c.push(std::move(kept));
    if (c.writerIdle) c.cv->work.notify_one();
    lock.unlock();
    return {};  // the slot's old record is freed on the way out
}

bool Async::Enabled(Lvl l) const noexcept {
    return c_->next->Enabled(l);
}

chainkit::Error Async::Flush() {
    return c_->flush();
}

std::uint64_t Async::Dropped() const {
    const std::lock_guard lock(c_->mu);
    return c_->droppedTotal;
}

std::shared_ptr<Async> AsyncHandler(std::shared_ptr<Handler> h, AsyncOptions opts) {
    auto c = std::make_shared<Async::core>(std::move(h), opts);
    forking::enlist(c.get(), forking::rank::queue,
                    {Async::core::forkLock, Async::core::forkUnlock, Async::core::forkChild});
    enlist(c);
    return std::make_shared<Async>(c);
}

}  // namespace chainkit::log
