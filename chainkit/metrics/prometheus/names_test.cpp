/*
 * Checks name mapping, name validation and escaping with tables of inputs and exact results. The
 * mapping table is also run through the validators, which ties the two together: a mapped name
 * must be valid, and a valid label name must come through unchanged.
 */
#include "chainkit/metrics/prometheus/names.hpp"

#include <gtest/gtest.h>

namespace chainkit::prometheus {
namespace {

TEST(Names, MetricAndLabelNames) {
    const struct {
        std::string_view in, want;  // by MetricName and LabelName alike
    } cases[] = {
        {"requests", "requests"},
        {"chain/head/block", "chain_head_block"},
        {"p2p.peers-in", "p2p_peers_in"},
        // Allowed in metric names, but only recording rules write it.
        {"rpc:calls", "rpc_calls"},
        {":x", "_x"},
        {"", "_"},
        {"1st", "_1st"},
        {"9", "_9"},
        // Names beginning with "__" are Prometheus' own.
        {"__name__", "_name__"},
        {"___", "_"},
        {"//x", "_x"},
        {"_x", "_x"},
        {"a b\n\"c\"", "a_b__c_"},
        // One '_' a byte, multi-byte characters too.
        {"gr\xc3\xb6\xc3\x9f"
         "e",
         "gr____e"},
        {std::string_view("a\0b", 3), "a_b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(MetricName(c.in), c.want);
        EXPECT_EQ(LabelName(c.in), c.want);
        // Mapped names must pass the metric and label checks even where the input was empty, began
        // with a digit or held bytes outside ASCII.
        EXPECT_TRUE(ValidMetricName(MetricName(c.in)));
        EXPECT_TRUE(ValidLabelName(LabelName(c.in)));
        // Mapping changes a name exactly when it breaks the label rules: "_x" is valid and stays,
        // ":x" is not and becomes "_x".
        EXPECT_EQ(ValidLabelName(c.in), c.in == c.want);
    }
}

// The rows with ':' are where the two checks part: "a:b" and ":" are metric names but not label
// names.
TEST(Names, Rules) {
    const struct {
        std::string_view name;
        bool metric, label;
    } cases[] = {
        {"a", true, true},     {"_", true, true},     {"a:b", true, false},
        {":", true, false},    {"__a", false, false}, {"_a_", true, true},
        {"a9", true, true},    {"9a", false, false},  {"", false, false},
        {"a-b", false, false}, {"a b", false, false}, {"\xc3\xa9", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ValidMetricName(c.name), c.metric);
        EXPECT_EQ(ValidLabelName(c.name), c.label);
    }
}

TEST(Names, Escaping) {
    // The label and help columns differ only in the row with double quotes, which HELP texts keep
    // as they are. The invalid rows include a sequence cut short by "b", an encoded surrogate and
    // an overlong form; each of their bad bytes gives its own replacement, so three bytes become
    // three.
    const struct {
        std::string_view in, label, help;
    } cases[] = {
        {"plain text", "plain text", "plain text"},
        {"", "", ""},
        {R"(C:\dir)", R"(C:\\dir)", R"(C:\\dir)"},
        {R"(say "hi")", R"(say \"hi\")", R"(say "hi")"},
        {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
        {"tab\tcr\r", "tab\tcr\r", "tab\tcr\r"},
        {"\\n", R"(\\n)", R"(\\n)"},
        // Valid UTF-8 stays; every byte that begins no valid sequence is U+FFFD.
        {"\xe2\x82\xac 5", "\xe2\x82\xac 5", "\xe2\x82\xac 5"},
        {"\xff", "\xef\xbf\xbd", "\xef\xbf\xbd"},
        {"a\xe2\x82"
         "b",
         "a\xef\xbf\xbd\xef\xbf\xbd"
         "b",
         "a\xef\xbf\xbd\xef\xbf\xbd"
         "b"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
         "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // Appended to what the buffer holds already.
        std::string label = "<", help = "<";
        AppendLabelValue(label, c.in);
        AppendHelp(help, c.in);
        // Drops the "<" put in beforehand. Had the call overwritten the buffer, the result would
        // lose its own first byte here and no longer match.
        EXPECT_EQ(std::string_view(label).substr(1), c.label);
        EXPECT_EQ(std::string_view(help).substr(1), c.help);
    }
}

}  // namespace
}  // namespace chainkit::prometheus
