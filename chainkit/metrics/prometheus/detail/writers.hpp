#pragma once

#include "chainkit/platform/cxx20.hpp"

/// The writers of each format with the names written so far passed along,
/// so that families from elsewhere (the process's) meet no name twice.

#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chainkit/metrics/registry.hpp"

namespace chainkit::prometheus::detail {

using Written = std::set<std::string, std::less<>>;

/// Whether a family of `names` may be written, none having been; if so the
/// names are taken.
CHAINKIT_API bool claim(Written& written, const std::vector<std::string>& names);

CHAINKIT_API void appendText(std::string& out, std::span<const metrics::Entry> entries,
                             Written& written);
/// Without the closing "# EOF".
CHAINKIT_API void appendOpenMetrics(std::string& out, std::span<const metrics::Entry> entries,
                                    Written& written);
CHAINKIT_API void appendProtobuf(std::string& out, std::span<const metrics::Entry> entries,
                                 Written& written);
/// One protobuf family of one sample without labels, a counter or a gauge.
CHAINKIT_API void appendProtobufSample(std::string& out, std::string_view name,
                                       std::string_view help, bool counter, double value);

}  // namespace chainkit::prometheus::detail

namespace chainkit::prometheus {
struct ProcessStats;
enum class Format : unsigned char;
}  // namespace chainkit::prometheus

namespace chainkit::prometheus::detail {
/// The process families whose names none written before took, in `format`.
CHAINKIT_API void appendProcess(std::string& out, const ProcessStats& s, Format format,
                                Written& written);
}  // namespace chainkit::prometheus::detail
