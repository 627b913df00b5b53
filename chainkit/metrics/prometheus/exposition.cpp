#include "chainkit/metrics/prometheus/exposition.hpp"

#include "chainkit/metrics/prometheus/text.hpp"

namespace chainkit::prometheus {

std::string_view RenderExposition(const metrics::Registry& r, std::string_view /*accept*/,
                                  std::string& body) {
    body = Text(r);
    return textContentType;
}

}  // namespace chainkit::prometheus
