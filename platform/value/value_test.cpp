/*
 * Checks which form of storage a Value picks for what it is built from, and what verbose() then
 * prints for it. The small structs at the top vary in the text functions they offer, in size, and
 * in having a formatter or equality, so that they steer construction towards different holders and
 * text forms. The tests look at the outcome through storage() and as<T>(), through any() for the
 * shared holder and its recorded flags, or through Func for callables. The fmt specialisation
 * stands between two halves of the namespace because it must be declared before anything formats a
 * Printed.
 */
#include "platform/value/value.hpp"

#include <gtest/gtest.h>

#include <array>

#include "platform/bigint/bigint.hpp"

namespace chainkit::value {
namespace {

struct Named {
    std::string String() const { return "named"; }
};
struct Term {
    std::string String() const { return "long form"; }
    std::string TerminalString() const { return "short"; }
};
// Offers both texts on purpose: verbose() must give "it failed", so a result of "not this" means
// the precedence was turned round.
struct Failure {
    std::string Error() const { return "it failed"; }
    std::string String() const { return "not this"; }
};
// Has no text function and no formatter, so it shows the fallback forms. Its equality lets two
// separately held copies be compared.
struct Plain {
    int x = 0;
    friend bool operator==(const Plain&, const Plain&) = default;
};
struct Printed {
    int x = 7;
};
enum class Color { red };
/// A small plain value that writes its own text, as hashes do.
struct Digest {
    std::array<std::uint8_t, 32> b{};
    std::string String() const {
        std::string s;
        AppendString(s);
        return s;
    }
    void AppendString(std::string& out) const {
        // Letters wrap after 26: byte 25 gives 'z', 26 gives 'a' again and 31 gives 'f'. Bytes 0
        // to 31 therefore read as the alphabet followed by "abcdef".
        for (std::uint8_t x : b) out += static_cast<char>('a' + x % 26);
    }
    std::string TerminalString() const { return String().substr(0, 3); }
    friend bool operator==(const Digest&, const Digest&) = default;
};
/// Too big to be held in place.
struct BigDigest {
    // One byte more than Digest's 32, with the appending form kept, so a missing AppendString
    // cannot be why it goes to the shared holder.
    std::array<std::uint8_t, 33> b{};
    std::string String() const { return "big"; }
    void AppendString(std::string& out) const { out += "big"; }
};

}  // namespace
}  // namespace chainkit::value

template <>
struct fmt::formatter<chainkit::value::Printed> : fmt::formatter<int> {
    // The parsing is inherited from the int formatter, but the number is written with a plain {},
    // so a width or base in the format string has no effect here. Doubled braces print as single
    // ones: x = 7 gives "{x:7}".
    auto format(const chainkit::value::Printed& p, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{{x:{}}}", p.x);
    }
};

