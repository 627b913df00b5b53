// Results dropped without a word (compile_cases.sh): each must warn (an error
// with -Werror), while the same calls with their results used (case 0), or
// dropped by hand, compile.
#include "chainkit/common/hexutil/json.hpp"
#include "chainkit/common/types.hpp"
#include "chainkit/log/handler.hpp"
#include "chainkit/log/logger.hpp"
#include "chainkit/metrics/histogram.hpp"
#include "chainkit/metrics/prometheus/http.hpp"
#include "chainkit/metrics/registry.hpp"

namespace {

[[maybe_unused]] void calls(chainkit::common::Hash& h, chainkit::hexutil::Uint64& u,
                            const chainkit::metrics::Registry& r) {
    using namespace chainkit;
#if CASE(0)
    const auto [text, err] = h.MarshalText();
    if (const chainkit::Error e = h.UnmarshalText(text)) return;
    (void)u.UnmarshalText("0x1");  // a deliberate drop, marked
    (void)chainkit::Ok(1);
    const auto [parsed, perr] = chainkit::common::Hash::Parse("0x");
    const auto [server, serr] = prometheus::Server::Start(r, {"127.0.0.1:0"});
    const auto [counter, cerr] = r.GetOrRegisterCounter("c");
    const auto [gauge, gerr] = metrics::GetOrRegisterGauge("g");
    const metrics::Histogram hist = metrics::NewHistogram();
    const auto [buckets, berr] = metrics::NewBucketHistogram({1, 2});
    const auto [lvl, lerr] = log::LvlFromString("info");
    const auto handler = log::StreamHandler(nullptr, nullptr);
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
#if CASE(7)  // a server, destroyed on the spot
    prometheus::Server::Start(r, {"127.0.0.1:0"});
#endif
#if CASE(8)  // a registration, by the registry and by the default one
    r.GetOrRegisterCounter("c");
    metrics::GetOrRegisterGauge("g");
#endif
#if CASE(9)  // a new metric
    metrics::NewHistogram();
    metrics::NewBucketHistogram({1, 2});
#endif
#if CASE(10)  // a parsed level
    log::LvlFromString("info");
#endif
#if CASE(11)  // a handler made and dropped
    log::StreamHandler(nullptr, nullptr);
#endif
}

}  // namespace
