#pragma once

#include "chainkit/platform/cxx20.hpp"

/// What the exposition formats share (internal): numbers, label sets and the
/// grouping of a registry's entries into families.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chainkit/metrics/registry.hpp"

namespace chainkit::prometheus::detail {

CHAINKIT_API void appendInt(std::string& out, std::int64_t v);
CHAINKIT_API void appendInt(std::string& out, std::uint64_t v);
/// The shortest text that reads back as `v`, with "+Inf", "-Inf" and "NaN".
CHAINKIT_API void appendFloat(std::string& out, double v);

/// An entry's labels as they are written, the names mapped and in order, each
/// name once; `reserved` ("le", "quantile") gets a '_' in front.
CHAINKIT_API std::string labelText(const metrics::Entry& e, std::string_view reserved);
/// The same of labels alone, none reserved.
CHAINKIT_API std::string labelText(const metrics::Labels& labels);

/// One family: the entries of one registry name, all of one kind, each
/// series once.
struct CHAINKIT_API Family {
    std::vector<std::reference_wrapper<const metrics::Entry>> entries;
    std::string name;  // the Prometheus name before any suffix
    metrics::Kind kind;
    std::vector<std::string> names;  // what text 0.0.4 writes, the family's first
};

/// Lines of either text format.
class CHAINKIT_API Writer {
public:
    Writer(std::string& out, bool openMetrics) : out_(out), openMetrics_(openMetrics) {}

    /// HELP, TYPE and (OpenMetrics only) UNIT; `what` follows the help text,
    /// to tell a meter's rates apart.
    void header(std::string_view name, std::string_view type, const metrics::Entry& first,
                std::string_view what = {}, std::string_view unit = {});
    /// NAME{labels,extra} and the value's text to come.
    void sample(std::string_view name, const std::string& labels, std::string_view extra = {});
    void end() { out_ += '\n'; }

    std::string& out() { return out_; }
    bool openMetrics() const { return openMetrics_; }

private:
    std::string& out_;
    bool openMetrics_;
};

/// The families both formats write alike: gauges, summaries (of histograms
/// and timers, a timer named "..._seconds" with its unit) and meters.
CHAINKIT_API void writeGauges(Writer& w, const Family& f);
CHAINKIT_API void writeSummary(Writer& w, const Family& f);
CHAINKIT_API void writeMeter(Writer& w, const Family& f);

/// The families of `entries` (as `Registry::Entries` gives them) in the order
/// of their first names.
CHAINKIT_API std::vector<Family> families(std::span<const metrics::Entry> entries);

}  // namespace chainkit::prometheus::detail
