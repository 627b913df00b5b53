// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// Values of any type, as key/value lists carry them. Scalars, strings, time
/// points, big-integer references, errors and functions have alternatives of
/// their own, matched by exact type, so formatters never guess; every other
/// type goes into one shared, immutable holder that remembers which text forms
/// the type offers, except small plain values that can append their text
/// (hashes, addresses), which are held inside the value. Strings are owned
/// (the caller's buffer may not outlive the record); scalars, short strings
/// and those small values allocate nothing.

#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "chainkit/platform/clock/clock.hpp"
#include "chainkit/platform/error/error.hpp"

namespace chainkit {
class BigInt;
}

namespace chainkit::value {

// Exported here already: List names a template over it before its definition.
class CHAINKIT_API Value;
/// Several values in order, such as the results of a function.
using List = std::vector<Value>;

// ---- what a type offers -----------------------------------------------------

template <class T>
concept offersString = requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept offersTerminalString = requires(const T& t) {
    { t.TerminalString() } -> std::convertible_to<std::string>;
};
/// `String`'s text appended to a buffer, with no string of its own.
template <class T>
concept offersAppendString = requires(const T& t, std::string& out) {
    t.AppendString(out);
};
/// An error text, as chain errors spell it: a member `Error()`.
template <class T>
concept offersErrorText = requires(const T& t) {
    { t.Error() } -> std::convertible_to<std::string>;
};

namespace detail {

/// The name the compiler gives T, for placeholders; no RTTI needed.
template <class T>
constexpr std::string_view typeName() noexcept {
    std::string_view p = __PRETTY_FUNCTION__;
    const auto b = p.find("T = ");
    if (b == std::string_view::npos) return "?";
    p.remove_prefix(b + 4);
    return p.substr(0, p.find_first_of(";]"));
}

/// The name, computed once by the compiler.
template <class T>
inline constexpr std::string_view typeNameOf = typeName<T>();

/// One address per type, for exact type tests across translation units (and
/// shared libraries: exported, so one copy wins at load).
template <class T>
CHAINKIT_API inline constexpr char typeTag = 0;

// Signatures of the callables a `Func` can be made from.
template <class R, std::size_t N>
struct sig {
    using result = R;
    static constexpr std::size_t params = N;
};
template <class F>
struct callSig {};
template <class R, class... A>
struct callSig<R (*)(A...)> : sig<R, sizeof...(A)> {};
template <class R, class... A>
struct callSig<R (*)(A...) noexcept> : sig<R, sizeof...(A)> {};
template <class R, class C, class... A>
struct callSig<R (C::*)(A...)> : sig<R, sizeof...(A)> {};
template <class R, class C, class... A>
struct callSig<R (C::*)(A...) const> : sig<R, sizeof...(A)> {};
template <class R, class C, class... A>
struct callSig<R (C::*)(A...) noexcept> : sig<R, sizeof...(A)> {};
template <class R, class C, class... A>
struct callSig<R (C::*)(A...) const noexcept> : sig<R, sizeof...(A)> {};

template <class F>
struct signatureOf {};
template <class F>
requires requires {
    &F::operator();
}
struct CHAINKIT_API signatureOf<F> : callSig<decltype(&F::operator())> {};
template <class F>
requires std::is_function_v<std::remove_pointer_t<F>>
struct signatureOf<F*> : callSig<F*> {
};

template <class R>
struct resultCount : std::integral_constant<std::size_t, 1> {};
template <>
struct CHAINKIT_API resultCount<void> : std::integral_constant<std::size_t, 0> {};
template <class... T>
struct resultCount<std::tuple<T...>> : std::integral_constant<std::size_t, sizeof...(T)> {};
template <class A, class B>
struct resultCount<std::pair<A, B>> : std::integral_constant<std::size_t, 2> {};

template <class R>
inline constexpr bool severalResults = false;
template <class... T>
inline constexpr bool severalResults<std::tuple<T...>> = true;
template <class A, class B>
inline constexpr bool severalResults<std::pair<A, B>> = true;

}  // namespace detail

/// A callable whose signature could be read: a function pointer, or a class
/// with one non-template operator(). Generic lambdas are not: their parameter
/// count is unknown, so they are held as ordinary values.
template <class F>
concept knownCallable = requires {
    detail::signatureOf<F>::params;
};

// ---- functions ----------------------------------------------------------------

/// A type-erased function that knows how many parameters and results it has.
/// Several results are written as a std::tuple or std::pair return type.
class CHAINKIT_API Func {
public:
    /// Holds `f`, its parameter and result counts read from its signature.
    template <knownCallable F>
    explicit Func(F f);

