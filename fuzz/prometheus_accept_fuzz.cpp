// Arbitrary bytes as a scrape's Accept header. Checks: the choice is one of
// the formats offered, with that format's content type; text alone offered
// is always chosen; and a range for OpenMetrics at full weight put in front
// of the header wins whatever follows it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chainkit/metrics/prometheus/exposition.hpp"
#include "chainkit/metrics/prometheus/openmetrics.hpp"

namespace {

namespace prom = chainkit::prometheus;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_prometheus_accept: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view accept(reinterpret_cast<const char*>(data), size);
    constexpr prom::Format all[] = {prom::Format::Text, prom::Format::OpenMetrics,
                                    prom::Format::Protobuf};
    const prom::Negotiation n = prom::Negotiate(accept, all);
    const bool typeFits =
        (n.Format == prom::Format::Text && n.ContentType == prom::textContentType) ||
        (n.Format == prom::Format::OpenMetrics &&
         n.ContentType.starts_with("application/openmetrics-text; version=")) ||
        (n.Format == prom::Format::Protobuf &&
         n.ContentType.starts_with("application/vnd.google.protobuf;"));
    if (!typeFits) fail("content type of another format");
    constexpr prom::Format text[] = {prom::Format::Text};
    if (prom::Negotiate(accept, text).ContentType != prom::textContentType)
        fail("text alone offered, something else chosen");
    const std::string first = "application/openmetrics-text;q=1," + std::string(accept);
    if (prom::Negotiate(first, all).ContentType != prom::openMetricsContentType)
        fail("a first range at full weight lost");
    return 0;
}
