#include "chainkit/log/handler.hpp"

#include <mutex>

namespace chainkit::log {

std::shared_ptr<Handler> DiscardHandler() {
    return newFuncHandler([](Record&) { return Error(); });
}

std::shared_ptr<Handler> SyncHandler(std::shared_ptr<Handler> h) {
    return newFuncHandler([h = std::move(h), mu = std::make_unique<std::mutex>()](Record& r) {
        const std::lock_guard lock(*mu);
        return h->Log(r);
    });
}

std::pair<Value, Error> evaluateLazy(const Lazy& lz) {
    const value::Func* f = lz.Fn.as<value::Func>();
    if (f == nullptr) return {{}, NewError("INVALID_LAZY, not func: " + value::verbose(lz.Fn))};
    if (f->params() > 0) {
        return {{}, NewError("INVALID_LAZY, func takes args: " + value::verbose(lz.Fn))};
    }
    if (f->results() == 0) {
        return {{}, NewError("INVALID_LAZY, no func return val: " + value::verbose(lz.Fn))};
    }
    value::List results = f->call();
    if (results.size() == 1) return {std::move(results.front()), {}};
    return {Value(std::move(results)), {}};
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

std::shared_ptr<Handler> LazyHandler(std::shared_ptr<Handler> h) {
    return newFuncHandler([h = std::move(h)](Record& r) {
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
        return h->Log(r);
    });
}

std::shared_ptr<Handler> StreamHandler(std::shared_ptr<io::Writer> wr,
                                       std::shared_ptr<Format> fmtr) {
    auto write = newFuncHandler([wr = std::move(wr), fmtr = std::move(fmtr)](Record& r) {
        return wr->Write(fmtr->format(r)).second;
    });
    return LazyHandler(SyncHandler(std::move(write)));
}

}  // namespace chainkit::log
