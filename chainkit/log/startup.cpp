// log's package-level values, after hexutil's (101) and before metrics' scan
// (103), which may log. Forced into every program that links the package.

#include "chainkit/log/root.hpp"

/// The priority goes on the declaration: on a definition after a plain
/// declaration g++ drops it.
extern "C" [[gnu::constructor(102)]] CHAINKIT_API void chainkit_log_startup();

void chainkit_log_startup() {
    chainkit::log::init();
}
