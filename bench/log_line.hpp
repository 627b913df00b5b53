#pragma once

// The one line the log benchmarks make, ours and spdlog's alike: a message
// and three pairs, a string, an integer and a Hash.

#include <cstddef>
#include <cstdint>

#include "chainkit/common/types.hpp"
#include "chainkit/log/logger.hpp"

namespace chainkit::bench {

inline constexpr const char* message = "Enabling metrics collection";

inline common::Hash benchHash() {
    common::Hash h;
    for (std::size_t i = 0; i < h.bytes.size(); ++i) h[i] = static_cast<std::uint8_t>(i * 7);
    return h;
}

/// The record of that line, as the logger would make it now.
inline log::Record threePairs() {
    return log::Record{
        .Time = clock::Time::Now(),
        .Lvl = log::LvlInfo,
        .Msg = message,
        .Ctx = {log::Value("text"), log::Value("some value"), log::Value("number"),
                log::Value(1234567), log::Value("hash"), log::Value(benchHash())},
        .Call = {},
        .KeyNames = {"t", "msg", "lvl", "ctx"},
    };
}

}  // namespace chainkit::bench
