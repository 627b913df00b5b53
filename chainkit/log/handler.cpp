#include "chainkit/log/handler.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>

#include "chainkit/log/detail/file_put.hpp"
#include "chainkit/log/detail/fork.hpp"
#include "chainkit/log/detail/reentry.hpp"
#include "chainkit/log/detail/state.hpp"
#include "chainkit/log/file.hpp"

namespace chainkit::log {

std::shared_ptr<Handler> DiscardHandler() {
    return newFuncHandler([](Record&) { return chainkit::Error(); });
}

std::pair<Value, chainkit::Error> evaluateLazy(const Lazy& lz) {
    const value::Func* f = lz.Fn.as<value::Func>();
    if (f == nullptr) return Fail{NewError("INVALID_LAZY, not func: " + value::verbose(lz.Fn))};
    if (f->params() > 0) {
        return Fail{NewError("INVALID_LAZY, func takes args: " + value::verbose(lz.Fn))};
    }
    if (f->results() == 0) {
        return Fail{NewError("INVALID_LAZY, no func return val: " + value::verbose(lz.Fn))};
    }
    value::List results = f->call();
    if (results.size() == 1) return Ok(std::move(results.front()));
    return Ok(Value(std::move(results)));
}

namespace {

/// The stack from the record's call site on, without the runtime's frames at
/// its end.
callsite::Stack trimmed(const callsite::Stack& s, const callsite::Frame& call) {
    auto first = s.begin();
    while (first != s.end() && !(*first == call)) ++first;
    auto last = s.end();
    while (last != first && (last - 1)->runtime()) --last;
    return callsite::Stack(first, last);
}

}  // namespace

void resolveLazies(Record& r) {
    bool hadErr = false;
    for (std::size_t i = 1; i < r.Ctx.size(); i += 2) {
        const Lazy* lz = r.Ctx[i].as<Lazy>();
        if (lz == nullptr) continue;
        auto [v, err] = evaluateLazy(*lz);
        if (err) {
            r.Ctx[i] = std::move(err);
            hadErr = true;
        } else if (const callsite::Stack* s = v.as<callsite::Stack>()) {
            r.Ctx[i] = trimmed(*s, r.Call);
        } else {
            r.Ctx[i] = std::move(v);
        }
    }
    if (hadErr) {
        r.Ctx.emplace_back(errorKey);
        r.Ctx.emplace_back("bad lazy");
    }
}

namespace reentry {

namespace {
constinit thread_local threadState state;
}  // namespace

/// `self`, inlined in this file: the stream handler's line takes it three
/// times.
inline threadState& here() noexcept {
    return state;
}

threadState& self() noexcept {
    return state;
}

void defer(std::function<void()> job) {
    threadState& s = state;
    if (s.pending == nullptr) s.pending = new std::deque<std::function<void()>>;
    s.pending->push_back(std::move(job));
}

void drainIfIdle() noexcept {
    threadState& s = state;
    if (s.pending == nullptr || s.draining || !s.idle()) return;
    s.draining = true;
    while (!s.pending->empty()) {
        std::function<void()> job = std::move(s.pending->front());
        s.pending->pop_front();
        try {
            job();
        } catch (...) {  // NOLINT(bugprone-empty-catch): its caller returned long ago
        }
    }
    delete std::exchange(s.pending, nullptr);
    s.draining = false;
}

}  // namespace reentry

namespace {

/// Records above `maxLvl` dropped, the rest handed on.
class lvlFilterHandler final : public Handler {
public:
    lvlFilterHandler(Lvl maxLvl, std::shared_ptr<Handler> h) : maxLvl_(maxLvl), h_(std::move(h)) {}
    chainkit::Error Log(Record& r) override {
        if (r.Lvl > maxLvl_) return {};
        return h_->Log(r);
    }
    chainkit::Error Flush() override { return h_->Flush(); }
    bool Enabled(Lvl l) const noexcept override { return l <= maxLvl_ && h_->Enabled(l); }

private:
    Lvl maxLvl_;
    std::shared_ptr<Handler> h_;
};

/// Lazy values evaluated, then handed on.
class lazyHandler final : public Handler {
public:
    explicit lazyHandler(std::shared_ptr<Handler> h) : h_(std::move(h)) {}
    chainkit::Error Log(Record& r) override {
        resolveLazies(r);
        return h_->Log(r);
    }
    chainkit::Error Flush() override { return h_->Flush(); }
    bool Enabled(Lvl l) const noexcept override { return h_->Enabled(l); }

private:
    std::shared_ptr<Handler> h_;
};

/// One lock per writer object, shared by every stream handler on it, so a
/// line is one whole write whichever handler made it.
struct writerLock {
    std::mutex mu;
    forking::guard<std::mutex> forkGuard{mu, forking::rank::writer};
};

std::shared_ptr<writerLock> lockFor(const io::Writer* w) {
    // Never destroyed: handlers are made and released until the very end.
    static std::mutex& registryLock = *new std::mutex;
    static auto& registry = *new std::unordered_map<const io::Writer*, std::weak_ptr<writerLock>>;
    const std::lock_guard lock(registryLock);
    std::weak_ptr<writerLock>& slot = registry[w];
    std::shared_ptr<writerLock> l = slot.lock();
    if (l == nullptr) {
        l = std::make_shared<writerLock>();
        slot = l;
        // Forget writers that are gone, now and then, so the map stays small.
        if ((registry.size() & (registry.size() - 1)) == 0) {
            std::erase_if(registry, [](const auto& e) { return e.second.expired(); });
        }
    }
    return l;
}

/// Writes `line` under the writer's lock, or, for a writer that keeps each
/// write whole under a lock of its own (`FileWriter`), under that one alone;
/// `through`, with what the writer buffers, out to its descriptor (a Crit
/// line). Records logged meanwhile by this thread (a writer that logs) wait
/// until the lock is released. Inlined, so the write(2) is one frame less
/// deep (see detail/file_put.hpp).
[[gnu::always_inline]] inline chainkit::Error writeLine(io::Writer& w, writerLock* l,
                                                        std::string_view line,
                                                        bool through = false) {
    const reentry::section busy(&reentry::threadState::writerHeld);
    const auto write = [&] { return (through ? w.WriteThrough(line) : w.Write(line)).second; };
    if (l == nullptr) return write();
    const std::lock_guard lock(l->mu);
    return write();
}

/// This thread's line buffer, reused from line to line so a line costs no
/// allocation once the buffer has grown to it; a line made while the buffer
/// is in use (a record logged while a line is made), or at the thread's end
/// once it is gone, gets one of its own.
struct lineBuffer {
    std::string text;
    bool busy = false;
    ~lineBuffer();
};
constinit thread_local bool lineBufferGone = false;
thread_local lineBuffer threadLine;
lineBuffer::~lineBuffer() {
    lineBufferGone = true;
}

class scratchLine {
public:
    scratchLine() {
        if (!lineBufferGone && !threadLine.busy) {
            shared_ = &threadLine;
            shared_->busy = true;
            shared_->text.clear();
        }
    }
    ~scratchLine() {
        if (shared_ == nullptr) return;
        // A rare long line does not stay with the thread.
        if (shared_->text.capacity() > keptBytes) std::string().swap(shared_->text);
        shared_->busy = false;
    }
    scratchLine(const scratchLine&) = delete;
    scratchLine& operator=(const scratchLine&) = delete;

