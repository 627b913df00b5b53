#include "chainkit/log/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <forward_list>
#include <span>
#include <string>
#include <type_traits>

#include "chainkit/log/detail/keys.hpp"
#include "platform/bigint/bigint.hpp"
#include "platform/json/encoder.hpp"

namespace chainkit::log {
namespace {

/// Lists nested deeper than this are written as their text: values come from
/// code, but a list holding itself through a lazy value must not recurse.
constexpr int maxListDepth = 64;

void putInt(json::Encoder& enc, std::int64_t n) {
    if (n < 0) enc.put('-');
    enc.putUint(n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n));
}

/// The shortest text that reads back as the same value of its own width: a
/// float is not widened first, which would show its binary tail.
template <class F>
void putFloat(json::Encoder& enc, F d) {
    if (std::isnan(d)) return enc.putString("NaN");
    if (std::isinf(d)) return enc.putString(d > 0 ? "+Inf" : "-Inf");
    char buf[32];
    enc.put(std::string_view(buf, std::to_chars(buf, buf + sizeof buf, d).ptr));
}

/// Whether `key` is already among the line's keys.
bool taken(std::string_view key, const RecordKeyNames& fixed,
           std::span<const std::string_view> earlier) {
    if (key == fixed.Time || key == fixed.Lvl || key == fixed.Msg) return true;
    return std::find(earlier.begin(), earlier.end(), key) != earlier.end();
}

void putValue(json::Encoder& enc, const Value& v, int depth);

void putList(json::Encoder& enc, const value::List& l, int depth) {
    enc.put('[');
    for (std::size_t i = 0; i < l.size(); ++i) {
        if (i > 0) enc.put(',');
        putValue(enc, l[i], depth + 1);
    }
    enc.put(']');
}

void putValue(json::Encoder& enc, const Value& v, int depth) {
    std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::same_as<X, std::monostate>) {
                enc.put("null");
            } else if constexpr (std::same_as<X, const BigInt*>) {
                if (x == nullptr) {
                    enc.put("null");
                } else {
                    enc.put(x->decimal());
                }
            } else if constexpr (std::same_as<X, clock::Time>) {
                std::string t;
                clock::appendLayout(t, x);
                enc.putString(t);
            } else if constexpr (std::same_as<X, bool>) {
                enc.put(x ? "true" : "false");
            } else if constexpr (std::same_as<X, float> || std::same_as<X, double>) {
                putFloat(enc, x);
            } else if constexpr (std::is_integral_v<X> && std::is_signed_v<X>) {
                putInt(enc, x);
            } else if constexpr (std::is_integral_v<X>) {
                enc.putUint(x);
            } else if constexpr (std::same_as<X, std::string>) {
                enc.putString(x);
            } else if constexpr (std::same_as<X, chainkit::Error>) {
                enc.putString(x.message());
            } else if constexpr (std::same_as<X, value::Inline>) {
                enc.putString(x.string());
            } else if constexpr (std::same_as<X, value::Any>) {
                const value::AnyBase& a = *x.p;
                if (const value::List* l = v.as<value::List>(); l && depth < maxListDepth) {
                    putList(enc, *l, depth);
                } else if (a.absentRef) {
                    enc.put("null");
                } else if (a.hasErrorText) {
                    enc.putString(a.errorText());
                } else if (a.hasString) {
                    enc.putString(a.string());
                } else {
                    enc.putString(a.verbose());
                }
            } else {
                enc.putString(value::verbose(v));
            }
        },
        v.storage());
}

}  // namespace

std::shared_ptr<Format> JSONFormat() {
    return newFormatFunc([](const Record& r) {
        std::string buf;
        buf.reserve(256);
        json::Encoder enc(buf);
        enc.put('{');
        enc.putString(r.KeyNames.Time);
        // The time's text (digits, '-', '+', ':', 'T') needs no escaping, so
        // it goes straight into the line, with no string of its own.
        buf += ":\"";
        clock::appendLayout(buf, r.Time);
        buf += '"';
        enc.put(',');
        enc.putString(r.KeyNames.Lvl);
        enc.put(':');
        enc.putString(r.Lvl.String());
        enc.put(',');
        enc.putString(r.KeyNames.Msg);
        enc.put(':');
        enc.putString(r.Msg);
        // A JSON object holds each key once: a context key already in the
        // line is written with the context key name and '.' in front, as
        // often as it takes. Lines are short, so earlier keys are searched.
        keyList keys((r.Ctx.size() + 1) / 2);
        std::size_t written = 0;
        std::forward_list<std::string> renamed;  // makes nothing until a key is renamed
        for (std::size_t i = 0; i < r.Ctx.size(); i += 2) {
            enc.put(',');
            const std::string* k = r.Ctx[i].as<std::string>();
            std::string_view key = k ? std::string_view(*k) : errorKey;
            while (taken(key, r.KeyNames, keys.span().first(written))) {
                key = renamed.emplace_front(std::string(r.KeyNames.Ctx) + '.' + std::string(key));
            }
            enc.putString(key);
            keys.data()[written++] = key;
            enc.put(':');
            if (i + 1 < r.Ctx.size()) {
                putValue(enc, r.Ctx[i + 1], 0);
            } else {
                enc.put("null");
            }
        }
        buf += "}\n";
        return buf;
    });
}

}  // namespace chainkit::log
