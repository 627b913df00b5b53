#include "chainkit/metrics/prometheus/exposition.hpp"

#include "chainkit/metrics/prometheus/protobuf.hpp"
#include "chainkit/metrics/prometheus/text.hpp"

namespace chainkit::prometheus {

std::string_view RenderExposition(const metrics::Registry& r, std::string_view accept,
                                  std::string& body) {
    // Until the Accept negotiation lands: the protobuf media type anywhere.
    if (accept.find("application/vnd.google.protobuf") != std::string_view::npos &&
        accept.find("io.prometheus.client.MetricFamily") != std::string_view::npos) {
        body = Protobuf(r);
        return protobufContentType;
    }
    body = Text(r);
    return textContentType;
}

}  // namespace chainkit::prometheus