    /// The function's parameter count.
    std::size_t params() const noexcept { return p_->params; }
    /// The function's result count: 0 for void, the size of a tuple or pair, else 1.
    std::size_t results() const noexcept { return p_->results; }
    /// Calls a function of no parameters; its results in order (none for
    /// void). Calling one that takes parameters is a programming fault.
    List call() const;

    /// The same function object (copies share it).
    friend bool operator==(const Func& a, const Func& b) noexcept { return a.p_ == b.p_; }

private:
    struct Base {
        Base(std::size_t p, std::size_t r) : params(p), results(r) {}
        virtual ~Base() = default;
        virtual List call() const = 0;
        std::size_t params, results;
    };
    template <class F>
    struct Impl;

    std::shared_ptr<const Base> p_;
};

// ---- other types ----------------------------------------------------------------

/// Shared holder of a value of another type. Immutable, so copies of a
/// `Value` share it.
class CHAINKIT_API AnyBase {
public:
    virtual ~AnyBase() = default;
    AnyBase(const AnyBase&) = delete;
    AnyBase& operator=(const AnyBase&) = delete;

    const void* const tag;        ///< identity of the held type
    const std::string_view type;  ///< its name, for placeholders
    /// Whether the held type offers `String`, `TerminalString` and an error text.
    ///@{
    const bool hasString, hasTerminalString, hasErrorText;
    ///@}
    /// A null pointer to a type that offers a text form: asking it for that
    /// form would dereference nothing, so formatters say "nil" instead.
    const bool absentRef;

    /// The address of the held T (for a pointer type, of the pointer).
    virtual const void* get() const noexcept = 0;
    /// Only when the matching flag is set and the reference is not absent.
    virtual std::string string() const = 0;
    /// Only when `hasTerminalString` is set and the reference is not absent.
    virtual std::string terminalString() const = 0;
    /// Only when `hasErrorText` is set and the reference is not absent.
    virtual std::string errorText() const = 0;
    /// The general verbose text; see `verbose`.
    virtual std::string verbose() const = 0;
    /// Equal held values: `o` must hold the same type (`tag`); by ==, or by identity for
    /// a type without one.
    virtual bool equals(const AnyBase& o) const = 0;

protected:
    /// For holders: the type's identity and name, what it offers, whether it is a null
    /// pointer.
    AnyBase(const void* t, std::string_view n, bool s, bool ts, bool e, bool absent) noexcept
        : tag(t),
          type(n),
          hasString(s),
          hasTerminalString(ts),
          hasErrorText(e),
          absentRef(absent) {}
};

/// Handle on a shared holder.
struct CHAINKIT_API Any {
    /// The holder; never null in a `Value`.
    std::shared_ptr<const AnyBase> p;
    /// The same holder, or equal held values of one type.
    friend bool operator==(const Any& a, const Any& b) noexcept {
        return a.p == b.p || (a.p && b.p && a.p->tag == b.p->tag && a.p->equals(*b.p));
    }
};

// ---- small values held in place ------------------------------------------------

/// Room for a value held in place.
inline constexpr std::size_t inlineBytes = 32;

/// Plain data of at most `inlineBytes` that offers `String` and can append it:
/// copying it takes all it will ever show, so a record may keep it as is.
template <class T>
concept inlineHeld = offersString<T> && offersAppendString<T> && !offersErrorText<T> &&
                     std::is_trivially_copyable_v<T> && sizeof(T) <= inlineBytes &&
                     alignof(T) <= 8 && !std::is_pointer_v<T>;

/// What a type held in place offers, one table per type.
struct CHAINKIT_API InlineKind {
    const void* tag;        ///< identity of the held type
    std::string_view type;  ///< its name
    /// Whether the type offers `TerminalString`.
    bool hasTerminalString;
    /// Appends the value's `String` to a buffer.
    void (*appendString)(const void*, std::string&);
    /// The value's `TerminalString`; empty when the type has none.
    std::string (*terminalString)(const void*);
    /// Equal values: by ==, or by address for a type without one.
    bool (*equals)(const void*, const void*);
};

/// A value of an `inlineHeld` type, its bytes in place.
class CHAINKIT_API Inline {
public:
    /// A copy of `v`'s bytes.
    template <inlineHeld T>
    explicit Inline(const T& v) noexcept;

