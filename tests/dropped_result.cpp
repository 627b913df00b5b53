// Results dropped without a word, compiled once per CASE by
// compile_cases.cmake: each must warn (an error with -Werror), while the same
// calls with their results used (0), or dropped by hand, compile.
#include "chainkit/common/hexutil/json.hpp"
#include "chainkit/common/types.hpp"

namespace {

[[maybe_unused]] void calls(chainkit::common::Hash& h, chainkit::hexutil::Uint64& u) {
#if CASE == 0
    const auto [text, err] = h.MarshalText();
    if (const chainkit::Error e = h.UnmarshalText(text)) return;
    (void)u.UnmarshalText("0x1");  // a deliberate drop, marked
    (void)chainkit::Ok(1);
#elif CASE == 1  // a (value, error) pair
    h.MarshalText();
#elif CASE == 2  // an Error
    h.UnmarshalJSON("null");
#elif CASE == 3  // a result made by Ok
    chainkit::Ok(1);
#elif CASE == 4  // the quantities' MarshalText
    u.MarshalText();
#endif
}

}  // namespace
