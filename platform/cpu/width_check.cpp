// Linked into the test binaries whose code takes vector steps. ctest runs each
// of them once per width, the wider steps turned off through glibc's tunables
// (GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2, ...), and names the width it wants
// in CHAINKIT_TEST_WIDTH. Before any test: a width this CPU lacks skips the
// whole run, saying so; a wider one than asked for fails it, since the code
// would not take the steps the run is meant for.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/cpu/cpu.hpp"
#include "platform/cpu/widths_test.hpp"

namespace {

using chainkit::cpu::Width;

const char* longName(Width w) {
    switch (w) {
        case Width::base:
            return "baseline (SSE2)";
        case Width::avx2:
            return "AVX2";
        case Width::avx512:
            return "AVX-512 (F, BW, VBMI)";
    }
    return "unknown";
}

class WidthCheck final : public testing::Environment {
public:
    void SetUp() override {
        const char* env = std::getenv("CHAINKIT_TEST_WIDTH");
        if (env == nullptr) return;  // run by hand: the widest this CPU has
        const std::string_view name(env);
        std::optional<Width> named;
        for (const Width w : {Width::base, Width::avx2, Width::avx512})
            if (name == chainkit::cpu::testing::widthName(w)) named = w;
        if (!named) FAIL() << "CHAINKIT_TEST_WIDTH=" << name << ": want base, avx2 or avx512";
        const Width want = *named;
        const Width have = chainkit::cpu::widest();
        if (have < want)
            GTEST_SKIP() << longName(want) << ": this CPU lacks it, so its steps run nowhere here";
        ASSERT_EQ(have, want) << "the code takes " << longName(have) << " steps where the run "
                              << "is for " << longName(want)
                              << ": GLIBC_TUNABLES did not turn the wider ones off";
        std::printf("vector steps: %s\n", longName(want));
    }
};

[[maybe_unused]] testing::Environment* const registered =
    testing::AddGlobalTestEnvironment(new WidthCheck);

}  // namespace
