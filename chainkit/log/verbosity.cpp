#include "chainkit/log/verbosity.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace chainkit::log {

namespace sites {

namespace {
/// The mask of every level up to `l`.
constexpr std::uint32_t upTo(Lvl l) {
    return (1u << (l.value + 1)) - 1;
}
constexpr std::uint32_t allLevels = upTo(LvlTrace);
static_assert(everyLevel == (allLevels | allLevels << 8));
}  // namespace

constinit std::atomic<std::uint32_t> setting{allLevels | allLevels << 8};
constinit std::atomic<std::uint64_t> cache[cacheSize] = {};

}  // namespace sites

namespace {

struct pattern {
    std::string glob;
    Lvl lvl;
};

/// The setting behind `sites::setting`, for look-ups that miss the cache.
struct config {
    bool set = false;
    Lvl global = LvlTrace;
    std::vector<pattern> patterns;
};
constinit std::mutex configMu;
config& current() {
    static config& c = *new config;  // never destroyed: calls may come at exit
    return c;
}

/// `glob` matches all of `s`; '*' matches any run of characters.
bool globMatch(std::string_view glob, std::string_view s) {
    // The classic backtracking over the last star: linear enough for paths.
    std::size_t g = 0, i = 0, star = std::string_view::npos, mark = 0;
    while (i < s.size()) {
        if (g < glob.size() && glob[g] == '*') {
            star = g++;
            mark = i;
        } else if (g < glob.size() && glob[g] == s[i]) {
            ++g;
            ++i;
        } else if (star != std::string_view::npos) {
            g = star + 1;
            i = ++mark;
        } else {
            return false;
        }
    }
    while (g < glob.size() && glob[g] == '*') ++g;
    return g == glob.size();
}

/// The pattern matches the whole path or its end from just after a '/'.
bool matches(std::string_view glob, std::string_view file) {
    if (globMatch(glob, file)) return true;
    for (std::size_t i = 0; i < file.size(); ++i) {
        if (file[i] == '/' && globMatch(glob, file.substr(i + 1))) return true;
    }
    return false;
}

Lvl levelAt(const config& c, std::string_view file) {
    if (!c.set) return LvlTrace;
    Lvl l = c.global;
    for (const pattern& p : c.patterns) {
        if (p.lvl > l && matches(p.glob, file)) l = p.lvl;
    }
    return l;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::pair<std::vector<pattern>, chainkit::Error> parse(std::string_view list) {
    std::vector<pattern> out;
    if (trim(list).empty()) return Ok(std::move(out));
    for (;;) {
        const std::size_t comma = list.find(',');
        const std::string_view item = trim(list.substr(0, comma));
        const auto bad = [&](const std::string& why) {
            return NewError("verbosity pattern \"" + std::string(item) + "\": " + why);
        };
        const std::size_t eq = item.rfind('=');
        if (eq == std::string_view::npos) return Fail{bad("want PATTERN=LEVEL")};
        const std::string_view glob = trim(item.substr(0, eq)), level = trim(item.substr(eq + 1));
        if (glob.empty()) return Fail{bad("no file pattern")};
        Lvl l{};
        if (level.size() == 1 && level[0] >= '0' && level[0] <= '5') {
            l = Lvl{level[0] - '0'};
        } else {
            const auto [named, err] = LvlFromString(level);
            if (err) return Fail{bad("unknown level \"" + std::string(level) + "\"")};
            l = named;
        }
        out.push_back({std::string(glob), l});
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return Ok(std::move(out));
}

/// Publishes `c` (held under configMu), every cached level of the old
/// setting cleared first.
void publish(config& c) {
    std::uint32_t everywhere = sites::allLevels, somewhere = sites::allLevels;
    if (c.set) {
        Lvl most = c.global;
        for (const pattern& p : c.patterns) most = std::max(most, p.lvl);
        everywhere = sites::upTo(c.global);
        somewhere = sites::upTo(most);
    }
    for (auto& e : sites::cache) e.store(0, std::memory_order_relaxed);
    sites::setting.store(everywhere | somewhere << 8, std::memory_order_release);
}

}  // namespace

namespace sites {

bool allowsUncached(Lvl l, const char* file) noexcept {
    const auto p = reinterpret_cast<std::uintptr_t>(file);
    const std::size_t first = slotOf(p), second = first ^ 1;
    if (const std::uint64_t d = cachedLevel(second, p); d <= LvlTrace.value) {
        return static_cast<std::uint64_t>(l.value) <= d;
    }
    // The entry is stored under the lock that publish takes, with the level
    // of the setting current then: a look-up that a new setting overtook
    // stores before that setting's clearing, never after it.
    const std::lock_guard lock(configMu);
    const config& c = current();
    const Lvl at = levelAt(c, file == nullptr ? "" : file);
    if (c.set && p >> 60 == 0) {
        // The first slot if it is free (or this file's), else the second
        // if that is, else the first again.
        const std::size_t i = cache[first].load(std::memory_order_relaxed) == 0 ||
                                      cachedLevel(first, p) <= LvlTrace.value ||
                                      cache[second].load(std::memory_order_relaxed) != 0
                                  ? first
                                  : second;
        cache[i].store((std::uint64_t{p} << 4) + 1 + static_cast<std::uint64_t>(at.value),
                       std::memory_order_relaxed);
    }
    return l <= at;
}

}  // namespace sites

chainkit::Error SetVerbosity(Lvl global, std::string_view patterns) {
    if (global < LvlCrit || global > LvlTrace) {
        return NewError("verbosity: level " + std::to_string(global.value) + " is out of range");
    }
    auto [parsed, err] = parse(patterns);
    if (err) return err;
    const std::lock_guard lock(configMu);
    config& c = current();
    c.set = true;
    c.global = global;
    c.patterns = std::move(parsed);
    publish(c);
    return {};
}

void ClearVerbosity() {
    const std::lock_guard lock(configMu);
    config& c = current();
    c.set = false;
    c.patterns.clear();
    publish(c);
}

Lvl VerbosityAt(std::string_view file) {
    const std::lock_guard lock(configMu);
    return levelAt(current(), file);
}

}  // namespace chainkit::log
