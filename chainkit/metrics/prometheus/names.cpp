/*
 * Checks names against the character rules of Prometheus' text format, and passes the rewriting of
 * names and the escaping of texts on to the helpers of chainkit::metrics.
 */
#include "chainkit/metrics/prometheus/names.hpp"

#include "chainkit/metrics/exposed.hpp"

namespace chainkit::prometheus {
namespace {

constexpr bool letter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
constexpr bool digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// The two kinds of name differ only in the colon: "a:b" is a valid metric name but no valid label
// name.
template <bool colon>
constexpr bool inName(char c) noexcept {
    return letter(c) || digit(c) || (colon && c == ':');
}

template <bool colon>
bool validName(std::string_view name) noexcept {
    // The empty check comes first because front() needs a character.
    if (name.empty() || digit(name.front()) || name.starts_with("__")) return false;
    for (const char c : name) {
        if (!inName<colon>(c)) return false;
    }
    return true;
}

}  // namespace

std::string MetricName(std::string_view name) {
    return metrics::ExposedName(name);
}
std::string LabelName(std::string_view name) {
    return metrics::ExposedName(name);
}
bool ValidMetricName(std::string_view name) noexcept {
    return validName<true>(name);
}
bool ValidLabelName(std::string_view name) noexcept {
    return validName<false>(name);
}

void AppendLabelValue(std::string& out, std::string_view value) {
    metrics::AppendExposedText(out, value, true);
}
void AppendHelp(std::string& out, std::string_view text) {
    metrics::AppendExposedText(out, text, false);
}

}  // namespace chainkit::prometheus