    /// What the held type offers.
    const InlineKind& kind() const noexcept { return *kind_; }
    /// The held bytes.
    const void* get() const noexcept { return bytes_; }
    /// Appends the held value's `String` to `out`.
    void appendString(std::string& out) const { kind_->appendString(bytes_, out); }
    /// The held value's `String`.
    std::string string() const {
        std::string s;
        appendString(s);
        return s;
    }
    /// Only when the kind has a terminal text.
    std::string terminalString() const { return kind_->terminalString(bytes_); }

    /// The same type and equal values.
    friend bool operator==(const Inline& a, const Inline& b) noexcept {
        return a.kind_ == b.kind_ && a.kind_->equals(a.bytes_, b.bytes_);
    }

private:
    const InlineKind* kind_;
    alignas(8) unsigned char bytes_[inlineBytes];
};

// ---- the value --------------------------------------------------------------

/// A value of any type; default-constructed it is absent (no value at all).
class CHAINKIT_API Value {
public:
    /// The alternatives, in the order of their index; see the constructor.
    using Storage =
        std::variant<std::monostate, bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t,
                     std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, float, double,
                     std::string, clock::Time, const BigInt*, Error, Func, Any, Inline>;

    Value() noexcept = default;

    /// Integers go to their width's alternative (word-sized ones to 64 bits),
    /// text to an owned string, a null C string, nullptr and an empty `Error`
    /// to absent, `BigInt` pointers to the reference alternative, callables
    /// with a known signature to `Func`, small plain values that append their
    /// text (`inlineHeld`) in place, and every other type (enums, `char`,
    /// records, other pointers, lists) to the shared holder.
    template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Value>) Value(T&& v)
        : s_(make(std::forward<T>(v))) {}  // NOLINT: implicit by design

    /// Whether this is the absent value.
    bool absent() const noexcept { return s_.index() == 0; }
    /// The alternative held.
    const Storage& storage() const noexcept { return s_; }

    /// The value as exactly T, or null: one of the alternatives above, or the
    /// type held in place or by the shared holder.
    template <class T>
    const T* as() const noexcept;

    /// The shared holder, or null.
    const AnyBase* any() const noexcept {
        const Any* a = std::get_if<Any>(&s_);
        return a ? a->p.get() : nullptr;
    }

    /// Same alternative and equal content; errors and functions by identity,
    /// held types by their ==, or by identity when they have none.
    friend bool operator==(const Value& a, const Value& b) noexcept { return a.s_ == b.s_; }

private:
    template <class T>
    static Storage make(T&& v);

    Storage s_;
};

/// The general verbose text of a value (the "%+v" of formatted printing):
/// absent is "<nil>", numbers and booleans their plain text, strings
/// themselves, time points the time layout, errors their text, a null big
/// reference "<nil>", lists "[a b]", functions "func(params=N, results=M)".
/// A held type shows its error text, else its `String`, else its fmt
/// formatter's text, else a placeholder "{TypeName}": records cannot be
/// reflected, so a type that wants its fields shown gives itself a formatter.
/// Null pointers are "<nil>", others "&" and the pointee's text.
CHAINKIT_API std::string verbose(const Value& v);

// ---- implementation ----------------------------------------------------------

namespace detail {

template <class T>
struct held;

template <class T>
struct pointee {
    using type = T;
    static constexpr bool pointer = false;
};
template <class T>
struct pointee<T*> {
    using type = std::remove_cv_t<T>;
    static constexpr bool pointer = true;
};

template <class T>
class Holder final : public AnyBase {
    using P = pointee<T>;
    using U = typename P::type;

public:
    explicit Holder(T v)
        : AnyBase(&typeTag<T>, typeNameOf<T>, offersString<U>, offersTerminalString<U>,
                  offersErrorText<U>, isNull(v) && (offersString<U> || offersErrorText<U>)),
          v_(std::move(v)) {}

