// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Errors as values: `Error`, the object it refers to, the plain and fixed-text
/// kinds, and the `Ok` and `Fail` results.

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace chainkit {

/// The object an `Error` refers to. Immutable once made; a kind of error is a
/// final subclass, which callers recognise with `Error::as<Kind>()`.
///
/// The destructor is trivial, so a package-level error (a `constinit` object
/// of a kind that holds only views) costs nothing at start-up or exit. Heap-made
/// errors are destroyed through the deleter that `Error::make` records.
class CHAINKIT_API ErrorBase {
public:
    /// The error's text.
    virtual std::string Error() const = 0;

protected:
    constexpr ErrorBase() noexcept = default;
    ~ErrorBase() = default;
    ErrorBase(const ErrorBase&) = delete;
    ErrorBase& operator=(const ErrorBase&) = delete;

private:
    friend class Error;
    /// Owners of a heap-made error; unused for package-level ones.
    mutable std::atomic<std::size_t> refs_{0};
    /// Set for heap-made errors only.
    void (*destroy_)(const ErrorBase*) noexcept = nullptr;
};

/// An error value, empty on success. Copies refer to the same object, so an
/// error keeps its identity through copies: `a == b` asks "the same instance?",
/// never "the same text?". Errors that refer to a package-level instance cost
/// nothing to copy and allocate nothing.
class [[nodiscard]] CHAINKIT_API Error {
public:
    constexpr Error() noexcept = default;

    /// Refers to an instance that outlives every use, such as a package-level
    /// error; implicit, so such an instance is returned and compared as it is.
    // NOLINTNEXTLINE(google-explicit-constructor)
    constexpr Error(const ErrorBase& shared) noexcept : p_(&shared) {}
    /// The same as the converting constructor, by name.
    static constexpr Error shared(const ErrorBase& e) noexcept { return Error(e); }

    /// A new error object of kind E, owned by the values that refer to it.
    template <class E, class... Args>
    static Error make(Args&&... args) {
        E* e = new E(std::forward<Args>(args)...);
        e->refs_.store(1, std::memory_order_relaxed);
        e->destroy_ = [](const ErrorBase* p) noexcept { delete static_cast<const E*>(p); };
        Error r;
        r.p_ = e;
        return r;
    }

    /// Refers to the same object as `o`.
    constexpr Error(const Error& o) noexcept : p_(o.p_) { retain(); }
    /// Takes over `o`'s object; `o` is left empty.
    constexpr Error(Error&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    /// Refers to `o`'s object from now on.
    constexpr Error& operator=(Error o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    constexpr ~Error() { release(); }

    /// Whether there is an error.
    constexpr explicit operator bool() const noexcept { return p_ != nullptr; }
    /// The object referred to; null for no error.
    constexpr const ErrorBase* get() const noexcept { return p_; }

    /// The error's text; empty for no error.
    std::string message() const { return p_ ? p_->Error() : std::string(); }

    /// The error as kind E, or null when it is of another kind or empty.
    template <class E>
    const E* as() const noexcept {
        return dynamic_cast<const E*>(p_);
    }

    /// The same instance (or both empty); see above.
    friend constexpr bool operator==(const Error& a, const Error& b) noexcept {
        return a.p_ == b.p_;
    }

private:
    constexpr void retain() const noexcept {
        if (p_ && p_->destroy_) p_->refs_.fetch_add(1, std::memory_order_relaxed);
    }
    constexpr void release() noexcept {
        if (p_ && p_->destroy_ && p_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            p_->destroy_(p_);
    }

    const ErrorBase* p_ = nullptr;
};

/// A plain error that is nothing but its text.
class CHAINKIT_API TextError final : public ErrorBase {
public:
    /// An error of the text `text`.
    explicit TextError(std::string text) : text_(std::move(text)) {}
    /// The text.
    std::string Error() const override { return text_; }

private:
    std::string text_;
};

/// An error of fixed text that can be made at compile time: a package-level
/// instance is a `constinit` object of this kind, used as an `Error` directly.
class CHAINKIT_API FixedError final : public ErrorBase {
public:
    /// An error of the text `text`, which must outlive it (a literal).
    constexpr explicit FixedError(std::string_view text) noexcept : text_(text) {}
    /// The text.
    std::string Error() const override { return std::string(text_); }

private:
    std::string_view text_;
};

/// A new plain error with the given text.
inline Error NewError(std::string text) {
    return Error::make<TextError>(std::move(text));
}

/// A successful (value, error) result that moves its value in. A braced
/// pair whose error is an empty brace pair copies the value instead: the
/// untyped braces keep std::pair from its forwarding constructor, so it picks
/// the one taking const references.
template <class T>
[[nodiscard]] constexpr std::pair<std::remove_cvref_t<T>, Error> Ok(T&& value) {
    return {std::forward<T>(value), Error{}};
}

/// A failed result: converts to any std::pair<T, Error>, with T value-initialised.
struct [[nodiscard]] CHAINKIT_API Fail {
    /// The error the result carries.
    Error err;

    /// The pair of a value-initialised T and the error.
    template <class T>
    constexpr operator std::pair<T, Error>() && {  // NOLINT(google-explicit-constructor)
        return {T{}, std::move(err)};
    }
};

}  // namespace chainkit