    std::string& text() noexcept { return shared_ ? shared_->text : own_; }

private:
    static constexpr std::size_t keptBytes = 64 * 1024;
    lineBuffer* shared_ = nullptr;
    std::string own_;
};

/// The lock a stream handler on `w` writes under: none of its own for a
/// writer that serialises its writes itself.
std::shared_ptr<writerLock> lockOf(const std::shared_ptr<io::Writer>& w) {
    if (dynamic_cast<const FileWriter*>(w.get()) != nullptr) return nullptr;
    return lockFor(w.get());
}

/// Lazy values evaluated, the line formatted without any lock held (a
/// value's text may log, through any handler), then written in one write
/// under the writer's lock.
class streamHandler final : public Handler {
public:
    streamHandler(std::shared_ptr<io::Writer> wr, std::shared_ptr<Format> fmtr)
        : wr_(std::move(wr)),
          fmtr_(std::move(fmtr)),
          lock_(lockOf(wr_)),
          file_(dynamic_cast<FileWriter*>(wr_.get())) {}

    chainkit::Error Log(Record& r) override {
        resolveLazies(r);
        reentry::threadState& s = reentry::here();
        if (s.writerHeld > 0 || s.lines > 0) {
            // Logged from inside a line being made or written on this thread:
            // formatted now, while the caller's values live, and written
            // after that line.
            // Queued before it is formatted, so it comes before the records
            // its own values log.
            auto line = std::make_shared<std::string>();
            reentry::defer(
                [wr = wr_, lock = lock_, line] { (void)writeLine(*wr, lock.get(), *line); });
            *line = formatted(r);
            return {};
        }
        // Records logged meanwhile wait until this line is written.
        const reentry::section busy(s, &reentry::threadState::lines);
        scratchLine line;
        fmtr_->appendTo(line.text(), r);
        if (file_ != nullptr) {
            // The file's common write made in this frame (see
            // detail/file_put.hpp); its lock alone serialises.
            const reentry::section writing(s, &reentry::threadState::writerHeld);
            return detail::filePut::put(*file_, line.text(), r.Lvl == LvlCrit).second;
        }
        return writeLine(*wr_, lock_.get(), line.text(), r.Lvl == LvlCrit);
    }

