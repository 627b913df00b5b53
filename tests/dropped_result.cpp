// Results dropped without a word (compile_cases.sh): each must warn (an error
// with -Werror), while the same calls with their results used (case 0), or
// dropped by hand, compile.
#include "chainkit/common/hexutil/json.hpp"
#include "chainkit/common/types.hpp"

namespace {

[[maybe_unused]] void calls(chainkit::common::Hash& h, chainkit::hexutil::Uint64& u) {
#if CASE(0)
    const auto [text, err] = h.MarshalText();
    if (const chainkit::Error e = h.UnmarshalText(text)) return;
    (void)u.UnmarshalText("0x1");  // a deliberate drop, marked
    (void)chainkit::Ok(1);
    const auto [parsed, perr] = chainkit::common::Hash::Parse("0x");
#endif
#if CASE(1)  // a (value, error) pair
    h.MarshalText();
#endif
#if CASE(2)  // an Error
    h.UnmarshalJSON("null");
#endif
#if CASE(3)  // a result made by Ok
    chainkit::Ok(1);
#endif
#if CASE(4)  // the quantities' MarshalText
    u.MarshalText();
#endif
#if CASE(5)  // a parsed value and its error
    chainkit::common::Address::Parse("0x");
#endif
#if CASE(6)  // a value made from bytes and its error
    chainkit::common::Hash::FromBytes(h.bytes);
#endif
}

}  // namespace
