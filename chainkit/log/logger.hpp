// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Leveled, structured records and the logger that makes them: levels, the
/// record, the context list and its repair, the handler and format
/// interfaces, and the atomically swappable handler slot.

#include <atomic>
#include <compare>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chainkit/platform/callsite/callsite.hpp"
#include "chainkit/platform/clock/clock.hpp"
#include "chainkit/platform/error/error.hpp"
#include "chainkit/platform/value/value.hpp"

namespace chainkit {
class BigInt;
}

namespace chainkit::log {

using value::Value;

// ---- levels ---------------------------------------------------------------------

/// A level; a smaller number is more severe. Any number can be held, but only
/// 0 to 5 have a text.
struct CHAINKIT_API Lvl {
    /// The level's number: LvlCrit 0 to LvlTrace 5.
    std::intptr_t value = 0;

    /// "crit", "eror", "warn", "info", "dbug", "trce". Any other level is a
    /// programming error: throws std::logic_error("bad level").
    std::string_view String() const;
    /// Five-wide upper-case texts for column output ("INFO "); the same fault.
    std::string_view AlignedString() const;

    /// By number: a more severe level is smaller.
    friend constexpr auto operator<=>(Lvl, Lvl) = default;
};

/// Critical: the most severe level.
inline constexpr Lvl LvlCrit{0};
/// Errors.
inline constexpr Lvl LvlError{1};
/// Warnings.
inline constexpr Lvl LvlWarn{2};
/// Information.
inline constexpr Lvl LvlInfo{3};
/// Debugging detail.
inline constexpr Lvl LvlDebug{4};
/// Tracing detail: the least severe level.
inline constexpr Lvl LvlTrace{5};

/// Refused by `LvlFromString`: the text names no level.
CHAINKIT_API extern const FixedError ErrUnknownLevel;

/// The level a configuration names: its four-letter text ("crit", "eror",
/// "warn", "info", "dbug", "trce") or the full word ("critical", "error",
/// "warning", "debug", "trace"), in any ASCII case; anything else is
/// `ErrUnknownLevel`.
[[nodiscard]] CHAINKIT_API std::pair<Lvl, chainkit::Error> LvlFromString(std::string_view s);

/// The key under which the package reports what it had to repair.
inline constexpr std::string_view errorKey = "LOG_ERROR";

// ---- records ----------------------------------------------------------------------

/// The keys formatters use for a record's fixed fields.
struct CHAINKIT_API RecordKeyNames {
    /// The keys of the time, the message, the level and the context ("t", "msg", "lvl",
    /// "ctx" in the records loggers make).
    ///@{
    std::string_view Time, Msg, Lvl, Ctx;
    ///@}
};

/// One log event. It belongs to the `write` call that made it; handlers get it
/// by reference for the length of that call and may change it (the lazy
/// handler does). `Msg` views the caller's text and values may point at the
/// caller's objects, so a handler that keeps a record past `Log` keeps an
/// `OwnedRecord` of it instead.
struct CHAINKIT_API Record {
    /// When the record was made.
    clock::Time Time;
    /// Its level.
    log::Lvl Lvl;
    /// Its message: the caller's text, valid for the `Log` call.
    std::string_view Msg;
    /// Keys at even positions, each followed by its value.
    std::vector<Value> Ctx;
    /// Where the logging call was written.
    callsite::Frame Call;
    /// The keys its fixed fields are written under.
    RecordKeyNames KeyNames;
};

/// Key/value pairs given as one map; a context of exactly one `Ctx` is
/// expanded into its pairs, anywhere else it is an ordinary value.
struct CHAINKIT_API Ctx {
    /// The pairs, by key.
    std::map<std::string, Value, std::less<>> entries;

    /// No pairs.
    Ctx() = default;
    /// The pairs `kv`, one per key.
    Ctx(std::initializer_list<std::pair<const std::string, Value>> kv) : entries(kv) {}

    /// The pairs as a key/value list, in the map's order (sorted by key; the
    /// order is no promise).
    std::vector<Value> toArray() const;