    /// The lines of all, written in as few writes as their size needs, each
    /// holding whole lines.
    chainkit::Error LogBatch(std::span<OwnedRecord> records) override {
        const reentry::threadState& s = reentry::self();
        if (s.writerHeld > 0 || s.lines > 0) return Handler::LogBatch(records);
        const reentry::section busy(&reentry::threadState::lines);
        return batch(records, nullptr);
    }

    /// As `LogBatch`, with the line of `last` after theirs, in the same
    /// write. A fault of its values' texts loses none of theirs: they are
    /// written, and the fault goes on to the caller.
    chainkit::Error LogBatchThen(std::span<OwnedRecord> records, Record& last) override {
        resolveLazies(last);
        const reentry::threadState& s = reentry::self();
        if (s.writerHeld > 0 || s.lines > 0) return Handler::LogBatchThen(records, last);
        const reentry::section busy(&reentry::threadState::lines);
        return batch(records, &last);
    }

    chainkit::Error Flush() override { return wr_->Flush(); }

private:
    std::string formatted(const Record& r) const {
        const reentry::section busy(&reentry::threadState::lines);
        return fmtr_->format(r);
    }

    /// The lines of `records`, then that of `last` if any, in as few writes
    /// as their size needs; a Crit's line with all before it through the
    /// writer's buffer.
    chainkit::Error batch(std::span<OwnedRecord> records, Record* last) {
        constexpr std::size_t writeSize = 64 * 1024;
        thread_local std::string buf;
        buf.clear();
        chainkit::Error first;
        const auto flush = [&](bool through = false) {
            chainkit::Error err = writeLine(*wr_, lock_.get(), buf, through);
            if (err && !first) first = std::move(err);
            buf.clear();
        };
        for (OwnedRecord& k : records) {  // kept records hold no lazy values
            fmtr_->appendTo(buf, k.record());
            if (k.record().Lvl == LvlCrit) {
                flush(true);  // it and all before it, now
            } else if (buf.size() >= writeSize) {
                flush();
            }
        }
        if (last != nullptr) {
            const std::size_t whole = buf.size();
            try {
                fmtr_->appendTo(buf, *last);
            } catch (...) {
                buf.resize(whole);
                if (!buf.empty()) flush();
                throw;
            }
            flush(last->Lvl == LvlCrit);
            return first;
        }
        if (!buf.empty()) flush();
        return first;
    }

    std::shared_ptr<io::Writer> wr_;
    std::shared_ptr<Format> fmtr_;
    std::shared_ptr<writerLock> lock_;  // null: the writer's own lock serialises
    FileWriter* file_;                  // wr_, when it is a FileWriter
};

/// `h` under a mutex of its own. A thread that already holds a logging lock
/// (this one or another handler's) never waits for this one: its record is
/// kept, owning everything it shows, and handed on once the thread holds none.
class syncHandler final : public Handler, public std::enable_shared_from_this<syncHandler> {
public:
    explicit syncHandler(std::shared_ptr<Handler> h) : h_(std::move(h)) {}

    chainkit::Error Log(Record& r) override {
        const reentry::threadState& s = reentry::self();
        if (s.syncHeld > 0 || s.writerHeld > 0) {
            reentry::defer([self = shared_from_this(), kept = OwnedRecord(r)]() mutable {
                (void)self->locked(kept.record());
            });
            return {};
        }
        return locked(r);
    }
    chainkit::Error Flush() override { return h_->Flush(); }
    bool Enabled(Lvl l) const noexcept override { return h_->Enabled(l); }

private:
    chainkit::Error locked(Record& r) {
        const reentry::section busy(&reentry::threadState::syncHeld);
        const std::lock_guard lock(mu_);
        return h_->Log(r);
    }

    std::shared_ptr<Handler> h_;
    std::mutex mu_;
    forking::guard<std::mutex> forkGuard_{mu_, forking::rank::handler};
};

}  // namespace

std::shared_ptr<Handler> SyncHandler(std::shared_ptr<Handler> h) {
    return std::make_shared<syncHandler>(std::move(h));
}

std::shared_ptr<Handler> LvlFilterHandler(Lvl maxLvl, std::shared_ptr<Handler> h) {
    return std::make_shared<lvlFilterHandler>(maxLvl, std::move(h));
}

std::shared_ptr<Handler> LazyHandler(std::shared_ptr<Handler> h) {
    return std::make_shared<lazyHandler>(std::move(h));
}

std::shared_ptr<Handler> StreamHandler(std::shared_ptr<io::Writer> wr,
                                       std::shared_ptr<Format> fmtr) {
    return std::make_shared<streamHandler>(std::move(wr), std::move(fmtr));
}

}  // namespace chainkit::log
