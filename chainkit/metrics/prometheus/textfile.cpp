/*
 * Renders the whole text in memory before the atomic write starts, and passes its error on.
 */
#include "chainkit/metrics/prometheus/textfile.hpp"

#include "chainkit/metrics/prometheus/text.hpp"
#include "platform/io/file.hpp"

namespace chainkit::prometheus {

Error WriteTextfile(const std::string& path, const metrics::Registry& r) {
    return io::WriteFileAtomically(path, Text(r));
}

}  // namespace chainkit::prometheus