    /// Equal when the pairs are.
    friend bool operator==(const Ctx&, const Ctx&) = default;
};

/// A value computed only when a lazy handler meets it: `Fn` should hold a
/// function of no parameters with at least one result.
struct CHAINKIT_API Lazy {
    /// The function; see above.
    Value Fn;
    /// Equal when `Fn` is.
    friend bool operator==(const Lazy&, const Lazy&) = default;
};

/// A record that owns everything it will format, for handlers that keep
/// records past `Log` (to queue them, defer them, hand them to another
/// thread). Made while the caller's objects live, it takes: its message and
/// key names; its lazy values' results (as a lazy handler gives them); copies
/// of the big integers it refers to; and, for every other value that is
/// neither a scalar, a string, a time point nor an error, the texts the
/// formats show (error text, `String`, `TerminalString`, verbose text), so a
/// pointer or a closure in the context is never read later. Lists are kept
/// as lists of such values. Copies share the owned parts, which never change.
class CHAINKIT_API OwnedRecord {
public:
    /// Takes what `r` refers to, on the calling thread; see above.
    explicit OwnedRecord(const Record& r);
    /// Shares `o`'s owned parts.
    OwnedRecord(const OwnedRecord& o) : msg_(o.msg_), keys_(o.keys_), bigs_(o.bigs_), r_(o.r_) {
        r_.Msg = msg_;
    }
    /// Takes `o`'s owned parts.
    OwnedRecord(OwnedRecord&& o) noexcept
        : msg_(std::move(o.msg_)),
          keys_(std::move(o.keys_)),
          bigs_(std::move(o.bigs_)),
          r_(std::move(o.r_)) {
        r_.Msg = msg_;
    }
    /// Takes `o`'s owned parts.
    OwnedRecord& operator=(OwnedRecord o) noexcept {
        msg_ = std::move(o.msg_);
        keys_ = std::move(o.keys_);
        bigs_ = std::move(o.bigs_);
        r_ = std::move(o.r_);
        r_.Msg = msg_;
        return *this;
    }
    ~OwnedRecord() = default;

    /// The record, its views pointing into this object.
    const Record& record() const noexcept { return r_; }
    /// The record, its views pointing into this object.
    Record& record() noexcept { return r_; }

private:
    // The message in place (short ones allocate nothing), so `r_.Msg` is
    // pointed at it again whenever the record moves.
    std::string msg_;
    std::shared_ptr<const std::string> keys_;  // the key names, when not the logger's
    std::vector<std::shared_ptr<const BigInt>> bigs_;
    Record r_;
};

/// Values with a short form for terminals.
template <class T>
concept TerminalStringer = value::offersTerminalString<T>;

// ---- handlers and formats ------------------------------------------------------------

/// Where records go. `Log` may change the record; its error is the handler's
/// own affair (the logger drops it).
class CHAINKIT_API Handler {
public:
    virtual ~Handler() = default;
    /// Handles one record; the error is the handler's to report (loggers drop it).
    virtual chainkit::Error Log(Record& r) = 0;
    /// Kept records in order, as `Log` of each would take them (which is
    /// what this does); a handler that can do better (a stream: one write
    /// for them all) does. Returns the first error.
    virtual chainkit::Error LogBatch(std::span<OwnedRecord> records) {
        chainkit::Error first;
        for (OwnedRecord& k : records) {
            chainkit::Error err = Log(k.record());
            if (err && !first) first = std::move(err);
        }
        return first;
    }
    /// `records`, then `last`, a record of the caller's that lives for the
    /// call, as `LogBatch` and `Log` take them (which is what this does); a
    /// stream writes them in one write. Returns the first error.
    virtual chainkit::Error LogBatchThen(std::span<OwnedRecord> records, Record& last) {
        chainkit::Error first = LogBatch(records);
        chainkit::Error err = Log(last);
        return first ? first : err;
    }
    /// Writes out what this handler and those behind it hold in memory (a
    /// queue, a buffering writer); returns once it is in their descriptors,
    /// with the first error. A handler that holds nothing returns at once.
    virtual chainkit::Error Flush() { return {}; }
    /// Whether records at `l` may get anywhere: false lets loggers skip
    /// building them. The handler slot asks once per level, when the handler
    /// is installed, so the answer must not change.
    virtual bool Enabled(Lvl l) const noexcept {
        (void)l;
        return true;
    }
};

/// A function from record to error used as a `Handler`.
template <class F>
class funcHandler final : public Handler {
public:
    /// A handler that calls `f` for each record.
    explicit funcHandler(F f) : f_(std::move(f)) {}
    /// f(r).
    chainkit::Error Log(Record& r) override { return f_(r); }

private:
    F f_;
};

/// A `funcHandler` of `f`, shared.
template <class F>
std::shared_ptr<Handler> newFuncHandler(F f) {
    return std::make_shared<funcHandler<F>>(std::move(f));
}

/// Turns a record into the bytes of its line. (The operation is `format`: a
/// member may not bear its class's name.)
class CHAINKIT_API Format {
public:
    virtual ~Format() = default;
    /// The bytes of `r`'s line.
    virtual std::string format(const Record& r) const = 0;
    /// Appends the same bytes to `out`: what a handler that writes several
    /// lines at once uses. The package's formats build the line in place.
    virtual void appendTo(std::string& out, const Record& r) const { out += format(r); }
};

/// A function from record to bytes used as a `Format`.
template <class F>
class formatFunc final : public Format {
public:
    /// A format that calls `f` for each record.
    explicit formatFunc(F f) : f_(std::move(f)) {}
    /// f(r).
    std::string format(const Record& r) const override { return f_(r); }

private:
    F f_;
};

/// A `formatFunc` of `f`, shared.
template <class F>
std::shared_ptr<Format> newFormatFunc(F f) {
    return std::make_shared<formatFunc<F>>(std::move(f));
}

/// One handler as the slot publishes it (see slot.cpp).
struct slotEntry;

/// A handler slot that many threads read while others may replace it: a
/// reader sees the old handler or the new one, never a mixture. `Swap` is one
/// atomic exchange; a handler swapped out is freed as soon as no `Log` runs in
/// it any more: by the swap when none does, else by the last call to return
/// from it. Readers announce what they use in hazard slots of their own
/// thread: per record two stores and two loads, no lock, no shared reference
/// count. (libstdc++ 12's std::atomic<std::shared_ptr> releases its lock bit
/// with relaxed order in `load`, a data race that ThreadSanitizer reports, and
/// costs two read-modify-writes per record.) The root's handler is released at
/// normal exit, after the static destructors.
class CHAINKIT_API swapHandler final : public Handler {
public:
    swapHandler() = default;
    ~swapHandler() override;
    swapHandler(const swapHandler&) = delete;
    swapHandler& operator=(const swapHandler&) = delete;

