// The text format before real readers: promtool, Python's prometheus_client
// and a Prometheus server scraping the endpoint.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "chainkit/metrics/prometheus/exposition.hpp"
#include "chainkit/metrics/prometheus/http.hpp"
#include "chainkit/metrics/prometheus/openmetrics.hpp"
#include "chainkit/metrics/prometheus/process.hpp"
#include "chainkit/metrics/prometheus/push.hpp"
#include "chainkit/metrics/prometheus/testing/crowd.hpp"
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

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body; in a
// helper it would leave just the helper. The do/while makes it a single statement that takes a
// semicolon.
#define REQUIRE_TOOL(path)                                                     \
    do {                                                                       \
        if (!t::Executable(path)) GTEST_SKIP() << path << " is not installed"; \
    } while (0)

TEST(Promtool, AcceptsTheText) {
    REQUIRE_TOOL(t::promtool);
    // With names that need mapping, and families and series that meet others
    // (which the registry refuses, and the text writer writes once).
    const metrics::Registry r = t::EveryKind();
    // The first name starts with a digit and has a slash and a colon, the next begins with two
    // underscores: both have to be mapped to something promtool accepts.
    ASSERT_FALSE(r.GetOrRegisterGauge("9lives/x:y", metrics::Gate::Always).second);
    ASSERT_FALSE(r.GetOrRegisterGauge("__reserved", metrics::Gate::Always).second);
    // Refused, because the summary "block/size" already writes block_size_count.
    ASSERT_TRUE(r.GetOrRegisterGauge("block/size_count", metrics::Gate::Always).second);
    std::vector<metrics::Entry> entries = r.Entries();
    // Entries added to the copied list bypass the registry's checks. This gauge collides with the
    // summary's count, and the counter after it repeats an existing series of "peers".
    entries.push_back({"block.size_count", {}, {}, metrics::NewGauge(metrics::Gate::Always)});
    entries.push_back(
        {"peers", {{"peer_id", "a\"b\\c\nd"}}, {}, metrics::NewCounter(metrics::Gate::Always)});
    // The writer joins only neighbouring entries of one name, so the two "peers" have to be
    // brought together. The stable sort leaves the registry's own entry before the added one, and
    // the first is the one written.
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const metrics::Entry& a, const metrics::Entry& b) { return a.Name < b.Name; });
    std::string text;
    AppendText(text, entries);
    // Counts matches of a text; the callers begin theirs with a newline, so that it is found only
    // at the start of a line and not inside a HELP text or a longer name.
    const auto count = [&](std::string_view line) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = text.find(line, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    EXPECT_EQ(count("\nblock_size_count "), 1u);
    EXPECT_EQ(count("\npeers_total{"), 1u);
    // The text goes in on standard input. promtool also prints remarks on style, so the test asks
    // for empty output and not just for status 0.
    const t::Output o = t::Run({t::promtool, "check", "metrics"}, text);
    EXPECT_EQ(o.status, 0) << o.out << o.err << "\n" << text;
    EXPECT_EQ(o.out + o.err, "");
}

/// The families Python's parser reads from `text`, as JSON: a list of
/// {name, type, help, samples: [[name, labels, value as text]]}.
json parsedByPython(const std::string& text) {
    // Values go through repr(), so they arrive as Python's text for a float ("3.0", "36.6") and
    // are compared as strings, without another conversion by the JSON libraries.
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
    // A failed script gives a null value instead of an exception from parsing its empty or partial
    // output; the caller's is_array() check then ends the test.
    return o.status == 0 ? json::parse(o.out) : json();
}

TEST(PythonParser, ReadsTheText) {
    if (!t::HavePrometheusClient()) GTEST_SKIP() << "python3-prometheus-client is not installed";
    const json families = parsedByPython(Text(t::EveryKind()));
    ASSERT_TRUE(families.is_array());
    // Looked up by name, so the test doesn't depend on the order in which the parser returns
    // families.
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
        // Builds the same [name, labels, value] triples as the script, so whole sample lists can
        // be compared, their order and number included.
        for (const auto& [name, labels, value] : w.samples)
            samples.push_back({name, labels, value});
        EXPECT_EQ(f["samples"], samples);
    }
    // The values of the rates change with time, so just their presence and type are checked.
    for (const char* rate : {"p2p_in_rate1", "p2p_in_rate5", "p2p_in_rate15", "p2p_in_rate_mean"}) {
        SCOPED_TRACE(rate);
        ASSERT_TRUE(byName.contains(rate));
        EXPECT_EQ(byName[rate]["type"], "gauge");
    }
    ASSERT_TRUE(byName.contains("block_size"));
    EXPECT_EQ(byName["block_size"]["type"], "summary");
    // Five quantiles, the sum and the count.
    EXPECT_EQ(byName["block_size"]["samples"].size(), 7u);
    // The seven families listed in `want`, the four rates and block_size make 12; a family beyond
    // these fails the test.
    EXPECT_EQ(families.size(), std::size(want) + 5);
}

