/*
 * Exercises the registry through its public handles alone: metrics are registered by name, prefix
 * and labels, then the returned handles, the errors and the visiting order are checked. A small
 * helper turns a registry's contents into strings, so a test can compare the whole store at once
 * and notice an entry that a refused call left behind. Tests build their own registry and share
 * nothing, except the last, which works on the process-wide one. Two of them rely on the metrics
 * switch being off in the test process.
 */
#include "chainkit/metrics/registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace chainkit::metrics {
namespace {

// Passed wherever a test needs a live metric. Without it the calls follow the switch, which is off
// here, and would return no-op metrics with no error, so checks for a missing error would pass
// while nothing was registered.
constexpr Gate on = Gate::Always;

/// "name{a=b,c=d}:kind" for each entry, in the order visited.
std::vector<std::string> listing(const Registry& r) {
    std::vector<std::string> out;
    // Entries arrive in the registry's own order and are not sorted here, so comparing the result
    // with a literal list checks the order as well as the contents.
    r.Each([&](const Entry& e) {
        std::string s = e.Name;
        if (!e.Labels.empty()) {
            s += '{';
            // The loop variable must stay a reference: the last label is recognised by comparing
            // its address with that of `back()`, and a copy would never match, leaving a trailing
            // comma.
            for (const Label& l : e.Labels)
                s += l.Name + "=" + l.Value + (&l == &e.Labels.back() ? "" : ",");
            s += '}';
        }
        s += ':';
        s += KindName(e.Kind());
        out.push_back(s);
    });
    return out;
}

TEST(Registry, SameNameSameMetric) {
    const Registry r = NewRegistry();
    auto [a, err] = r.GetOrRegisterCounter("requests", on);
    ASSERT_FALSE(err);
    auto [b, err2] = r.GetOrRegisterCounter("requests", on);
    ASSERT_FALSE(err2);
    // Handles compare equal when they stand for the same metric. The increment through one and the
    // read through the other then confirm that the count itself is shared.
    EXPECT_EQ(a, b);
    a.Inc(3);
    EXPECT_EQ(b.Count(), 3);
    // A histogram registered before keeps its own sample.
    auto [h, e3] = r.GetOrRegisterHistogram("h", UniformSample(5), on);
    ASSERT_FALSE(e3);
    // This overload names no sample, so a newly made histogram would be over the default one.
    // Getting the first handle back shows that the differing request is ignored without an error.
    auto [h2, e4] = r.GetOrRegisterHistogram("h", on);
    ASSERT_FALSE(e4);
    EXPECT_EQ(h, h2);
}

TEST(Registry, NameOfAnotherKind) {
    const Registry r = NewRegistry();
    ASSERT_FALSE(r.GetOrRegisterCounter("x", on).second);
    // The calls run while the array is being initialised, all against the one registry that
    // already holds the counter. The loop below only inspects the errors they returned.
    const struct {
        const char* name;
        Error err;
        std::string want;
    } cases[] = {
        {"gauge", r.GetOrRegisterGauge("x", on).second, "metric \"x\" is a counter, not a gauge"},
        {"float", r.GetOrRegisterGaugeFloat64("x", on).second,
         "metric \"x\" is a counter, not a gauge_float64"},
        {"meter", r.GetOrRegisterMeter("x", on).second, "metric \"x\" is a counter, not a meter"},
        {"histogram", r.GetOrRegisterHistogram("x", on).second,
         "metric \"x\" is a counter, not a histogram"},
        {"buckets", r.GetOrRegisterBucketHistogram("x", {1}, on).second,
         "metric \"x\" is a counter, not a bucket_histogram"},
        {"timer", r.GetOrRegisterTimer("x", on).second, "metric \"x\" is a counter, not a timer"},
        // One family, one kind: other labels do not make room for a gauge.
        {"labelled", r.WithLabels({{"k", "v"}}).GetOrRegisterGauge("x", on).second,
         "metric \"x\" is a counter, not a gauge"},
        {"register", r.Register("x", NewMeter(on)), "metric \"x\" is a counter, not a meter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.err);
        EXPECT_EQ(c.err.message(), c.want);
        const KindError* k = c.err.as<KindError>();
        ASSERT_NE(k, nullptr);
        // The field holds the bare name, without quotes or labels, for the labelled case too,
        // because the kind belongs to the whole family.
        EXPECT_EQ(k->Name, "x");
        EXPECT_EQ(k->Has, Kind::Counter);
    }
    // One entry remains after all the refused calls. Had the labelled gauge slipped in, the list
    // would also hold "x{k=v}:gauge".
    EXPECT_EQ(listing(r), (std::vector<std::string>{"x:counter"}));
}

TEST(Registry, RefusesWhatWouldBeWrittenAsAnother) {
    // Each case on a registry holding what `first` registers; `second` is
    // refused with the error, and the registry keeps only the first.
    using Add = Error (*)(const Registry&);
    // The two steps are captureless lambdas, which convert to plain function pointers. They take
    // the registry as a parameter so that the loop can hand each case a new one.
    const struct {
        const char* name;
        Add first, second;
        std::string error, other, written;
    } cases[] = {
        {"names that map onto one",
         [](const Registry& r) { return r.GetOrRegisterGauge("a.b", on).second; },
         [](const Registry& r) { return r.GetOrRegisterGauge("a/b", on).second; },
         "metric \"a/b\" collides with \"a.b\": both are written as a_b", "\"a.b\"", "a_b"},
        {"a counter with and without its suffix",
         [](const Registry& r) { return r.GetOrRegisterCounter("n_total", on).second; },
         [](const Registry& r) { return r.Register("n", NewCounter(on)); },
         "metric \"n\" collides with \"n_total\": both are written as n_total", "\"n_total\"",
         "n_total"},
        {"a gauge on a counter's OpenMetrics family",
         [](const Registry& r) { return r.GetOrRegisterCounter("a.b", on).second; },
         [](const Registry& r) { return r.GetOrRegisterGauge("a/b", on).second; },
         "metric \"a/b\" collides with \"a.b\": both are written as a_b", "\"a.b\"", "a_b"},
        {"a gauge on a histogram's created time",
         [](const Registry& r) { return r.GetOrRegisterBucketHistogram("h", {1}, on).second; },
         [](const Registry& r) { return r.GetOrRegisterGauge("h_created", on).second; },
         "metric \"h_created\" collides with \"h\": both are written as h_created", "\"h\"",
         "h_created"},
        {"a gauge on a summary's count",
         [](const Registry& r) { return r.GetOrRegisterTimer("h", on).second; },
         [](const Registry& r) { return r.GetOrRegisterGauge("h_count", on).second; },
         "metric \"h_count\" collides with \"h\": both are written as h_count", "\"h\"", "h_count"},
        {"a gauge on a native histogram's count",
         [](const Registry& r) { return r.GetOrRegisterNativeHistogram("h", {}, on).second; },
         [](const Registry& r) { return r.GetOrRegisterGauge("h_count", on).second; },
         "metric \"h_count\" collides with \"h\": both are written as h_count", "\"h\"", "h_count"},
        {"a native histogram on a gauge's name",
         [](const Registry& r) { return r.GetOrRegisterGauge("h_bucket", on).second; },
         [](const Registry& r) { return r.GetOrRegisterNativeHistogram("h", {}, on).second; },
         "metric \"h\" collides with \"h_bucket\": both are written as h_bucket", "\"h_bucket\"",
         "h_bucket"},
        {"a native histogram on a counter's OpenMetrics family",
         [](const Registry& r) { return r.GetOrRegisterCounter("a.b", on).second; },
         [](const Registry& r) { return r.GetOrRegisterNativeHistogram("a/b", {}, on).second; },
         "metric \"a/b\" collides with \"a.b\": both are written as a_b", "\"a.b\"", "a_b"},
        {"a label on a native histogram's own le",
         [](const Registry& r) {
             // The histogram writes an `le` label of its own for its buckets, so a caller's `le`
             // is written as `_le`. The second step's literal `_le` with the same value then gives
             // the same series, n{_le="x"}.
             return r.WithLabels({{"le", "x"}}).GetOrRegisterNativeHistogram("n", {}, on).second;
         },
         [](const Registry& r) {
             return r.WithLabels({{"_le", "x"}}).GetOrRegisterNativeHistogram("n", {}, on).second;
         },
         "metric \"n\"{_le=\"x\"} collides with \"n\"{le=\"x\"}: both are written as "
         "n{_le=\"x\"}",
         "\"n\"{le=\"x\"}", "n{_le=\"x\"}"},
        {"a histogram on a meter's rate",
         [](const Registry& r) { return r.GetOrRegisterMeter("m", on).second; },
         [](const Registry& r) {
             return r.GetOrRegisterBucketHistogram("m_rate1", {1}, on).second;
         },
         "metric \"m_rate1\" collides with \"m\": both are written as m_rate1", "\"m\"", "m_rate1"},
        {"label names that map onto one",
         [](const Registry& r) {
             // The two label sets differ as given, so this is no duplicate. They meet only once
             // written: `a.b` becomes `a_b` and the counter gains its suffix, giving
             // lc_total{a_b="1"} twice.
             return r.WithLabels({{"a.b", "1"}}).GetOrRegisterCounter("lc", on).second;
         },
         [](const Registry& r) {
             return r.WithLabels({{"a_b", "1"}}).GetOrRegisterCounter("lc", on).second;
         },
         "metric \"lc\"{a_b=\"1\"} collides with \"lc\"{a.b=\"1\"}: both are written as "
         "lc_total{a_b=\"1\"}",
         "\"lc\"{a.b=\"1\"}", "lc_total{a_b=\"1\"}"},
        {"values written alike (invalid UTF-8)",
         [](const Registry& r) {
             // The bytes ff and fe are different label values, but neither is valid UTF-8 and both
             // are written as the replacement character U+FFFD. That is why the expected message
             // shows the same text on both sides.
             return r.WithLabels({{"v", "\xff"}}).GetOrRegisterGauge("g", on).second;
         },
         [](const Registry& r) {
             return r.WithLabels({{"v", "\xfe"}}).Register("g", NewGauge(on));
         },
         "metric \"g\"{v=\"\xef\xbf\xbd\"} collides with \"g\"{v=\"\xef\xbf\xbd\"}: both are "
         "written as g{v=\"\xef\xbf\xbd\"}",
         "\"g\"{v=\"\xef\xbf\xbd\"}", "g{v=\"\xef\xbf\xbd\"}"},
        {"a label on a histogram's own le",
         [](const Registry& r) {
             return r.WithLabels({{"le", "x"}}).GetOrRegisterBucketHistogram("b", {1}, on).second;
         },
         [](const Registry& r) {
             return r.WithLabels({{"_le", "x"}}).GetOrRegisterBucketHistogram("b", {1}, on).second;
         },
         "metric \"b\"{_le=\"x\"} collides with \"b\"{le=\"x\"}: both are written as "
         "b{_le=\"x\"}",
         "\"b\"{le=\"x\"}", "b{_le=\"x\"}"},
        {"two labels of one set", [](const Registry&) { return Error(); },
         [](const Registry& r) {
             // The set collides with itself, so the first step registers nothing and the listing
             // is empty before and after. Labels are held sorted and '.' sorts before '_', so
             // `b.x` is the one reported as refused and `b_x` the one it meets.
             return r.WithLabels({{"b.x", "1"}, {"b_x", "2"}}).GetOrRegisterGauge("f", on).second;
         },
         "metric \"f\" label \"b.x\" collides with label \"b_x\": both are written as b_x",
         "label \"b_x\"", "b_x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new registry for each case, since names such as "h" and "a.b" recur under different
        // kinds and would otherwise meet the leftovers of earlier cases.
        const Registry r = NewRegistry();
        ASSERT_FALSE(c.first(r));
        const std::vector<std::string> before = listing(r);
        const Error err = c.second(r);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.message(), c.error);
        const CollisionError* e = err.as<CollisionError>();
        ASSERT_NE(e, nullptr);
        // `Other` is the text as the message shows it, with its quotes and labels, unlike the bare
        // name in a `KindError`.
        EXPECT_EQ(e->Other, c.other);
        EXPECT_EQ(e->Written, c.written);
        EXPECT_EQ(listing(r), before);
    }
}

TEST(Registry, UnregisteringFreesWhatWasWritten) {
    const Registry r = NewRegistry();
    const Registry one = r.WithLabels({{"a.b", "1"}});
    ASSERT_FALSE(one.GetOrRegisterCounter("x.y", on).second);
    ASSERT_FALSE(r.GetOrRegisterCounter("x.y", on).second);
    // The counter x.y is written as x_y_total, and so is this gauge once its slash is mapped, so
    // the gauge is refused while the family exists.
    ASSERT_TRUE(r.GetOrRegisterGauge("x/y_total", on).second);
    // Refused because of the series that `one` holds: a.b="1" and a_b="1" are both written as
    // x_y_total{a_b="1"}. The unlabelled counter does not stand in its way.
    ASSERT_TRUE(r.WithLabels({{"a_b", "1"}}).GetOrRegisterCounter("x.y", on).second);
    // The family's names stay while one member does; its series goes at once.
    EXPECT_TRUE(one.Unregister("x.y"));
    // The same call that failed above now succeeds, as the series was released with its metric.
    // The family has two members again, the unlabelled counter and this one.
    EXPECT_FALSE(r.WithLabels({{"a_b", "1"}}).GetOrRegisterCounter("x.y", on).second);
    EXPECT_TRUE(r.GetOrRegisterGauge("x/y_total", on).second);
    // Removes only the unlabelled member. The labelled one has to go through a handle with the
    // same labels, and only after both are gone does the gauge get the name.
    EXPECT_TRUE(r.Unregister("x.y"));
    EXPECT_TRUE(r.WithLabels({{"a_b", "1"}}).Unregister("x.y"));
    EXPECT_FALSE(r.GetOrRegisterGauge("x/y_total", on).second);
    EXPECT_EQ(listing(r), (std::vector<std::string>{"x/y_total:gauge"}));
}

TEST(Registry, RegisterGetUnregister) {
    const Registry r = NewRegistry();
    const Gauge g = NewGauge(on);
    EXPECT_FALSE(r.Register("g", g));
    // A different gauge of the same kind, so the answer is a duplicate and not a kind error.
    // `Register` refuses a taken name even here, where get-or-register would return the metric
    // already there.
    const Error dup = r.Register("g", NewGauge(on));
    EXPECT_EQ(dup.message(), "duplicate metric \"g\"");
    EXPECT_NE(dup.as<DuplicateError>(), nullptr);
    // The no-op form is not registered, and that is no error.
    EXPECT_FALSE(r.Register("noop", Counter()));
    EXPECT_FALSE(r.Get("noop"));
    EXPECT_EQ(r.Register("", g), ErrEmptyName);
    EXPECT_EQ(r.GetOrRegisterCounter("", on).second, ErrEmptyName);
    EXPECT_EQ(ErrEmptyName.Error(), "metric name is empty");

    const std::optional<Metric> got = r.Get("g");
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<Gauge>(*got), g);
    EXPECT_TRUE(r.Unregister("g"));
    EXPECT_FALSE(r.Unregister("g"));
    EXPECT_FALSE(r.Get("g"));
    // The name is free for any kind again.
    EXPECT_FALSE(r.GetOrRegisterMeter("g", on).second);
}

TEST(Registry, VisitsInNameOrderWithChildren) {
    const Registry r = NewRegistry();
    const Registry p2p = r.WithPrefix("p2p/");
    // Given as peer, then dir, but held sorted by name, which is why the listings below show dir
    // first.
    const Registry peer = p2p.WithLabels({{"peer", "b"}, {"dir", "in"}});
    ASSERT_FALSE(r.GetOrRegisterTimer("zeta", on).second);
    ASSERT_FALSE(r.GetOrRegisterGauge("alpha", on).second);
    ASSERT_FALSE(peer.GetOrRegisterCounter("bytes", on).second);
    // Made from `p2p` and not from `peer`, so it carries no `dir` label.
    ASSERT_FALSE(p2p.WithLabels({{"peer", "a"}}).GetOrRegisterCounter("bytes", on).second);
    ASSERT_FALSE(p2p.GetOrRegisterMeter("dials", on).second);
    // A child's label replaces its parent's label of that name.
    ASSERT_FALSE(peer.WithLabels({{"peer", "c"}}).GetOrRegisterCounter("bytes", on).second);
    ASSERT_FALSE(p2p.GetOrRegisterBucketHistogram("lat", DefBuckets(), on).second);
    ASSERT_FALSE(p2p.WithPrefix("disc/").GetOrRegisterHistogram("rtt", on).second);
    r.Describe("p2p/bytes", "Bytes moved");
    // Registration began with zeta, so this order is the registry's own. Within p2p/bytes the sets
    // are compared label by label, and "dir" sorts before "peer", so {dir=in,peer=c} comes ahead
    // of {peer=a}.
    EXPECT_EQ(listing(r), (std::vector<std::string>{
                              "alpha:gauge",
                              "p2p/bytes{dir=in,peer=b}:counter",
                              "p2p/bytes{dir=in,peer=c}:counter",
                              "p2p/bytes{peer=a}:counter",
                              "p2p/dials:meter",
                              "p2p/disc/rtt:histogram",
                              "p2p/lat:bucket_histogram",
                              "zeta:timer",
                          }));
    // A child sees its own: its prefix, and its labels among the entry's.
    EXPECT_EQ(listing(peer), (std::vector<std::string>{"p2p/bytes{dir=in,peer=b}:counter"}));
    // Three label sets of bytes, then dials, disc/rtt and lat. The names alpha and zeta lack the
    // prefix.
    EXPECT_EQ(listing(p2p).size(), 6u);
    for (const Entry& e : r.Entries())
        EXPECT_EQ(e.Help, e.Name == "p2p/bytes" ? "Bytes moved" : "") << e.Name;
    EXPECT_EQ(peer.Prefix(), "p2p/");
    EXPECT_EQ(peer.GetLabels(), (Labels{{"dir", "in"}, {"peer", "b"}}));
    // The same name through the child and with its full name from the root.
    auto [viaChild, e1] = peer.GetOrRegisterCounter("bytes", on);
    ASSERT_FALSE(e1);
    // The labels are in a different order from the listing and the prefix is spelled out in the
    // name, yet this finds the child's metric: identity is the full name plus the sorted label
    // set.
    const std::optional<Metric> viaRoot =
        r.WithLabels({{"peer", "b"}, {"dir", "in"}}).Get("p2p/bytes");
    ASSERT_TRUE(viaRoot);
    EXPECT_EQ(std::get<Counter>(*viaRoot), viaChild);
}

TEST(Registry, SnapshotsByKind) {
    const Registry r = NewRegistry();
    r.GetOrRegisterCounter("c", on).first.Inc(4);
    r.GetOrRegisterGauge("g", on).first.Update(-2);
    r.GetOrRegisterBucketHistogram("b", {1}, on).first.Update(0.5);
    std::vector<AnySnapshot> got;
    r.Each([&](const Entry& e) { got.push_back(e.Snapshot()); });
    ASSERT_EQ(got.size(), 3u);
    // Results come in name order, so b is first although it was registered last. The value 0.5
    // falls under the bound 1, and the second count is for values above the last bound, hence {1,
    // 0}.
    EXPECT_EQ(std::get<BucketSnapshot>(got[0]).Counts, (std::vector<std::uint64_t>{1, 0}));
    EXPECT_EQ(std::get<CounterSnapshot>(got[1]).Count, 4);
    EXPECT_EQ(std::get<GaugeSnapshot>(got[2]).Value, -2);
}

TEST(Registry, SwitchOffRegistersNothing) {
    const Registry r = NewRegistry();
    auto [c, err] = r.GetOrRegisterCounter("c");  // follows Enabled, which is off
    EXPECT_FALSE(err);
    EXPECT_FALSE(c.Live());
    auto [m, err2] = r.GetOrRegisterMeter("m", Gate::Expensive);
    EXPECT_FALSE(err2);
    EXPECT_FALSE(m.Live());
    EXPECT_TRUE(r.Entries().empty());
    // The empty default registry takes nothing either.
    const Registry none;
    EXPECT_FALSE(none.Valid());
    // Even the gate that ignores the switch gives a no-op metric here, as there is no store to
    // register into.
    EXPECT_FALSE(none.GetOrRegisterCounter("c", on).first.Live());
    EXPECT_FALSE(none.Register("c", NewCounter(on)));
    EXPECT_TRUE(none.Entries().empty());
}

TEST(Registry, DefaultRegistry) {
    EXPECT_FALSE(GetOrRegisterCounter("default/off").first.Live());
    // This timer stays in the process-wide registry after the test, since nothing removes it.
    // Another test using the same name there would get this one back.
    auto [t, err] = GetOrRegisterTimer("default/t", on);
    ASSERT_FALSE(err);
    const std::optional<Metric> got = DefaultRegistry().Get("default/t");
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<Timer>(*got), t);
    EXPECT_FALSE(DefaultRegistry().Get("default/off"));
    EXPECT_EQ(&DefaultRegistry(), &DefaultRegistry());
}

}  // namespace
}  // namespace chainkit::metrics