    /// Replaces the handler with one atomic exchange.
    void Swap(std::shared_ptr<Handler> newHandler);
    /// Hands the record to the current handler; with none yet, drops it.
    chainkit::Error Log(Record& r) override;
    /// Flushes the current handler.
    chainkit::Error Flush() override;
    /// As the handler it holds now says (a slot installed in another slot
    /// is asked once, when installed, like any handler).
    bool Enabled(Lvl l) const noexcept override { return enabled(l); }

    /// Whether the current handler takes records at `l`, as it said when
    /// installed: one load. Levels outside LvlCrit to LvlTrace always pass
    /// (to their fault); with no handler nothing does.
    bool enabled(Lvl l) const noexcept {
        if (l < LvlCrit || l > LvlTrace) return true;
        return (word_.load(std::memory_order_relaxed) >> l.value & 1) != 0;
    }

private:
    friend class logger;  // whose `write` looks the handler up in this TU's way (slot.cpp)
    // The entry's address with, in its low six bits (entries are 64-byte
    // aligned), which of the levels 0 to 5 its handler takes: one word, so
    // the levels and the handler change together.
    std::atomic<std::uintptr_t> word_{0};
};

// ---- context lists ------------------------------------------------------------------

/// `prefix` followed by `suffix` made even: a new list that shares no storage
/// with either (the prefix is copied as it is).
CHAINKIT_API std::vector<Value> newContext(std::span<const Value> prefix,
                                           std::vector<Value> suffix);

/// A lone `Ctx` expanded into its pairs; an odd list completed with an absent
/// value and the pair LOG_ERROR="Normalized odd number of arguments by adding nil".
CHAINKIT_API std::vector<Value> normalize(std::vector<Value> ctx);

/// The arguments as a key/value list.
template <class... A>
std::vector<Value> valueList(A&&... a) {
    std::vector<Value> list;
    if constexpr (sizeof...(A) > 0) {
        list.reserve(sizeof...(A));
        (list.emplace_back(std::forward<A>(a)), ...);
    }
    return list;
}

/// This thread's spare key/value list, empty with room from an earlier
/// record (or a new empty list): what the level operations fill, and `write`
/// takes back once the handler is done with the record, so a record costs no
/// allocation for its list.
CHAINKIT_API std::vector<Value> spareList() noexcept;

// ---- per-file verbosity (set with SetVerbosity, verbosity.hpp) ----------------------

namespace sites {

/// Bits 0 to 5: the levels on at every call site; bits 8 to 13: the levels
/// on at some. All levels on everywhere until a program sets a verbosity.
CHAINKIT_API extern constinit std::atomic<std::uint32_t> setting;

/// The setting's word while no verbosity is set: every level on everywhere.
inline constexpr std::uint32_t everyLevel = 0x3f | 0x3f << 8;

/// Per call-site file, under a setting, the level it runs at: the file
/// name's address shifted up 4 bits plus the level plus 1 (0: no entry).
/// Two-way: a file's entry is at the slot of its address's hash or the one
/// beside it. Every entry is cleared before a new setting is published, and
/// stored only under the lock that publishing takes, so an entry is never
/// older than the setting a call that follows it sees.
inline constexpr std::size_t cacheSize = 1024;
/// The entries, `cacheSize` of them; see above.
CHAINKIT_API extern constinit std::atomic<std::uint64_t> cache[cacheSize];

/// The slot of the file name at address `p` (a Fibonacci hash).
inline std::size_t slotOf(std::uintptr_t p) noexcept {
    static_assert(cacheSize == 1 << 10);
    return (p * 0x9e3779b97f4a7c15u) >> (64 - 10);
}

/// The level cached for `p` in slot `i` as 0 to 5, anything above 5 when the
/// slot holds another file or none.
inline std::uint64_t cachedLevel(std::size_t i, std::uintptr_t p) noexcept {
    return cache[i].load(std::memory_order_relaxed) - (std::uint64_t{p} << 4 | 1);
}

/// The call's answer when the first slot did not have it: the other slot,
/// else the file's level looked up and cached (under the setting's lock).
CHAINKIT_API bool allowsUncached(Lvl l, const char* file) noexcept;

/// False when the file's entry in its first slot says it runs below `l`:
/// one load and one compare that settle a call the verbosity turns off,
/// before the handler is asked. True for every other case.
inline bool notBelow(Lvl l, const char* file) noexcept {
    if (l < LvlCrit || l > LvlTrace) return true;  // to the level's fault
    const auto p = reinterpret_cast<std::uintptr_t>(file);
    return cachedLevel(slotOf(p), p) >= static_cast<std::uint64_t>(l.value);
}

/// Whether the setting lets records at `l` through at a call in `file`. A
/// file with an entry in its first slot is settled by one load and one
/// compare, whether a pattern names it or not (the difference to the entry
/// is its level). With no verbosity set, one more load. (User-space
/// addresses stay far below 2^60, so an address shifted by 4 names one file.)
inline bool allows(Lvl l, const char* file) noexcept {
    if (l < LvlCrit || l > LvlTrace) return true;  // to the level's fault
    const auto p = reinterpret_cast<std::uintptr_t>(file);
    const std::uint64_t d = cachedLevel(slotOf(p), p);
    if (d < static_cast<std::uint64_t>(l.value)) return false;  // the file runs below `l`
    if (d <= static_cast<std::uint64_t>(LvlTrace.value)) return true;
    if (setting.load(std::memory_order_relaxed) == everyLevel) return true;
    return allowsUncached(l, file);
}

}  // namespace sites

// ---- the logger ------------------------------------------------------------------------

/// The frames that `write` can name beyond itself, innermost first: the
/// operation that called it, then that operation's caller.
struct CHAINKIT_API callers {
    /// The level operation (Info, ...) that called `write`.
    callsite::Frame operation;
    /// Where that operation was called.
    callsite::Frame caller;
};

/// The call-site depth the level operations pass to `write`: the code that
/// called them.
inline constexpr int skipLevel = 2;

/// A message together with the place where the call that logs it is written
/// (taken as a default argument, so at the caller).
struct CHAINKIT_API message {
    /// The message.
    std::string_view text;
    /// Where the logging call is written.
    callsite::Frame site;

