#include "chainkit/log/logger.hpp"

#include <iterator>
#include <stdexcept>

#include "chainkit/log/detail/state.hpp"

namespace chainkit::log {

constinit const FixedError ErrUnknownLevel{
    "log: unknown level (want crit, eror, warn, info, dbug, trce, or critical, error, warning, "
    "debug, trace)"};

namespace {

constexpr std::string_view levelTexts[] = {"crit", "eror", "warn", "info", "dbug", "trce"};
constexpr std::string_view levelWords[] = {"critical", "error", "warning",
                                           "info",     "debug", "trace"};
constexpr std::string_view alignedTexts[] = {"CRIT ", "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
static_assert(std::size(levelTexts) == LvlTrace.value - LvlCrit.value + 1 &&
              std::size(levelWords) == std::size(levelTexts) &&
              std::size(alignedTexts) == std::size(levelTexts));

std::size_t levelIndex(Lvl l) {
    if (l < LvlCrit || l > LvlTrace) throw std::logic_error("bad level");
    return static_cast<std::size_t>(l.value);
}

bool equalFoldASCII(std::string_view a, std::string_view lower) noexcept {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

std::string_view Lvl::String() const {
    return levelTexts[levelIndex(*this)];
}
std::string_view Lvl::AlignedString() const {
    return alignedTexts[levelIndex(*this)];
}

std::pair<Lvl, chainkit::Error> LvlFromString(std::string_view s) {
    for (std::intptr_t i = LvlCrit.value; i <= LvlTrace.value; ++i) {
        const auto k = static_cast<std::size_t>(i);
        if (equalFoldASCII(s, levelTexts[k]) || equalFoldASCII(s, levelWords[k])) {
            return Ok(Lvl{i});
        }
    }
    return Fail{ErrUnknownLevel};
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

namespace {

/// A normalised context as a logger holds it: null when empty.
std::shared_ptr<const std::vector<Value>> shareContext(std::vector<Value> ctx) {
    if (ctx.empty()) return nullptr;
    return std::make_shared<const std::vector<Value>>(std::move(ctx));
}

}  // namespace

logger::logger(std::shared_ptr<Handler> h, std::vector<Value> ctx)
    : logger(std::make_shared<swapHandler>(), std::move(ctx)) {
    slot_->Swap(std::move(h));
}

logger::logger(std::shared_ptr<swapHandler> slot, std::vector<Value> ctx)
    : ctx_(shareContext(normalize(std::move(ctx)))), slot_(std::move(slot)) {}

logger logger::withContext(std::vector<Value> ctx) const {
    logger l = *this;
    l.ctx_ = shareContext(newContext(context(), std::move(ctx)));
    return l;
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

std::span<const Value> logger::context() const noexcept {
    if (ctx_ == nullptr) return {};
    return *ctx_;
}

void logger::write(std::string_view msg, Lvl lvl, std::vector<Value> ctx, int skip,
                   const callers& from) const {
    const clock::Time now = clock::Time::Now();
    // newContext in place: the caller's list repaired where it stands, this
    // logger's context put in front of it.
    repair(ctx);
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
    if (slot_) (void)slot_->Log(r);
    giveBack(r.Ctx);
}

void logger::SetHandler(std::shared_ptr<Handler> h) const {
    if (slot_) slot_->Swap(std::move(h));
}

}  // namespace chainkit::log
