#include "chainkit/log/async.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "chainkit/log/detail/fork.hpp"
#include "chainkit/log/detail/state.hpp"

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

}  // namespace

/// The queue and its writer thread; the thread holds the core, so the
/// handler can go first (its destructor stops and joins the thread).
struct Async::core {
    core(std::shared_ptr<Handler> h, AsyncOptions o)
        : next(std::move(h)), opts(o), ring(std::max<std::size_t>(o.capacity, 1)) {}
    ~core() { forking::leave(this); }
    core(const core&) = delete;
    core& operator=(const core&) = delete;

    const std::shared_ptr<Handler> next;
    const AsyncOptions opts;

    spinLock mu;
    struct waits {
        std::condition_variable_any work;  // the writer waits for records, stop or its turn
        std::condition_variable_any room;  // blocked loggers wait for room
        std::condition_variable_any done;  // flushers wait for `handled`
        std::condition_variable_any turn;  // callers that hand over wait for the batch in hand
    };
    // On the heap, so a child of fork can set aside the ones a thread of the
    // parent may have been inside.
    std::unique_ptr<waits> cv = std::make_unique<waits>();
    std::vector<std::optional<OwnedRecord>> ring;
    std::size_t head = 0, size = 0;
    /// Records queued and records taken off the queue (handled or dropped
    /// as oldest): a flush waits for `handled` to reach its `queued`.
    std::uint64_t queued = 0, handled = 0;
    std::atomic<std::uint64_t> queuedHint{0};  // `queued`, for the writer's spin
    std::uint64_t droppedUnreported = 0, droppedTotal = 0;
    bool writerIdle = false, stopping = false;
    /// A thread is handing records to `next`, the writer thread or a caller:
    /// one at a time, so they go in queue order.
    bool handing = false;
    /// No writer thread (a child of fork): each caller hands its own on.
    bool noWriter = false;
    int waitingForRoom = 0, waitingForDone = 0, waitingForTurn = 0;
    std::thread::id writerId;
    std::thread writer;
    std::vector<OwnedRecord> batch;  // the writer thread's
    /// A caller's handed-over batch, left for the writer thread to free, so
    /// a Crit returns once its line is written, not once N records are freed.
    std::vector<OwnedRecord> spent;

    bool full() const noexcept { return size == ring.size(); }

    /// On the writer thread, or handing over for this queue on this one.
    bool ownThread() const noexcept {
        return std::this_thread::get_id() == writerId || handingOnThisThread(this);
    }

    void push(OwnedRecord&& k) {
        ring[(head + size) % ring.size()].emplace(std::move(k));
        ++size;
        ++queued;
        queuedHint.store(queued, std::memory_order_relaxed);
    }

    void dropOldest() {
        ring[head].reset();
        head = (head + 1) % ring.size();
        --size;
        ++handled;
        ++droppedUnreported;
        ++droppedTotal;
    }

    /// Moves the queue, in order, to the end of `out`.
    void takeAll(std::vector<OwnedRecord>& out) { take(out, size); }

    /// Moves the first `n` queued records, in order, to the end of `out`.
    void take(std::vector<OwnedRecord>& out, std::size_t n) {
        for (; n > 0; --n) {
            out.push_back(std::move(*ring[head]));
            ring[head].reset();
            head = (head + 1) % ring.size();
            --size;
        }
        if (waitingForRoom > 0) cv->room.notify_all();
    }

    /// A batch that held `n` queued records is handled: the next one may go.
    void handed(std::uint64_t n) {
        handled += n;
        handing = false;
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
    /// dropped and `mine`, as one batch, once the batch in hand is done.
    chainkit::Error handOver(std::unique_lock<spinLock>& lock, OwnedRecord&& mine) {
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
        std::vector<OwnedRecord> all;
        all.reserve(size + 2);
        takeAll(all);
        const std::uint64_t n = all.size();
        if (droppedUnreported > 0) {
            all.push_back(droppedRecord(std::exchange(droppedUnreported, 0)));
        }
        all.push_back(std::move(mine));
        lock.unlock();
        chainkit::Error err;
        {
            const handingFrame f{this, handingHere};
            handingHere = &f;
            try {
                err = next->LogBatch(all);
            } catch (...) {  // NOLINT(bugprone-empty-catch): a fault of a record's text
            }
            handingHere = f.up;
        }
        lock.lock();
        handed(n);
        if (!noWriter && spent.empty()) spent.swap(all);
        lock.unlock();
        all.clear();  // freed once the next batch may go
        return err;
    }

    void run() {
        batch.reserve(std::min(ring.size(), writerBatch));
        std::unique_lock lock(mu);
        for (;;) {
            if (handing || waitingForTurn > 0) {  // a caller hands over meanwhile
                writerIdle = true;
                cv->work.wait(lock, [&] { return !handing && waitingForTurn == 0; });
                writerIdle = false;
                continue;
            }
            if (!spent.empty()) {
                std::vector<OwnedRecord> s = std::move(spent);
                spent = {};
                lock.unlock();
                s = {};
                lock.lock();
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
                if (size > 0 || stopping || droppedUnreported > 0 || handing || !spent.empty() ||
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
            take(batch, std::min(size, writerBatch));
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

    /// Handles what is queued, then ends the writer thread.
    void stop() {
        {
            const std::lock_guard lock(mu);
            stopping = true;
            cv->work.notify_one();
        }
        if (!writer.joinable()) return;
        if (std::this_thread::get_id() == writerId) {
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
    left().batches.push_back(std::move(c.batch));
    c.batch = {};
    for (auto& slot : c.ring) slot.reset();
    c.head = c.size = 0;
    c.handled = c.queued;
    c.droppedUnreported = 0;
    c.writerIdle = c.handing = false;
    c.waitingForRoom = c.waitingForDone = c.waitingForTurn = 0;
    // The parent's thread: its handle is dropped unjoined.
    std::construct_at(&c.writer);
    c.writerId = {};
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
    OwnedRecord kept(r);  // before the lock: taking texts may log
    std::unique_lock lock(c.mu);
    if (r.Lvl == LvlCrit || c.noWriter) return c.handOver(lock, std::move(kept));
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
    c.push(std::move(kept));
    if (c.writerIdle) c.cv->work.notify_one();
    return {};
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
    {
        // The id is set before any record can be queued.
        const std::lock_guard lock(c->mu);
        c->writer = std::thread([c] { c->run(); });
        c->writerId = c->writer.get_id();
    }
    forking::enlist(c.get(), forking::rank::queue,
                    {Async::core::forkLock, Async::core::forkUnlock, Async::core::forkChild});
    enlist(c);
    return std::make_shared<Async>(c);
}

}  // namespace chainkit::log
