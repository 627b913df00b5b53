#pragma once

/// How a record is described to the JSON reader: once, as a table of fields.
/// The table is plain data (names, keys, member pointers, options), so a
/// writer can walk the same table beside the reader.
///
///     template <>
///     struct chainkit::json::Record<Point> {
///         static constexpr std::string_view name = "Point";  // "" for an unnamed type
///         static constexpr Type type{"geo.Point"};           // printed in type errors
///         static constexpr std::tuple fields{
///             Field{"X", "x", &Point::X},
///             Field{"Label", "label", &Point::Label, omitEmpty},
///         };
///     };

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/json/type_error.hpp"

namespace chainkit::json {

/// Field options.
enum FieldFlags : unsigned {
    noFlags = 0,
    omitEmpty = 1u << 0,  ///< a writer leaves the field out when it is empty
};

/// One field: its name in the code, its JSON key, the member it lives in, and
/// its options.
template <class C, class M>
struct Field {
    using Class = C;
    using Member = M;

    constexpr Field(std::string_view n, std::string_view k, M C::*m, unsigned f = noFlags)
        : name(n), key(k), member(m), flags(f) {}

    std::string_view name;
    std::string_view key;
    M C::*member;
    unsigned flags;
};

/// Specialised for each record type; see the example above. Fields stand in
/// declaration order.
template <class T>
struct Record;

template <class T>
concept IsRecord = requires {
    { Record<T>::name } -> std::convertible_to<std::string_view>;
    { Record<T>::type } -> std::convertible_to<const Type&>;
    Record<T>::fields;
};

template <IsRecord T>
inline constexpr std::size_t fieldCount =
    std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

/// The JSON keys of a record, in declaration order.
template <IsRecord T>
inline constexpr auto fieldKeys = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(Record<T>::fields).key...};
}
(std::make_index_sequence<fieldCount<T>>{});

/// The printed type name of a reference to a record: "*" and the record's name.
template <IsRecord T>
struct PointerType {
    static constexpr auto text = [] {
        constexpr std::string_view base = Record<T>::type.name;
        std::array<char, base.size() + 1> s{};
        s[0] = '*';
        for (std::size_t i = 0; i < base.size(); ++i) s[i + 1] = base[i];
        return s;
    }();
    static constexpr Type type{std::string_view(text.data(), text.size())};
};

}  // namespace chainkit::json