/// A scrape job of `target` with `more` (YAML lines of its own) in its
/// configuration.
std::string job(const std::string& name, int target, const std::string& more = {}) {
    // `more` is pasted in as it is, so its lines must be indented by four spaces to belong to this
    // job and must end with a newline.
    return "  - job_name: " + name +
           "\n    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(target) +
           "']\n" + more;
}

/// A Prometheus server on 127.0.0.1 scraping every `interval` seconds (and
/// waiting as long for an answer), with its configuration and storage in a
/// directory of its own: `target` as job "chainkit", or the jobs `jobs`.
class PrometheusServer {
public:
    // honor_labels keeps the job and instance labels found in the scraped text. Without it
    // Prometheus would rename them to exported_job and exported_instance, and the queries for
    // pushed metrics by job would find nothing.
    explicit PrometheusServer(int target, std::vector<std::string> flags = {}, int interval = 1)
        : PrometheusServer(job("chainkit", target, "    honor_labels: true\n"), std::move(flags),
                           interval) {}
    explicit PrometheusServer(const std::string& jobs, std::vector<std::string> flags = {},
                              int interval = 1) {
        const std::string every = std::to_string(interval) + "s";
        // The stream is a temporary, closed at the end of the statement, so the configuration is
        // complete on disk before the server starts. It doesn't mention the server's port, so one
        // file serves all attempts.
        std::ofstream(dir_.path() + "/prometheus.yml")
            << "global:\n  scrape_interval: " << every << "\n  scrape_timeout: " << every
            << "\n"
               "scrape_configs:\n"
            << jobs;
        // The port is free a moment before the server binds it: try again
        // should another program take it meanwhile.
        for (int attempt = 0; attempt < 3 && !ready(); ++attempt) {
            port_ = t::FreePort();
            std::vector<std::string> argv{
                t::prometheus, "--config.file=" + dir_.path() + "/prometheus.yml",
                "--storage.tsdb.path=" + dir_.path() + "/data",
                "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"};
            // The caller's flags come last, after the ones this class depends on.
            argv.insert(argv.end(), flags.begin(), flags.end());
            process_ = std::make_unique<t::Process>(argv, dir_.path() + "/log");
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // Ends when the server answers, when it has exited (as it does if its port was taken)
            // or after 20 seconds. The loop around it then checks ready() once more and starts
            // another attempt if needed.
            while (process_->Running() && std::chrono::steady_clock::now() < deadline &&
                   t::Get(port_, "/-/ready", "GET", std::chrono::seconds(1)).status != 200) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }

    bool ready() const {
        // Asks the server anew each time instead of remembering an answer, so it also turns false
        // when the server has died since. Before the first attempt there is no process and no
        // request is made.
        return process_ && t::Get(port_, "/-/ready", "GET", std::chrono::seconds(1)).status == 200;
    }
    int port() const { return port_; }

    /// The server's log and the scrape's last error, for failure messages.
    std::string log() const {
        std::ifstream in(dir_.path() + "/log");
        std::string out(std::istreambuf_iterator<char>(in), {});
        // get() gives null when the server doesn't answer, so the check below lets the log be
        // returned alone; this runs while a failure is being reported.
        const json targets = get("/api/v1/targets", {});
        if (targets.is_object() && targets.contains("activeTargets")) {
            for (const json& a : targets["activeTargets"])
                out += "\nscrape: " + a.value("lastError", std::string());
        }
        return out;
    }

    /// The data of an API call's answer, null unless it succeeded.
    json get(const std::string& path, const httplib::Params& params) const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(5, 0);
        const httplib::Result res = c.Get(path, params, httplib::Headers());
        if (!res || res->status != 200) return json();
        // Parsing without exceptions: a body that isn't JSON gives a discarded value, for which
        // is_object() is false, and the caller gets null.
        const json body = json::parse(res->body, nullptr, false);
        return body.is_object() && body.value("status", "") == "success" ? body["data"] : json();
    }

    /// Waits (30 s at most) until the target's scrapes are stored.
    bool up() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            const json v = query("up{job=\"chainkit\"}");
            // A sample's value is a pair of timestamp and text, hence [1] and the comparison with
            // the string "1". An empty result means nothing has been scraped yet, and "0" that the
            // last scrape failed.
            if (v.is_array() && !v.empty() && v[0]["value"][1] == "1") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    /// Each target's job, health and last error, for a failure's message.
    std::string targets() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(5, 0);
        const httplib::Result res = c.Get("/api/v1/targets");
        // Returns a text and not an error, since the result is just streamed into a failure's
        // message.
        if (!res || res->status != 200) return "(no targets)";
        const json body = json::parse(res->body, nullptr, false);
        std::string out;
        // Inside this loop `t` is the target and hides the namespace alias of that name.
        for (const json& t : body["data"]["activeTargets"]) {
            out.append("\n")
                .append(t["labels"]["job"].get<std::string>())
                .append(" ")
                .append(t["health"].get<std::string>())
                .append(" ")
                .append(t["lastError"].get<std::string>());
        }
        return out;
    }

    /// The result vector of an instant query.
    json query(const std::string& expr) const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(5, 0);
        // The expression is passed as a parameter, so httplib encodes its braces, quotes and
        // spaces.
        const httplib::Result res = c.Get("/api/v1/query", {{"query", expr}}, httplib::Headers());
        if (!res || res->status != 200) return json();
        const json body = json::parse(res->body, nullptr, false);
        return body.value("status", "") == "success" ? body["data"]["result"] : json();
    }

