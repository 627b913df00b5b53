#include "chainkit/log/logger.hpp"

#include <stdexcept>

namespace chainkit::log {
namespace {

constexpr std::string_view levelTexts[] = {"crit", "eror", "warn", "info", "dbug", "trce"};
constexpr std::string_view alignedTexts[] = {"CRIT ", "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};

constexpr RecordKeyNames recordKeys{"t", "msg", "lvl", "ctx"};

std::size_t levelIndex(Lvl l) {
    if (l.value < 0 || l.value > 5) throw std::logic_error("bad level");
    return static_cast<std::size_t>(l.value);
}

}  // namespace

std::string_view Lvl::String() const {
    return levelTexts[levelIndex(*this)];
}
std::string_view Lvl::AlignedString() const {
    return alignedTexts[levelIndex(*this)];
}

std::vector<Value> Ctx::toArray() const {
    std::vector<Value> out;
    out.reserve(entries.size() * 2);
    for (const auto& [k, v] : entries) {
        out.emplace_back(k);
        out.push_back(v);
    }
    return out;
}

void swapHandler::Swap(std::shared_ptr<Handler> newHandler) {
    const std::lock_guard lock(keepMu);
    Handler* const h = newHandler.get();
    bool known = false;
    for (const auto& k : kept) known = known || k.get() == h;
    if (!known && h != nullptr) kept.push_back(std::move(newHandler));
    handler.store(h, std::memory_order_release);
}

Error swapHandler::Log(Record& r) {
    Handler* const h = handler.load(std::memory_order_acquire);
    if (h == nullptr) return {};
    return h->Log(r);
}

namespace {

/// normalize, in place: the common even list costs two comparisons.
void repair(std::vector<Value>& ctx) {
    if (ctx.size() == 1) {
        if (const Ctx* m = ctx.front().as<Ctx>()) ctx = m->toArray();
    }
    if (ctx.size() % 2 != 0) {
        ctx.emplace_back();
        ctx.emplace_back(errorKey);
        ctx.emplace_back("Normalized odd number of arguments by adding nil");
    }
}

}  // namespace

std::vector<Value> normalize(std::vector<Value> ctx) {
    repair(ctx);
    return ctx;
}

std::vector<Value> newContext(std::span<const Value> prefix, std::vector<Value> suffix) {
    repair(suffix);
    // The suffix is already this call's own list; it only needs the prefix in front.
    if (prefix.empty()) return suffix;
    std::vector<Value> out;
    out.reserve(prefix.size() + suffix.size());
    out.insert(out.end(), prefix.begin(), prefix.end());
    out.insert(out.end(), std::make_move_iterator(suffix.begin()),
               std::make_move_iterator(suffix.end()));
    return out;
}

void logger::write(std::string_view msg, Lvl lvl, std::vector<Value> ctx, int skip,
                   const callers& from) const {
    const clock::Time now = clock::Time::Now();
    if (ctx_.empty()) {
        // newContext without a prefix: the caller's list, repaired where it stands.
        repair(ctx);
    } else {
        ctx = newContext(ctx_, std::move(ctx));
    }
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
    if (h_) (void)h_->Log(r);
}

void logger::SetHandler(std::shared_ptr<Handler> h) const {
    if (h_) h_->Swap(std::move(h));
}

}  // namespace chainkit::log
