// hexutil's package-level values, set first of all the packages' (priority
// 101 sorts first in .init_array, ahead of every ordinary static initialiser,
// so C++ globals of any package may already decode). Its own object, forced
// into every program that links the package (`--undefined`), since nothing
// calls it.

#include "chainkit/common/hexutil/hexutil.hpp"

/// The priority goes on the declaration: on a definition after a plain
/// declaration g++ drops it.
extern "C" [[gnu::constructor(101)]] CHAINKIT_API void chainkit_hexutil_startup();

void chainkit_hexutil_startup() {
    chainkit::hexutil::init();
}
