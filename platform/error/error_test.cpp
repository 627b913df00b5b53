#include "platform/error/error.hpp"

#include <gtest/gtest.h>

namespace {

using chainkit::Error;

class KindA final : public chainkit::ErrorBase {
public:
    constexpr KindA() = default;
    std::string Error() const override { return "a"; }
};

constinit const KindA sharedA;

TEST(Error, EmptyMeansSuccess) {
    Error e;
    EXPECT_FALSE(e);
    EXPECT_EQ(e.message(), "");
    EXPECT_EQ(e.as<KindA>(), nullptr);
}

TEST(Error, IdentityNotText) {
    // Two errors with one text are still two errors; copies keep identity.
    const Error a = Error::shared(sharedA);
    const Error b = Error::make<KindA>();
    const Error a2 = a;
    EXPECT_EQ(a, a2);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.message(), b.message());
    EXPECT_NE(b.as<KindA>(), nullptr);
    EXPECT_EQ(chainkit::NewError("a").as<KindA>(), nullptr);
}

TEST(Error, OwnedErrorLivesWhileReferenced) {
    // ASan reports a use after free or a leak if the counting is off.
    Error outer;
    {
        Error e = chainkit::NewError("boom");
        Error copy = e;
        outer = copy;
        Error moved = std::move(e);
        EXPECT_EQ(moved, outer);
    }
    EXPECT_EQ(outer.message(), "boom");
    outer = Error();
    EXPECT_FALSE(outer);
}

}  // namespace