    const void* get() const noexcept override { return &v_; }
    std::string string() const override {
        if constexpr (offersString<U>) return std::string(obj().String());
        return {};
    }
    std::string terminalString() const override {
        if constexpr (offersTerminalString<U>) return std::string(obj().TerminalString());
        return {};
    }
    std::string errorText() const override {
        if constexpr (offersErrorText<U>) return std::string(obj().Error());
        return {};
    }
    std::string verbose() const override {
        if constexpr (P::pointer) {
            if (v_ == nullptr) return "<nil>";
            if constexpr (offersErrorText<U> || offersString<U> || fmt::is_formattable<U>::value) {
                return text(*v_);
            } else {
                std::string s = "&";
                s += text(*v_);
                return s;
            }
        } else {
            return text(v_);
        }
    }
    bool equals(const AnyBase& o) const override {
        if constexpr (std::equality_comparable<T>) {
            return v_ == *static_cast<const T*>(o.get());
        }
        return this == &o;
    }

private:
    static bool isNull(const T& v) noexcept {
        if constexpr (P::pointer) return v == nullptr;
        return false;
    }
    const U& obj() const noexcept {
        if constexpr (P::pointer) {
            return *v_;
        } else {
            return v_;
        }
    }
    static std::string text(const U& u) {
        if constexpr (offersErrorText<U>) {
            return std::string(u.Error());
        } else if constexpr (offersString<U>) {
            return std::string(u.String());
        } else if constexpr (fmt::is_formattable<U>::value) {
            return fmt::format("{}", u);
        } else {
            std::string s = "{";
            s += typeNameOf<U>;
            s += '}';
            return s;
        }
    }

    T v_;
};

[[nodiscard]] CHAINKIT_API std::string listText(const List& l);

template <>
class CHAINKIT_API Holder<List> final : public AnyBase {
public:
    explicit Holder(List v)
        : AnyBase(&typeTag<List>, "list", false, false, false, false), v_(std::move(v)) {}
    const void* get() const noexcept override { return &v_; }
    std::string string() const override { return {}; }
    std::string terminalString() const override { return {}; }
    std::string errorText() const override { return {}; }
    std::string verbose() const override { return listText(v_); }
    bool equals(const AnyBase& o) const override {
        return v_ == *static_cast<const List*>(o.get());
    }

private:
    List v_;
};

template <class T>
inline constexpr bool isCharType =
    std::same_as<T, char> || std::same_as<T, wchar_t> || std::same_as<T, char8_t> ||
    std::same_as<T, char16_t> || std::same_as<T, char32_t>;

template <class T>
using sizedInt = std::conditional_t<
    std::is_signed_v<T>,
    std::conditional_t<
        sizeof(T) == 1, std::int8_t,
        std::conditional_t<sizeof(T) == 2, std::int16_t,
                           std::conditional_t<sizeof(T) == 4, std::int32_t, std::int64_t>>>,
    std::conditional_t<
        sizeof(T) == 1, std::uint8_t,
        std::conditional_t<sizeof(T) == 2, std::uint16_t,
                           std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>>;

}  // namespace detail

