#include "chainkit/startup/startup.hpp"

#include "chainkit/common/hexutil/hexutil.hpp"
#include "chainkit/log/root.hpp"
#include "chainkit/metrics/metrics.hpp"

extern "C" void chainkit_startup(int argc, char** argv, char** /*envp*/) {
    static bool done = false;
    if (done) return;
    done = true;
    chainkit::hexutil::init();
    chainkit::log::init();
    chainkit::metrics::init(argc, argv);
    // common comes last; its type descriptors are compile-time constants, so
    // its step has nothing left to run.
}

namespace {

/// Ahead of every ordinary static initialiser (priority 101 sorts first in
/// .init_array), so C++ globals of any package may already log. glibc passes
/// argc, argv and envp to .init_array functions, static or dynamic.
[[gnu::constructor(101)]] void runStartup(int argc, char** argv, char** envp) {
    chainkit_startup(argc, argv, envp);
}

}  // namespace
