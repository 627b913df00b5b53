#include "platform/error/error.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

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

namespace {

/// Counts the copies made of it, so a result that copies its payload shows.
struct Counted {
    int* copies;
    explicit Counted(int* c) : copies(c) {}
    Counted(const Counted& o) : copies(o.copies) { ++*copies; }
    Counted(Counted&&) noexcept = default;
    Counted& operator=(const Counted&) = delete;
    Counted& operator=(Counted&&) = delete;
};

std::pair<Counted, Error> okFrom(Counted c) {
    return chainkit::Ok(std::move(c));
}
std::pair<std::unique_ptr<int>, Error> okMoveOnly() {
    return chainkit::Ok(std::make_unique<int>(7));
}
std::pair<std::string, Error> failed() {
    return chainkit::Fail{chainkit::NewError("no")};
}

TEST(Result, OkMovesItsPayload) {
    // A braced pair with untyped empty braces for the error copies once here;
    // Ok must make none.
    int copies = 0;
    const auto [c, err] = okFrom(Counted(&copies));
    EXPECT_EQ(copies, 0);
    EXPECT_FALSE(err);
    // A move-only payload only compiles through the forwarding constructor.
    const auto [p, perr] = okMoveOnly();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, 7);
    EXPECT_FALSE(perr);
}

TEST(Result, FailValueInitialisesAndKeepsTheError) {
    const auto [s, err] = failed();
    EXPECT_EQ(s, "");
    EXPECT_EQ(err.message(), "no");
}

}  // namespace