namespace chainkit::value {
namespace {

template <class T>
bool holds(const Value& v) {
    // Asks for the exact alternative, with no conversion between widths. It compiles only for a T
    // that occurs exactly once in the variant.
    return std::holds_alternative<T>(v.storage());
}

TEST(Value, IntegersGoToTheirWidth) {
    // Exact widths are what the formatter's rows match on.
    EXPECT_TRUE(holds<std::int8_t>(Value(static_cast<signed char>(-1))));
    EXPECT_TRUE(holds<std::int16_t>(Value(short{1})));
    EXPECT_TRUE(holds<std::int32_t>(Value(1)));
    // long and long long are distinct types even where both have 64 bits, and std::int64_t names
    // just one of them. Both must be accepted and end in the same alternative.
    EXPECT_TRUE(holds<std::int64_t>(Value(1L)));
    EXPECT_TRUE(holds<std::int64_t>(Value(1LL)));
    EXPECT_TRUE(holds<std::uint8_t>(Value(static_cast<unsigned char>(1))));
    EXPECT_TRUE(holds<std::uint16_t>(Value(static_cast<unsigned short>(1))));
    EXPECT_TRUE(holds<std::uint32_t>(Value(1u)));
    EXPECT_TRUE(holds<std::uint64_t>(Value(std::size_t{1})));
    EXPECT_TRUE(holds<bool>(Value(true)));
    EXPECT_TRUE(holds<float>(Value(1.0f)));
    EXPECT_TRUE(holds<double>(Value(1.0)));
    // Characters and enums are not numbers: they go to the holder.
    EXPECT_NE(Value('a').any(), nullptr);
    EXPECT_NE(Value(Color::red).any(), nullptr);
}

TEST(Value, AbsentForms) {
    // Each of these means "no value" and must print as such, not crash.
    const char* none = nullptr;
    EXPECT_TRUE(Value().absent());
    EXPECT_TRUE(Value(nullptr).absent());
    // A typed null, unlike the nullptr literal above, takes the route of C strings, where reading
    // the text would be undefined.
    EXPECT_TRUE(Value(none).absent());
    EXPECT_TRUE(Value(Error()).absent());
    EXPECT_EQ(verbose(Value()), "<nil>");
}

TEST(Value, StringsAreOwned) {
    std::string s = "a text longer than the small buffer";
    const Value v(s);
    // The new text has the same 35 characters, so it overwrites the buffer in use. Had v merely
    // pointed there, the check below would see a row of x.
    s.assign(s.size(), 'x');
    ASSERT_NE(v.as<std::string>(), nullptr);
    EXPECT_EQ(*v.as<std::string>(), "a text longer than the small buffer");
    // The pointer from as() leads into a temporary Value, which lives just to the end of the
    // comparison; do not store it.
    EXPECT_EQ(*Value(std::string_view("view")).as<std::string>(), "view");
}

TEST(Value, HolderRecordsTextForms) {
    const Value named(Named{}), term(Term{}), failure(Failure{}), plain(Plain{});
    EXPECT_TRUE(named.any()->hasString);
    EXPECT_FALSE(named.any()->hasTerminalString);
    EXPECT_TRUE(term.any()->hasTerminalString);
    EXPECT_EQ(term.any()->terminalString(), "short");
    EXPECT_TRUE(failure.any()->hasErrorText);
    EXPECT_EQ(failure.any()->errorText(), "it failed");
    EXPECT_FALSE(plain.any()->hasString || plain.any()->hasErrorText);
    // Exact type tests: a Plain is not a Named.
    EXPECT_NE(plain.as<Plain>(), nullptr);
    EXPECT_EQ(plain.as<Named>(), nullptr);
    // Each side has a holder of its own, so equality has to come from Plain's operator== and not
    // from sharing one object.
    EXPECT_EQ(Value(Plain{3}), Value(Plain{3}));
    EXPECT_FALSE(Value(Plain{3}) == Value(Plain{4}));
}

TEST(Value, SmallTextValuesAreHeldInPlace) {
    Digest d;
    for (std::size_t i = 0; i < d.b.size(); ++i) d.b[i] = static_cast<std::uint8_t>(i);
    const Value v(d);
    // Must stop the test on failure, since std::get<Inline> below would throw for another
    // alternative.
    ASSERT_TRUE(holds<Inline>(v));
    EXPECT_EQ(v.any(), nullptr);
    // A copy of the bytes: changing the original later changes nothing held.
    d.b[0] = 25;
    ASSERT_NE(v.as<Digest>(), nullptr);
    // The held first byte is still 0, while d now has 25 there.
    EXPECT_EQ(v.as<Digest>()->b[0], 0);
    EXPECT_EQ(v.as<Named>(), nullptr);
    EXPECT_EQ(v.as<BigDigest>(), nullptr);
    const Inline& in = std::get<Inline>(v.storage());
    EXPECT_EQ(in.string(), "abcdefghijklmnopqrstuvwxyzabcdef");
    std::string out = "x=";
    // Appends behind what the string already holds, so the "x=" must survive.
    in.appendString(out);
    EXPECT_EQ(out, "x=abcdefghijklmnopqrstuvwxyzabcdef");
    EXPECT_TRUE(in.kind().hasTerminalString);
    EXPECT_EQ(in.terminalString(), "abc");
    EXPECT_EQ(verbose(v), "abcdefghijklmnopqrstuvwxyzabcdef");
    EXPECT_EQ(v, Value(*v.as<Digest>()));
    // d has differed from the held copy since its first byte was changed: its text starts with "z"
    // instead of "a".
    EXPECT_FALSE(v == Value(d));
    EXPECT_FALSE(v == Value(Named{}));
    // Larger ones, pointers to small ones, and types without the appending
    // form keep the shared holder.
    const Digest* p = &d;
    EXPECT_NE(Value(BigDigest{}).any(), nullptr);
    EXPECT_NE(Value(p).any(), nullptr);
    // The pointer form follows the object as it is now, so both sides start with "zbc", unlike v,
    // which still prints "abc".
    EXPECT_EQ(verbose(Value(p)), d.String());
    EXPECT_NE(Value(Term{}).any(), nullptr);
}

TEST(Value, NullReferenceIsAbsentRef) {
    const Named* none = nullptr;
    const Plain* plain = nullptr;
    const Named one;
    // The pointer's static type, with its String, is what makes a null one an absent reference;
    // the holder itself exists, as any() is dereferenced here.
    EXPECT_TRUE(Value(none).any()->absentRef);
    EXPECT_FALSE(Value(&one).any()->absentRef);
    // A null pointer to a type without text forms is no absent reference.
    EXPECT_FALSE(Value(plain).any()->absentRef);
    EXPECT_EQ(verbose(Value(none)), "<nil>");
    EXPECT_EQ(verbose(Value(&one)), "named");
}

TEST(Value, VerboseText) {
    const BigInt big(-12345);
    const BigInt* noBig = nullptr;
    const struct {
        Value v;
        std::string want;
    } cases[] = {
        {Value(5), "5"},
        {Value(-1.5), "-1.5"},
        {Value(false), "false"},
        {Value("s t"), "s t"},
        {Value(NewError("boom")), "boom"},
        {Value(&big), "-12345"},
        {Value(noBig), "<nil>"},
        // Error text wins over String.
        {Value(Failure{}), "it failed"},
        {Value(Named{}), "named"},
        // A formatter shows what C++ cannot reflect.
        {Value(Printed{}), "{x:7}"},
        {Value(clock::Time::At(0)), "1970-01-01T00:00:00+0000"},
        {Value(List{Value(1), Value("a"), Value()}), "[1 a <nil>]"},
        {Value([](int) { return 1; }), "func(params=1, results=1)"},
    };
    for (const auto& [v, want] : cases) {
        SCOPED_TRACE(want);
        EXPECT_EQ(verbose(v), want);
    }
    // Without a formatter the placeholder names the type.
    EXPECT_NE(verbose(Value(Plain{})).find("Plain"), std::string::npos);
    // Only the type's name and the opening brace are checked, as the exact spelling of a type name
    // may differ between compilers.
    EXPECT_EQ(verbose(Value(Plain{})).front(), '{');
}

int plainFunction() {
    return 42;
}

TEST(Value, FunctionsKnowTheirArity) {
    const struct {
        Value v;
        // Results follow the return type: void counts 0, a tuple or pair counts its elements (int,
        // string and bool make 3), and another type counts 1.
        std::size_t params, results;
    } cases[] = {
        {Value([] { return 1; }), 0, 1},
        {Value([] {}), 0, 0},
        {Value([] {
             return std::tuple<int, std::string, bool>{1, "a", true};
         }),
         0, 3},
        {Value([] {
             return std::pair<int, int>{1, 2};
         }),
         0, 2},
        {Value([](int, int) { return 0; }), 2, 1},
        {Value(&plainFunction), 0, 1},
        {Value(plainFunction), 0, 1},
        {Value(std::function<int()>([] { return 3; })), 0, 1},
    };
    for (const auto& [v, params, results] : cases) {
        SCOPED_TRACE(verbose(v));
        const Func* f = v.as<Func>();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->params(), params);
        EXPECT_EQ(f->results(), results);
    }
    // A generic lambda's parameters are unknown: not a function.
    EXPECT_EQ(Value([](auto) { return 1; }).as<Func>(), nullptr);
}

TEST(Value, FunctionCallGivesResultsInOrder) {
    // Captured by reference, so it shows that building the Value does not run the function and
    // that call() runs it exactly once.
    int calls = 0;
    const Value v([&calls] {
        ++calls;
        return std::tuple<int, std::string>{7, "x"};
    });
    const List r = v.as<Func>()->call();
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], Value(7));
    EXPECT_EQ(r[1], Value("x"));
    EXPECT_EQ(Value(plainFunction).as<Func>()->call(), List{Value(42)});
    EXPECT_TRUE(Value([] {}).as<Func>()->call().empty());
    // call() takes no arguments, so a function that wants one cannot be run through it and must
    // throw.
    EXPECT_THROW(Value([](int) { return 1; }).as<Func>()->call(), std::logic_error);
}

}  // namespace
}  // namespace chainkit::value
