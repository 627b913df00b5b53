#include "chainkit/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "chainkit/log/testing.hpp"

namespace chainkit::metrics {
namespace {

constexpr const char* on = "Enabling metrics collection";
constexpr const char* expensive = "Enabling expensive metrics collection";

TEST(Scan, Arguments) {
    const struct {
        const char* name;
        std::vector<const char*> args;
        bool enabled, enabledExpensive;
        std::vector<std::string> msgs;
    } cases[] = {
        {"program name only", {"prog"}, false, false, {}},
        {"no arguments at all", {}, false, false, {}},
        {"--metrics", {"prog", "--metrics"}, true, false, {on}},
        // Any number of leading dashes, or none.
        {"metrics", {"prog", "metrics"}, true, false, {on}},
        {"-metrics", {"prog", "-metrics"}, true, false, {on}},
        {"---metrics", {"prog", "---metrics"}, true, false, {on}},
        {"--metrics.expensive", {"prog", "--metrics.expensive"}, false, true, {expensive}},
        // Messages come in the order of the elements that caused them.
        {"expensive first",
         {"prog", "--metrics.expensive", "--metrics"},
         true,
         true,
         {expensive, on}},
        // Each switch is announced once.
        {"twice", {"prog", "--metrics", "--metrics"}, true, false, {on}},
        // Exact, case-sensitive matches only; nothing but dashes is trimmed.
        {"=true", {"prog", "--metrics=true"}, false, false, {}},
        {"capital", {"prog", "--Metrics"}, false, false, {}},
        {"suffix", {"prog", "--metricsx"}, false, false, {}},
        {"trailing blank", {"prog", "--metrics "}, false, false, {}},
        {"leading blank", {"prog", " --metrics"}, false, false, {}},
        {"dashes only", {"prog", "--"}, false, false, {}},
        {"empty", {"prog", ""}, false, false, {}},
        // Element 0 counts too.
        {"named metrics", {"metrics"}, true, false, {on}},
        // The scan never stops early.
        {"late match", {"prog", "x", "y", "--metrics.expensive"}, false, true, {expensive}},
    };
    for (const auto& [name, args, wantEnabled, wantExpensive, msgs] : cases) {
        SCOPED_TRACE(name);
        log::testing::RootRecorder rec;
        bool enabled = false, enabledExpensive = false;
        scan(args, enabled, enabledExpensive);
        EXPECT_EQ(enabled, wantEnabled);
        EXPECT_EQ(enabledExpensive, wantExpensive);
        std::vector<std::string> got;
        for (const log::Record& r : rec.records) {
            got.emplace_back(r.Msg);
            EXPECT_EQ(r.Lvl, log::LvlInfo);
            EXPECT_TRUE(r.Ctx.empty());
            // skipLevel makes the scan itself the call site.
            EXPECT_EQ(r.Call.function, "scan");
        }
        EXPECT_EQ(got, msgs);
    }
}

TEST(Scan, SwitchesAlreadyOnAreNotAnnouncedAgain) {
    log::testing::RootRecorder rec;
    bool enabled = true, enabledExpensive = false;
    const char* args[] = {"prog", "--metrics"};
    scan(args, enabled, enabledExpensive);
    EXPECT_TRUE(rec.records.empty());
}

TEST(Switches, OffUnderTheTestRunner) {
    // ctest passes no metrics argument: start-up left both off.
    EXPECT_FALSE(Enabled);
    EXPECT_FALSE(EnabledExpensive);
}

}  // namespace
}  // namespace chainkit::metrics
