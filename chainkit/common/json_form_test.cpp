// The chain text types as fields of a record that the JSON writer and reader
// handle: each writes its MarshalText as a JSON string and reads it back
// through its own UnmarshalJSON.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "chainkit/common/hexutil/json.hpp"
#include "chainkit/common/types.hpp"
#include "platform/json/marshal.hpp"
#include "platform/json/record.hpp"
#include "platform/json/unmarshal.hpp"

namespace test {

struct Texts {
    chainkit::common::Hash H;
    chainkit::common::Address A;
    chainkit::hexutil::Bytes B;
    chainkit::hexutil::Big N;
    chainkit::hexutil::Uint64 U64;
    chainkit::hexutil::Uint U;
    friend bool operator==(const Texts&, const Texts&) = default;
};

}  // namespace test

template <>
struct chainkit::json::Record<test::Texts> {
    using T = test::Texts;
    static constexpr std::string_view name = "Texts";
    static constexpr Type type{"test.Texts"};
    static constexpr std::tuple fields{
        Field{"H", "h", &T::H}, Field{"A", "a", &T::A},       Field{"B", "b", &T::B},
        Field{"N", "n", &T::N}, Field{"U64", "u64", &T::U64}, Field{"U", "u", &T::U},
    };
};

namespace {

using chainkit::json::Marshal;
using chainkit::json::Unmarshal;

TEST(JsonForm, TextTypesWriteTheirMarshalText) {
    test::Texts t;
    t.H[0] = 0xab;
    t.H[31] = 0x01;
    t.A[0] = 0xAB;  // written lowercase, not checksum-cased
    t.A[19] = 0xcd;
    t.B.bytes = {0x00, 0xff};
    t.N.value = chainkit::BigInt(255);
    t.U64.value = 0;
    t.U.value = 4096;
    const auto [out, err] = Marshal(t);
    ASSERT_FALSE(err);
    EXPECT_EQ(out, R"({"h":"0xab)" + std::string(60, '0') + R"(01","a":"0xab)" +
                       std::string(36, '0') +
                       R"(cd","b":"0x00ff","n":"0xff","u64":"0x0","u":"0x1000"})");
    test::Texts back;
    ASSERT_EQ(Unmarshal(out, back).message(), "");
    EXPECT_EQ(back, t);
    EXPECT_EQ(Marshal(back).first, out);

    // Written, if never read back: a negative Big.
    t.N.value = chainkit::BigInt(-255);
    EXPECT_NE(Marshal(t).first.find(R"("n":"-0xff")"), std::string::npos);
}

TEST(JsonForm, TopLevelQuantity) {
    const auto [out, err] = Marshal(chainkit::hexutil::Uint64{255});
    ASSERT_FALSE(err);
    EXPECT_EQ(out, R"("0xff")");
}

}  // namespace