    /// The text `s` at the call site `f`, by default the caller's.
    template <class S>
    requires std::convertible_to<const S&, std::string_view>
    constexpr message(const S& s, callsite::Frame f = callsite::Frame::here())  // NOLINT: implicit
        : text(s), site(f) {}
};

/// Makes records and hands them to its handler slot. A logger owns its
/// context (shared, immutable, among its copies) and shares its slot with the
/// logger it was made from, so it can be copied, kept anywhere and used from
/// any thread; loggers made by `New` from the root share the root's slot,
/// which is never freed.
class CHAINKIT_API logger {
public:
    constexpr logger() noexcept = default;
    /// A logger with a slot of its own, holding `h`, and the context `ctx`
    /// normalised.
    explicit logger(std::shared_ptr<Handler> h, std::vector<Value> ctx = {});
    /// A logger on `slot` with the context `ctx` normalised; a slot given
    /// without an owner (the root's) must outlive the logger.
    logger(std::shared_ptr<swapHandler> slot, std::vector<Value> ctx);

    /// A logger with this one's context followed by the pairs `ctx`
    /// (normalised as records are), on the same slot.
    template <class... A>
    [[nodiscard]] logger New(A&&... ctx) const {
        return withContext(valueList(std::forward<A>(ctx)...));
    }
    /// As `New`, with the pairs in one list.
    logger withContext(std::vector<Value> ctx) const;

