/*
 * Maps levels to their texts and back, and builds the even key/value contexts that loggers carry.
 * Each list a logger is given passes through `normalizeInPlace` before `shareContext` freezes it
 * behind a shared pointer to const, so copies of a logger can share it without locking. A derived
 * logger gets a new list but keeps the same slot, which is why replacing the handler through one
 * logger shows in its relatives.
 */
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
// The level's number is the index into all three tables, so each needs 5 - 0 + 1 = 6 texts in
// level order.
static_assert(std::size(levelTexts) == LvlTrace.value - LvlCrit.value + 1 &&
              std::size(levelWords) == std::size(levelTexts) &&
              std::size(alignedTexts) == std::size(levelTexts));

std::size_t levelIndex(Lvl l) {
    if (l < LvlCrit || l > LvlTrace) throw std::logic_error("bad level");
    return static_cast<std::size_t>(l.value);
}

// Folds only `a`; `lower` must already be lower-case, as the tables are.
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

// Expansion comes first: a lone `Ctx` is one element, and would otherwise be repaired as an odd
// list. Its pairs are always even, so the second step then leaves them alone. A lone "k" becomes
// four elements: "k", absent, the error key and its text.
void normalizeInPlace(std::vector<Value>& ctx) {
    if (ctx.size() == 1) {
        if (const Ctx* m = ctx.front().as<Ctx>()) ctx = m->toArray();
    }
    if (ctx.size() % 2 != 0) {
        ctx.emplace_back();
        ctx.emplace_back(errorKey);
        ctx.emplace_back("Normalized odd number of arguments by adding nil");
    }
}

std::vector<Value> normalize(std::vector<Value> ctx) {
    normalizeInPlace(ctx);
    return ctx;
}

std::vector<Value> newContext(std::span<const Value> prefix, std::vector<Value> suffix) {
    // The suffix is evened by itself, so its repair pair lands at the end and a lone `Ctx` is
    // still recognised; behind a prefix it would not be alone.
    normalizeInPlace(suffix);
    // The suffix is already this call's own list; it only needs the prefix in front.
    if (prefix.empty()) return suffix;
    std::vector<Value> out;
    out.reserve(prefix.size() + suffix.size());
    // Copied, not moved: the prefix may be a list other loggers still share.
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

// The slot starts empty and receives `h` once the members are set.
logger::logger(std::shared_ptr<Handler> h, std::vector<Value> ctx)
    : logger(std::make_shared<swapHandler>(), std::move(ctx)) {
    slot_->Swap(std::move(h));
}

logger::logger(std::shared_ptr<swapHandler> slot, std::vector<Value> ctx)
    : ctx_(shareContext(normalize(std::move(ctx)))), slot_(std::move(slot)) {}

logger logger::withContext(std::vector<Value> ctx) const {
    // The copy shares the slot; only its context pointer is replaced, so this logger's records
    // stay as they were.
    logger l = *this;
    l.ctx_ = shareContext(newContext(context(), std::move(ctx)));
    return l;
}

// The view is valid only while some logger still holds this list.
std::span<const Value> logger::context() const noexcept {
    if (ctx_ == nullptr) return {};
    return *ctx_;
}

// Const because the shared slot changes, not the logger; without a slot, `h` is dropped.
void logger::SetHandler(std::shared_ptr<Handler> h) const {
    if (slot_) slot_->Swap(std::move(h));
}

}  // namespace chainkit::log
