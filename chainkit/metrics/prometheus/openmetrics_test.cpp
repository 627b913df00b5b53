/*
 * Exercises the exposition code from end to end: a registry of many kinds of metric is rendered
 * and compared with a full expected text, Accept headers are matched against expected content
 * types, and process figures are read twice around a known change. Times are first checked against
 * the test's own span and then replaced by a letter, and meter rates are masked, so the comparison
 * can be exact. Exemplars are tested for what is accepted and, with writers running beside the
 * renderer, for not running ahead of the counts.
 */
#include "chainkit/metrics/prometheus/openmetrics.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>
#include <cmath>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include "chainkit/metrics/prometheus/exposition.hpp"
#include "chainkit/metrics/prometheus/process.hpp"
#include "chainkit/metrics/prometheus/protobuf.hpp"
#include "chainkit/metrics/prometheus/testing/registry.hpp"
#include "chainkit/metrics/prometheus/text.hpp"

namespace chainkit::prometheus {
namespace {

using metrics::Gate;

/// Times ("_created" values, exemplar timestamps) as "T" once checked to lie
/// within the test's run; meter rates as "R".
std::string maskTimes(const std::string& text, double from, double to) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Cut at the first brace or blank, so labels and value do not hide the suffix:
        // `rpc_latency_created{_le="user"} 1.5` gives `rpc_latency_created`.
        const std::string_view name = std::string_view(line).substr(0, line.find_first_of("{ "));
        const std::size_t last = line.rfind(' ');
        if (!line.starts_with('#') &&
            (name.ends_with("_created") || line.find(" # {") != std::string::npos)) {
            // In both cases the time is the last word of the line: the value of a created sample,
            // or the timestamp that ends an exemplar. Only that word is replaced, so the count in
            // front of an exemplar is still compared.
            const double t = std::stod(line.substr(last + 1));
            EXPECT_TRUE(t >= from && t <= to) << line;
            line = line.substr(0, last) + " T";
        } else if (!line.starts_with('#') &&
                   (name.ends_with("_rate1") || name.ends_with("_rate5") ||
                    name.ends_with("_rate15") || name.ends_with("_rate_mean"))) {
            line = line.substr(0, last) + " R";
        }
        out += line;
        out += '\n';
    }
    return out;
}

