#include "chainkit/log/format.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "chainkit/log/detail/keys.hpp"
#include "chainkit/log/detail/state.hpp"
#include "chainkit/log/handler.hpp"
#include "chainkit/log/text.hpp"

namespace chainkit::log {

constinit Forever<std::unordered_map<std::string, int, stringHash, std::equal_to<>>> fieldPadding;
constinit Forever<std::shared_mutex> fieldPaddingLock;
constinit Forever<std::shared_ptr<Handler>> StdoutHandler;
constinit Forever<std::shared_ptr<Handler>> StderrHandler;

namespace {

bool paddingMade = false;

// The standard streams' writers live as long as the process, so the stream
// handlers hold them without owning them.
constinit Forever<io::FdWriter> stdoutWriter;
constinit Forever<io::FdWriter> stderrWriter;

std::shared_ptr<io::Writer> unowned(io::Writer& w) {
    return {std::shared_ptr<void>(), &w};
}

/// The text of a value that offers an error text or `String`, if it does;
/// `ascii` tells whether that text is all ASCII.
bool appendShared(std::string& out, const Value& v, bool& ascii) {
    if (const chainkit::Error* e = v.as<chainkit::Error>()) {
        ascii = text::appendEscaped(out, e->message());
        return true;
    }
    const value::AnyBase* a = v.any();
    if (a == nullptr || !(a->hasErrorText || a->hasString)) return false;
    if (a->absentRef) {
        out += "nil";
        ascii = true;
    } else {
        ascii = text::appendEscaped(out, a->hasErrorText ? a->errorText() : a->string());
    }
    return true;
}

/// Appends the value's text; true when that text is all ASCII, so that its
/// width needs no second pass over it.
bool appendValue(std::string& out, const Value& v, bool term) {
    return std::visit(
        [&](const auto& x) -> bool {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::same_as<X, std::monostate>) {
                out += "nil";
            } else if constexpr (std::same_as<X, const BigInt*>) {
                if (x == nullptr) {
                    out += "<nil>";
                } else {
                    out += formatLogfmtBigInt(*x);
                }
            } else if constexpr (std::same_as<X, clock::Time>) {
                clock::appendLayout(out, x);
            } else if constexpr (std::same_as<X, bool>) {
                out += x ? "true" : "false";
            } else if constexpr (std::same_as<X, float> || std::same_as<X, double>) {
                text::appendFloat(out, static_cast<double>(x));
            } else if constexpr (std::same_as<X, std::int8_t> || std::same_as<X, std::int16_t>) {
                text::appendUint64(out, x < 0 ? 0u - static_cast<std::uint64_t>(x) : x, x < 0);
            } else if constexpr (std::same_as<X, std::uint8_t> || std::same_as<X, std::uint16_t>) {
                text::appendUint64(out, x, false);
            } else if constexpr (std::same_as<X, std::int32_t> || std::same_as<X, std::int64_t>) {
                const std::int64_t n = x;
                text::appendUint64(out, n < 0 ? 0 - static_cast<std::uint64_t>(n) : n, n < 0);
            } else if constexpr (std::same_as<X, std::uint32_t> || std::same_as<X, std::uint64_t>) {
                text::appendUint64(out, x, false);
            } else if constexpr (std::same_as<X, std::string>) {
                return text::appendEscaped(out, x);
            } else if constexpr (std::same_as<X, chainkit::Error>) {
                return text::appendEscaped(out, x.message());
            } else if constexpr (std::same_as<X, value::Inline>) {
                if (term && x.kind().hasTerminalString) {
                    return text::appendEscaped(out, x.terminalString());
                }
                const std::size_t at = out.size();
                x.appendString(out);
                return text::escapeTail(out, at);
            } else if constexpr (std::same_as<X, value::Any>) {
                const value::AnyBase& a = *x.p;
                if (term && a.hasTerminalString && !a.absentRef) {
                    return text::appendEscaped(out, a.terminalString());
                }
                bool ascii = false;
                if (appendShared(out, v, ascii)) return ascii;
                return text::appendEscaped(out, a.verbose());
            } else {
                return text::appendEscaped(out, value::verbose(v));
            }
            return true;  // absent, numbers, booleans, time points: ASCII
        },
        v.storage());
}

/// Changes of the padding memory so far: raised under the exclusive lock
/// with each store, so widths read while it stays the same are still the
/// memory's.
constinit std::atomic<std::uint64_t> paddingStores{0};

/// The widths the last line of this thread read, with its keys: a line with
/// the same keys (the same call again) takes them without the lock while the
/// memory has not changed since.
struct paddingMemo {
    std::uint64_t stores = ~std::uint64_t{0};  // none yet
    std::size_t count = 0;
    std::array<std::uint8_t, 16> lengths{};
    std::array<int, 16> widths{};
    // The keys, one after the other: plain storage, so that a line logged at
    // the thread's very end (a thread-local's destructor) still finds it.
    std::array<char, 255> keys{};  // so every length fits a byte

