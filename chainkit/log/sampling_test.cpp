/*
 * Checks which log calls a Sampler lets through and the count of skipped calls that the next
 * passing record carries. Each test sends a known number of calls through Sampled into a Recorder,
 * then compares the records kept with the calls expected to pass. Where sampling is on, the
 * interval is one hour except in the new-interval test, so results depend on call counts and not
 * on timing. skippedOf reads the count back from a record's last key/value pair.
 */
#include "chainkit/log/sampling.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chainkit/log/handler.hpp"
#include "chainkit/log/testing.hpp"

namespace chainkit::log {
namespace {

using namespace std::chrono_literals;

/// The `skipped` value of a record, if it has one (always its last pair).
std::optional<std::uint64_t> skippedOf(const Record& r) {
    // The size test comes first because size() - 2 would wrap around on an empty list, and the
    // null test guards the dereference after it.
    if (r.Ctx.size() < 2 || r.Ctx[r.Ctx.size() - 2].as<std::string>() == nullptr ||
        *r.Ctx[r.Ctx.size() - 2].as<std::string>() != sampledKey) {
        return std::nullopt;
    }
    const std::uint64_t* n = r.Ctx.back().as<std::uint64_t>();
    if (n == nullptr) {
        // Non-fatal, since gtest's ASSERT macros cannot be used in a function that returns a
        // value. The nullopt alone would look like a record with no count.
        ADD_FAILURE() << "skipped is no uint64";
        return std::nullopt;
    }
    return *n;
}

TEST(Sampling, OffPassesEveryCallAndCountsNothing) {
    testing::Recorder rec;
    const logger l(rec.handler());
    Sampler off;
    for (int i = 0; i < 100; ++i) Sampled(l, off).Info("m", "i", i);
    ASSERT_EQ(rec.records.size(), 100u);
    // Two values are just the "i" pair, so no skipped pair was added.
    for (const Record& r : rec.records) EXPECT_EQ(r.Ctx.size(), 2u);
}

TEST(Sampling, FirstNThenEveryMthWithTheSkippedCounted) {
    const struct {
        std::uint32_t first, thereafter;
        std::vector<int> passing;  // 1-based calls out of 20
    } cases[] = {
        {3, 4, {1, 2, 3, 7, 11, 15, 19}},
        {1, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
        {0, 5, {5, 10, 15, 20}},
        {2, 0, {1, 2}},
        {5, 100, {1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " then every " + std::to_string(c.thereafter));
        testing::Recorder rec;
        const logger l(rec.handler());
        Sampler s(
            {.first = c.first, .thereafter = c.thereafter, .interval = std::chrono::hours(1)});
        for (int i = 1; i <= 20; ++i) Sampled(l, s).Warn("m", "call", i);
        // Fatal on a mismatch, because the loop below indexes both lists by k.
        ASSERT_EQ(rec.records.size(), c.passing.size());
        int previous = 0;
        for (std::size_t k = 0; k < c.passing.size(); ++k) {
            const Record& r = rec.records[k];
            ASSERT_NE(r.Ctx[1].as<std::int32_t>(), nullptr);
            EXPECT_EQ(*r.Ctx[1].as<std::int32_t>(), c.passing[k]);
            EXPECT_EQ(r.Lvl, LvlWarn);
            // Calls lost between two passing ones: with {3, 4}, call 7 follows call 3, so 7 - 3 -
            // 1 = 3. Starting previous at 0 covers {0, 5}, where call 5 reports 4.
            const std::uint64_t gap = static_cast<std::uint64_t>(c.passing[k] - previous - 1);
            if (gap == 0) {
                // With nothing skipped the pair is left out, not written as 0.
                EXPECT_EQ(skippedOf(r), std::nullopt);
            } else {
                EXPECT_EQ(skippedOf(r), gap);
            }
            previous = c.passing[k];
        }
    }
}

TEST(Sampling, ANewIntervalLetsTheFirstNThroughAgain) {
    testing::Recorder rec;
    const logger l(rec.handler());
    // Long enough that a loaded machine's preemption does not end it early.
    Sampler s({.first = 2, .thereafter = 0, .interval = 300ms});
    int calls = 0;
    for (; calls < 10; ++calls) Sampled(l, s).Info("m");
    ASSERT_EQ(rec.records.size(), 2u);
    std::this_thread::sleep_for(400ms);
    // The end of an interval is seen within 64 skipped calls.
    while (rec.records.size() < 3 && calls < 200) {
        Sampled(l, s).Info("m");
        ++calls;
    }
    ASSERT_EQ(rec.records.size(), 3u);
    EXPECT_LE(calls, 10 + 64);
    // All calls so far except the three that passed. If the 11th call is the first through, it
    // reports 8.
    EXPECT_EQ(skippedOf(rec.records[2]), static_cast<std::uint64_t>(calls - 3));
    Sampled(l, s).Info("m");
    EXPECT_EQ(rec.records.size(), 4u);  // the second of the new interval
    // The record before this one already reported the skipped calls, so the count has started
    // again.
    EXPECT_EQ(skippedOf(rec.records[3]), std::nullopt);
}

TEST(Sampling, LevelsThatAreOffDoNotCountAndCallSitesAreTheCallers) {
    testing::Recorder rec;
    const logger l(LvlFilterHandler(LvlInfo, rec.handler()));
    Sampler s({.first = 1, .thereafter = 2, .interval = 1h});
    // Had these ten calls counted, "one" would not be the first call and would carry a skipped
    // count.
    for (int i = 0; i < 10; ++i) Sampled(l, s).Debug("off");
    Sampled(l, s).Info("one");
    const int line = __LINE__ + 1;
    Sampled(l, s).Info("two", "odd");  // skipped
    Sampled(l, s).Info("three", "odd");
    ASSERT_EQ(rec.records.size(), 2u);
    EXPECT_EQ(rec.records[0].Msg, "one");
    EXPECT_EQ(skippedOf(rec.records[0]), std::nullopt);
    EXPECT_EQ(rec.records[1].Msg, "three");
    // The odd list is repaired before the count is added.
    ASSERT_EQ(rec.records[1].Ctx.size(), 6u);
    EXPECT_EQ(*rec.records[1].Ctx[2].as<std::string>(), errorKey);
    EXPECT_EQ(skippedOf(rec.records[1]), 1u);
    // line is the number of the "two" call, so "three" sits one below it. Keep these statements on
    // adjacent lines.
    EXPECT_EQ(rec.records[1].Call.line, line + 1);
    EXPECT_TRUE(rec.records[1].Call.file.ends_with("sampling_test.cpp"));
}

TEST(Sampling, CritIsNeverSkipped) {
    testing::Recorder rec;
    const logger l(rec.handler());
    Sampler s({.first = 1, .thereafter = 0, .interval = 1h});
    for (int i = 0; i < 5; ++i) Sampled(l, s).Crit("dying", "i", i);
    Sampled(l, s).Info("first");
    Sampled(l, s).Info("skipped");
    // Five Crit records plus "first"; the second Info call exceeds first = 1 and is dropped.
    ASSERT_EQ(rec.records.size(), 6u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(rec.records[static_cast<std::size_t>(i)].Lvl, LvlCrit);
        EXPECT_EQ(skippedOf(rec.records[static_cast<std::size_t>(i)]), std::nullopt);
    }
    EXPECT_EQ(rec.records[5].Msg, "first");  // Crit took no place of the first N
}

TEST(Sampling, EachThreadCountsForItself) {
    testing::Recorder rec;
    const logger l(rec.handler());
    static Sampler s({.first = 5, .thereafter = 10, .interval = 1h});
    testing::withinOrAbort(60s, "sampling on several threads", [&] {
        std::vector<std::thread> ts;
        for (int t = 0; t < 8; ++t) {
            ts.emplace_back([&] {
                for (int i = 0; i < 1005; ++i) Sampled(l, s).Info("m");
            });
        }
        for (auto& t : ts) t.join();
    });
    // Per thread: 5, then every 10th of the 1000 after them.
    ASSERT_EQ(rec.records.size(), 8u * (5 + 100));
    std::uint64_t skipped = 0;
    for (const Record& r : rec.records) skipped += skippedOf(r).value_or(0);
    // Each thread's last call, 5 + 10 * 100 = 1005, is a passing one, so no skipped calls are left
    // unreported: 100 records of 9 make 900.
    EXPECT_EQ(skipped, 8u * 900);
}

}  // namespace
}  // namespace chainkit::log
