// The handler slot's reclamation: hazard slots per thread. A reader stores the
// entry it is about to use in one of its thread's slots, checks that the slot
// still publishes it, and clears its slot when done; whoever swaps an entry
// out frees it only when no thread's slots hold it, and keeps it for a later
// swap otherwise. All with std::atomic, so ThreadSanitizer follows every step.

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "chainkit/log/logger.hpp"

namespace chainkit::log {

struct alignas(64) slotEntry {
    std::shared_ptr<Handler> h;
    /// The next entry in a list of entries waiting to be freed.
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
/// Entries left by threads that ended before they could free them.
constinit std::atomic<slotEntry*> orphans{nullptr};

struct threadState {
    hazardRecord* rec = nullptr;
    int depth = 0;
    bool exited = false;
    /// Entries this thread swapped out while a reader still held them.
    slotEntry* retired = nullptr;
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
    // Published seq_cst, and read so by the scan: a swap that comes after the
    // record's first announcement in the one total order finds the record.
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

void pushOrphans(slotEntry* first) noexcept {
    if (first == nullptr) return;
    slotEntry* last = first;
    while (last->next != nullptr) last = last->next;
    slotEntry* head = orphans.load(std::memory_order_relaxed);
    do {
        last->next = head;
    } while (!orphans.compare_exchange_weak(head, first, std::memory_order_release,
                                            std::memory_order_relaxed));
}

/// Gives the thread's record back, and its waiting entries to whoever swaps next.
struct exitGuard {
    exitGuard() = default;
    exitGuard(const exitGuard&) = delete;
    exitGuard& operator=(const exitGuard&) = delete;
    ~exitGuard() {
        if (self.rec != nullptr) releaseRecord(self.rec);
        self.rec = nullptr;
        self.exited = true;
        pushOrphans(std::exchange(self.retired, nullptr));
    }
};

/// Makes sure the thread's exit hands on what it holds: a thread that only
/// swaps, and never logs, keeps waiting entries too.
void guardThreadExit() {
    thread_local exitGuard guard;  // made on the first call, run at thread exit
    (void)guard;
}

hazardRecord* threadRecord() {
    guardThreadExit();
    self.rec = acquireRecord();
    return self.rec;
}

/// The entry `word` publishes, announced in `hz`: once the slot still
/// publishes it after the announcement, no swap can free it until `hz` is
/// cleared (the swap's exchange and its scan of the hazard slots are ordered
/// after or before the announcement and the check in one total order).
const slotEntry* protect(std::atomic<const slotEntry*>& hz,
                         const std::atomic<std::uintptr_t>& word) noexcept {
    std::uintptr_t w = word.load(std::memory_order_acquire);
    for (;;) {
        const auto* e = reinterpret_cast<const slotEntry*>(w & ~levelBits);
        hz.store(e, std::memory_order_seq_cst);
        const std::uintptr_t again = word.load(std::memory_order_seq_cst);
        if (again == w) return e;
        w = again;
    }
}

/// Frees the entries of the thread's waiting list (with `e` and any orphans)
/// that no hazard slot holds; the rest wait for the next swap.
void retire(slotEntry* e) {
    slotEntry* list = std::exchange(self.retired, nullptr);
    if (e != nullptr) {
        e->next = list;
        list = e;
    }
    if (orphans.load(std::memory_order_relaxed) != nullptr) {
        slotEntry* o = orphans.exchange(nullptr, std::memory_order_acquire);
        while (o != nullptr) {
            slotEntry* next = o->next;
            o->next = list;
            list = o;
            o = next;
        }
    }
    if (list == nullptr) return;

    std::vector<const slotEntry*> held;
    for (hazardRecord* r = records.load(std::memory_order_seq_cst); r != nullptr; r = r->next) {
        for (const auto& hz : r->slots) {
            if (const slotEntry* p = hz.load(std::memory_order_seq_cst)) held.push_back(p);
        }
    }
    slotEntry* keep = nullptr;
    while (list != nullptr) {
        slotEntry* next = list->next;
        if (std::find(held.begin(), held.end(), list) != held.end()) {
            list->next = keep;
            keep = list;
        } else {
            delete list;  // may run a handler's destructor, which may swap
        }
        list = next;
    }
    if (keep != nullptr && !self.exited) guardThreadExit();
    while (keep != nullptr) {
        slotEntry* next = keep->next;
        keep->next = self.retired;
        self.retired = keep;
        keep = next;
    }
    if (self.exited) pushOrphans(std::exchange(self.retired, nullptr));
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

chainkit::Error swapHandler::Log(Record& r) {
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
        ~release() {
            hz.store(nullptr, std::memory_order_release);
            if (borrowed) {
                releaseRecord(rec);
            } else {
                --self.depth;
            }
        }
    } const guard{hz, rec, borrowed};

    const slotEntry* e = protect(hz, word_);
    if (e == nullptr) return {};
    return e->h->Log(r);
}

}  // namespace chainkit::log
