/*
 * Turns a value into plain text, with one branch chosen at compile time for the stored
 * alternative. Nested lists recurse: `verbose` reaches the shared holder, whose list form calls
 * `listText`, which calls `verbose` on each element.
 */
#include "platform/value/value.hpp"

#include "platform/bigint/bigint.hpp"

namespace chainkit::value {
namespace detail {

// Elements are joined unquoted, so {1, {2, 3}} gives "[1 [2 3]]" and an empty list "[]".
std::string listText(const List& l) {
    std::string s = "[";
    for (std::size_t i = 0; i < l.size(); ++i) {
        if (i > 0) s += ' ';
        s += verbose(l[i]);
    }
    s += ']';
    return s;
}

}  // namespace detail

std::string verbose(const Value& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::same_as<X, std::monostate>) {
                return "<nil>";
            } else if constexpr (std::same_as<X, bool>) {
                return x ? "true" : "false";
            } else if constexpr (std::integral<X> || std::floating_point<X>) {
                return fmt::format("{}", x);
            } else if constexpr (std::same_as<X, std::string>) {
                return x;
            } else if constexpr (std::same_as<X, clock::Time>) {
                return clock::layoutText(x);
            } else if constexpr (std::same_as<X, const BigInt*>) {
                // A null `BigInt` pointer is stored as this alternative, not as absent, hence the
                // check before the dereference.
                return x == nullptr ? "<nil>" : x->decimal();
            } else if constexpr (std::same_as<X, Error>) {
                return x.message();
            } else if constexpr (std::same_as<X, Func>) {
                return fmt::format("func(params={}, results={})", x.params(), x.results());
            } else if constexpr (std::same_as<X, Inline>) {
                return x.string();
            } else {
                // Only `Any` gets here, its `p` non-null because `Value::make` turns an empty one
                // into absent.
                return x.p->verbose();
            }
        },
        v.storage());
}

}  // namespace chainkit::value