TEST(OpenMetrics, EveryKindWithExemplars) {
    // Rounded down here and up after the updates, so the times taken in between stay within the
    // range even if printing rounds them.
    const double from = std::floor(metrics::EpochSeconds());
    const metrics::Registry r = testing::EveryKind();
    // The same name gives back the counter the fixture registered, so the 2 added below turns its
    // 3 into a total of 5.
    const metrics::Counter c = r.GetOrRegisterCounter("chain/reorgs", Gate::Always).first;
    ASSERT_TRUE(c.Live());
    // Shows two things at once: "span.id" is written "span_id", and it comes before "trace_id" in
    // the text although it was given second.
    EXPECT_FALSE(c.IncWithExemplar(2, {{"trace_id", "4bf92f35"}, {"span.id", "00f0"}}));
    // The metric's own label is called "le", which the text has to show as "_le" to keep it apart
    // from the bucket bound.
    const metrics::BucketHistogram b =
        std::get<metrics::BucketHistogram>(*r.WithLabels({{"le", "user"}}).Get("rpc/latency"));
    // 0.75 and 0.5 both fall into the bucket with bound 1, which keeps just the latest exemplar,
    // and 100 falls into +Inf. With the fixture's three values, two of them up to 1, the
    // cumulative counts become 0, 4 and 6, and the sum 4.75 + 101.25 = 106.
    EXPECT_FALSE(b.UpdateWithExemplar(0.75, {{"trace_id", "a\"b"}}));
    EXPECT_FALSE(b.UpdateWithExemplar(0.5, {{"trace_id", "later"}}));  // replaces 0.75's
    EXPECT_FALSE(b.UpdateWithExemplar(100, {}));
    ASSERT_FALSE(r.GetOrRegisterTimer("rpc/wait_seconds", Gate::Always).second);
    // A count of -1 makes the family unknown under its sample name "down_total", with no created
    // sample.
    r.GetOrRegisterCounter("down", Gate::Always).first.Dec();
    const double to = std::ceil(metrics::EpochSeconds());
    EXPECT_EQ(maskTimes(OpenMetrics(r), from, to), R"(# HELP block_size block/size
# TYPE block_size summary
block_size{quantile="0.5"} 5.5
block_size{quantile="0.75"} 8.25
block_size{quantile="0.95"} 10
block_size{quantile="0.99"} 10
block_size{quantile="0.999"} 10
block_size_sum 55
block_size_count 10
# HELP chain_reorgs chain/reorgs
# TYPE chain_reorgs counter
chain_reorgs_total 5 # {span_id="00f0",trace_id="4bf92f35"} 2 T
chain_reorgs_created T
# HELP db_get db/get
# TYPE db_get summary
db_get{quantile="0.5"} 0.002
db_get{quantile="0.75"} 0.003
db_get{quantile="0.95"} 0.003
db_get{quantile="0.99"} 0.003
db_get{quantile="0.999"} 0.003
db_get_sum 0.006
db_get_count 3
# HELP down_total down
# TYPE down_total unknown
down_total -1
# HELP p2p_in p2p/in
# TYPE p2p_in counter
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
# HELP peers peers
# TYPE peers counter
peers_total{peer_id="a\"b\\c\nd"} 2
peers_created{peer_id="a\"b\\c\nd"} T
# HELP rpc_latency rpc/latency
# TYPE rpc_latency histogram
rpc_latency_bucket{_le="user",le="0.1"} 0
rpc_latency_bucket{_le="user",le="1"} 4 # {trace_id="later"} 0.5 T
rpc_latency_bucket{_le="user",le="+Inf"} 6 # {} 100 T
rpc_latency_sum{_le="user"} 106
rpc_latency_count{_le="user"} 6
rpc_latency_created{_le="user"} T
# HELP rpc_wait_seconds rpc/wait_seconds
# TYPE rpc_wait_seconds summary
# UNIT rpc_wait_seconds seconds
rpc_wait_seconds{quantile="0.5"} 0
rpc_wait_seconds{quantile="0.75"} 0
rpc_wait_seconds{quantile="0.95"} 0
rpc_wait_seconds{quantile="0.99"} 0
rpc_wait_seconds{quantile="0.999"} 0
rpc_wait_seconds_sum 0
rpc_wait_seconds_count 0
# HELP temp Body \\ temperature\nin \"C\"
# TYPE temp gauge
temp 36.6
# HELP txpool_pending txpool/pending
# TYPE txpool_pending gauge
txpool_pending -5
txpool_pending{pool="main"} 7
# EOF
)");
}

// An exemplar that breaks a rule is refused without costing the event: the count goes up in each
// case, and the error reports only that the exemplar was not kept.
TEST(OpenMetrics, ExemplarsRefusedStillCount) {
    const metrics::Counter c = metrics::NewCounter(Gate::Always);
    const auto repeat = [](std::string_view s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    // The bound is 128 characters over names and values together: "a" with a value of 127 makes
    // 128 and passes, with 128 it makes 129 and fails.
    const struct {
        const char* name;
        metrics::Labels labels;
        bool ok;
    } cases[] = {
        {"128 characters", {{"a", std::string(127, 'v')}}, true},
        {"129 characters", {{"a", std::string(128, 'v')}}, false},
        // Characters, not bytes: 64 two-byte ones are 64.
        // Characters, not bytes: "a" and 127 two-byte ones are 128.
        {"multibyte", {{"a", repeat("\xc3\xa9", 127)}}, true},
        {"multibyte over", {{"ab", repeat("\xc3\xa9", 127)}}, false},
        {"empty name", {{"", "v"}}, false},
        {"name twice", {{"a", "1"}, {"a", "2"}}, false},
        {"none", {}, true},
    };
    std::int64_t want = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::optional<metrics::Exemplar> before = c.LastExemplar();
        const Error err = c.IncWithExemplar(1, k.labels);
        EXPECT_EQ(c.Count(), ++want);
        if (k.ok) {
            EXPECT_FALSE(err);
            ASSERT_TRUE(c.LastExemplar());
            EXPECT_EQ(c.LastExemplar()->Value, 1);
        } else {
            EXPECT_EQ(err, metrics::ErrBadExemplar);
            EXPECT_EQ(c.LastExemplar(), before);
        }
    }
    // The no-op forms take exemplars and keep nothing.
    EXPECT_FALSE(metrics::Counter().IncWithExemplar(1, {{"a", "b"}}));
    EXPECT_FALSE(metrics::Counter().LastExemplar());
    EXPECT_TRUE(metrics::BucketHistogram().Exemplars().empty());
    // NaN goes to the +Inf bucket, its exemplar with it.
    const metrics::BucketHistogram h = metrics::NewBucketHistogram({1}, Gate::Always).first;
    EXPECT_FALSE(h.UpdateWithExemplar(NAN, {{"t", "n"}}));
    // The value 1 equals the bound and belongs to the first bucket, as bounds are inclusive.
    EXPECT_FALSE(h.UpdateWithExemplar(1, {{"t", "one"}}));
    const auto ex = h.Exemplars();
    ASSERT_EQ(ex.size(), 2u);
    // Exemplars are listed by bucket, not by time: the NaN was recorded first and comes second.
    EXPECT_EQ(ex[0]->Labels, (metrics::Labels{{"t", "one"}}));
    EXPECT_EQ(ex[1]->Labels, (metrics::Labels{{"t", "n"}}));
    EXPECT_EQ(h.Snapshot().Counts, (std::vector<std::uint64_t>{1, 1}));
}

