// The protobuf exposition read back by protoc with Prometheus' own message
// definitions: every length prefix right, every kind in its message, a native
// histogram's spans and deltas where its buckets are.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "chainkit/metrics/prometheus/exposition.hpp"
#include "chainkit/metrics/prometheus/openmetrics.hpp"
#include "chainkit/metrics/prometheus/protobuf.hpp"
#include "chainkit/metrics/prometheus/testing/registry.hpp"
#include "chainkit/metrics/prometheus/testing/tools.hpp"
#include "chainkit/metrics/prometheus/text.hpp"

namespace chainkit::prometheus {
namespace {

namespace t = testing;

// The tests that decode skip themselves when this is not executable, while NamesThatMeet merely
// drops its protobuf check. The directory below is not looked for beforehand: if the definitions
// are absent, the exit status checked in `decode` fails the test.
constexpr const char* protoc = "/usr/bin/protoc";
constexpr const char* protoDir =
    "/usr/share/gocode/src/github.com/prometheus/client_model/io/prometheus/client";

/// The messages of a delimited stream, each as protoc's text form.
std::vector<std::string> decode(const std::string& body) {
    // Both broken-stream exits report with ADD_FAILURE and return what was read so far, since the
    // fatal assertions of GoogleTest need a function returning void. A caller that indexes the
    // result must therefore check its size first.
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < body.size()) {
        std::uint64_t len = 0;
        // The length is a varint: seven bits a byte, lowest group first, the top bit set while
        // more follow. The bytes AC 02 give 0x2C + (2 << 7) = 44 + 256 = 300. Shifts run from 0 to
        // 63, so an eleventh byte is refused, as is a body that ends within the varint.
        for (int shift = 0;; shift += 7) {
            if (at >= body.size() || shift > 63) {
                ADD_FAILURE() << "cut varint at " << at;
                return out;
            }
            const auto b = static_cast<unsigned char>(body[at++]);
            len |= std::uint64_t{b & 0x7fu} << shift;
            if (b < 0x80) break;
        }
        // `at` is at most the body's size here, so the subtraction cannot wrap; `at + len` could,
        // with a huge length.
        if (len > body.size() - at) {
            ADD_FAILURE() << "message past the end at " << at;
            return out;
        }
        // The definitions' directory is an include path, so the bare name metrics.proto is found
        // there; /usr/include serves what that file itself imports. Just the message goes to
        // protoc's input, without its length prefix, because --decode expects one undelimited
        // message.
        const t::Output o = t::Run({protoc, std::string("-I") + protoDir, "-I/usr/include",
                                    "--decode=io.prometheus.client.MetricFamily", "metrics.proto"},
                                   body.substr(at, len));
        // Not fatal: the output is kept even after a failed run, so later messages keep their
        // positions in the result.
        EXPECT_EQ(o.status, 0) << o.err;
        out.push_back(o.out);
        at += len;
    }
    return out;
}

/// "name:metrics" of each message of a protobuf body, in order.
std::vector<std::string> protobufFamilies(const std::vector<std::string>& msgs) {
    std::vector<std::string> out;
    for (const std::string& m : msgs) {
        // The name is field 1 of a family and protoc prints it first, so the first match is the
        // family's and not that of a label further down. The 7 is the length of the searched text,
        // opening quote included.
        const std::size_t from = m.find("name: \"") + 7;
        std::size_t metrics = 0;
        // The newline directly before the word limits the count to unindented lines, that is to
        // the family's own metrics; whatever is nested in a message is printed indented. Searching
        // again from `at + 1` steps past the match just counted.
        for (std::size_t at = m.find("\nmetric {"); at != std::string::npos;
             at = m.find("\nmetric {", at + 1))
            ++metrics;
        out.push_back(m.substr(from, m.find('"', from) - from) + ":" + std::to_string(metrics));
    }
    return out;
}

/// The families of a text body (its TYPE lines), in order; and no sample
/// (name and labels) twice.
std::vector<std::string> textFamilies(const std::string& body) {
    std::vector<std::string> out;
    std::set<std::string> samples;
    std::size_t at = 0;
    while (at < body.size()) {
        // The body has to end with a newline, because each round goes on at the byte after one.
        const std::size_t end = body.find('\n', at);
        const std::string line = body.substr(at, end - at);
        at = end + 1;
        if (line.starts_with("# TYPE ")) {
            // "# TYPE h histogram" gives "h": the 7 characters of the prefix are dropped and the
            // name runs to the next space.
            out.push_back(line.substr(7, line.find(' ', 7) - 7));
        } else if (!line.starts_with("#")) {
            // HELP lines and the "# EOF" of OpenMetrics start with "#" and are passed over. What
            // is left is a sample, whose name ends at a brace or, without labels, at the space
            // before the value. So `lat_bucket{le="+Inf"} 2` is kept as `lat_bucket{le="+Inf"}`
            // and `lat_sum 2.25` as `lat_sum`; the value must not count, or two values of one
            // series would pass as different samples.
            const std::size_t name = line.find_first_of("{ ");
            const std::string sample =
                line.substr(0, line[name] == '{' ? line.find("} ", name) + 1 : name);
            EXPECT_TRUE(samples.insert(sample).second) << sample << " twice in\n" << body;
        }
    }
    return out;
}

TEST(Protobuf, CarriesProcessMetrics) {
    if (!t::Executable(protoc)) GTEST_SKIP() << "protoc is not installed";
    const metrics::Registry r = metrics::NewRegistry();
    ASSERT_FALSE(r.GetOrRegisterCounter("c", metrics::Gate::Always).second);
    // A registry metric of a process name is written, the process's not.
    ASSERT_FALSE(r.GetOrRegisterGauge("process_threads", metrics::Gate::Always).second);
    std::string body;
    EXPECT_EQ(RenderExposition(r, protobufContentType, body, {.ProcessMetrics = true}),
              protobufContentType);
    const std::vector<std::string> msgs = decode(body);
    // The registry's families come first, then the process's own in order of name. Of the seven
    // process families six remain, as process_threads is already taken, which makes eight messages
    // with the two of the registry.
    EXPECT_EQ(protobufFamilies(msgs),
              (std::vector<std::string>{
                  "c_total:1", "process_threads:1", "process_cpu_seconds_total:1",
                  "process_max_fds:1", "process_open_fds:1", "process_resident_memory_bytes:1",
                  "process_start_time_seconds:1", "process_virtual_memory_bytes:1"}));
    // Fatal, since the checks below index into `msgs`.
    ASSERT_EQ(msgs.size(), 8u);
    // The value shows whose gauge this is: the registry's was never set and reads 0, while a
    // running process has at least one thread. Its help is its name, the fallback of `Message` for
    // an entry without help.
    EXPECT_NE(
        msgs[1].find("help: \"process_threads\"\ntype: GAUGE\nmetric {\n  gauge {\n    value: 0\n"),
        std::string::npos)
        << msgs[1];
    // The expected prefix stops before the number, as the CPU time differs from run to run.
    EXPECT_TRUE(
        msgs[2].starts_with("name: \"process_cpu_seconds_total\"\nhelp: \"Total user and "
                            "system CPU time spent in seconds.\"\ntype: COUNTER\nmetric "
                            "{\n  counter {\n    value: "))
        << msgs[2];
    EXPECT_NE(msgs[4].find("type: GAUGE\nmetric {\n  gauge {\n    value: "), std::string::npos)
        << msgs[4];
    EXPECT_EQ(msgs[4].find("label"), std::string::npos) << msgs[4];
}

TEST(Formats, NamesThatMeet) {
    // Entries from elsewhere may hold what a registry refuses (registry_test):
    // every format writes the first family in the order of text's names,
    // leaves out one that would write a name again, and writes each series
    // once.
    const auto entry = [](std::string name, metrics::Metric m, metrics::Labels labels = {}) {
        // Building the entry directly goes round the registry's own checks, which would refuse
        // these combinations.
        return metrics::Entry{std::move(name), std::move(labels), {}, std::move(m)};
    };
    const auto native = [] { return metrics::NewNativeHistogram({}, metrics::Gate::Always).first; };
    const auto buckets = [] {
        return metrics::NewBucketHistogram({1}, metrics::Gate::Always).first;
    };
    const metrics::Gate on = metrics::Gate::Always;
    const struct {
        const char* name;
        std::vector<metrics::Entry> entries;
        // The expected families of each format, in order; the protobuf ones carry their number of
        // metrics as well. The columns differ for counters: text and protobuf name the family with
        // "_total", OpenMetrics without. Thus "a/b" as a counter and "a.b" as a native histogram
        // are two families in text, a_b_total and a_b, but meet as a_b in OpenMetrics, where one
        // is left. Label names meet likewise: "a.b" and "a_b" are both written a_b, so three label
        // sets of "n" make two metrics.
        std::vector<std::string> text, openMetrics, protobuf;
    } cases[] = {
        {"a gauge on a native histogram's count",
         {entry("h_count", metrics::NewGauge(on)), entry("h", native())},
         {"h"},
         {"h"},
         {"h:1"}},
        {"a gauge on a native histogram's bucket",
         {entry("h", native()), entry("h_bucket", metrics::NewGauge(on))},
         {"h"},
         {"h"},
         {"h:1"}},
        {"a native and a bucketed histogram of one name",
         {entry("h", buckets()), entry("h", native())},
         {"h"},
         {"h"},
         {"h:1"}},
        {"a native histogram on a counter's OpenMetrics family",
         {entry("a/b", metrics::NewCounter(on)), entry("a.b", native())},
         {"a_b", "a_b_total"},
         {"a_b"},
         {"a_b:1", "a_b_total:1"}},
        {"a native histogram's label sets written alike",
         {entry("n", native(), {{"a.b", "1"}}), entry("n", native(), {{"a_b", "1"}}),
          entry("n", native(), {{"a_b", "2"}})},
         {"n"},
         {"n"},
         {"n:2"}},
        {"a label on a native histogram's own le",
         {entry("n", native(), {{"le", "x"}}), entry("n", native(), {{"_le", "x"}})},
         {"n"},
         {"n"},
         {"n:1"}},
        {"a counter's label sets written alike",
         {entry("lc", metrics::NewCounter(on), {{"a.b", "1"}}),
          entry("lc", metrics::NewCounter(on), {{"a_b", "1"}})},
         {"lc_total"},
         {"lc"},
         {"lc_total:1"}},
        {"a summary's label sets written alike",
         {entry("s", metrics::NewHistogram(on), {{"quantile", "1"}}),
          entry("s", metrics::NewHistogram(on), {{"_quantile", "1"}})},
         {"s"},
         {"s"},
         {"s:1"}},
        {"a meter beside a counter of its total",
         {entry("m", metrics::NewMeter(on)), entry("m_total", metrics::NewCounter(on))},
         {"m_total", "m_rate1", "m_rate5", "m_rate15", "m_rate_mean"},
         {"m", "m_rate1", "m_rate5", "m_rate15", "m_rate_mean"},
         {"m_total:1", "m_rate1:1", "m_rate5:1", "m_rate15:1", "m_rate_mean:1"}},
    };
    // The text and OpenMetrics checks need no tool, so without protoc the test still runs and
    // leaves out one comparison.
    const bool haveProtoc = t::Executable(protoc);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text, om, pb;
        AppendText(text, c.entries);
        EXPECT_EQ(textFamilies(text), c.text) << text;
        AppendOpenMetrics(om, c.entries);
        EXPECT_EQ(textFamilies(om), c.openMetrics) << om;
        AppendProtobuf(pb, c.entries);
        if (haveProtoc) {
            EXPECT_EQ(protobufFamilies(decode(pb)), c.protobuf);
        }
    }
}

