#include "chainkit/log/format.hpp"

#include <unistd.h>

#include <mutex>

#include "chainkit/log/handler.hpp"
#include "chainkit/log/text.hpp"

namespace chainkit::log {

constinit Forever<std::unordered_map<std::string, int, stringHash, std::equal_to<>>> fieldPadding;
constinit Forever<std::shared_mutex> fieldPaddingLock;
constinit Forever<std::shared_ptr<Handler>> StdoutHandler;
constinit Forever<std::shared_ptr<Handler>> StderrHandler;

namespace {

bool paddingMade = false;

/// The text of a value that offers an error text or `String`, if it does.
bool appendShared(std::string& out, const Value& v) {
    if (const Error* e = v.as<Error>()) {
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
            } else if constexpr (std::same_as<X, Error>) {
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

/// One pair of the line: key, value (appended by `value`), padding memory,
/// padding.
template <class AppendValue>
void appendPair(std::string& buf, std::string_view key, AppendValue&& value, int color, bool first,
                bool last) {
    if (!first) buf += ' ';
    if (color > 0) {
        buf += "\x1b[";
        text::appendUint64(buf, static_cast<std::uint64_t>(color), false);
        buf += 'm';
        buf += key;
        buf += "\x1b[0m=";
    } else {
        buf += key;
        buf += '=';
    }
    const std::size_t start = buf.size();
    value(buf);
    const std::size_t length = text::runeCount(std::string_view(buf).substr(start));

    std::size_t width = 0;
    if (paddingMade) {
        {
            const std::shared_lock lock(*fieldPaddingLock);
            const auto it = fieldPadding->find(key);
            if (it != fieldPadding->end()) width = static_cast<std::size_t>(it->second);
        }
        if (length > width && length <= termCtxMaxPadding) {
            {
                const std::unique_lock lock(*fieldPaddingLock);
                (*fieldPadding)[std::string(key)] = static_cast<int>(length);
            }
            width = length;
        }
    }
    if (!last && length < width) buf.append(width - length, ' ');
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
    if (const Error* e = v.as<Error>()) return e->message();
    if (const value::AnyBase* a = v.any(); a && (a->hasErrorText || a->hasString)) {
        if (a->absentRef) return "nil";
        return a->hasErrorText ? a->errorText() : a->string();
    }
    return v;
}

void logfmt(std::string& buf, std::span<const Value> ctx, int color, bool term) {
    static const Value missing;
    for (std::size_t i = 0; i < ctx.size(); i += 2) {
        // A key that is no string still shows its pair's value, under LOG_ERROR.
        const std::string* k = ctx[i].as<std::string>();
        const std::string_view key = k ? std::string_view(*k) : errorKey;
        const Value& v = i + 1 < ctx.size() ? ctx[i + 1] : missing;
        appendPair(
            buf, key, [&](std::string& out) { appendValue(out, v, term); }, color, i == 0,
            i + 2 >= ctx.size());
    }
    buf += '\n';
}

std::shared_ptr<Format> LogfmtFormat() {
    return newFormatFunc([](const Record& r) {
        // The fixed pairs go through the same pair writer as the context, as
        // if they led the list; they are not copied into one.
        std::string buf;
        buf.reserve(128);
        const bool noCtx = r.Ctx.empty();
        appendPair(
            buf, r.KeyNames.Time, [&](std::string& out) { clock::appendLayout(out, r.Time); }, 0,
            true, false);
        appendPair(
            buf, r.KeyNames.Lvl,
            [&](std::string& out) { text::appendEscaped(out, r.Lvl.String()); }, 0, false, false);
        appendPair(
            buf, r.KeyNames.Msg, [&](std::string& out) { text::appendEscaped(out, r.Msg); }, 0,
            false, noCtx);
        if (noCtx) {
            buf += '\n';
        } else {
            buf += ' ';
            logfmt(buf, r.Ctx, 0, false);
        }
        return buf;
    });
}

void initPadding() {
    fieldPaddingLock.make();
    fieldPadding.make();
    paddingMade = true;
}

void initStreamHandlers() {
    StdoutHandler.make(
        StreamHandler(std::make_shared<io::FdWriter>(STDOUT_FILENO), LogfmtFormat()));
    StderrHandler.make(
        StreamHandler(std::make_shared<io::FdWriter>(STDERR_FILENO), LogfmtFormat()));
}

}  // namespace chainkit::log
