// The protobuf exposition of a registry of 200 native histograms (2000 values
// each, spread over about 60 buckets) and 200 counters: `prometheus::Protobuf`,
// encoded by hand, against the same families built as libprotobuf messages
// (code generated from Prometheus' metrics.proto) and serialized delimited.
// Both take the registry's entries and snapshots (timed alone as well), so
// the difference is the encoding.
#include <benchmark/benchmark.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/delimited_message_util.h>

#include <random>
#include <string>

#include "chainkit/metrics/prometheus/protobuf.hpp"
#include "metrics.pb.h"

namespace {

using namespace chainkit;
namespace pb = io::prometheus::client;

const metrics::Registry& registry() {
    static const metrics::Registry r = [] {
        metrics::Registry reg = metrics::NewRegistry();
        // The fixed seed makes the samples the same from run to run. Log-normal values are all
        // above zero, with a median of e^-4, about 0.018, so the data lies on the positive side of
        // the histograms.
        std::mt19937_64 rng(1);
        std::lognormal_distribution<double> d(-4, 1);
        for (int k = 0; k < 200; ++k) {
            // Each k has its own `id` label, so the two names yield 200 series each.
            const metrics::Registry child = reg.WithLabels({{"id", std::to_string(k)}});
            const auto h =
                child.GetOrRegisterNativeHistogram("rpc/seconds", {}, metrics::Gate::Always).first;
            for (int i = 0; i < 2000; ++i) h.Observe(d(rng));
            child.GetOrRegisterCounter("rpc/calls", metrics::Gate::Always).first.Inc(k);
        }
        return reg;
    }();
    return r;
}

void BM_HandEncoded(benchmark::State& state) {
    const metrics::Registry& r = registry();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string out = prometheus::Protobuf(r);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HandEncoded);

/// Spans and deltas, the runs as the hand encoder takes them.
void spans(const std::vector<metrics::NativeSnapshot::Span>& runs, std::int32_t offset,
           const std::vector<std::uint64_t>& counts,
           google::protobuf::RepeatedPtrField<pb::BucketSpan>* sp,
           google::protobuf::RepeatedField<std::int64_t>* deltas) {
    // Example: with offset 3, counts 5 7 0 0 0 4 and runs at 3 (length 2) and 8 (length 1), the
    // spans are (3, 2) and (3, 1), the second offset being 8 - 5, and the deltas are 5, 2, -3.
    std::int64_t end = 0, prev = 0;
    for (const auto& run : runs) {
        pb::BucketSpan* s = sp->Add();
        // `Add` has already run, so a size of 1 means the first span. Its offset is the bucket
        // index itself; later ones give the gap since the previous run's end.
        s->set_offset(static_cast<std::int32_t>(sp->size() == 1 ? run.Start : run.Start - end));
        s->set_length(run.Length);
        for (std::uint32_t i = 0; i < run.Length; ++i) {
            // `counts[0]` belongs to bucket `offset`, so a run's index is taken relative to it. No
            // run may start below `offset`, or the cast would wrap to a huge index.
            const auto c =
                static_cast<std::int64_t>(counts[static_cast<std::size_t>(run.Start - offset) + i]);
            deltas->Add(c - prev);
            // `prev` carries over from run to run: the first delta of a run is relative to the
            // last bucket of the run before, not to the empty gap.
            prev = c;
        }
        end = std::int64_t{run.Start} + run.Length;
    }
}

void BM_Libprotobuf(benchmark::State& state) {
    const metrics::Registry& r = registry();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out;
        {
            google::protobuf::io::StringOutputStream os(&out);
            pb::MetricFamily calls, seconds;
            calls.set_name("rpc_calls_total");
            calls.set_help("rpc/calls");
            calls.set_type(pb::COUNTER);
            seconds.set_name("rpc_seconds");
            seconds.set_help("rpc/seconds");
            seconds.set_type(pb::HISTOGRAM);
            for (const metrics::Entry& e : r.Entries()) {
                // Anything that is not a counter is treated as a native histogram. That holds
                // because `registry` makes just these two kinds; another would make `std::get`
                // throw `std::bad_variant_access`.
                const bool counter = e.Kind() == metrics::Kind::Counter;
                // Both operands are lvalues of one type, so the conditional yields the family
                // itself and `add_metric` doesn't act on a copy.
                pb::Metric* m = (counter ? calls : seconds).add_metric();
                for (const metrics::Label& l : e.Labels) {
                    pb::LabelPair* p = m->add_label();
                    p->set_name(l.Name);
                    p->set_value(l.Value);
                }
                const metrics::AnySnapshot any = e.Snapshot();
                if (counter) {
                    m->mutable_counter()->set_value(
                        static_cast<double>(std::get<metrics::CounterSnapshot>(any).Count));
                    continue;
                }
                const auto& s = std::get<metrics::NativeSnapshot>(any);
                pb::Histogram* h = m->mutable_histogram();
                h->set_sample_count(s.Count);
                h->set_sample_sum(s.Sum);
                h->set_schema(s.Schema);
                h->set_zero_threshold(s.ZeroThreshold);
                h->set_zero_count(s.ZeroCount);
                spans(s.NegativeSpans(), s.NegativeOffset, s.Negative, h->mutable_negative_span(),
                      h->mutable_negative_delta());
                spans(s.PositiveSpans(), s.PositiveOffset, s.Positive, h->mutable_positive_span(),
                      h->mutable_positive_delta());
            }
            // Entries of both kinds may arrive mixed, so each family is collected whole and
            // written afterwards, with its length in front as a varint.
            google::protobuf::util::SerializeDelimitedToZeroCopyStream(calls, &os);
            google::protobuf::util::SerializeDelimitedToZeroCopyStream(seconds, &os);
        }
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Libprotobuf);

// What both spend before encoding: the entries and their snapshots.
void BM_SnapshotsOnly(benchmark::State& state) {
    const metrics::Registry& r = registry();
    for (auto _ : state) {
        for (const metrics::Entry& e : r.Entries()) {
            const metrics::AnySnapshot any = e.Snapshot();
            // Passing the address makes the compiler keep the snapshot even though nobody reads
            // it.
            benchmark::DoNotOptimize(&any);
        }
    }
}
BENCHMARK(BM_SnapshotsOnly);

}  // namespace
