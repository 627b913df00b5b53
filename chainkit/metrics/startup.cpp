// The switches' scan of the command line, after the logger it may log to
// (102). glibc passes argc, argv and envp to .init_array functions, static or
// dynamic. Forced into every program that links the package.

#include "chainkit/metrics/metrics.hpp"

/// The priority goes on the declaration: on a definition after a plain
/// declaration g++ drops it.
extern "C" [[gnu::constructor(103)]] CHAINKIT_API void chainkit_metrics_startup(int argc,
                                                                                char** argv,
                                                                                char** envp);

void chainkit_metrics_startup(int argc, char** argv, char** /*envp*/) {
    chainkit::metrics::init(argc, argv);
}
