#include "chainkit/log/handler.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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

/// LazyHandler's step: every `Lazy` in a value position replaced in place.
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

// The layers as values, each holding the next one by value, so that a stack
// of them (a stream handler's three) is one object and one allocation, and
// its mutex lives inside it.

// Each layer also says which levels get through it (`enabled`).

/// The last layer of a handler given as a `Handler`.
struct toHandler {
    std::shared_ptr<Handler> h;
    chainkit::Error operator()(Record& r) const { return h->Log(r); }
    bool enabled(Lvl l) const noexcept { return h->Enabled(l); }
};

/// The stream handler's innermost layer: format, then one write.
struct toWriter {
    std::shared_ptr<io::Writer> wr;
    std::shared_ptr<Format> fmtr;
    chainkit::Error operator()(Record& r) const { return wr->Write(fmtr->format(r)).second; }
    static bool enabled(Lvl) noexcept { return true; }
};

template <class Next>
struct syncLayer {
    explicit syncLayer(Next n) : next(std::move(n)) {}
    chainkit::Error operator()(Record& r) {
        const std::thread::id me = std::this_thread::get_id();
        // Only this thread ever stores its own id here, and clears it before
        // unlocking: equal means this thread holds the mutex, and `deferred`.
        if (owner.load(std::memory_order_relaxed) == me) {
            deferred.emplace_back(r);
            return {};
        }
        const std::lock_guard lock(mu);
        owner.store(me, std::memory_order_relaxed);
        struct done {
            syncLayer& s;
            ~done() {
                s.deferred.clear();
                s.owner.store(std::thread::id(), std::memory_order_relaxed);
            }
        } const reset{*this};
        chainkit::Error err = next(r);
        // Records deferred while these run are appended and handled in turn.
        for (std::size_t i = 0; i < deferred.size(); ++i) {
            OwnedRecord kept = std::move(deferred[i]);
            (void)next(kept.record());
        }
        return err;
    }
    bool enabled(Lvl l) const noexcept { return next.enabled(l); }

    Next next;
    std::mutex mu;
    std::atomic<std::thread::id> owner;
    std::vector<OwnedRecord> deferred;
};

template <class Next>
struct lazyLayer {
    template <class... A>
    explicit lazyLayer(A&&... a) : next(std::forward<A>(a)...) {}
    chainkit::Error operator()(Record& r) {
        resolveLazies(r);
        return next(r);
    }
    bool enabled(Lvl l) const noexcept { return next.enabled(l); }
    Next next;
};

template <class Next>
struct filterLayer {
    Lvl maxLvl;
    Next next;
    chainkit::Error operator()(Record& r) {
        if (r.Lvl > maxLvl) return {};
        return next(r);
    }
    bool enabled(Lvl l) const noexcept { return l <= maxLvl && next.enabled(l); }
};

/// A stack of layers as a `Handler`, built in place (a mutex cannot move).
template <class Layers>
class layered final : public Handler {
public:
    template <class... A>
    explicit layered(A&&... a) : layers_(std::forward<A>(a)...) {}
    chainkit::Error Log(Record& r) override { return layers_(r); }
    bool Enabled(Lvl l) const noexcept override { return layers_.enabled(l); }

private:
    Layers layers_;
};

}  // namespace

std::shared_ptr<Handler> SyncHandler(std::shared_ptr<Handler> h) {
    return std::make_shared<layered<syncLayer<toHandler>>>(toHandler{std::move(h)});
}

std::shared_ptr<Handler> LvlFilterHandler(Lvl maxLvl, std::shared_ptr<Handler> h) {
    return std::make_shared<layered<filterLayer<toHandler>>>(
        filterLayer<toHandler>{maxLvl, toHandler{std::move(h)}});
}

std::shared_ptr<Handler> LazyHandler(std::shared_ptr<Handler> h) {
    return std::make_shared<layered<lazyLayer<toHandler>>>(toHandler{std::move(h)});
}

std::shared_ptr<Handler> StreamHandler(std::shared_ptr<io::Writer> wr,
                                       std::shared_ptr<Format> fmtr) {
    return std::make_shared<layered<lazyLayer<syncLayer<toWriter>>>>(
        toWriter{std::move(wr), std::move(fmtr)});
}

}  // namespace chainkit::log
