#pragma once

/// Leveled, structured records and the logger that makes them: levels, the
/// record, the context list and its repair, the handler and format
/// interfaces, and the atomically swappable handler slot.

#include <atomic>
#include <compare>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/callsite/callsite.hpp"
#include "platform/clock/clock.hpp"
#include "platform/error/error.hpp"
#include "platform/value/value.hpp"

namespace chainkit::log {

using value::Value;

// ---- levels ---------------------------------------------------------------------

/// A level; a smaller number is more severe. Any number can be held, but only
/// 0 to 5 have a text.
struct Lvl {
    std::intptr_t value = 0;

    /// "crit", "eror", "warn", "info", "dbug", "trce". Any other level is a
    /// programming error: throws std::logic_error("bad level").
    std::string_view String() const;
    /// Five-wide upper-case texts for column output ("INFO "); the same fault.
    std::string_view AlignedString() const;

    friend constexpr auto operator<=>(Lvl, Lvl) = default;
};

inline constexpr Lvl LvlCrit{0};
inline constexpr Lvl LvlError{1};
inline constexpr Lvl LvlWarn{2};
inline constexpr Lvl LvlInfo{3};
inline constexpr Lvl LvlDebug{4};
inline constexpr Lvl LvlTrace{5};

/// The key under which the package reports what it had to repair.
inline constexpr std::string_view errorKey = "LOG_ERROR";

// ---- records ----------------------------------------------------------------------

/// The keys formatters use for a record's fixed fields.
struct RecordKeyNames {
    std::string_view Time, Msg, Lvl, Ctx;
};

/// One log event. It belongs to the `write` call that made it; handlers get it
/// by reference for the length of that call and may change it (the lazy
/// handler does).
struct Record {
    clock::Time Time;
    log::Lvl Lvl;
    std::string_view Msg;
    /// Keys at even positions, each followed by its value.
    std::vector<Value> Ctx;
    /// Where the logging call was written.
    callsite::Frame Call;
    RecordKeyNames KeyNames;
};

/// Key/value pairs given as one map; a context of exactly one `Ctx` is
/// expanded into its pairs, anywhere else it is an ordinary value.
struct Ctx {
    std::map<std::string, Value, std::less<>> entries;

    Ctx() = default;
    Ctx(std::initializer_list<std::pair<const std::string, Value>> kv) : entries(kv) {}

    /// The pairs as a key/value list, in the map's order (sorted by key; the
    /// order is no promise).
    std::vector<Value> toArray() const;

    friend bool operator==(const Ctx&, const Ctx&) = default;
};

/// A value computed only when a lazy handler meets it: `Fn` should hold a
/// function of no parameters with at least one result.
struct Lazy {
    Value Fn;
    friend bool operator==(const Lazy&, const Lazy&) = default;
};

/// Values with a short form for terminals.
template <class T>
concept TerminalStringer = value::offersTerminalString<T>;

// ---- handlers and formats ------------------------------------------------------------

/// Where records go. `Log` may change the record; its error is the handler's
/// own affair (the logger drops it).
class Handler {
public:
    virtual ~Handler() = default;
    virtual Error Log(Record& r) = 0;
};

/// A function from record to error used as a `Handler`.
template <class F>
class funcHandler final : public Handler {
public:
    explicit funcHandler(F f) : f_(std::move(f)) {}
    Error Log(Record& r) override { return f_(r); }

private:
    F f_;
};

template <class F>
std::shared_ptr<Handler> newFuncHandler(F f) {
    return std::make_shared<funcHandler<F>>(std::move(f));
}

/// Turns a record into the bytes of its line. (The operation is `format`: a
/// member may not bear its class's name.)
class Format {
public:
    virtual ~Format() = default;
    virtual std::string format(const Record& r) const = 0;
};

/// A function from record to bytes used as a `Format`.
template <class F>
class formatFunc final : public Format {
public:
    explicit formatFunc(F f) : f_(std::move(f)) {}
    std::string format(const Record& r) const override { return f_(r); }

private:
    F f_;
};

template <class F>
std::shared_ptr<Format> newFormatFunc(F f) {
    return std::make_shared<formatFunc<F>>(std::move(f));
}

/// A handler slot that many threads read while one may replace it: a reader
/// sees the old handler or the new one, never a mixture, and takes no lock and
/// touches no reference count (one acquire load). Since a reader may still be
/// inside a handler that was just replaced, the slot keeps every handler it
/// was given for its own lifetime; handlers are replaced at start-up and when
/// a program configures its logging, so this is a handful of objects.
/// (libstdc++ 12's std::atomic<std::shared_ptr> releases its lock bit with
/// relaxed order in `load`, a data race on the pointer that ThreadSanitizer
/// reports, and it costs two atomic read-modify-writes per record.)
class swapHandler final : public Handler {
public:
    swapHandler() = default;
    swapHandler(const swapHandler&) = delete;
    swapHandler& operator=(const swapHandler&) = delete;

    /// Replaces the handler with one atomic store.
    void Swap(std::shared_ptr<Handler> newHandler);
    /// Hands the record to the current handler; with none yet, drops it.
    Error Log(Record& r) override;

private:
    std::atomic<Handler*> handler{nullptr};
    std::mutex keepMu;
    std::vector<std::shared_ptr<Handler>> kept;
};

// ---- context lists ------------------------------------------------------------------

/// `prefix` followed by `suffix` made even: a new list that shares no storage
/// with either (the prefix is copied as it is).
std::vector<Value> newContext(std::span<const Value> prefix, std::vector<Value> suffix);

/// A lone `Ctx` expanded into its pairs; an odd list completed with an absent
/// value and the pair LOG_ERROR="Normalized odd number of arguments by adding nil".
std::vector<Value> normalize(std::vector<Value> ctx);

// ---- the logger ------------------------------------------------------------------------

/// The frames that `write` can name beyond itself, innermost first: the
/// operation that called it, then that operation's caller.
struct callers {
    callsite::Frame operation;
    callsite::Frame caller;
};

/// Makes records and hands them to its handler slot. A logger refers to its
/// context list and its slot, which must outlive it (the root's are
/// package-level and never freed), so it can be constant-initialised and
/// copied for free.
class logger {
public:
    constexpr logger() noexcept = default;
    constexpr logger(std::span<const Value> ctx, swapHandler* h) noexcept : ctx_(ctx), h_(h) {}

    /// Makes one record (time, level, message, this logger's context before
    /// `ctx`, the call site `skip` calls up: 0 is `write` itself, 1
    /// `from.operation`, 2 and beyond `from.caller`) and hands it to the
    /// handler. Never fails: the handler's error is dropped, and without a
    /// slot yet the record is dropped too.
    void write(std::string_view msg, Lvl lvl, std::vector<Value> ctx, int skip,
               const callers& from) const;

    /// Replaces the handler of this logger (and of every logger sharing its slot).
    void SetHandler(std::shared_ptr<Handler> h) const;

private:
    std::span<const Value> ctx_;
    swapHandler* h_ = nullptr;
};

}  // namespace chainkit::log
