// The text format before real readers: promtool, Python's prometheus_client
// and a Prometheus server scraping the endpoint.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "chainkit/metrics/prometheus/http.hpp"
#include "chainkit/metrics/prometheus/testing/registry.hpp"
#include "chainkit/metrics/prometheus/testing/tools.hpp"
#include "chainkit/metrics/prometheus/text.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace chainkit::prometheus {
namespace {

namespace t = testing;
using nlohmann::json;

#define REQUIRE_TOOL(path)                                                     \
    do {                                                                       \
        if (!t::Executable(path)) GTEST_SKIP() << path << " is not installed"; \
    } while (0)

TEST(Promtool, AcceptsTheText) {
    REQUIRE_TOOL(t::promtool);
    // With names that need mapping and a family that meets another.
    const metrics::Registry r = t::EveryKind();
    ASSERT_FALSE(r.GetOrRegisterGauge("9lives/x:y", metrics::Gate::Always).second);
    ASSERT_FALSE(r.GetOrRegisterGauge("__reserved", metrics::Gate::Always).second);
    ASSERT_FALSE(r.GetOrRegisterGauge("block/size_count", metrics::Gate::Always).second);
    const std::string text = Text(r);
    const t::Output o = t::Run({t::promtool, "check", "metrics"}, text);
    EXPECT_EQ(o.status, 0) << o.out << o.err << "\n" << text;
    EXPECT_EQ(o.out + o.err, "");
}

/// The families Python's parser reads from `text`, as JSON: a list of
/// {name, type, help, samples: [[name, labels, value as text]]}.
json parsedByPython(const std::string& text) {
    const char* script = R"(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
out = []
for f in text_string_to_metric_families(sys.stdin.read()):
    out.append({"name": f.name, "type": f.type, "help": f.documentation,
                "samples": [[s.name, s.labels, repr(s.value)] for s in f.samples]})
json.dump(out, sys.stdout)
)";
    const t::Output o = t::Run({t::python, "-c", script}, text);
    EXPECT_EQ(o.status, 0) << o.err;
    return o.status == 0 ? json::parse(o.out) : json();
}

TEST(PythonParser, ReadsTheText) {
    if (!t::HavePrometheusClient()) GTEST_SKIP() << "python3-prometheus-client is not installed";
    const json families = parsedByPython(Text(t::EveryKind()));
    ASSERT_TRUE(families.is_array());
    std::map<std::string, json> byName;
    for (const json& f : families) byName[f["name"]] = f;
    // The parser names counter families without "_total".
    const struct {
        std::string family, type, help;
        std::vector<std::tuple<std::string, json, std::string>> samples;
    } want[] = {
        {"chain_reorgs",
         "counter",
         "chain/reorgs",
         {{"chain_reorgs_total", json::object(), "3.0"}}},
        {"peers", "counter", "peers", {{"peers_total", {{"peer_id", "a\"b\\c\nd"}}, "2.0"}}},
        {"temp", "gauge", "Body \\ temperature\nin \"C\"", {{"temp", json::object(), "36.6"}}},
        {"txpool_pending",
         "gauge",
         "txpool/pending",
         {{"txpool_pending", json::object(), "-5.0"},
          {"txpool_pending", {{"pool", "main"}}, "7.0"}}},
        {"p2p_in", "counter", "p2p/in", {{"p2p_in_total", json::object(), "4.0"}}},
        {"rpc_latency",
         "histogram",
         "rpc/latency",
         {{"rpc_latency_bucket", {{"_le", "user"}, {"le", "0.1"}}, "0.0"},
          {"rpc_latency_bucket", {{"_le", "user"}, {"le", "1"}}, "2.0"},
          {"rpc_latency_bucket", {{"_le", "user"}, {"le", "+Inf"}}, "3.0"},
          {"rpc_latency_sum", {{"_le", "user"}}, "4.75"},
          {"rpc_latency_count", {{"_le", "user"}}, "3.0"}}},
        {"db_get",
         "summary",
         "db/get",
         {{"db_get", {{"quantile", "0.5"}}, "0.002"},
          {"db_get", {{"quantile", "0.75"}}, "0.003"},
          {"db_get", {{"quantile", "0.95"}}, "0.003"},
          {"db_get", {{"quantile", "0.99"}}, "0.003"},
          {"db_get", {{"quantile", "0.999"}}, "0.003"},
          {"db_get_sum", json::object(), "0.006"},
          {"db_get_count", json::object(), "3.0"}}},
    };
    for (const auto& w : want) {
        SCOPED_TRACE(w.family);
        ASSERT_TRUE(byName.contains(w.family)) << families.dump();
        const json& f = byName[w.family];
        EXPECT_EQ(f["type"], w.type);
        EXPECT_EQ(f["help"], w.help);
        json samples = json::array();
        for (const auto& [name, labels, value] : w.samples)
            samples.push_back({name, labels, value});
        EXPECT_EQ(f["samples"], samples);
    }
    for (const char* rate : {"p2p_in_rate1", "p2p_in_rate5", "p2p_in_rate15", "p2p_in_rate_mean"}) {
        SCOPED_TRACE(rate);
        ASSERT_TRUE(byName.contains(rate));
        EXPECT_EQ(byName[rate]["type"], "gauge");
    }
    ASSERT_TRUE(byName.contains("block_size"));
    EXPECT_EQ(byName["block_size"]["type"], "summary");
    EXPECT_EQ(byName["block_size"]["samples"].size(), 7u);
    EXPECT_EQ(families.size(), std::size(want) + 5);
}

