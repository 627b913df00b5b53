#pragma once

/// Reading a JSON document into a value: records described in record.hpp,
/// and the member kinds of codec.hpp.

#include <string_view>

#include "platform/error/error.hpp"
#include "platform/json/codec.hpp"
#include "platform/json/string_scan.hpp"
#include "platform/json/syntax.hpp"

namespace chainkit::json {

namespace detail {
/// What `Unmarshal` returns, and the offset in the document of the byte or
/// value its error is about (meaningless without an error).
struct CHAINKIT_API Outcome {
    Error err;
    std::size_t offset = 0;
};

/// `Unmarshal`, calling `between()` after the syntax pass and before the
/// decoding pass (where a test changes the bytes), and telling where the
/// error is; `wide` as for `validate`.
template <class T, class Between>
Outcome unmarshal(std::string_view data, T& v, Between&& between,
                  const AlphabetScan* wide = nullptr) {
    StringList strings(data.size());
    if (Error e = validate(data, strings, wide)) {
        const std::size_t at = e.as<SyntaxError>()->Offset;
        return {std::move(e), at};
    }
    between();
    Decoder d(data, strings.spans());
    if (Codec<T>::decode(d, v, nullptr)) d.finish();
    Error e = d.result();
    return {std::move(e), d.errorOffset()};
}
}  // namespace detail

/// Decodes one JSON document into `v`. Bad syntax is found before anything is
/// stored and returned alone. Otherwise: an error from a type's own
/// `UnmarshalJSON` stops decoding and is returned; failing that, the first
/// error the reader found itself (a value that does not fit, bad base64), with
/// every other field still decoded. On an error `v` may be partly filled.
template <class T>
Error Unmarshal(std::string_view data, T& v) {
    return detail::unmarshal(data, v, [] {}).err;
}

}  // namespace chainkit::json
