// The handler slot's reclamation: hazard slots per thread. A reader stores the
// entry it is about to use in one of its thread's slots, checks that the slot
// still publishes it, and clears its slot when done. An entry swapped out goes
// on one list of retired entries; whoever swaps, and every reader that finds,
// once it has cleared its slot, that the entry it used is no longer published,
// frees the entries no hazard slot holds. So a retired handler goes as soon as
// its last call returns.
//
// Both reader steps are a store followed by a load of another word, which
// needs a full fence between them. Readers leave it out where the kernel can
// put it in for them: whoever swaps or reclaims runs membarrier(2), which runs
// a full fence on every thread of the process, between its exchange and its
// scan; so a reader's store is seen by the scan, or the reader's load sees the
// exchange. Without membarrier the readers' steps, the exchange and the scan
// are seq_cst. All with std::atomic, so ThreadSanitizer follows every step.

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "chainkit/log/detail/fork.hpp"
#include "chainkit/log/detail/state.hpp"
#include "chainkit/log/logger.hpp"

namespace chainkit::log {

struct alignas(64) slotEntry {
    std::shared_ptr<Handler> h;
    /// The next entry on the retired list.
    slotEntry* next = nullptr;
};

namespace {

constexpr std::uintptr_t levelBits = (std::uintptr_t{1} << (LvlTrace.value + 1)) - 1;
static_assert(alignof(slotEntry) > levelBits);

/// Nested `Log` calls on one thread (a value whose text logs) take the next
/// slot; deeper ones borrow a record of their own for the call.
constexpr int slotsPerRecord = 4;

struct hazardRecord {
    std::atomic<const slotEntry*> slots[slotsPerRecord] = {};
    std::atomic<bool> taken{false};
    /// Set before the record is published, never changed after.
    hazardRecord* next = nullptr;
};

/// Every record ever made; records are reused, never freed, so there are as
/// many as threads have logged at once.
constinit std::atomic<hazardRecord*> records{nullptr};

// The retired list, of every slot. Its lock is taken only to retire and to
// reclaim.
constinit std::mutex retiredLock;
constinit slotEntry* retired = nullptr;  // guarded by retiredLock
// Innermost: taken with other logging locks held, and none while held.
const forking::guard<std::mutex> retiredForkGuard{retiredLock, forking::rank::last};

/// Whether membarrier stands in for the readers' fences: set once, before
/// the first reader, never cleared (a reader that saw it unset fences itself,
/// which is right either way).
constinit std::atomic<bool> asymmetric{false};

long membarrier(int cmd) noexcept {
    return ::syscall(__NR_membarrier, cmd, 0);
}

/// Between a swap's exchange and its scan: a full fence on every thread of
/// the process, where readers leave theirs out. (Else the readers' steps,
/// the exchange and the scan are all seq_cst, one total order.)
void heavyFence() noexcept {
    if (asymmetric.load(std::memory_order_relaxed)) {
        (void)membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED);
    }
}

/// A reader's store to `hz` and, after it, its load of `word`.
std::uintptr_t storeThenLoad(std::atomic<const slotEntry*>& hz, const slotEntry* e,
                             const std::atomic<std::uintptr_t>& word) noexcept {
    if (asymmetric.load(std::memory_order_relaxed)) {
        hz.store(e, std::memory_order_release);
        std::atomic_signal_fence(std::memory_order_seq_cst);  // the compiler keeps the order
        return word.load(std::memory_order_acquire);
    }
    hz.store(e, std::memory_order_seq_cst);
    return word.load(std::memory_order_seq_cst);
}

struct threadState {
    hazardRecord* rec = nullptr;
    int depth = 0;
    bool exited = false;
};
constinit thread_local threadState self;

hazardRecord* acquireRecord() {
    for (hazardRecord* r = records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
        bool free = false;
        if (!r->taken.load(std::memory_order_relaxed) &&
            r->taken.compare_exchange_strong(free, true, std::memory_order_acquire)) {
            return r;
        }
    }
    auto* r = new hazardRecord;
    r->taken.store(true, std::memory_order_relaxed);
    // Published before its first announcement, which the reclaim's fence
    // makes visible with it: a scan that must see the announcement finds the
    // record.
    hazardRecord* head = records.load(std::memory_order_relaxed);
    do {
        r->next = head;
    } while (!records.compare_exchange_weak(head, r, std::memory_order_seq_cst,
                                            std::memory_order_relaxed));
    return r;
}

void releaseRecord(hazardRecord* r) noexcept {
    r->taken.store(false, std::memory_order_release);
}

/// Gives the thread's record back when the thread ends.
struct exitGuard {
    exitGuard() = default;
    exitGuard(const exitGuard&) = delete;
    exitGuard& operator=(const exitGuard&) = delete;
    ~exitGuard() {
        if (self.rec != nullptr) releaseRecord(self.rec);
        self.rec = nullptr;
        self.exited = true;
    }
};

hazardRecord* threadRecord() {
    thread_local exitGuard guard;  // made on the first call, run at thread exit
    (void)guard;
    self.rec = acquireRecord();
    return self.rec;
}

/// The entry `word` publishes, announced in `hz`: once the slot still
/// publishes it after the announcement, no reclaim can free it until `hz` is
/// cleared (the swap's exchange and the reclaim's scan are ordered after or
/// before the announcement and the check in one total order).
const slotEntry* protect(std::atomic<const slotEntry*>& hz,
                         const std::atomic<std::uintptr_t>& word) noexcept {
    std::uintptr_t w = word.load(std::memory_order_acquire);
    for (;;) {
        const auto* e = reinterpret_cast<const slotEntry*>(w & ~levelBits);
        const std::uintptr_t again = storeThenLoad(hz, e, word);
        if (again == w) return e;
        w = again;
    }
}

/// Frees the retired entries that no hazard slot holds. A reader whose clear
/// the scan does not see finds, after it, its entry no longer published (the
/// fences order its load after the exchange) and reclaims itself. So the last
/// holder's reclaim frees.
void reclaim() {
    slotEntry* unheld = nullptr;
    {
        const std::lock_guard lock(retiredLock);
        if (retired == nullptr) return;
        heavyFence();
        std::vector<const slotEntry*> held;
        for (hazardRecord* r = records.load(std::memory_order_seq_cst); r != nullptr; r = r->next) {
            for (const auto& hz : r->slots) {
                if (const slotEntry* p = hz.load(std::memory_order_seq_cst)) held.push_back(p);
            }
        }
        slotEntry** link = &retired;
        while (*link != nullptr) {
            slotEntry* e = *link;
            if (std::find(held.begin(), held.end(), e) != held.end()) {
                link = &e->next;
                continue;
            }
            *link = e->next;
            e->next = unheld;
            unheld = e;
        }
    }
    // Outside the lock: a handler's destructor may swap or log.
    while (unheld != nullptr) delete std::exchange(unheld, unheld->next);
}

void retire(slotEntry* e) {
    if (e == nullptr) return;
    {
        const std::lock_guard lock(retiredLock);
        e->next = retired;
        retired = e;
    }
    reclaim();
}

/// Clears a hazard slot that held `e`, an entry of `word`; frees what this
/// reader was the last to hold, which it can only be when `word` no longer
/// publishes `e`. (If `e` has gone and its address came back in a new entry,
/// there is nothing of this reader's left to free.)
void clearHazard(std::atomic<const slotEntry*>& hz, const slotEntry* e,
                 const std::atomic<std::uintptr_t>& word) {
    const std::uintptr_t now = storeThenLoad(hz, nullptr, word);
    if (e != nullptr && reinterpret_cast<const slotEntry*>(now & ~levelBits) != e) reclaim();
}

/// Start-up, before any reader: membarrier where the kernel has it.
[[gnu::constructor(101)]] void useMembarrier() {
    if (membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0) {
        asymmetric.store(true, std::memory_order_relaxed);
    }
}

}  // namespace