private:
    // Members are destroyed in reverse order, so process_ goes before the directory that holds the
    // server's configuration, log and storage. Keep this order.
    t::TempDir dir_;
    int port_ = 0;
    std::unique_ptr<t::Process> process_;
};

/// Waits (30 s at most) until `up` of each of `jobs` has `samples` samples in
/// the last minute; the least of each job's `up` over them, by job name.
std::map<std::string, std::string> upOf(const PrometheusServer& prom,
                                        const std::vector<std::string>& jobs, int samples,
                                        const std::string& over = "min_over_time") {
    std::map<std::string, std::string> least;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        // Gives one series per scraped target, whose value is the number of its `up` samples in
        // the last minute.
        const json counts = prom.query("count_over_time(up[1m])");
        int ready = 0;
        // A failed query gives null and counts as no jobs ready, so the loop goes round again.
        for (const json& r : counts.is_array() ? counts : json::array()) {
            if (std::stoi(r["value"][1].get<std::string>()) >= samples) ++ready;
        }
        // Counts series without looking at their job names, so the server should scrape just the
        // jobs asked for. When time runs out the function goes on, and the caller's comparison
        // shows what is missing.
        if (ready >= static_cast<int>(jobs.size())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // `over` is the PromQL function that folds the samples of the minute. For the samples 0, 1, 1
    // min_over_time gives 0, max_over_time and last_over_time give 1.
    const json mins = prom.query(over + "(up[1m])");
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
    // All 1000 and 100 connections have to be open before the first scrape, or the test would
    // prove less than it says.
    ASSERT_EQ(crowd.Open(), 1100);
    // Two seconds for a scrape: a sanitizer build on a busy machine is slow
    // without any client's help.
    const PrometheusServer prom(server->Port(), {}, 2);
    ASSERT_TRUE(prom.ready()) << prom.log();
    // Five samples at two seconds each make this wait about ten seconds. The default min_over_time
    // gives "1" only if no scrape in the window failed.
    const auto up = upOf(prom, {"chainkit"}, 5);
    EXPECT_EQ(up, (std::map<std::string, std::string>{{"chainkit", "1"}})) << prom.log();
    // Counted again at the end: the scrapes succeeded while the whole crowd was connected, not
    // because the server had dropped it.
    EXPECT_EQ(crowd.Open(), 1100);
}

/// Certificates made with openssl: a CA, a server certificate for 127.0.0.1
/// and a client certificate signed by it, and a client certificate of
/// another CA.
class Certificates {
public:
    Certificates() {
        const std::string d = dir_.path() + "/";
        // Has to exist before the server's certificate is signed, which reads it.
        std::ofstream(d + "san.ext") << "subjectAltName=IP:127.0.0.1\n";
        // The order matters, since signing reads the CA's key and certificate. The chain stops at
        // the first failure, so error() holds the message of the step that failed.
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
    // The arguments that make `openssl req` create a new P-256 key in NAME.key along with its
    // request. -nodes leaves the key without a passphrase, so that servers and clients can load it
    // unattended.
    std::vector<std::string> key(const std::string& name) {
        return {"-newkey", "ec",      "-pkeyopt",         "ec_paramgen_curve:prime256v1",
                "-nodes",  "-keyout", path(name + ".key")};
    }
    bool ca(const std::string& name) {
        // -x509 makes `req` write a self-signed certificate instead of a signing request, which is
        // all a test CA needs. Two days is ample for a certificate made afresh in each run.
        std::vector<std::string> argv = {
            "/usr/bin/openssl", "req", "-x509", "-days", "2", "-subj", "/CN=" + name, "-out",
            path(name + ".crt")};
        for (std::string& a : key(name)) argv.push_back(std::move(a));
        return run(argv);
    }
    bool signedBy(const std::string& name, const std::string& ca, bool server) {
        // Two steps: a request with a new key, then its signature with the CA's key. The subject
        // is just the name, as for the CAs.
        std::vector<std::string> req = {"/usr/bin/openssl", "req",  "-subj",
                                        "/CN=" + name,      "-out", path(name + ".csr")};
        for (std::string& a : key(name)) req.push_back(std::move(a));
        // -CAcreateserial makes the CA's serial number file if there is none yet, as at the CA's
        // first signature.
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

    // Ends inside tls_config, so the lines of client(), indented by six spaces, continue that
    // block and must directly follow it. The lines of user() are indented by four and open a block
    // of their own.
    const std::string ca =
        "    scheme: https\n    tls_config:\n      ca_file: " + certs.path("ca.crt") + "\n";
    const auto client = [&](const std::string& name) {
        return "      cert_file: " + certs.path(name + ".crt") +
               "\n      key_file: " + certs.path(name + ".key") + "\n";
    };
    const auto user = [](const std::string& password) {
        return "    basic_auth:\n      username: prometheus\n      password: '" + password + "'\n";
    };
    // Seven jobs against two servers, mostly one credential away from a job that works. The right
    // password has a colon in it and the wrong one is the part before that colon, so a server that
    // split the credentials in the wrong place would be caught. "stranger" is a well-formed
    // certificate, but signed by the other CA.
    const PrometheusServer prom(job("auth_right", auth->Port(), ca + user("s3cret:x")) +
                                    job("auth_wrong", auth->Port(), ca + user("s3cret")) +
                                    job("auth_none", auth->Port(), ca) +
                                    job("auth_plain_http", auth->Port(), user("s3cret:x")) +
                                    job("cert_right", cert->Port(), ca + client("client")) +
                                    job("cert_other_ca", cert->Port(), ca + client("stranger")) +
                                    job("cert_none", cert->Port(), ca),
                                {}, 2);
    ASSERT_TRUE(prom.ready()) << prom.log();
    const std::map<std::string, std::string> want = {
        {"auth_right", "1"}, {"auth_wrong", "0"},    {"auth_none", "0"}, {"auth_plain_http", "0"},
        {"cert_right", "1"}, {"cert_other_ca", "0"}, {"cert_none", "0"},
    };
    std::vector<std::string> jobs;
    for (const auto& [name, up] : want) jobs.push_back(name);
    // Refused every time without the credentials; scraping with them, if
    // perhaps not the first time on a busy machine (a sanitizer build takes
    // the TLS handshake slowly), and then every time.
    std::map<std::string, std::string> got = upOf(prom, jobs, 3, "max_over_time");
    // Asked after the maximum, once at least three samples are there for each job, so a slow first
    // handshake lies behind by now.
    const std::map<std::string, std::string> last = upOf(prom, jobs, 3, "last_over_time");
    // Only the two jobs with credentials are judged by their latest sample. The refused ones keep
    // the maximum over the minute, where a single scrape that got through would show as "1". at()
    // throws if a job is missing.
    for (const char* right : {"auth_right", "cert_right"}) got[right] = last.at(right);
    EXPECT_EQ(got, want) << prom.log() << prom.targets();
    // What was scraped is the text.
    const json reorgs = prom.query("chain_reorgs_total");
    ASSERT_TRUE(reorgs.is_array()) << prom.log();
    std::map<std::string, std::string> scraped;
    // Keyed by job, so the comparison also proves that the five refused jobs stored nothing.
    for (const json& r : reorgs) scraped[r["metric"]["job"]] = r["value"][1];
    EXPECT_EQ(scraped,
              (std::map<std::string, std::string>{{"auth_right", "3"}, {"cert_right", "3"}}));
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
    // Checked before up[0] is read below, which needs at least one element.
    ASSERT_TRUE(up.is_array() && !up.empty()) << prom.log();
    ASSERT_EQ(up[0]["value"][1], "1") << up.dump() << prom.log();

    // Expected values are text, as the API returns them. pool="" selects the series without a pool
    // label. The peer_id line escapes twice, once for C++ and once for PromQL. The last expression
    // adds two counts of 1, as the rates' values can't be foretold.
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
        // Exactly one series: an extra one would mean labels were lost or a series was written
        // twice.
        ASSERT_TRUE(result.is_array() && result.size() == 1) << result.dump();
        EXPECT_EQ(result[0]["value"][1], c.value);
    }
}

/// A query and the value of the one series it gives.
struct Query {
    std::string expr, value;
};

/// What the process's figures of a scrape hold.
const Query processQueries[] = {
    {"count(process_threads >= 2)", "1"},
    {"count(process_open_fds > 2 and process_open_fds < process_max_fds)", "1"},
    {"count(process_resident_memory_bytes > 1e6 and process_virtual_memory_bytes > 1e6)", "1"},
    {"count(process_start_time_seconds < time() and process_start_time_seconds > time() - "
     "3600)",
     "1"},
    {"count(process_cpu_seconds_total > 0)", "1"},
};

/// `EveryKind` with exemplars on its counter and bucketed histogram.
metrics::Registry withExemplars() {
    const metrics::Registry r = t::EveryKind();
    // c is a copy of the registry's handle, yet its increments show up in r: the counter goes from
    // 3 to 5.
    const auto c = std::get<metrics::Counter>(*r.Get("chain/reorgs"));
    EXPECT_FALSE(c.IncWithExemplar(2, {{"trace_id", "4bf92f35"}}));
    const auto b =
        std::get<metrics::BucketHistogram>(*r.WithLabels({{"le", "user"}}).Get("rpc/latency"));
    // 0.75 lies between the bounds 0.1 and 1, so the cumulative count of le="1" rises from 2 to 3
    // and that bucket gets the exemplar.
    EXPECT_FALSE(b.UpdateWithExemplar(0.75, {{"trace_id", "ab12"}}));
    // Above the last bound, so this goes to the +Inf bucket; together with the line before, the
    // total rises from 3 to 5.
    EXPECT_FALSE(b.UpdateWithExemplar(100, {{"trace_id", "big"}}));
    return r;
}

TEST(PythonParser, ReadsOpenMetrics) {
    if (!t::HavePrometheusClient()) GTEST_SKIP() << "python3-prometheus-client is not installed";
    // Works like the script for the plain text, with the OpenMetrics parser, and adds each
    // family's unit and, as a sample's fourth element, the exemplar as [labels, value] or null.
    const char* script = R"(
import json, sys
from prometheus_client.openmetrics.parser import text_string_to_metric_families
out = []
for f in text_string_to_metric_families(sys.stdin.read()):
    out.append({"name": f.name, "type": f.type, "unit": f.unit,
                "samples": [[s.name, s.labels, repr(s.value),
                             [s.exemplar.labels, repr(s.exemplar.value)] if s.exemplar else None]
                            for s in f.samples]})
json.dump(out, sys.stdout)
)";
    const metrics::Registry r = withExemplars();
    // A sum below zero, which OpenMetrics has no place for.
    ASSERT_FALSE(r.GetOrRegisterBucketHistogram("below", {-1, 0}, metrics::Gate::Always)
                     .first.UpdateWithExemplar(-3, {{"trace_id", "neg"}}));
    const auto peers =
        std::get<metrics::Counter>(*r.WithLabels({{"peer.id", "a\"b\\c\nd"}}).Get("peers"));
    // The label "trace.id" needs mapping to trace_id, and its value holds the three characters
    // that need escaping: quote, backslash and newline. The parser has to give them back
    // unchanged.
    EXPECT_FALSE(peers.IncWithExemplar(1, {{"trace.id", "q\"\\\n"}}));
    std::string body;
    ASSERT_EQ(RenderExposition(r, "application/openmetrics-text", body, ExpositionOptions{true}),
              openMetricsContentType);
    const t::Output o = t::Run({t::python, "-c", script}, body);
    ASSERT_EQ(o.status, 0) << o.err << body;
    std::map<std::string, json> byName;
    for (const json& f : json::parse(o.out)) byName[f["name"]] = f;
    ASSERT_TRUE(byName.contains("chain_reorgs")) << o.out;
    EXPECT_EQ(byName["chain_reorgs"]["type"], "counter");
    // 5 is the registry's 3 plus the 2 added with the exemplar, whose own value is the size of
    // that increment.
    EXPECT_EQ(byName["chain_reorgs"]["samples"][0],
              json({"chain_reorgs_total", json::object(), "5", {{{"trace_id", "4bf92f35"}}, "2"}}));
    EXPECT_EQ(byName["peers"]["samples"][0][3], json({{{"trace_id", "q\"\\\n"}}, "1"}));
    EXPECT_EQ(byName["chain_reorgs"]["samples"][1][0], "chain_reorgs_created");
    const json& buckets = byName["rpc_latency"]["samples"];
    // Index 0 is the bucket of 0.1, 1 that of 1 and 2 that of +Inf. The exemplar carries the
    // observed 0.75, not the bucket's count.
    EXPECT_EQ(buckets[1], json({"rpc_latency_bucket",
                                {{"_le", "user"}, {"le", "1"}},
                                "3",
                                {{{"trace_id", "ab12"}}, "0.75"}}));
    EXPECT_EQ(buckets[2][3], json({{{"trace_id", "big"}}, "100"}));
    // The process's families, with their units.
    for (const auto& [name, type, unit] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"process_cpu_seconds", "counter", "seconds"},
             {"process_resident_memory_bytes", "gauge", "bytes"},
             {"process_virtual_memory_bytes", "gauge", "bytes"},
             {"process_start_time_seconds", "gauge", "seconds"},
             {"process_open_fds", "gauge", ""},
             {"process_max_fds", "gauge", ""},
             {"process_threads", "gauge", ""}}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(byName.contains(name));
        EXPECT_EQ(byName[name]["type"], type);
        EXPECT_EQ(byName[name]["unit"], unit);
    }
    EXPECT_EQ(byName["below"]["samples"].size(), 4u);  // three buckets and _created
    // -3 is below the first bound, -1, so its exemplar sits on the first bucket.
    EXPECT_EQ(byName["below"]["samples"][0][3], json({{{"trace_id", "neg"}}, "-3"}));
    // Eight families of EveryKind apart from the rates, the seven of the process, and the four
    // rates together with "below".
    EXPECT_EQ(byName.size(), 8u + 7u + 5u);
}