template <class T>
Value::Storage Value::make(T&& v) {
    using D = std::decay_t<T>;
    using R = std::remove_cvref_t<T>;
    if constexpr (std::is_array_v<R> && detail::isCharType<std::remove_extent_t<R>>) {
        static_assert(std::same_as<std::remove_extent_t<R>, char>, "only narrow text is supported");
        // Up to the first NUL within the array: a buffer without one is not over-read.
        const std::size_t n = std::extent_v<R>;
        std::size_t len = 0;
        while (len < n && v[len] != '\0') ++len;
        // Made in place: no string to move in and destroy after.
        return Storage(std::in_place_type<std::string>, v, len);
    } else if constexpr (std::same_as<D, std::nullptr_t> || std::same_as<D, std::monostate>) {
        return {};
    } else if constexpr (std::same_as<D, bool>) {
        return v;
    } else if constexpr (std::integral<D> && !detail::isCharType<D>) {
        static_assert(sizeof(D) <= 8, "integers wider than 64 bits go through BigInt");
        return static_cast<detail::sizedInt<D>>(v);
    } else if constexpr (std::same_as<D, float> || std::same_as<D, double>) {
        return v;
    } else if constexpr (std::same_as<D, const char*> || std::same_as<D, char*>) {
        if (v == nullptr) return {};
        return Storage(std::in_place_type<std::string>, v);
    } else if constexpr (std::same_as<D, std::string> || std::same_as<D, std::string_view>) {
        return Storage(std::in_place_type<std::string>, std::forward<T>(v));
    } else if constexpr (std::same_as<D, clock::Time> || std::same_as<D, Func>) {
        return std::forward<T>(v);
    } else if constexpr (std::same_as<D, const BigInt*> || std::same_as<D, BigInt*>) {
        return static_cast<const BigInt*>(v);
    } else if constexpr (std::same_as<D, Error>) {
        if (!v) return {};
        return std::forward<T>(v);
    } else if constexpr (std::same_as<D, Any>) {
        if (!v.p) return {};
        return std::forward<T>(v);
    } else if constexpr (std::same_as<D, Inline>) {
        return v;
    } else if constexpr (inlineHeld<D>) {
        return Inline(v);
    } else if constexpr (knownCallable<D>) {
        if constexpr (std::is_pointer_v<R>) {
            if (v == nullptr) return {};
        }
        return Func(D(std::forward<T>(v)));
    } else {
        return Any{std::make_shared<const detail::Holder<D>>(std::forward<T>(v))};
    }
}

namespace detail {
template <class T, class V>
inline constexpr bool isAlternative = false;
template <class T, class... A>
inline constexpr bool isAlternative<T, std::variant<A...>> = (std::same_as<T, A> || ...);
}  // namespace detail

template <class T>
const T* Value::as() const noexcept {
    if constexpr (detail::isAlternative<T, Storage>) {
        return std::get_if<T>(&s_);
    } else if constexpr (inlineHeld<T>) {
        const Inline* i = std::get_if<Inline>(&s_);
        if (i == nullptr || i->kind().tag != &detail::typeTag<T>) return nullptr;
        return static_cast<const T*>(i->get());
    } else {
        const AnyBase* a = any();
        if (a == nullptr || a->tag != &detail::typeTag<T>) return nullptr;
        return static_cast<const T*>(a->get());
    }
}

namespace detail {
template <class T>
inline constexpr InlineKind inlineKind{
    &typeTag<T>,
    typeNameOf<T>,
    offersTerminalString<T>,
    [](const void* p, std::string& out) { static_cast<const T*>(p)->AppendString(out); },
    [](const void* p) -> std::string {
        if constexpr (offersTerminalString<T>) {
            return std::string(static_cast<const T*>(p)->TerminalString());
        }
        return {};
    },
    [](const void* a, const void* b) -> bool {
        if constexpr (std::equality_comparable<T>) {
            return *static_cast<const T*>(a) == *static_cast<const T*>(b);
        }
        return a == b;
    },
};
}  // namespace detail

template <inlineHeld T>
Inline::Inline(const T& v) noexcept : kind_(&detail::inlineKind<T>), bytes_{} {
    std::memcpy(bytes_, &v, sizeof(T));
}

/// The holder of a callable of type F (internal).
template <class F>
struct Func::Impl final : Func::Base {
    using S = detail::signatureOf<F>;
    using R = typename S::result;
    explicit Impl(F fn) : Base(S::params, detail::resultCount<R>::value), f(std::move(fn)) {}

    List call() const override {
        if constexpr (S::params != 0) {
            throw std::logic_error("Func::call: the function takes parameters");
        } else if constexpr (std::is_void_v<R>) {
            f();
            return {};
        } else if constexpr (!detail::severalResults<R>) {
            List l;
            l.emplace_back(f());
            return l;
        } else {
            return std::apply(
                [](auto&&... r) {
                    List l;
                    l.reserve(sizeof...(r));
                    (l.emplace_back(std::forward<decltype(r)>(r)), ...);
                    return l;
                },
                f());
        }
    }
    mutable F f;
};

template <knownCallable F>
Func::Func(F f) : p_(std::make_shared<const Impl<F>>(std::move(f))) {}

inline List Func::call() const {
    return p_->call();
}

}  // namespace chainkit::value