    /// This logger's own context, first in each of its records.
    std::span<const Value> context() const noexcept;

    /// Whether a record at `l` would reach a handler that takes it; the level
    /// operations build nothing when not.
    bool Enabled(Lvl l) const noexcept { return slot_ != nullptr && slot_->enabled(l); }

    /// Log `msg` with the key/value list `ctx` at the named level; the record
    /// names the caller as its call site. `Crit` logs at LvlCrit and returns.
    /// Never fail.
    template <class... A>
    [[gnu::always_inline]] void Trace(message msg, A&&... ctx) const {
        at(LvlTrace, msg, callsite::Frame::here(), std::forward<A>(ctx)...);
    }
    /// The same at LvlDebug.
    template <class... A>
    [[gnu::always_inline]] void Debug(message msg, A&&... ctx) const {
        at(LvlDebug, msg, callsite::Frame::here(), std::forward<A>(ctx)...);
    }
    /// The same at LvlInfo.
    template <class... A>
    [[gnu::always_inline]] void Info(message msg, A&&... ctx) const {
        at(LvlInfo, msg, callsite::Frame::here(), std::forward<A>(ctx)...);
    }
    /// The same at LvlWarn.
    template <class... A>
    [[gnu::always_inline]] void Warn(message msg, A&&... ctx) const {
        at(LvlWarn, msg, callsite::Frame::here(), std::forward<A>(ctx)...);
    }
    /// The same at LvlError.
    template <class... A>
    [[gnu::always_inline]] void Error(message msg, A&&... ctx) const {
        at(LvlError, msg, callsite::Frame::here(), std::forward<A>(ctx)...);
    }
    /// The same at LvlCrit.
    template <class... A>
    [[gnu::always_inline]] void Crit(message msg, A&&... ctx) const {
        at(LvlCrit, msg, callsite::Frame::here(), std::forward<A>(ctx)...);
    }

    /// A level operation: nothing at all when the level is off (for the
    /// handler, or by the verbosity at the calling file), else one
    /// record naming `op` and the caller of `op`. The file's cached level is
    /// asked first, then the handler. Inlined at every call, the level
    /// operations too, whatever the compiler estimates: a call that is off
    /// then costs its check alone, with nothing of the record made.
    template <class... A>
    [[gnu::always_inline]] void at(Lvl lvl, const message& msg, const callsite::Frame& op,
                                   A&&... ctx) const {
        // The call that is off laid out straight on, the one whose cost is
        // its check; the record that follows, which costs a hundred times
        // more, is not made cold either.
        if (__builtin_expect_with_probability(!sites::notBelow(lvl, msg.site.file.data()) ||
                                                  !Enabled(lvl) ||
                                                  !sites::allows(lvl, msg.site.file.data()),
                                              1, 0.6)) {
            return;
        }
        std::vector<Value> list = spareList();
        if constexpr (sizeof...(A) > 0) {
            list.reserve(sizeof...(A));
            (list.emplace_back(std::forward<A>(ctx)), ...);
        }
        write(msg.text, lvl, std::move(list), skipLevel, callers{op, msg.site});
    }

    /// Makes one record (time, level, message, this logger's context before
    /// `ctx`, the call site `skip` calls up: 0 is `write` itself, 1
    /// `from.operation`, 2 and beyond `from.caller`) and hands it to the
    /// handler, whatever its level. Never fails: the handler's error is
    /// dropped, and without a slot yet the record is dropped too.
    void write(std::string_view msg, Lvl lvl, std::vector<Value> ctx, int skip,
               const callers& from) const;

    /// Replaces the handler of this logger (and of every logger sharing its slot).
    void SetHandler(std::shared_ptr<Handler> h) const;

private:
    // Null for the root's empty context. The root's slot is held without an
    // owner (an aliasing pointer): the root is never freed, so it has nothing
    // to release.
    std::shared_ptr<const std::vector<Value>> ctx_;
    std::shared_ptr<swapHandler> slot_;
};
}  // namespace chainkit::log
