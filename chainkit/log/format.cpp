#include "chainkit/log/format.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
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

/// The text of a value that offers an error text or `String`, if it does.
bool appendShared(std::string& out, const Value& v) {
    if (const chainkit::Error* e = v.as<chainkit::Error>()) {
        text::appendEscaped(out, e->message());
        return true;
    }
    const value::AnyBase* a = v.any();
    if (a == nullptr || !(a->hasErrorText || a->hasString)) return false;
    if (a->absentRef) {
        out += "nil";
    } else {
        text::appendEscaped(out, a->hasErrorText ? a->errorText() : a->string());
    }
    return true;
}

void appendValue(std::string& out, const Value& v, bool term) {
    std::visit(
        [&](const auto& x) {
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
                text::appendEscaped(out, x);
            } else if constexpr (std::same_as<X, chainkit::Error>) {
                text::appendEscaped(out, x.message());
            } else if constexpr (std::same_as<X, value::Any>) {
                const value::AnyBase& a = *x.p;
                if (term && a.hasTerminalString && !a.absentRef) {
                    text::appendEscaped(out, a.terminalString());
                } else if (!appendShared(out, v)) {
                    text::appendEscaped(out, a.verbose());
                }
            } else {
                text::appendEscaped(out, value::verbose(v));
            }
        },
        v.storage());
}

/// Writes the pairs of one line in order. The padding memory is read for all
/// keys of the line in one shared section; a width the line raises is stored
/// in an exclusive section of its own, without looking again, and carried to
/// the line's later pairs under the same key, so a line reads as if each pair
/// had looked the memory up just before it.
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
        const std::shared_lock lock(*fieldPaddingLock);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const auto it = fieldPadding->find(keys[i]);
            widths_[i] = it == fieldPadding->end() ? 0 : it->second;
        }
    }

    /// The next pair; `value` appends its text, `ascii` promises that text
    /// is ASCII (its length is then its size).
    template <class AppendValue>
    void pair(AppendValue&& value, bool ascii) {
        const std::size_t i = next_++;
        const std::string_view key = keys_[i];
        if (i > 0) buf_ += ' ';
        text::appendColored(buf_, color_, key);
        buf_ += '=';
        const std::size_t start = buf_.size();
        value(buf_);
        const std::size_t length =
            ascii ? buf_.size() - start : text::runeCount(std::string_view(buf_).substr(start));

        std::size_t width = static_cast<std::size_t>(widths_[i]);
        if (length > width && length <= termCtxMaxPadding && paddingMade) {
            {
                const std::unique_lock lock(*fieldPaddingLock);
                (*fieldPadding)[std::string(key)] = static_cast<int>(length);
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

/// Whether a value's text is ASCII whatever it holds.
bool asciiText(const Value& v) noexcept {
    switch (v.storage().index()) {
        case 0:   // absent
        case 13:  // time point
        case 14:  // big integer
            return true;
        default:
            return v.storage().index() <= 11;  // booleans and numbers
    }
}

void appendPairs(lineWriter& w, std::span<const Value> ctx, bool term) {
    static const Value missing;
    for (std::size_t i = 0; i < ctx.size(); i += 2) {
        const Value& v = i + 1 < ctx.size() ? ctx[i + 1] : missing;
        w.pair([&](std::string& out) { appendValue(out, v, term); }, asciiText(v));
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
    w.pair([&](std::string& out) { clock::appendLayout(out, r.Time); }, true);
    w.pair([&](std::string& out) { text::appendEscaped(out, r.Lvl.String()); }, false);
    w.pair([&](std::string& out) { text::appendEscaped(out, r.Msg); }, false);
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
