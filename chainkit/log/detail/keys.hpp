#pragma once

/// The keys of a line, as the formats gather them.

#include <cstddef>
#include <new>
#include <span>
#include <string_view>
#include <vector>
#include "platform/cxx20.hpp"  // CHAINKIT_API

namespace chainkit::log {

/// Room for the keys of a line, on the stack for the common short line.
class CHAINKIT_API keyList {
public:
    explicit keyList(std::size_t n) {
        if (n > inlineKeys) heap_.resize(n);
        // The inline room is left unset: every key is written before it is read.
        data_ = n > inlineKeys ? heap_.data()
                               : std::launder(reinterpret_cast<std::string_view*>(inline_));
        size_ = n;
    }
    std::string_view* data() noexcept { return data_; }
    std::span<const std::string_view> span() const noexcept { return {data_, size_}; }

private:
    static constexpr std::size_t inlineKeys = 16;
    alignas(std::string_view) std::byte inline_[inlineKeys * sizeof(std::string_view)];
    std::vector<std::string_view> heap_;
    std::string_view* data_;
    std::size_t size_;
};

}  // namespace chainkit::log
