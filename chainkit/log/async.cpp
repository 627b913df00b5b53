#include "chainkit/log/async.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "chainkit/log/detail/state.hpp"

namespace chainkit::log {

namespace {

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

}  // namespace

/// The queue and its writer thread; the thread holds the core, so the
/// handler can go first (its destructor stops and joins the thread).
struct Async::core {
    core(std::shared_ptr<Handler> h, AsyncOptions o)
        : next(std::move(h)), opts(o), ring(std::max<std::size_t>(o.capacity, 1)) {}

    const std::shared_ptr<Handler> next;
    const AsyncOptions opts;

    spinLock mu;
    std::condition_variable_any work;  // the writer waits for records or stop
    std::condition_variable_any room;  // blocked loggers wait for room
    std::condition_variable_any done;  // flushers wait for `handled`
    std::vector<std::optional<OwnedRecord>> ring;
    std::size_t head = 0, size = 0;
    /// Records queued and records taken off the queue (handled or dropped
    /// as oldest): a flush waits for `handled` to reach its `queued`.
    std::uint64_t queued = 0, handled = 0;
    std::atomic<std::uint64_t> queuedHint{0};  // `queued`, for the writer's spin
    std::uint64_t droppedUnreported = 0, droppedTotal = 0;
    bool writerIdle = false, stopping = false;
    int waitingForRoom = 0, waitingForDone = 0;
    std::thread::id writerId;
    std::thread writer;

    bool full() const noexcept { return size == ring.size(); }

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

    /// Waits until every record queued up to `target` is taken off.
    void waitFor(std::unique_lock<spinLock>& lock, std::uint64_t target) {
        ++waitingForDone;
        done.wait(lock, [&] { return handled >= target; });
        --waitingForDone;
    }

    void reportDropped(std::uint64_t n) {
        Record r{
            .Time = clock::Time::Now(),
            .Lvl = LvlWarn,
            .Msg = "Dropped log records",
            .Ctx = valueList("dropped", n),
            .Call = callsite::Frame::here(),
            .KeyNames = recordKeys,
        };
        try {
            (void)next->Log(r);
        } catch (...) {  // NOLINT(bugprone-empty-catch): nobody to tell
        }
    }

    void run() {
        std::vector<OwnedRecord> batch;
        batch.reserve(ring.size());
        std::unique_lock lock(mu);
        for (;;) {
            if (size == 0) {
                if (droppedUnreported > 0) {
                    const std::uint64_t n = std::exchange(droppedUnreported, 0);
                    lock.unlock();
                    reportDropped(n);
                    lock.lock();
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
                if (size > 0 || stopping || droppedUnreported > 0) continue;
                writerIdle = true;
                work.wait(lock, [&] { return size > 0 || stopping || droppedUnreported > 0; });
                writerIdle = false;
                continue;
            }
            while (size > 0) {
                batch.push_back(std::move(*ring[head]));
                ring[head].reset();
                head = (head + 1) % ring.size();
                --size;
            }
            if (waitingForRoom > 0) room.notify_all();
            lock.unlock();
            try {
                (void)next->LogBatch(batch);
            } catch (...) {  // NOLINT(bugprone-empty-catch): a fault of a record's text
            }
            const std::uint64_t n = batch.size();
            batch.clear();
            lock.lock();
            handled += n;
            if (waitingForDone > 0) done.notify_all();
        }
    }

    void flush() {
        if (std::this_thread::get_id() == writerId) return;
        std::unique_lock lock(mu);
        waitFor(lock, queued);
    }

    /// Handles what is queued, then ends the writer thread.
    void stop() {
        {
            const std::lock_guard lock(mu);
            stopping = true;
        }
        work.notify_one();
        if (!writer.joinable()) return;
        if (std::this_thread::get_id() == writerId) {
            writer.detach();  // the last owner let go on the writer thread itself
        } else {
            writer.join();
        }
    }
};

namespace {

/// Every live queue, flushed at normal exit whoever holds it.
struct liveQueues {
    std::mutex mu;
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
    for (const auto& c : cores) c->flush();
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
    if (std::this_thread::get_id() == c.writerId) return c.next->Log(r);
    OwnedRecord kept(r);  // before the lock: taking texts may log
    std::unique_lock lock(c.mu);
    if (c.full()) {
        switch (c.opts.overflow) {
            case Overflow::Block:
                ++c.waitingForRoom;
                c.room.wait(lock, [&] { return !c.full(); });
                --c.waitingForRoom;
                break;
            case Overflow::DropNewest:
                ++c.droppedUnreported;
                ++c.droppedTotal;
                return {};
            case Overflow::DropOldest:
                c.dropOldest();
                if (c.waitingForDone > 0) c.done.notify_all();
                break;
        }
    }
    c.push(std::move(kept));
    const std::uint64_t mine = c.queued;
    if (c.writerIdle) c.work.notify_one();
    if (r.Lvl == LvlCrit) c.waitFor(lock, mine);
    return {};
}

bool Async::Enabled(Lvl l) const noexcept {
    return c_->next->Enabled(l);
}

void Async::Flush() {
    c_->flush();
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
    enlist(c);
    return std::make_shared<Async>(c);
}

}  // namespace chainkit::log
