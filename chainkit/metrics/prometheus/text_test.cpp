/*
 * Checks the text format by comparing whole outputs, so a change of order, spacing or number form
 * fails here too. The cases go from a registry holding every kind, through hand-built entries that
 * collide on names or series, to float spellings, the textfile writer and an empty registry. Only
 * the meters' moving rates are masked before comparing, as they depend on timing.
 */
#include "chainkit/metrics/prometheus/text.hpp"

#include "chainkit/metrics/prometheus/testing/registry.hpp"
#include "chainkit/metrics/prometheus/textfile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace chainkit::prometheus {
namespace {

using metrics::Gate;

/// The values of a meter's rates depend on when the arbiter ticked: "R".
std::string maskRates(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // The metric's name ends at its labels or, without any, at the space before the value;
        // "p2p_in_rate1 0.2" gives p2p_in_rate1.
        const std::string_view name = std::string_view(line).substr(0, line.find_first_of("{ "));
        // Comment lines are left whole, so the HELP and TYPE lines of the rates are still
        // compared.
        if (!line.starts_with('#') && (name.ends_with("_rate1") || name.ends_with("_rate5") ||
                                       name.ends_with("_rate15") || name.ends_with("_rate_mean"))) {
            // Cut at the last space, since a label value may hold spaces of its own.
            line = line.substr(0, line.rfind(' ')) + " R";
        }
        out += line;
        out += '\n';
    }
    return out;
}

TEST(Text, EveryKind) {
    // Families stand in the order of their exposed names, not of registration. The bucketed
    // histogram's own label "le" shows up as "_le" beside the real one, its buckets are cumulative
    // (0, 2, 3), and the db/get timer comes out in seconds. Only temp has a help text; the others
    // fall back to their registry names.
    EXPECT_EQ(maskRates(Text(testing::EveryKind())), R"(# HELP block_size block/size
# TYPE block_size summary
block_size{quantile="0.5"} 5.5
block_size{quantile="0.75"} 8.25
block_size{quantile="0.95"} 10
block_size{quantile="0.99"} 10
block_size{quantile="0.999"} 10
block_size_sum 55
block_size_count 10
# HELP chain_reorgs_total chain/reorgs
# TYPE chain_reorgs_total counter
chain_reorgs_total 3
# HELP db_get db/get
# TYPE db_get summary
db_get{quantile="0.5"} 0.002
db_get{quantile="0.75"} 0.003
db_get{quantile="0.95"} 0.003
db_get{quantile="0.99"} 0.003
db_get{quantile="0.999"} 0.003
db_get_sum 0.006
db_get_count 3
# HELP p2p_in_total p2p/in
# TYPE p2p_in_total counter
p2p_in_total 4
# HELP p2p_in_rate1 p2p/in (per second, 1-minute moving average)
# TYPE p2p_in_rate1 gauge
p2p_in_rate1 R
# HELP p2p_in_rate5 p2p/in (per second, 5-minute moving average)
# TYPE p2p_in_rate5 gauge
p2p_in_rate5 R
# HELP p2p_in_rate15 p2p/in (per second, 15-minute moving average)
# TYPE p2p_in_rate15 gauge
p2p_in_rate15 R
# HELP p2p_in_rate_mean p2p/in (per second, mean since start)
# TYPE p2p_in_rate_mean gauge
p2p_in_rate_mean R
# HELP peers_total peers
# TYPE peers_total counter
peers_total{peer_id="a\"b\\c\nd"} 2
# HELP rpc_latency rpc/latency
# TYPE rpc_latency histogram
rpc_latency_bucket{_le="user",le="0.1"} 0
rpc_latency_bucket{_le="user",le="1"} 2
rpc_latency_bucket{_le="user",le="+Inf"} 3
rpc_latency_sum{_le="user"} 4.75
rpc_latency_count{_le="user"} 3
# HELP temp Body \\ temperature\nin "C"
# TYPE temp gauge
temp 36.6
# HELP txpool_pending txpool/pending
# TYPE txpool_pending gauge
txpool_pending -5
txpool_pending{pool="main"} 7
)");
}