TEST(Protobuf, ProtocReadsEveryKind) {
    if (!t::Executable(protoc)) GTEST_SKIP() << "protoc is not installed";
    const metrics::Registry r = t::EveryKind();
    // With schema 0 the bounds are powers of two and bucket i holds (2^(i-1), 2^i]. The upper
    // bound belongs to the bucket, so 2.0 joins 1.5 in bucket 1, and 0.1 lies within the zero
    // threshold of 0.5.
    auto [h, err] = r.GetOrRegisterNativeHistogram(
        "rpc/native", {.Schema = 0, .ZeroThreshold = 0.5}, metrics::Gate::Always);
    ASSERT_FALSE(err);
    // Buckets 1 (1, 2], 2 (2, 4], 6 (32, 64]; -3 in 2 of the negative ones; 0.1 in zero.
    for (const double v : {1.5, 2.0, 3.0, 40.0, -3.0, 0.1}) h.Observe(v);

    std::string body;
    EXPECT_EQ(RenderExposition(r, protobufContentType, body), protobufContentType);
    const std::vector<std::string> msgs = decode(body);
    // Joined, so that the search below need not know which message holds which text.
    std::string all;
    for (const std::string& m : msgs) all += m;
    for (const char* want : {"name: \"chain_reorgs_total\"", "type: COUNTER", "type: GAUGE",
                             "type: SUMMARY", "quantile: 0.5", "upper_bound: 1",
                             "name: \"_le\"\n    value: \"user\"", "name: \"p2p_in_rate1\""}) {
        SCOPED_TRACE(want);
        EXPECT_NE(all.find(want), std::string::npos) << all;
    }
    // Stays empty if no family has the name, and the comparison below then fails.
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
    // The whole message is compared, so a stray span or delta fails too. The first positive span
    // ends before index 1 + 2 = 3, hence the second, at bucket 6, has offset 6 - 3 = 3. The deltas
    // run on across spans: 2, then 1 - 2 = -1, then 1 - 1 = 0.
    EXPECT_EQ(native, want);
    // Every family of the text: 7 of one name, the meter's 5, the native one.
    EXPECT_EQ(msgs.size(), 13u);
}

TEST(Protobuf, EmptyNativeHistogramStaysNative) {
    if (!t::Executable(protoc)) GTEST_SKIP() << "protoc is not installed";
    // Neither histogram observes anything. "a" has a zero threshold of 0 and so meets the
    // condition in `nativeOf` for the empty span; "b" takes the default options.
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
    // A threshold above 0 already marks the histogram as native, so no span is added.
    EXPECT_EQ(msgs[1].find("positive_span"), std::string::npos) << msgs[1];
}

TEST(Protobuf, TextShowsANativeHistogramAsCountAndSum) {
    const metrics::Registry r = metrics::NewRegistry();
    auto [h, err] = r.GetOrRegisterNativeHistogram("lat", {}, metrics::Gate::Always);
    ASSERT_FALSE(err);
    // Both values are exact in binary, so the sum is written as 2.25 without rounding.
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