swapHandler::~swapHandler() {
    delete reinterpret_cast<slotEntry*>(word_.load(std::memory_order_acquire) & ~levelBits);
}

void swapHandler::Swap(std::shared_ptr<Handler> newHandler) {
    std::uintptr_t w = 0;
    if (newHandler != nullptr) {
        std::uintptr_t levels = 0;
        for (std::intptr_t l = LvlCrit.value; l <= LvlTrace.value; ++l) {
            if (newHandler->Enabled(Lvl{l})) levels |= std::uintptr_t{1} << l;
        }
        w = reinterpret_cast<std::uintptr_t>(new slotEntry{std::move(newHandler)}) | levels;
    }
    const std::uintptr_t old = word_.exchange(w, std::memory_order_seq_cst);
    retire(reinterpret_cast<slotEntry*>(old & ~levelBits));
}

namespace {

/// `f` of the handler `word` publishes now, kept from being freed meanwhile;
/// no error with none. Inlined: the handler's write(2) is one frame less
/// deep (see detail/file_put.hpp).
template <class F>
[[gnu::always_inline]] inline chainkit::Error withCurrent(const std::atomic<std::uintptr_t>& word,
                                                          F f) {
    threadState& s = self;
    hazardRecord* rec = s.rec;
    if (rec == nullptr && !s.exited) rec = threadRecord();
    const bool borrowed = rec == nullptr || s.depth >= slotsPerRecord;
    if (borrowed) rec = acquireRecord();
    std::atomic<const slotEntry*>& hz = rec->slots[borrowed ? 0 : s.depth];
    if (!borrowed) ++s.depth;

    // Released also when the handler throws (a bad level's fault).
    struct release {
        std::atomic<const slotEntry*>& hz;
        hazardRecord* rec;
        bool borrowed;
        const std::atomic<std::uintptr_t>& word;
        const slotEntry* e = nullptr;
        ~release() {
            if (borrowed) {
                clearHazard(hz, e, word);
                releaseRecord(rec);
            } else {
                --self.depth;
                clearHazard(hz, e, word);
            }
        }
    } guard{hz, rec, borrowed, word};

    guard.e = protect(hz, word);
    if (guard.e == nullptr) return {};
    return f(*guard.e->h);
}

}  // namespace