TEST(Text, NamesThatMeet) {
    // A registry refuses metrics written alike (registry_test); entries from
    // elsewhere may hold them, and the first in the order of Prometheus names
    // (then of the entries) is written, each series once.
    const auto entry = [](std::string name, metrics::Metric m, metrics::Labels labels = {}) {
        // No help text is given, so the HELP lines below show the registry name and thereby which
        // entry won.
        return metrics::Entry{std::move(name), std::move(labels), {}, std::move(m)};
    };
    // The texts are compared whole, so a loser's HELP and TYPE lines must be missing as well as
    // its samples. In the last case the first two label sets both map to a_b="1" and only one is
    // written, while a_b="2" stays.
    const struct {
        const char* name;
        std::vector<metrics::Entry> entries;
        std::string text;
    } cases[] = {
        {"two gauges",
         {entry("x.y", metrics::NewGauge(Gate::Always)),
          entry("x/y", metrics::NewGauge(Gate::Always))},
         "# HELP x_y x.y\n# TYPE x_y gauge\nx_y 0\n"},
        {"a counter with and without its suffix",
         {entry("n", metrics::NewCounter(Gate::Always)),
          entry("n_total", metrics::NewCounter(Gate::Always))},
         "# HELP n_total n\n# TYPE n_total counter\nn_total 0\n"},
        {"a gauge on a summary's count",
         {entry("h", metrics::NewHistogram(Gate::Always)),
          entry("h_count", metrics::NewGauge(Gate::Always))},
         "# HELP h h\n# TYPE h summary\nh{quantile=\"0.5\"} 0\nh{quantile=\"0.75\"} 0\n"
         "h{quantile=\"0.95\"} 0\nh{quantile=\"0.99\"} 0\nh{quantile=\"0.999\"} 0\n"
         "h_sum 0\nh_count 0\n"},
        {"label sets written alike",
         {entry("lc", metrics::NewCounter(Gate::Always), {{"a.b", "1"}}),
          entry("lc", metrics::NewCounter(Gate::Always), {{"a_b", "1"}}),
          entry("lc", metrics::NewCounter(Gate::Always), {{"a_b", "2"}})},
         "# HELP lc_total lc\n# TYPE lc_total counter\nlc_total{a_b=\"1\"} 0\n"
         "lc_total{a_b=\"2\"} 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        AppendText(text, c.entries);
        EXPECT_EQ(text, c.text);
    }
    // Meeting in OpenMetrics only (which names the counter's family a_b), so
    // a registry refuses them; text 0.0.4 writes both.
    const std::vector<metrics::Entry> part = {entry("a.b", metrics::NewCounter(Gate::Always)),
                                              entry("a/b", metrics::NewGauge(Gate::Always))};
    std::string text;
    // The gauge comes out first although it is the second entry: families are sorted by exposed
    // name, and "a_b" is less than "a_b_total".
    AppendText(text, part);
    EXPECT_EQ(text,
              "# HELP a_b a/b\n# TYPE a_b gauge\na_b 0\n"
              "# HELP a_b_total a.b\n# TYPE a_b_total counter\na_b_total 0\n");
}

TEST(Text, LabelsAndValues) {
    const metrics::Registry r = metrics::NewRegistry();
    // Label names mapped and sorted; values of every float form.
    const metrics::Registry child = r.WithLabels({{"b.x", "1"}, {"a", "2"}});
    // `second` is the error of the registration, so false means it worked. The gauge is registered
    // through the child but read through r below, which shows that both write to one store.
    ASSERT_FALSE(child.GetOrRegisterGaugeFloat64("f", Gate::Always).second);
    const struct {
        double v;
        const char* text;
    } values[] = {{1e21, "1e+21"},
                  {-0.5, "-0.5"},
                  {1.0 / 3, "0.3333333333333333"},
                  {INFINITY, "+Inf"},
                  {-INFINITY, "-Inf"},
                  {NAN, "NaN"},
                  {0, "0"}};
    for (const auto& v : values) {
        SCOPED_TRACE(v.text);
        // The name is registered already, so this returns the same gauge, and Update replaces the
        // value of the previous round.
        child.GetOrRegisterGaugeFloat64("f", Gate::Always).first.Update(v.v);
        EXPECT_EQ(Text(r),
                  std::string("# HELP f f\n# TYPE f gauge\nf{a=\"2\",b_x=\"1\"} ") + v.text + "\n");
    }
}

TEST(Textfile, WritesTheTextWhole) {
    const std::string dir = ::testing::TempDir();
    const std::string path = dir + "textfile_test.prom";
    const metrics::Registry r = metrics::NewRegistry();
    ASSERT_FALSE(r.GetOrRegisterCounter("runs", Gate::Always).second);
    ASSERT_FALSE(WriteTextfile(path, r));
    r.GetOrRegisterCounter("runs", Gate::Always).first.Inc(2);
    // The second write goes over an existing file. The comparison is with the whole content, so
    // leftovers of the first write, where the counter was 0, would show.
    ASSERT_FALSE(WriteTextfile(path, r));
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              "# HELP runs_total runs\n# TYPE runs_total counter\nruns_total 2\n");
    std::remove(path.c_str());

    // The temporary file is made in the directory of the target, so a missing directory already
    // fails at "create", and the message names the temporary file, not m.prom.
    const Error err = WriteTextfile(dir + "no/such/dir/m.prom", r);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with("create " + dir + "no/such/dir/.m.prom."))
        << err.message();
    EXPECT_TRUE(err.message().ends_with(": No such file or directory")) << err.message();

    // A device is left alone (the writer's rule; its own tests go further).
    const Error dev = WriteTextfile("/dev/null", r);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev.message(), "replace /dev/null: a character device, not a regular file");
}

TEST(Text, Empty) {
    // Without entries there are no families, and so not even a header line.
    EXPECT_EQ(Text(metrics::NewRegistry()), "");
}

}  // namespace
}  // namespace chainkit::prometheus
