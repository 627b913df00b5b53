// The protobuf exposition read back by protoc with Prometheus' own message
// definitions: every length prefix right, every kind in its message, a native
// histogram's spans and deltas where its buckets are.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chainkit/metrics/prometheus/exposition.hpp"
#include "chainkit/metrics/prometheus/protobuf.hpp"
#include "chainkit/metrics/prometheus/testing/registry.hpp"
#include "chainkit/metrics/prometheus/testing/tools.hpp"
#include "chainkit/metrics/prometheus/text.hpp"

namespace chainkit::prometheus {
namespace {

namespace t = testing;

constexpr const char* protoc = "/usr/bin/protoc";
constexpr const char* protoDir =
    "/usr/share/gocode/src/github.com/prometheus/client_model/io/prometheus/client";

/// The messages of a delimited stream, each as protoc's text form.
std::vector<std::string> decode(const std::string& body) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < body.size()) {
        std::uint64_t len = 0;
        for (int shift = 0;; shift += 7) {
            if (at >= body.size() || shift > 63) {
                ADD_FAILURE() << "cut varint at " << at;
                return out;
            }
            const auto b = static_cast<unsigned char>(body[at++]);
            len |= std::uint64_t{b & 0x7fu} << shift;
            if (b < 0x80) break;
        }
        if (len > body.size() - at) {
            ADD_FAILURE() << "message past the end at " << at;
            return out;
        }
        const t::Output o = t::Run({protoc, std::string("-I") + protoDir, "-I/usr/include",
                                    "--decode=io.prometheus.client.MetricFamily", "metrics.proto"},
                                   body.substr(at, len));
        EXPECT_EQ(o.status, 0) << o.err;
        out.push_back(o.out);
        at += len;
    }
    return out;
}

TEST(Protobuf, ProtocReadsEveryKind) {
    if (!t::Executable(protoc)) GTEST_SKIP() << "protoc is not installed";
    const metrics::Registry r = t::EveryKind();
    auto [h, err] = r.GetOrRegisterNativeHistogram(
        "rpc/native", {.Schema = 0, .ZeroThreshold = 0.5}, metrics::Gate::Always);
    ASSERT_FALSE(err);
    // Buckets 1 (1, 2], 2 (2, 4], 6 (32, 64]; -3 in 2 of the negative ones; 0.1 in zero.
    for (const double v : {1.5, 2.0, 3.0, 40.0, -3.0, 0.1}) h.Observe(v);

    std::string body;
    EXPECT_EQ(RenderExposition(r, protobufContentType, body), protobufContentType);
    const std::vector<std::string> msgs = decode(body);
    std::string all;
    for (const std::string& m : msgs) all += m;
    for (const char* want : {"name: \"chain_reorgs_total\"", "type: COUNTER", "type: GAUGE",
                             "type: SUMMARY", "quantile: 0.5", "upper_bound: 1",
                             "name: \"_le\"\n    value: \"user\"", "name: \"p2p_in_rate1\""}) {
        SCOPED_TRACE(want);
        EXPECT_NE(all.find(want), std::string::npos) << all;
    }
    std::string native;
    for (const std::string& m : msgs)
        if (m.find("name: \"rpc_native\"") != std::string::npos) native = m;
    // Spans: offset 1 length 2 (buckets 1, 2), then past a gap of 3 one of
    // length 1 (bucket 6); counts 2, 1, 1 as deltas.
    const char* want =
        "name: \"rpc_native\"\n"
        "help: \"rpc/native\"\n"
        "type: HISTOGRAM\n"
        "metric {\n"
        "  histogram {\n"
        "    sample_count: 6\n"
        "    sample_sum: 43.6\n"
        "    schema: 0\n"
        "    zero_threshold: 0.5\n"
        "    zero_count: 1\n"
        "    negative_span {\n"
        "      offset: 2\n"
        "      length: 1\n"
        "    }\n"
        "    negative_delta: 1\n"
        "    positive_span {\n"
        "      offset: 1\n"
        "      length: 2\n"
        "    }\n"
        "    positive_span {\n"
        "      offset: 3\n"
        "      length: 1\n"
        "    }\n"
        "    positive_delta: 2\n"
        "    positive_delta: -1\n"
        "    positive_delta: 0\n"
        "  }\n"
        "}\n";
    EXPECT_EQ(native, want);
    // Every family of the text: 7 of one name, the meter's 5, the native one.
    EXPECT_EQ(msgs.size(), 13u);
}

TEST(Protobuf, EmptyNativeHistogramStaysNative) {
    if (!t::Executable(protoc)) GTEST_SKIP() << "protoc is not installed";
    const metrics::Registry r = metrics::NewRegistry();
    ASSERT_FALSE(
        r.GetOrRegisterNativeHistogram("a", {.ZeroThreshold = 0}, metrics::Gate::Always).second);
    ASSERT_FALSE(r.GetOrRegisterNativeHistogram("b", {}, metrics::Gate::Always).second);
    const std::vector<std::string> msgs = decode(Protobuf(r));
    ASSERT_EQ(msgs.size(), 2u);
    // Without a zero threshold, an empty span says what it is.
    EXPECT_NE(msgs[0].find("positive_span {\n      offset: 0\n      length: 0\n    }"),
              std::string::npos)
        << msgs[0];
    EXPECT_NE(msgs[1].find("zero_threshold: 2.9387358770557188e-39"), std::string::npos) << msgs[1];
    EXPECT_EQ(msgs[1].find("positive_span"), std::string::npos) << msgs[1];
}

TEST(Protobuf, TextShowsANativeHistogramAsCountAndSum) {
    const metrics::Registry r = metrics::NewRegistry();
    auto [h, err] = r.GetOrRegisterNativeHistogram("lat", {}, metrics::Gate::Always);
    ASSERT_FALSE(err);
    h.Observe(0.25);
    h.Observe(2);
    std::string body;
    EXPECT_EQ(RenderExposition(r, "text/plain;version=0.0.4", body), textContentType);
    EXPECT_EQ(body,
              "# HELP lat lat\n# TYPE lat histogram\nlat_bucket{le=\"+Inf\"} 2\nlat_sum 2.25\n"
              "lat_count 2\n");
}

}  // namespace
}  // namespace chainkit::prometheus