    bool matches(std::span<const std::string_view> ks) const noexcept {
        if (ks.size() != count) return false;
        std::size_t at = 0;
        for (std::size_t i = 0; i < ks.size(); ++i) {
            if (ks[i].size() != lengths[i] ||
                !sameBytes(ks[i].data(), keys.data() + at, lengths[i]))
                return false;
            at += lengths[i];
        }
        return true;
    }
    /// Whether the `n` bytes at `a` and `b` are the same. Keys are a few
    /// bytes: compared a word at a time here, not in a call of memcmp, with
    /// loads that stay within them (the last word overlapping the first).
    static bool sameBytes(const char* a, const char* b, std::size_t n) noexcept {
        const auto same = [a, b]<class Word>(Word, std::size_t at) {
            Word x, y;
            std::memcpy(&x, a + at, sizeof x);
            std::memcpy(&y, b + at, sizeof y);
            return x == y;
        };
        if (n >= 8) {
            std::size_t at = 0;
            for (; n - at > 16; at += 8)
                if (!same(std::uint64_t{}, at)) return false;
            return same(std::uint64_t{}, at) && same(std::uint64_t{}, n - 8);
        }
        if (n >= 4) return same(std::uint32_t{}, 0) && same(std::uint32_t{}, n - 4);
        if (n >= 2) return same(std::uint16_t{}, 0) && same(std::uint16_t{}, n - 2);
        return n == 0 || *a == *b;
    }
    void remember(std::span<const std::string_view> ks, const int* w, std::uint64_t s) {
        count = 0;
        stores = ~std::uint64_t{0};
        if (ks.size() > lengths.size()) return;
        std::size_t at = 0;
        for (std::size_t i = 0; i < ks.size(); ++i) {
            if (ks[i].size() > keys.size() - at) return;
            lengths[i] = static_cast<std::uint8_t>(ks[i].size());
            widths[i] = w[i];
            std::copy(ks[i].begin(), ks[i].end(), keys.data() + at);
            at += ks[i].size();
        }
        count = ks.size();
        stores = s;
    }
};
constinit thread_local paddingMemo memo;

/// Writes the pairs of one line in order. The padding memory is read for all
/// keys of the line in one shared section (or taken from this thread's last
/// line, when it had the same keys and the memory has not changed since); a
/// width the line raises is stored in an exclusive section of its own,
/// without looking again, and carried to the line's later pairs under the
/// same key, so a line reads as if each pair had looked the memory up just
/// before it.
class lineWriter {
public:
    lineWriter(std::string& buf, std::span<const std::string_view> keys, int color)
        : buf_(buf), keys_(keys), color_(color) {
        if (keys.size() > inlinePairs) heapWidths_.resize(keys.size());
        widths_ = keys.size() > inlinePairs ? heapWidths_.data() : inlineWidths_.data();
        if (!paddingMade) {
            std::fill_n(widths_, keys.size(), 0);
            return;
        }
        paddingMemo& m = memo;
        if (m.stores == paddingStores.load(std::memory_order_acquire) && m.matches(keys)) {
            std::copy_n(m.widths.data(), keys.size(), widths_);
            return;
        }
        std::uint64_t stores = 0;
        {
            const std::shared_lock lock(*fieldPaddingLock);
            stores = paddingStores.load(std::memory_order_relaxed);
            for (std::size_t i = 0; i < keys.size(); ++i) {
                const auto it = fieldPadding->find(keys[i]);
                widths_[i] = it == fieldPadding->end() ? 0 : it->second;
            }
        }
        m.remember(keys, widths_, stores);
    }