TEST(PrometheusServer, StoresExemplars) {
    REQUIRE_TOOL(t::prometheus);
    const metrics::Registry r = withExemplars();
    // Taken before the newest exemplar is made. It bounds the exemplar query and the check of the
    // counter's creation time, each with a minute to spare.
    const double before = metrics::EpochSeconds();
    const auto c = std::get<metrics::Counter>(*r.Get("chain/reorgs"));
    // Raises the counter from 5 to 6 and takes the place of the exemplar "4bf92f35" before the
    // server starts, so a scrape can see only "fresh".
    ASSERT_FALSE(c.IncWithExemplar(1, {{"trace_id", "fresh"}, {"user", "u1"}}));
    // An exemplar without labels spoils nothing else of the scrape.
    ASSERT_FALSE(
        r.GetOrRegisterCounter("bare", metrics::Gate::Always).first.IncWithExemplar(4, {}));
    Server::Options options;
    options.processMetrics = true;
    auto [server, err] = Server::Start(r, options);
    ASSERT_FALSE(err) << err.message();
    const PrometheusServer prom(server->Port(), {"--enable-feature=exemplar-storage"});
    ASSERT_TRUE(prom.ready()) << prom.log();
    ASSERT_TRUE(prom.up()) << prom.log();

    // Label values here need no escapes: Prometheus 2.42 stores an exemplar's
    // as the text had them, escaped (Python's parser above reads them back).
    const auto exemplars = [&](const std::string& q) {
        // start and end are in seconds since the epoch. The answer is a list of series that each
        // hold exemplars, which the loops below flatten into one list.
        const json data = prom.get("/api/v1/query_exemplars",
                                   {{"query", q},
                                    {"start", std::to_string(before - 60)},
                                    {"end", std::to_string(metrics::EpochSeconds() + 60)}});
        std::vector<json> out;
        if (data.is_array())
            for (const json& series : data)
                for (const json& e : series["exemplars"]) out.push_back(e);
        return out;
    };
    std::vector<json> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline &&
           (got = exemplars("chain_reorgs_total")).empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // One, although the endpoint has been scraped repeatedly perhaps: the same exemplar seen again
    // isn't stored a second time.
    ASSERT_EQ(got.size(), 1u) << prom.log();
    EXPECT_EQ(got[0]["labels"], json({{"trace_id", "fresh"}, {"user", "u1"}}));
    EXPECT_EQ(got[0]["value"], "1");
    const double at = got[0]["timestamp"].get<double>();
    // Prometheus keeps timestamps in milliseconds, hence the tolerance.
    EXPECT_NEAR(at, c.LastExemplar()->Timestamp, 0.001);

    std::map<std::string, std::string> byBucket;
    // Keyed by trace id, since the series of the two buckets may come in either order.
    for (const json& e : exemplars("rpc_latency_bucket"))
        byBucket[e["labels"]["trace_id"]] = e["value"];
    EXPECT_EQ(byBucket, (std::map<std::string, std::string>{{"ab12", "0.75"}, {"big", "100"}}));

    // Counts as OpenMetrics carried them, and the process's figures of the scrape.
    std::vector<Query> cases = {
        {"chain_reorgs_total", "6"},
        {"bare_total", "4"},
        {"rpc_latency_bucket{le=\"1\"}", "3"},
        {"rpc_latency_count", "5"},
        {"count(chain_reorgs_created > " + std::to_string(before - 60) + ")", "1"},
    };
    cases.insert(cases.end(), std::begin(processQueries), std::end(processQueries));
    // The counter's 6 is 3 + 2 + 1. For the histogram, le="1" has 3 and the total is 5 after the
    // two values added with exemplars.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.expr);
        const json result = prom.query(k.expr);
        ASSERT_TRUE(result.is_array() && result.size() == 1) << result.dump() << prom.log();
        EXPECT_EQ(result[0]["value"][1], k.value);
    }
}