TEST(Negotiate, AcceptHeaders) {
    constexpr std::string_view om = openMetricsContentType;
    constexpr std::string_view om001 = "application/openmetrics-text; version=0.0.1; charset=utf-8";
    constexpr std::string_view text = textContentType;
    const struct {
        const char* accept;
        std::string_view want;
    } cases[] = {
        // What Prometheus 2.42 sends.
        {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
         "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
         om},
        {"", text},
        {"*/*", text},
        {"text/plain", text},
        {"text/plain;version=0.0.4", text},
        {"text/plain;version=0.0.5", text},  // nothing acceptable: the default
        {"application/openmetrics-text", om},
        {"Application/OpenMetrics-Text; Version=1.0.0", om},
        {"application/openmetrics-text; version=\"1.0.0\"", om},
        {"application/openmetrics-text;version=0.0.1", om001},
        {"application/openmetrics-text;version=2.0.0,text/plain;q=0.1", text},
        {"application/*", om},
        {"text/plain;q=0.5, application/openmetrics-text;q=0.6", om},
        {"text/plain;q=0.6, application/openmetrics-text;q=0.5", text},
        // Equal weights: the first listed.
        {"application/openmetrics-text, text/plain", om},
        {"text/plain, application/openmetrics-text", text},
        // The most specific range decides a type's weight.
        {"application/openmetrics-text;q=0, */*", text},
        {"*/*;q=0.1, application/*;q=0", text},
        {"text/plain;q=0, application/openmetrics-text;q=0", text},
        // Malformed ranges are passed over, not the header.
        {"application/openmetrics-text;q=2, text/plain;q=0.1", text},
        {"application/openmetrics-text;q=0.1234, text/plain;q=0.1", text},
        {"garbage, application/openmetrics-text", om},
        {"a/b;x=\"unterminated, application/openmetrics-text", text},
        {"a/b;x=\"q,uoted\", application/openmetrics-text;q=0.9", om},
        {"*/plain, application/openmetrics-text", om},
        {",,, ;;; ,application/openmetrics-text", om},
        // What Prometheus sends with native histograms on: protobuf first.
        {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
         "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.2",
         protobufContentType},
        // Protobuf without its message type is not ours.
        {"application/vnd.google.protobuf;encoding=delimited,application/openmetrics-text;q=0.9",
         om},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accept);
        EXPECT_EQ(Negotiate(c.accept, OfferedFormats()).ContentType, c.want);
    }
    // Protobuf is recognised, with its parameters, once offered.
    constexpr Format all[] = {Format::Text, Format::OpenMetrics, Format::Protobuf};
    // Here the format itself is compared. Protobuf needs both its message type and
    // "encoding=delimited"; with either missing or different, the range is not matched and
    // text/plain wins in spite of its lower weight of 0.5.
    const struct {
        const char* accept;
        Format want;
    } proto[] = {
        {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
         "encoding=delimited;q=0.7,text/plain;q=0.5",
         Format::Protobuf},
        {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
         "encoding=text;q=0.7,text/plain;q=0.5",
         Format::Text},
        {"application/vnd.google.protobuf;encoding=delimited,text/plain;q=0.5", Format::Text},
    };
    for (const auto& c : proto) {
        SCOPED_TRACE(c.accept);
        EXPECT_EQ(Negotiate(c.accept, all).Format, c.want);
    }
}

