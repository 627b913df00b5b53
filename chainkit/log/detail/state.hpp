#pragma once

/// The log package's own state and start-up steps: not installed, since
/// nothing outside the package may change them.

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chainkit/log/logger.hpp"
#include "platform/lifetime/forever.hpp"

namespace chainkit::log {

/// The key names of every record the logger makes.
inline constexpr RecordKeyNames recordKeys{"t", "msg", "lvl", "ctx"};

/// `normalize`, in place: the common even list costs two comparisons.
void normalizeInPlace(std::vector<Value>& ctx);

/// LazyHandler's step: every `Lazy` in a value position of `r`'s context
/// replaced in place by its value.
CHAINKIT_API void resolveLazies(Record& r);

// Made at start-up by `initPadding`.

/// FNV-1a: keys are short, so a simple byte loop beats a block hash.
struct CHAINKIT_API stringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
        std::uint64_t h = 0xcbf29ce484222325u;
        for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
        return static_cast<std::size_t>(h);
    }
};

/// Per key, the widest value text (in code points, up to termCtxMaxPadding)
/// written so far, made by `initPadding`. Only grows; guarded by
/// `fieldPaddingLock`.
CHAINKIT_API extern Forever<std::unordered_map<std::string, int, stringHash, std::equal_to<>>>
    fieldPadding;
CHAINKIT_API extern Forever<std::shared_mutex> fieldPaddingLock;

/// Start-up: the padding memory, then the two stream handlers.
CHAINKIT_API void initPadding();
CHAINKIT_API void initStreamHandlers();

}  // namespace chainkit::log
