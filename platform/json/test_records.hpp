#pragma once

/// Records and helpers that the JSON reader's and writer's tests share.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/json/record.hpp"
#include "platform/json/unmarshal.hpp"

namespace test {

struct Inner {
    std::uint32_t N{};
    std::string S;
    friend bool operator==(const Inner&, const Inner&) = default;
};

/// A record that refers to itself: input nesting becomes decoder nesting.
struct Chain {
    std::uint32_t N{};
    std::unique_ptr<Chain> Next;
    ~Chain() {  // iteratively, so that a long chain cannot exhaust the stack here
        while (Next) Next = std::move(Next->Next);
    }
};

/// Decodes from an exact-size heap copy, so that ASan sees over-reads.
template <class T>
chainkit::Error decode(const std::string& s, T& v) {
    const std::unique_ptr<char[]> buf(new char[s.size()]);
    s.copy(buf.get(), s.size());
    return chainkit::json::Unmarshal(std::string_view(buf.get(), s.size()), v);
}

}  // namespace test

template <>
struct chainkit::json::Record<test::Inner> {
    using T = test::Inner;
    static constexpr std::string_view name = "Inner";
    static constexpr Type type{"test.Inner"};
    static constexpr std::tuple fields{Field{"N", "n", &T::N}, Field{"S", "s", &T::S}};
};

template <>
struct chainkit::json::Record<test::Chain> {
    using T = test::Chain;
    static constexpr std::string_view name = "Chain";
    static constexpr Type type{"test.Chain"};
    static constexpr std::tuple fields{Field{"N", "n", &T::N}, Field{"Next", "next", &T::Next}};
};