chainkit::Error swapHandler::Log(Record& r) {
    return withCurrent(word_, [&r](Handler& h) { return h.Log(r); });
}

chainkit::Error swapHandler::Flush() {
    return withCurrent(word_, [](Handler& h) { return h.Flush(); });
}

namespace {

/// The list a record gave back, kept for the thread's next record; a list
/// grown past `keptValues` is freed instead. Once the thread-local is gone
/// (a record logged from another one's destructor), lists are not kept.
struct spare {
    static constexpr std::size_t keptValues = 64;
    std::vector<Value> list;
    ~spare();
};
constinit thread_local bool spareGone = false;
thread_local spare threadSpare;
spare::~spare() {
    spareGone = true;
}

void giveBack(std::vector<Value>& list) noexcept {
    if (spareGone || list.capacity() > spare::keptValues) return;
    spare& s = threadSpare;
    if (s.list.capacity() >= list.capacity()) return;
    list.clear();  // the values' own storage goes now, as it would have
    s.list.swap(list);
}

}  // namespace

std::vector<Value> spareList() noexcept {
    if (spareGone) return {};
    return std::move(threadSpare.list);
}

void logger::write(std::string_view msg, Lvl lvl, std::vector<Value> ctx, int skip,
                   const callers& from) const {
    const clock::Time now = clock::Time::Now();
    // newContext in place: the caller's list repaired where it stands, this
    // logger's context put in front of it.
    normalizeInPlace(ctx);
    if (ctx_ != nullptr) ctx.insert(ctx.begin(), ctx_->begin(), ctx_->end());
    Record r{
        .Time = now,
        .Lvl = lvl,
        .Msg = msg,
        .Ctx = std::move(ctx),
        .Call = skip <= 0   ? callsite::Frame::here()
                : skip == 1 ? from.operation
                            : from.caller,
        .KeyNames = recordKeys,
    };
    // The slot's lookup made here, not in a call of swapHandler::Log: the
    // handler's write(2) is one frame less deep (see detail/file_put.hpp).
    if (slot_) (void)withCurrent(slot_->word_, [&r](Handler& h) { return h.Log(r); });
    giveBack(r.Ctx);
}

}  // namespace chainkit::log
