// Arbitrary records through the terminal format: any message, level, time,
// colour and context. Checks: the line is the level column, the bracketed
// short time, the message (as it is only when every character prints as
// itself, else quoted as logfmt quotes), padding to the message column when
// pairs follow, then exactly the pairs that logfmt writes with that colour and
// terminal forms; a message shown as it is holds no control character, C0 or
// C1, and is valid UTF-8.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chainkit/log/format.hpp"
#include "chainkit/log/terminal.hpp"
#include "log_values.hpp"

namespace {

using chainkit::log::Value;

[[noreturn]] void fail(const char* what, const std::string& line) {
    std::fprintf(stderr, "fuzz_terminal: %s\nline: %s\n", what,
                 chainkit::log::escapeString(line).c_str());
    std::abort();
}

constexpr int colors[] = {35, 31, 33, 32, 36, 34};

/// Code points of valid UTF-8 `s`, or -1 with any invalid byte, C0 or C1
/// control character or DEL.
long shownWidth(std::string_view s) {
    long n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return -1;
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
        if (len == 0 || i + len > s.size()) return -1;
        std::uint32_t cp = c & (0x7f >> len);
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xc0) != 0x80) return -1;
            cp = cp << 6 | (b & 0x3f);
        }
        const std::uint32_t least = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return -1;
        if (cp >= 0x80 && cp <= 0x9f) return -1;
        i += len;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first piece, after the mode byte, is the message; the other pieces
    // are the context (see log_values.hpp). The mode's high bits pick the
    // level, bit 3 the colour, bit 1 the local zone; the message's first
    // bytes are the time.
    const logfuzz::input in = logfuzz::split(data, size);
    const unsigned mode = in.mode;
    const std::string msg = in.pieces[0].substr(in.pieces[0].empty() ? 0 : 1);
    std::vector<Value> ctx = logfuzz::values(in);
    ctx.erase(ctx.begin());

    const auto raw = static_cast<std::int64_t>(logfuzz::littleEndian(msg));
    const auto offset = static_cast<std::int32_t>(raw >> 32 & 0xffff) - 0x8000;
    const chainkit::clock::Time t =
        (mode & 2) ? chainkit::clock::Time{raw, 0, true} : chainkit::clock::Time::At(raw, offset);
    const chainkit::log::Lvl lvl{static_cast<std::intptr_t>((mode >> 4) % 6)};
    const bool color = (mode & 8) != 0;
    const chainkit::log::Record r{t, lvl, msg, ctx, {}, {"t", "msg", "lvl", "ctx"}};
    // The first line settles the padding memory for this line's keys (a key
    // twice in one line can raise its width after its first pair); from then
    // on the line and logfmt's pairs read the same widths.
    const auto format = chainkit::log::TerminalFormat(color);
    (void)format->format(r);
    const std::string line = format->format(r);

    const int c = color ? colors[lvl.value] : 0;
    std::string want;
    if (c > 0) want += "\x1b[" + std::to_string(c) + "m";
    want += lvl.AlignedString();
    if (c > 0) want += "\x1b[0m";
    want += " [";
    chainkit::clock::appendShort(want, t);
    want += "] ";
    if (line.compare(0, want.size(), want) != 0) fail("level and time", line);

    std::string_view rest = std::string_view(line).substr(want.size());
    // Quoted (the longer form) where it stands; else as it is, which only
    // text that prints as itself may be. What follows either is checked
    // exactly below.
    std::string shown = chainkit::log::escapeString(msg);
    if (shown == msg || !rest.starts_with(shown)) {
        if (shownWidth(msg) < 0) fail("a message shown as it is holds what does not print", line);
        shown = msg;
    }
    if (!rest.starts_with(shown)) fail("message", line);
    rest.remove_prefix(shown.size());
    if (!ctx.empty()) {
        const long w = shownWidth(shown);
        const std::size_t blanks =
            (w < chainkit::log::termMsgJust ? chainkit::log::termMsgJust - w : 0) + 1;
        if (rest.substr(0, blanks) != std::string(blanks, ' ')) fail("message column", line);
        rest.remove_prefix(blanks);
    }
    std::string pairs;
    chainkit::log::logfmt(pairs, ctx, c, true);
    if (rest != pairs) fail("pairs", line);
    return 0;
}
