#include "platform/keccak/keccak.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/print/hex.hpp"

namespace {

std::string hexOf(const chainkit::Keccak256Digest& d) {
    std::string s(64, '\0');
    chainkit::print::hexLower(d, s.data());
    return s;
}

TEST(Keccak256, PublishedDigests) {
    const struct {
        std::string in;
        std::string_view digest;
    } cases[] = {
        // SHA3-256 of "" is a7ffc6f8...: this one proves the old padding
        {"", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
        {"abc", "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
        // 136 bytes: a full block, so the padding takes a second one
        {std::string(136, 'a'), "a6c4d403279fe3e0af03729caada8374b5ca54d8065329a3ebcaeb4b60aa386e"},
    };
    for (const auto& [in, digest] : cases) {
        SCOPED_TRACE(in.size());
        // exact-size heap copy, so ASan sees any read past the end
        auto buf = std::make_unique<std::uint8_t[]>(in.size());
        std::copy(in.begin(), in.end(), buf.get());
        EXPECT_EQ(hexOf(chainkit::Keccak256({buf.get(), in.size()})), digest);
        EXPECT_EQ(hexOf(chainkit::Keccak256(std::string_view(in))), digest);
    }
}

}  // namespace
