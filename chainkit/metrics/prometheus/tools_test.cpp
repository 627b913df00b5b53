// The text format before real readers: promtool, Python's prometheus_client
// and a Prometheus server scraping the endpoint.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "chainkit/metrics/prometheus/http.hpp"
#include "chainkit/metrics/prometheus/testing/crowd.hpp"
#include "chainkit/metrics/prometheus/testing/registry.hpp"
#include "chainkit/metrics/prometheus/testing/tools.hpp"
#include "chainkit/metrics/prometheus/text.hpp"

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
    // With names that need mapping, and families and series that meet others
    // (which the registry refuses, and the text writer writes once).
    const metrics::Registry r = t::EveryKind();
    ASSERT_FALSE(r.GetOrRegisterGauge("9lives/x:y", metrics::Gate::Always).second);
    ASSERT_FALSE(r.GetOrRegisterGauge("__reserved", metrics::Gate::Always).second);
    ASSERT_TRUE(r.GetOrRegisterGauge("block/size_count", metrics::Gate::Always).second);
    std::vector<metrics::Entry> entries = r.Entries();
    entries.push_back({"block.size_count", {}, {}, metrics::NewGauge(metrics::Gate::Always)});
    entries.push_back(
        {"peers", {{"peer_id", "a\"b\\c\nd"}}, {}, metrics::NewCounter(metrics::Gate::Always)});
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const metrics::Entry& a, const metrics::Entry& b) { return a.Name < b.Name; });
    std::string text;
    AppendText(text, entries);
    const auto count = [&](std::string_view line) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = text.find(line, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    EXPECT_EQ(count("\nblock_size_count "), 1u);
    EXPECT_EQ(count("\npeers_total{"), 1u);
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

/// A scrape job of `target` with `more` (YAML lines of its own) in its
/// configuration.
std::string job(const std::string& name, int target, const std::string& more = {}) {
    return "  - job_name: " + name +
           "\n    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(target) +
           "']\n" + more;
}

/// A Prometheus server on 127.0.0.1 scraping every `interval` seconds (and
/// waiting as long for an answer), with its configuration and storage in a
/// directory of its own: `target` as job "chainkit", or the jobs `jobs`.
class PrometheusServer {
public:
    explicit PrometheusServer(int target, int interval = 1)
        : PrometheusServer(job("chainkit", target), interval) {}
    explicit PrometheusServer(const std::string& jobs, int interval = 1) {
        const std::string every = std::to_string(interval) + "s";
        std::ofstream(dir_.path() + "/prometheus.yml")
            << "global:\n  scrape_interval: " << every << "\n  scrape_timeout: " << every
            << "\n"
               "scrape_configs:\n"
            << jobs;
        // The port is free a moment before the server binds it: try again
        // should another program take it meanwhile.
        for (int attempt = 0; attempt < 3 && !ready(); ++attempt) {
            port_ = t::FreePort();
            process_ = std::make_unique<t::Process>(
                std::vector<std::string>{
                    t::prometheus, "--config.file=" + dir_.path() + "/prometheus.yml",
                    "--storage.tsdb.path=" + dir_.path() + "/data",
                    "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"},
                dir_.path() + "/log");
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

/// Waits (30 s at most) until `up` of each of `jobs` has `samples` samples in
/// the last minute; the least of each job's `up` over them, by job name.
std::map<std::string, std::string> upOf(const PrometheusServer& prom,
                                        const std::vector<std::string>& jobs, int samples) {
    std::map<std::string, std::string> least;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        const json counts = prom.query("count_over_time(up[1m])");
        int ready = 0;
        for (const json& r : counts.is_array() ? counts : json::array()) {
            if (std::stoi(r["value"][1].get<std::string>()) >= samples) ++ready;
        }
        if (ready >= static_cast<int>(jobs.size())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const json mins = prom.query("min_over_time(up[1m])");
    for (const json& r : mins.is_array() ? mins : json::array())
        least[r["metric"]["job"].get<std::string>()] = r["value"][1].get<std::string>();
    return least;
}

TEST(PrometheusServer, KeepsUpThroughIdleAndTricklingClients) {
    REQUIRE_TOOL(t::prometheus);
    Server::Options o;
    o.deadline = std::chrono::seconds(60);  // the crowd stays for the whole test
    auto [server, err] = Server::Start(t::EveryKind(), o);
    ASSERT_FALSE(err) << err.message();
    const t::Crowd crowd(server->Port(), 1000, 100);
    ASSERT_EQ(crowd.Open(), 1100);
    // Two seconds for a scrape: a sanitizer build on a busy machine is slow
    // without any client's help.
    const PrometheusServer prom(server->Port(), 2);
    ASSERT_TRUE(prom.ready()) << prom.log();
    const auto up = upOf(prom, {"chainkit"}, 5);
    EXPECT_EQ(up, (std::map<std::string, std::string>{{"chainkit", "1"}})) << prom.log();
    EXPECT_EQ(crowd.Open(), 1100);
}

/// Certificates made with openssl: a CA, a server certificate for 127.0.0.1
/// and a client certificate signed by it, and a client certificate of
/// another CA.
class Certificates {
public:
    Certificates() {
        const std::string d = dir_.path() + "/";
        std::ofstream(d + "san.ext") << "subjectAltName=IP:127.0.0.1\n";
        ok_ = ca("ca") && ca("rogue") && signedBy("server", "ca", true) &&
              signedBy("client", "ca", false) && signedBy("stranger", "rogue", false);
    }
    bool ok() const { return ok_; }
    std::string path(const std::string& file) const { return dir_.path() + "/" + file; }
    const std::string& error() const { return error_; }

private:
    bool run(const std::vector<std::string>& argv) {
        const t::Output o = t::Run(argv, "", std::chrono::seconds(30));
        if (o.status != 0) error_ += o.err;
        return o.status == 0;
    }
    std::vector<std::string> key(const std::string& name) {
        return {"-newkey", "ec",      "-pkeyopt",         "ec_paramgen_curve:prime256v1",
                "-nodes",  "-keyout", path(name + ".key")};
    }
    bool ca(const std::string& name) {
        std::vector<std::string> argv = {
            "/usr/bin/openssl", "req", "-x509", "-days", "2", "-subj", "/CN=" + name, "-out",
            path(name + ".crt")};
        for (std::string& a : key(name)) argv.push_back(std::move(a));
        return run(argv);
    }
    bool signedBy(const std::string& name, const std::string& ca, bool server) {
        std::vector<std::string> req = {"/usr/bin/openssl", "req",  "-subj",
                                        "/CN=" + name,      "-out", path(name + ".csr")};
        for (std::string& a : key(name)) req.push_back(std::move(a));
        std::vector<std::string> sign = {"/usr/bin/openssl",
                                         "x509",
                                         "-req",
                                         "-days",
                                         "2",
                                         "-in",
                                         path(name + ".csr"),
                                         "-CA",
                                         path(ca + ".crt"),
                                         "-CAkey",
                                         path(ca + ".key"),
                                         "-CAcreateserial",
                                         "-out",
                                         path(name + ".crt")};
        if (server) {
            sign.push_back("-extfile");
            sign.push_back(path("san.ext"));
        }
        return run(req) && run(sign);
    }

    t::TempDir dir_;
    bool ok_ = false;
    std::string error_;
};

TEST(PrometheusServer, ScrapesOverTlsOnlyWithTheRightCredentials) {
    REQUIRE_TOOL(t::prometheus);
    if (!t::Executable("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed";
    const Certificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    const t::TempDir dir;
    // Basic auth over TLS; and a client certificate of the CA over TLS.
    std::ofstream(dir.path() + "/auth.yml")
        << "tls_server_config:\n  cert_file: " << certs.path("server.crt")
        << "\n  key_file: " << certs.path("server.key")
        << "\n  min_version: TLS12\nbasic_auth_users:\n  prometheus: " << t::BcryptOf("s3cret:x")
        << "\nhttp_server_config:\n  headers:\n    X-Frame-Options: deny\n";
    std::ofstream(dir.path() + "/cert.yml")
        << "tls_server_config:\n  cert_file: " << certs.path("server.crt")
        << "\n  key_file: " << certs.path("server.key")
        << "\n  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: "
        << certs.path("ca.crt") << "\n";
    Server::Options o;
    o.webConfigFile = dir.path() + "/auth.yml";
    auto [auth, err] = Server::Start(t::EveryKind(), o);
    ASSERT_FALSE(err) << err.message();
    o.webConfigFile = dir.path() + "/cert.yml";
    auto [cert, err2] = Server::Start(t::EveryKind(), o);
    ASSERT_FALSE(err2) << err2.message();

    const std::string ca =
        "    scheme: https\n    tls_config:\n      ca_file: " + certs.path("ca.crt") + "\n";
    const auto client = [&](const std::string& name) {
        return "      cert_file: " + certs.path(name + ".crt") +
               "\n      key_file: " + certs.path(name + ".key") + "\n";
    };
    const auto user = [](const std::string& password) {
        return "    basic_auth:\n      username: prometheus\n      password: '" + password + "'\n";
    };
    const PrometheusServer prom(job("auth_right", auth->Port(), ca + user("s3cret:x")) +
                                    job("auth_wrong", auth->Port(), ca + user("s3cret")) +
                                    job("auth_none", auth->Port(), ca) +
                                    job("auth_plain_http", auth->Port(), user("s3cret:x")) +
                                    job("cert_right", cert->Port(), ca + client("client")) +
                                    job("cert_other_ca", cert->Port(), ca + client("stranger")) +
                                    job("cert_none", cert->Port(), ca),
                                2);
    ASSERT_TRUE(prom.ready()) << prom.log();
    const std::map<std::string, std::string> want = {
        {"auth_right", "1"}, {"auth_wrong", "0"},    {"auth_none", "0"}, {"auth_plain_http", "0"},
        {"cert_right", "1"}, {"cert_other_ca", "0"}, {"cert_none", "0"},
    };
    std::vector<std::string> jobs;
    for (const auto& [name, up] : want) jobs.push_back(name);
    EXPECT_EQ(upOf(prom, jobs, 3), want) << prom.log();
    // What was scraped is the text.
    const json reorgs = prom.query("chain_reorgs_total");
    ASSERT_TRUE(reorgs.is_array()) << prom.log();
    std::map<std::string, std::string> got;
    for (const json& r : reorgs) got[r["metric"]["job"]] = r["value"][1];
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"auth_right", "3"}, {"cert_right", "3"}}));
}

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

}  // namespace
}  // namespace chainkit::prometheus
