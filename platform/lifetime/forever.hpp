// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Package-level objects made once at start-up and never destroyed: threads
/// that still log while the process exits find them intact, and exit has
/// nothing to tear down.

#include <new>
#include <utility>

namespace chainkit {

/// Room for one T, constant-initialised and trivially destructible. `make`
/// builds the object once; using it before is a programming error.
template <class T>
class Forever {
public:
    constexpr Forever() noexcept = default;
    Forever(const Forever&) = delete;
    Forever& operator=(const Forever&) = delete;

    /// Builds the object from `args`; called once. The object built.
    template <class... A>
    T& make(A&&... args) {
        return *::new (static_cast<void*>(buf_)) T(std::forward<A>(args)...);
    }

    /// The object; `make` must have run.
    T& operator*() noexcept { return *std::launder(reinterpret_cast<T*>(buf_)); }
    /// The object; `make` must have run.
    const T& operator*() const noexcept { return *std::launder(reinterpret_cast<const T*>(buf_)); }
    /// The object; `make` must have run.
    T* operator->() noexcept { return &**this; }
    /// The object; `make` must have run.
    const T* operator->() const noexcept { return &**this; }

private:
    alignas(T) unsigned char buf_[sizeof(T)]{};
};

}  // namespace chainkit