/// A Prometheus server on 127.0.0.1 scraping `target` every second, with its
/// configuration and storage in a directory of its own.
class PrometheusServer {
public:
    explicit PrometheusServer(int target, std::vector<std::string> flags = {}) {
        std::ofstream(dir_.path() + "/prometheus.yml")
            << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
               "scrape_configs:\n  - job_name: chainkit\n    static_configs:\n"
               "      - targets: ['127.0.0.1:"
            << target << "']\n";
        // The port is free a moment before the server binds it: try again
        // should another program take it meanwhile.
        for (int attempt = 0; attempt < 3 && !ready(); ++attempt) {
            port_ = t::FreePort();
            std::vector<std::string> argv{
                t::prometheus, "--config.file=" + dir_.path() + "/prometheus.yml",
                "--storage.tsdb.path=" + dir_.path() + "/data",
                "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"};
            argv.insert(argv.end(), flags.begin(), flags.end());
            process_ = std::make_unique<t::Process>(argv, dir_.path() + "/log");
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (process_->Running() && std::chrono::steady_clock::now() < deadline &&
                   t::Get(port_, "/-/ready", "GET", std::chrono::seconds(1)).status != 200) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }

    bool ready() const {
        return process_ && t::Get(port_, "/-/ready", "GET", std::chrono::seconds(1)).status == 200;
    }

    std::string log() const {
        std::ifstream in(dir_.path() + "/log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    /// The result vector of an instant query.
    json query(const std::string& expr) const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(5, 0);
        const httplib::Result res = c.Get("/api/v1/query", {{"query", expr}}, httplib::Headers());
        if (!res || res->status != 200) return json();
        const json body = json::parse(res->body, nullptr, false);
        return body.value("status", "") == "success" ? body["data"]["result"] : json();
    }

private:
    t::TempDir dir_;
    int port_ = 0;
    std::unique_ptr<t::Process> process_;
};

TEST(PrometheusServer, ScrapesTheEndpoint) {
    REQUIRE_TOOL(t::prometheus);
    const metrics::Registry r = t::EveryKind();
    auto [server, err] = Server::Start(r);
    ASSERT_FALSE(err) << err.message();
    const PrometheusServer prom(server->Port());
    ASSERT_TRUE(prom.ready()) << prom.log();

    // Wait (30 s at most) for the first scrape to be stored.
    json up;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        up = prom.query("up{job=\"chainkit\"}");
        if (up.is_array() && !up.empty() && up[0]["value"][1] == "1") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(up.is_array() && !up.empty()) << prom.log();
    ASSERT_EQ(up[0]["value"][1], "1") << up.dump() << prom.log();

    const struct {
        std::string expr, value;
    } cases[] = {
        {"chain_reorgs_total", "3"},
        {"txpool_pending{pool=\"main\"}", "7"},
        {"txpool_pending{pool=\"\"}", "-5"},
        {"temp", "36.6"},
        {"p2p_in_total", "4"},
        {"peers_total{peer_id=\"a\\\"b\\\\c\\nd\"}", "2"},
        {"rpc_latency_bucket{le=\"1\",_le=\"user\"}", "2"},
        {"rpc_latency_bucket{le=\"+Inf\"}", "3"},
        {"rpc_latency_sum", "4.75"},
        {"db_get_count", "3"},
        {"db_get{quantile=\"0.5\"}", "0.002"},
        {"block_size_sum", "55"},
        {"count(p2p_in_rate1) + count(p2p_in_rate_mean)", "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        const json result = prom.query(c.expr);
        ASSERT_TRUE(result.is_array() && result.size() == 1) << result.dump();
        EXPECT_EQ(result[0]["value"][1], c.value);
    }
}

// With native histograms on, Prometheus asks for protobuf: every other kind
// comes through it as well, with the values the text gives.
TEST(PrometheusServer, ScrapesEveryKindOverProtobuf) {
    REQUIRE_TOOL(t::prometheus);
    const metrics::Registry r = t::EveryKind();
    auto [server, err] = Server::Start(r);
    ASSERT_FALSE(err) << err.message();
    const PrometheusServer prom(server->Port(), {"--enable-feature=native-histograms"});
    ASSERT_TRUE(prom.ready()) << prom.log();
    json up;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        up = prom.query("up{job=\"chainkit\"}");
        if (up.is_array() && !up.empty() && up[0]["value"][1] == "1") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(up.is_array() && !up.empty()) << prom.log();
    ASSERT_EQ(up[0]["value"][1], "1") << up.dump() << prom.log();
    const struct {
        std::string expr, value;
    } cases[] = {
        {"chain_reorgs_total", "3"},
        {"txpool_pending{pool=\"main\"}", "7"},
        {"temp", "36.6"},
        {"p2p_in_total", "4"},
        {"peers_total{peer_id=\"a\\\"b\\\\c\\nd\"}", "2"},
        // Prometheus spells a bound it reads from protobuf in its float form.
        {"rpc_latency_bucket{le=\"1.0\",_le=\"user\"}", "2"},
        {"rpc_latency_bucket{le=\"+Inf\"}", "3"},
        {"rpc_latency_sum", "4.75"},
        {"db_get_count", "3"},
        {"db_get{quantile=\"0.5\"}", "0.002"},
        {"block_size_sum", "55"},
        {"count(p2p_in_rate1) + count(p2p_in_rate_mean)", "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        const json result = prom.query(c.expr);
        ASSERT_TRUE(result.is_array() && result.size() == 1) << result.dump();
        EXPECT_EQ(result[0]["value"][1], c.value);
    }
}

// Native histograms reach Prometheus through the protobuf format, which it
// asks for with the feature on; its histogram_quantile over them is within
// the schema's error of the exact quantile of the data.
TEST(PrometheusServer, IngestsNativeHistograms) {
    REQUIRE_TOOL(t::prometheus);
    const metrics::Registry r = metrics::NewRegistry();
    auto [h, err] =
        r.GetOrRegisterNativeHistogram("rpc/seconds", {.Schema = 3}, metrics::Gate::Always);
    ASSERT_FALSE(err);
    ASSERT_FALSE(r.GetOrRegisterCounter("calls", metrics::Gate::Always).second);
    std::mt19937_64 rng(5);
    std::lognormal_distribution<double> d(-4, 1);
    std::vector<double> vs;
    for (int k = 0; k < 5000; ++k) {
        vs.push_back(d(rng));
        h.Observe(vs.back());
    }
    std::sort(vs.begin(), vs.end());
    auto [server, serr] = Server::Start(r);
    ASSERT_FALSE(serr) << serr.message();
    const PrometheusServer prom(server->Port(), {"--enable-feature=native-histograms"});
    ASSERT_TRUE(prom.ready()) << prom.log();

    json count;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        count = prom.query("histogram_count(rpc_seconds)");
        if (count.is_array() && !count.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(count.is_array() && count.size() == 1) << count.dump() << prom.log();
    EXPECT_EQ(count[0]["value"][1], "5000");
    const json calls = prom.query("calls_total");
    ASSERT_TRUE(calls.is_array() && calls.size() == 1) << calls.dump();
    const double err3 = std::exp2(std::exp2(-3)) - 1;
    for (const double p : {0.1, 0.5, 0.9, 0.99}) {
        SCOPED_TRACE(p);
        const json q = prom.query("histogram_quantile(" + std::to_string(p) + ", rpc_seconds)");
        ASSERT_TRUE(q.is_array() && q.size() == 1) << q.dump();
        const double got = std::stod(q[0]["value"][1].get<std::string>());
        const double exact = vs[static_cast<std::size_t>(std::ceil(p * vs.size())) - 1];
        EXPECT_NEAR(got, exact, err3 * exact);
        // And as the snapshot reads it itself.
        EXPECT_NEAR(got, h.Snapshot().Quantile(p), 1e-9 * exact);
    }
}

}  // namespace
}  // namespace chainkit::prometheus