    /// The next pair; `value` appends its text and tells whether that text
    /// is all ASCII (its length is then its size).
    template <class AppendValue>
    void pair(AppendValue&& value) {
        const std::size_t i = next_++;
        const std::string_view key = keys_[i];
        if (color_ <= 0 && key.size() <= 64) {
            // The blank, the key and "=" in one append.
            char head[66];
            head[0] = ' ';
            std::copy(key.begin(), key.end(), head + 1);
            head[key.size() + 1] = '=';
            buf_.append(head + (i > 0 ? 0 : 1), key.size() + (i > 0 ? 2 : 1));
        } else {
            if (i > 0) buf_ += ' ';
            text::appendColored(buf_, color_, key);
            buf_ += '=';
        }
        const std::size_t start = buf_.size();
        const bool ascii = value(buf_);
        const std::size_t length =
            ascii ? buf_.size() - start : text::runeCount(std::string_view(buf_).substr(start));

        std::size_t width = static_cast<std::size_t>(widths_[i]);
        if (length > width && length <= termCtxMaxPadding && paddingMade) {
            {
                const std::unique_lock lock(*fieldPaddingLock);
                (*fieldPadding)[std::string(key)] = static_cast<int>(length);
                paddingStores.fetch_add(1, std::memory_order_release);
            }
            width = length;
            for (std::size_t j = i + 1; j < keys_.size(); ++j) {
                if (keys_[j] == key) widths_[j] = static_cast<int>(length);
            }
        }
        if (i + 1 < keys_.size() && length < width) buf_.append(width - length, ' ');
    }

private:
    static constexpr std::size_t inlinePairs = 16;
    std::string& buf_;
    std::span<const std::string_view> keys_;
    int color_;
    std::size_t next_ = 0;
    int* widths_;
    std::array<int, inlinePairs> inlineWidths_;
    std::vector<int> heapWidths_;
};

/// The keys of a key/value list: strings as they are, anything else LOG_ERROR.
void collectKeys(std::span<const Value> ctx, std::string_view* out) {
    for (std::size_t i = 0; i < ctx.size(); i += 2) {
        const std::string* k = ctx[i].as<std::string>();
        *out++ = k ? std::string_view(*k) : errorKey;
    }
}

void appendPairs(lineWriter& w, std::span<const Value> ctx, bool term) {
    static const Value missing;
    for (std::size_t i = 0; i < ctx.size(); i += 2) {
        const Value& v = i + 1 < ctx.size() ? ctx[i + 1] : missing;
        w.pair([&](std::string& out) { return appendValue(out, v, term); });
    }
}

}  // namespace

std::string formatLogfmtValue(const Value& v, bool term) {
    std::string s;
    appendValue(s, v, term);
    return s;
}

Value formatShared(const Value& v) {
    if (v.absent()) return v;
    if (const clock::Time* t = v.as<clock::Time>()) return clock::layoutText(*t);
    if (const chainkit::Error* e = v.as<chainkit::Error>()) return e->message();
    if (const auto* i = std::get_if<value::Inline>(&v.storage())) return i->string();
    if (const value::AnyBase* a = v.any(); a && (a->hasErrorText || a->hasString)) {
        if (a->absentRef) return "nil";
        return a->hasErrorText ? a->errorText() : a->string();
    }
    return v;
}

void logfmt(std::string& buf, std::span<const Value> ctx, int color, bool term) {
    // A key that is no string still shows its pair's value, under LOG_ERROR.
    keyList keys((ctx.size() + 1) / 2);
    collectKeys(ctx, keys.data());
    lineWriter w(buf, keys.span(), color);
    appendPairs(w, ctx, term);
    buf += '\n';
}

namespace {

/// The logfmt line of a record, appended to `buf`. The fixed pairs lead the
/// context pairs in one line writer; the context is not copied behind them.
void appendLine(std::string& buf, const Record& r) {
    keyList keys(3 + (r.Ctx.size() + 1) / 2);
    keys.data()[0] = r.KeyNames.Time;
    keys.data()[1] = r.KeyNames.Lvl;
    keys.data()[2] = r.KeyNames.Msg;
    collectKeys(r.Ctx, keys.data() + 3);
    lineWriter w(buf, keys.span(), 0);
    w.pair([&](std::string& out) {
        clock::appendLayout(out, r.Time);
        return true;
    });
    w.pair([&](std::string& out) {
        out += r.Lvl.String();  // a plain word: never quoted
        return true;
    });
    w.pair([&](std::string& out) { return text::appendEscaped(out, r.Msg); });
    appendPairs(w, r.Ctx, false);
    buf += '\n';
}

class logfmtFormat final : public Format {
public:
    std::string format(const Record& r) const override {
        std::string buf;
        buf.reserve(256);  // most lines fit without growing
        appendLine(buf, r);
        return buf;
    }
    void appendTo(std::string& out, const Record& r) const override { appendLine(out, r); }
};

}  // namespace

std::shared_ptr<Format> LogfmtFormat() {
    return std::make_shared<logfmtFormat>();
}

void initPadding() {
    fieldPaddingLock.make();
    fieldPadding.make();
    paddingMade = true;
}

void initStreamHandlers() {
    StdoutHandler.make(StreamHandler(unowned(stdoutWriter.make(STDOUT_FILENO)), LogfmtFormat()));
    StderrHandler.make(StreamHandler(unowned(stderrWriter.make(STDERR_FILENO)), LogfmtFormat()));
}

}  // namespace chainkit::log
