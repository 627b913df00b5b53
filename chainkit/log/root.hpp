#pragma once

/// The root logger, the package-level `Info`, and the package's start-up.

#include <concepts>
#include <string_view>
#include <utility>
#include <vector>

#include "chainkit/log/logger.hpp"

namespace chainkit::log {

/// The logger every package-level operation writes through. Its context is
/// empty; its handler is the discard handler from start-up on, until a
/// program calls `root.SetHandler`.
extern constinit logger root;

/// The call-site depth package-level level operations pass to `write`: the
/// code that called them.
inline constexpr int skipLevel = 2;

/// A message together with the place where the call that logs it is written
/// (taken as a default argument, so at the caller).
struct message {
    std::string_view text;
    callsite::Frame site;

    template <class S>
    requires std::convertible_to<const S&, std::string_view>
    constexpr message(const S& s, callsite::Frame f = callsite::Frame::here())  // NOLINT: implicit
        : text(s), site(f) {}
};

/// Logs `msg` at LvlInfo with the key/value list `ctx` through the root
/// logger. Never fails.
template <class... A>
void Info(message msg, A&&... ctx) {
    std::vector<Value> list;
    if constexpr (sizeof...(A) > 0) {
        list.reserve(sizeof...(A));
        (list.emplace_back(std::forward<A>(ctx)), ...);
    }
    root.write(msg.text, LvlInfo, std::move(list), skipLevel,
               callers{callsite::Frame::here(), msg.site});
}

/// The package's start-up, once, before any code that logs: the padding
/// memory, the root's handler slot, the two stream handlers, then the discard
/// handler on the root. Later calls do nothing.
void init();

}  // namespace chainkit::log