TEST(Push, Paths) {
    // `want` holds the path or the error's message. A value with a slash goes in base64 under
    // NAME@base64 ("x/y" as eC95), an empty one as a lone "=", and others are percent-encoded
    // ("v%" as v%25). The same rule holds for the job, and the URL's own path stays in front.
    const struct {
        std::string url, job;
        metrics::Labels grouping;
        std::string want;  // or the error
    } cases[] = {
        {"http://127.0.0.1:9091", "calldata", {}, "/metrics/job/calldata"},
        {"http://gw/base/",
         "a b",
         {{"instance", "x/y"}, {"zone", ""}, {"k", "v%"}},
         "/base/metrics/job/a%20b/instance@base64/eC95/zone@base64/=/k/v%25"},
        {"http://[::1]:9091", "j/1", {}, "/metrics/job@base64/ai8x"},
        {"https://gw",
         "j",
         {},
         "metrics push: URL \"https://gw\" is not http://host[:port][/path]"},
        {"http://gw:0",
         "j",
         {},
         "metrics push: URL \"http://gw:0\" is not http://host[:port][/path]"},
        {"http://:80",
         "j",
         {},
         "metrics push: URL \"http://:80\" is not http://host[:port][/path]"},
        {"http://gw", "", {}, "metrics push: the job is empty"},
        {"http://gw",
         "j",
         {{"job", "x"}},
         "metrics push: grouping label \"job\" is not a valid label name, is job or comes twice"},
        {"http://gw",
         "j",
         {{"a", "1"}, {"a", "2"}},
         "metrics push: grouping label \"a\" is not a valid label name, is job or comes twice"},
        {"http://gw",
         "j",
         {{"1a", "1"}},
         "metrics push: grouping label \"1a\" is not a valid label name, is job or comes twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " " + c.job);
        const auto [path, err] = PushPath({c.url, c.job, c.grouping});
        // A case that should fail but gives a path, or the reverse, shows up as a mismatch of the
        // two texts.
        EXPECT_EQ(err ? err.message() : path, c.want);
    }
}

TEST(Push, ToPushgatewayAndPrometheus) {
    REQUIRE_TOOL(t::pushgateway);
    REQUIRE_TOOL(t::prometheus);
    const t::Pushgateway gw;
    ASSERT_TRUE(gw.ready());
    // The slash in the instance makes the pushes, replacements and deletions below use the base64
    // form of the path.
    const PushTarget target{gw.url(), "calldata", {{"instance", "run/1"}}};
    // The gateway answers a DELETE before it has done it (202): its lines of
    // `metric` once they are `want`, or after ten seconds.
    const auto settled = [&](std::string_view metric, const std::vector<std::string>& want) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::vector<std::string> got;
        // `got` is read before the clock is looked at, so the last answer is returned even on a
        // timeout, and the caller's comparison shows it.
        while ((got = gw.lines(metric)) != want && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return got;
    };

    const metrics::Registry a = metrics::NewRegistry();
    a.GetOrRegisterCounter("runs", metrics::Gate::Always).first.Inc(3);
    a.GetOrRegisterGauge("left", metrics::Gate::Always).first.Update(7);
    ASSERT_FALSE(Push(a, target));
    EXPECT_EQ(gw.lines("runs_total"),
              std::vector<std::string>{"runs_total{instance=\"run/1\",job=\"calldata\"} 3"});

    // POST replaces what has the same names and keeps the rest.
    const metrics::Registry b = metrics::NewRegistry();
    // b has "left" but no "runs", which is what tells the two kinds of push apart: PushAdd keeps
    // runs_total in the group, Push with b removes it.
    b.GetOrRegisterGauge("left", metrics::Gate::Always).first.Update(1);
    ASSERT_FALSE(PushAdd(b, target));
    EXPECT_EQ(gw.lines("runs_total").size(), 1u);
    EXPECT_EQ(gw.lines("left"),
              std::vector<std::string>{"left{instance=\"run/1\",job=\"calldata\"} 1"});
    // A value percent-encoded in the path reads back as it was.
    const PushTarget odd{gw.url(), "calldata", {{"instance", "a b%&?"}}};
    ASSERT_FALSE(PushAdd(b, odd));
    // The new instance makes a second group, so "left" now has two series.
    EXPECT_EQ(gw.lines("left").size(), 2u);
    // Takes the first line, as "a b%&?" sorts before "run/1".
    EXPECT_NE(gw.lines("left")[0].find("instance=\"a b%&?\""), std::string::npos)
        << gw.lines("left")[0];
    ASSERT_FALSE(DeletePushed(odd));
    EXPECT_EQ(settled("left", {"left{instance=\"run/1\",job=\"calldata\"} 1"}).size(), 1u);
    // Another group beside it.
    ASSERT_FALSE(Push(a, {gw.url(), "calldata", {{"instance", "other"}}}));

    // Prometheus scrapes the gateway and keeps the grouping labels.
    const PrometheusServer prom(gw.port());
    ASSERT_TRUE(prom.ready()) << prom.log();
    ASSERT_TRUE(prom.up()) << prom.log();
    json result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits for both groups, run/1 and other; a scrape counted by up() doesn't yet promise that
    // both series can be queried.
    while (
        std::chrono::steady_clock::now() < deadline &&
        !((result = prom.query("runs_total{job=\"calldata\"}")).is_array() && result.size() == 2)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(result.is_array() && result.size() == 2) << result.dump() << prom.log();
    const json one = prom.query("left{job=\"calldata\",instance=\"run/1\"}");
    ASSERT_TRUE(one.is_array() && one.size() == 1) << one.dump();
    EXPECT_EQ(one[0]["value"][1], "1");

    // PUT replaces the whole group; DELETE removes it.
    ASSERT_FALSE(Push(b, target));
    EXPECT_TRUE(gw.lines("runs_total").size() == 1u);  // the other group's
    ASSERT_FALSE(DeletePushed(target));
    // Only what was pushed for "other" is left: 7 from registry a, not the 1 from b.
    const std::vector<std::string> left{"left{instance=\"other\",job=\"calldata\"} 7"};
    EXPECT_EQ(settled("left", left), left);
    EXPECT_EQ(gw.lines("runs_total"),
              std::vector<std::string>{"runs_total{instance=\"other\",job=\"calldata\"} 3"});

    // A refusal comes back as an error with its status (Prometheus is no gateway).
    const Error refused =
        Push(a, {"http://127.0.0.1:" + std::to_string(prom.port()), "calldata", {}});
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused.message().starts_with(
        "metrics push: PUT http://127.0.0.1:" + std::to_string(prom.port()) +
        "/metrics/job/calldata: status 4"))
        << refused.message();
    // Nothing listening: the transport's error, within the timeout.
    const int closed = t::FreePort();
    const Error down =
        Push(a, {"http://127.0.0.1:" + std::to_string(closed), "j", {}, std::chrono::seconds(2)});
    ASSERT_TRUE(down);
    EXPECT_TRUE(down.message().starts_with(
        "metrics push: PUT http://127.0.0.1:" + std::to_string(closed) + "/metrics/job/j: "))
        << down.message();
}

// With native histograms on, Prometheus asks for protobuf: every other kind
// comes through it as well, with the values the text gives.
TEST(PrometheusServer, ScrapesEveryKindOverProtobuf) {
    REQUIRE_TOOL(t::prometheus);
    const metrics::Registry r = t::EveryKind();
    // CPU time shows in clock ticks: spend one (5 s at most) so it is above 0.
    const auto busy = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The body is empty on purpose: reading the statistics again and again is itself what uses up
    // CPU time. Without it the query for process_cpu_seconds_total > 0 could fail on a young
    // process.
    while (ReadProcessStats().first.CpuSeconds == 0 && std::chrono::steady_clock::now() < busy) {
    }
    Server::Options options;
    options.processMetrics = true;
    auto [server, err] = Server::Start(r, options);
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
    std::vector<Query> cases = {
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
    // The process's figures of the scrape, as the text formats carry them.
    cases.insert(cases.end(), std::begin(processQueries), std::end(processQueries));
    // The expected values are those of the text scrape, with the bound 1 spelled "1.0" in the
    // query; a kind that got lost in the protobuf format would give an empty result.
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
    // At schema 3 each bucket's upper bound is 2^(1/8), about 1.09, times the one before, which
    // sets the error allowed below.
    auto [h, err] =
        r.GetOrRegisterNativeHistogram("rpc/seconds", {.Schema = 3}, metrics::Gate::Always);
    ASSERT_FALSE(err);
    ASSERT_FALSE(r.GetOrRegisterCounter("calls", metrics::Gate::Always).second);
    // A fixed seed makes runs repeat the same data. The distribution's median is exp(-4), about
    // 0.018, with a long tail, so the values spread over many buckets.
    std::mt19937_64 rng(5);
    std::lognormal_distribution<double> d(-4, 1);
    std::vector<double> vs;
    for (int k = 0; k < 5000; ++k) {
        vs.push_back(d(rng));
        h.Observe(vs.back());
    }
    // Sorted so that the exact quantiles can be read off by rank.
    std::sort(vs.begin(), vs.end());
    auto [server, serr] = Server::Start(r);
    ASSERT_FALSE(serr) << serr.message();
    const PrometheusServer prom(server->Port(), {"--enable-feature=native-histograms"});
    ASSERT_TRUE(prom.ready()) << prom.log();

    json count;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        // histogram_count gives a result for native histograms only, so a non-empty answer also
        // proves that Prometheus took the buckets and not the classic form.
        count = prom.query("histogram_count(rpc_seconds)");
        if (count.is_array() && !count.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(count.is_array() && count.size() == 1) << count.dump() << prom.log();
    // All values were observed before the server started, so even the first scrape carries the
    // full 5000.
    EXPECT_EQ(count[0]["value"][1], "5000");
    // An ordinary counter beside the native histogram has to come through the same protobuf
    // scrape.
    const json calls = prom.query("calls_total");
    ASSERT_TRUE(calls.is_array() && calls.size() == 1) << calls.dump();
    // The relative width of one bucket: 2^-3 is 0.125 and 2^0.125 - 1 is about 0.0905. An estimate
    // from the right bucket can't be further from the true value than that bucket is wide.
    const double err3 = std::exp2(std::exp2(-3)) - 1;
    for (const double p : {0.1, 0.5, 0.9, 0.99}) {
        SCOPED_TRACE(p);
        const json q = prom.query("histogram_quantile(" + std::to_string(p) + ", rpc_seconds)");
        ASSERT_TRUE(q.is_array() && q.size() == 1) << q.dump();
        const double got = std::stod(q[0]["value"][1].get<std::string>());
        // The value of rank ceil(p * n), counted from 1: for p = 0.5 and 5000 values that is rank
        // 2500, index 2499.
        const double exact = vs[static_cast<std::size_t>(std::ceil(p * vs.size())) - 1];
        EXPECT_NEAR(got, exact, err3 * exact);
        // And as the snapshot reads it itself.
        EXPECT_NEAR(got, h.Snapshot().Quantile(p), 1e-9 * exact);
    }
}

}  // namespace
}  // namespace chainkit::prometheus