TEST(RenderExposition, TextUnlessAsked) {
    const metrics::Registry r = testing::EveryKind();
    // Left-over content shows that rendering replaces the body: the comparison below starts at its
    // first byte.
    std::string body = "old";
    EXPECT_EQ(RenderExposition(r, "", body), textContentType);
    // Up to the meter, whose rates may tick in between.
    const std::string text = Text(r);
    EXPECT_EQ(body.substr(0, body.find("p2p_in")), text.substr(0, text.find("p2p_in")));
    EXPECT_EQ(RenderExposition(r, "application/openmetrics-text", body), openMetricsContentType);
    EXPECT_TRUE(body.ends_with("\n# EOF\n"));
    EXPECT_TRUE(body.starts_with("# HELP block_size block/size\n"));
}

}  // namespace
}  // namespace chainkit::prometheus

namespace chainkit::prometheus {
namespace {

TEST(ProcessMetrics, ReadAtEachCall) {
    const auto [a, err] = ReadProcessStats();
    ASSERT_FALSE(err) << err.message();
    // Ten more descriptors and a thread more, seen by the next read.
    int fds[10];
    // Descriptor 0 has to be open for dup() to give ten new ones.
    for (int& fd : fds) fd = ::dup(0);
    std::promise<void> go;
    // The thread blocks on the future, so it is still alive at the second read; `go` is set only
    // after that read, and join() would hang without it.
    std::thread th([f = go.get_future()]() mutable { f.wait(); });
    const auto [b, err2] = ReadProcessStats();
    go.set_value();
    th.join();
    for (const int fd : fds) ::close(fd);
    ASSERT_FALSE(err2) << err2.message();
    EXPECT_EQ(b.OpenFds, a.OpenFds + 10);
    EXPECT_EQ(b.Threads, a.Threads + 1);
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    EXPECT_EQ(b.MaxFds,
              lim.rlim_cur == RLIM_INFINITY ? INFINITY : static_cast<double>(lim.rlim_cur));
    EXPECT_GE(b.CpuSeconds, a.CpuSeconds);
    EXPECT_GT(b.ResidentBytes, 0);
    EXPECT_GE(b.VirtualBytes, b.ResidentBytes);
    const double now = metrics::EpochSeconds();
    // The start time is built from a boot time in whole seconds, hence a second's leeway; the hour
    // is a wide limit on how long the test program has been running.
    EXPECT_TRUE(b.StartTimeSeconds <= now + 1 && b.StartTimeSeconds > now - 3600)
        << b.StartTimeSeconds;

    std::string text;
    // The values are distinct and in the fields' order, so a family bound to the wrong field shows
    // in the text: resident memory is 2, virtual memory 3, open descriptors 4.
    AppendProcessMetrics(text, ProcessStats{1.5, 2, 3, 4, INFINITY, 5, 6}, false);
    EXPECT_EQ(text,
              R"(# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.
# TYPE process_cpu_seconds_total counter
process_cpu_seconds_total 1.5
# HELP process_max_fds Maximum number of open file descriptors.
# TYPE process_max_fds gauge
process_max_fds +Inf
# HELP process_open_fds Number of open file descriptors.
# TYPE process_open_fds gauge
process_open_fds 4
# HELP process_resident_memory_bytes Resident memory size in bytes.
# TYPE process_resident_memory_bytes gauge
process_resident_memory_bytes 2
# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.
# TYPE process_start_time_seconds gauge
process_start_time_seconds 5
# HELP process_threads Number of OS threads in the process.
# TYPE process_threads gauge
process_threads 6
# HELP process_virtual_memory_bytes Virtual memory size in bytes.
# TYPE process_virtual_memory_bytes gauge
process_virtual_memory_bytes 3
)");
    // A registry's own metric of such a name is kept, the process's left out.
    const metrics::Registry r = metrics::NewRegistry();
    r.GetOrRegisterGauge("process_threads", Gate::Always).first.Update(-1);
    std::string body;
    for (const char* accept : {"", "application/openmetrics-text"}) {
        SCOPED_TRACE(accept);
        RenderExposition(r, accept, body, ExpositionOptions{true});
        EXPECT_NE(body.find("\nprocess_threads -1\n"), std::string::npos) << body;
        // First and last match at the same place means that the TYPE line is not repeated; the
        // registry's -1, not the process's figure, stands under it.
        EXPECT_EQ(body.find("TYPE process_threads"), body.rfind("TYPE process_threads"));
        EXPECT_NE(body.find("process_open_fds "), std::string::npos);
    }
}

}  // namespace
}  // namespace chainkit::prometheus

