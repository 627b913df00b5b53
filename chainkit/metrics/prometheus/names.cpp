/*
 * Maps free text onto exposition names and escapes label values and HELP texts. The mapping and
 * the validity check share one character test, whose template flag says whether ':' counts:
 * mapping never keeps it, while the check for metric names accepts it. Escaping is separate and
 * appends to the caller's string, treating ASCII byte by byte and decoding only from bytes of 0x80
 * up.
 */
#include "chainkit/metrics/prometheus/names.hpp"

#include "chainkit/log/text.hpp"

namespace chainkit::prometheus {
namespace {

constexpr bool letter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
constexpr bool digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

template <bool colon>
constexpr bool inName(char c) noexcept {
    return letter(c) || digit(c) || (colon && c == ':');
}

/// Onto the label rules, which metric names are held to as well.
std::string mapName(std::string_view name) {
    std::string out;
    // One byte more than the input, for the '_' that may go in front.
    out.reserve(name.size() + 1);
    for (const char c : name) out += inName<false>(c) ? c : '_';
    // The empty test comes first because front() needs at least one character.
    if (out.empty() || digit(out.front())) out.insert(out.begin(), '_');
    // The index of the first other character is also the length of the leading run. For "__name__"
    // it is 2, so one byte goes and "_name__" is left; "___" has no other character and loses all
    // but one. This comes after the mapping, so "//x" is shortened too.
    const std::size_t underscores = out.find_first_not_of('_');
    if (underscores > 1)
        out.erase(0, underscores == std::string::npos ? out.size() - 1 : underscores - 1);
    return out;
}

template <bool colon>
bool validName(std::string_view name) noexcept {
    if (name.empty() || digit(name.front()) || name.starts_with("__")) return false;
    for (const char c : name) {
        if (!inName<colon>(c)) return false;
    }
    return true;
}

constexpr std::string_view replacement = "\xef\xbf\xbd";  // U+FFFD

/// Appends `s` with '\\', the line feed and, where `quote`, '"' escaped, and
/// invalid UTF-8 replaced.
template <bool quote>
void appendEscaped(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size());
    while (!s.empty()) {
        const auto c = static_cast<unsigned char>(s.front());
        if (c >= 0x80) {
            const log::text::rune r = log::text::decodeRune(s);
            // Length 0 marks a sequence that does not decode. Stepping over a single byte keeps
            // the loop moving and gives the bytes after it their own chance to decode.
            const std::size_t len = r.len == 0 ? 1 : r.len;
            out += r.len == 0 ? replacement : s.substr(0, len);
            s.remove_prefix(len);
            continue;
        }
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (quote && c == '"') {
            out += "\\\"";
        } else {
            out += static_cast<char>(c);
        }
        s.remove_prefix(1);
    }
}

}  // namespace

std::string MetricName(std::string_view name) {
    return mapName(name);
}
std::string LabelName(std::string_view name) {
    return mapName(name);
}
bool ValidMetricName(std::string_view name) noexcept {
    return validName<true>(name);
}
bool ValidLabelName(std::string_view name) noexcept {
    return validName<false>(name);
}

void AppendLabelValue(std::string& out, std::string_view value) {
    appendEscaped<true>(out, value);
}
void AppendHelp(std::string& out, std::string_view text) {
    appendEscaped<false>(out, text);
}

}  // namespace chainkit::prometheus
