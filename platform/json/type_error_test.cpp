#include "platform/json/type_error.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using chainkit::Error;
using chainkit::json::NewTypeError;
using chainkit::json::Type;
using chainkit::json::UnmarshalTypeError;

TEST(UnmarshalTypeError, Text) {
    static constexpr Type pointT{"geo.Point"};
    const struct {
        UnmarshalTypeError err;
        std::string text;
    } cases[] = {
        // No record context: "into value".
        {{"string", pointT}, "json: cannot unmarshal string into value of type geo.Point"},
        // Record and key path both shown, joined by a dot.
        {{"number 1e3", pointT, "geo.Line", "from.x"},
         "json: cannot unmarshal number 1e3 into field geo.Line.from.x of type geo.Point"},
        // A field at the top level has no record name, but still says "field".
        {{"bool", pointT, "", "x"}, "json: cannot unmarshal bool into field .x of type geo.Point"},
    };
    for (const auto& [err, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(err.Error(), text);
    }
}

// The descriptor lives in memory the caller frees right after the call: the
// error must not keep a view of its name.
TEST(UnmarshalTypeError, OwnsTheTypeName) {
    Error e;
    {
        auto name = std::make_unique<std::string>("local.Transient");
        e = NewTypeError("non-string", Type{*name});
        name->assign(name->size(), '#');
    }
    const auto* te = e.as<UnmarshalTypeError>();
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->TypeName, "local.Transient");
    EXPECT_EQ(e.message(), "json: cannot unmarshal non-string into value of type local.Transient");
}

}  // namespace