namespace chainkit::prometheus {
namespace {

/// The value after "NAME " and the exemplar's "k" label on the line of `name`.
std::pair<double, long> sampleAndK(const std::string& text, const std::string& name) {
    // The leading line feed keeps `name` from matching in the middle of a line; samples stand
    // below a HELP line, so none is on the first line.
    const std::size_t at = text.find("\n" + name + " ");
    if (at == std::string::npos) return {-1, -1};
    const std::size_t end = text.find('\n', at + 1);
    const std::string line = text.substr(at + 1, end - at - 1);
    // stod() stops at the blank after the number, so the exemplar does not disturb it: `c_total 12
    // # {k="5"} 1 9.5` gives 12 and 5.
    const double v = std::stod(line.substr(name.size() + 1));
    const std::size_t k = line.find("k=\"");
    // 0 stands for a sample without an exemplar, and keeps the comparisons in the caller true.
    return {v, k == std::string::npos ? 0 : std::stol(line.substr(k + 3))};
}

TEST(OpenMetrics, ExemplarsUnderConcurrentUpdates) {
    const metrics::Registry r = metrics::NewRegistry();
    const metrics::Counter c = r.GetOrRegisterCounter("c", Gate::Always).first;
    const metrics::BucketHistogram h = r.GetOrRegisterBucketHistogram("h", {1}, Gate::Always).first;
    constexpr int threads = 4, perThread = 20000;
    std::atomic<int> done{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&] {
            for (int k = 1; k <= perThread; ++k) {
                const std::string ks = std::to_string(k);
                EXPECT_FALSE(c.IncWithExemplar(1, {{"k", ks}}));
                // Odd k go to the bucket up to 1, even k to +Inf. The +Inf count is cumulative and
                // holds both, so it too must reach the k of its exemplar.
                EXPECT_FALSE(h.UpdateWithExemplar(k % 2 ? 0.5 : 2, {{"k", ks}}));
                c.Inc();  // beside, without one
            }
            done.fetch_add(1);
        });
    }
    // Each exemplar shown was counted: its writer's k increments (and
    // updates) are all in the counts shown with it.
    std::string body;
    // Renders while the writers run, and stops once they are all done or after 200 rounds, which
    // bounds the number of scrapes.
    for (int scrapes = 0; scrapes < 200 && done.load() < threads; ++scrapes) {
        RenderExposition(r, "application/openmetrics-text", body);
        const auto [count, k] = sampleAndK(body, "c_total");
        EXPECT_GE(count, static_cast<double>(k)) << body;
        const auto [inf, hk] = sampleAndK(body, "h_bucket{le=\"+Inf\"}");
        EXPECT_GE(inf, static_cast<double>(hk)) << body;
    }
    // The totals are exact only after the join: 2 * 4 * 20000 = 160000 for the counter, raised
    // twice a round, and 80000 for the histogram.
    for (std::thread& w : writers) w.join();
    EXPECT_EQ(c.Count(), 2 * threads * perThread);
    EXPECT_EQ(h.Count(), static_cast<std::uint64_t>(threads * perThread));
    const auto ex = h.Exemplars();
    ASSERT_EQ(ex.size(), 2u);
    EXPECT_EQ(ex[0]->Value, 0.5);
    EXPECT_EQ(ex[1]->Value, 2);
    EXPECT_EQ(c.LastExemplar()->Value, 1);
}

}  // namespace
}  // namespace chainkit::prometheus
