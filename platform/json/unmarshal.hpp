#pragma once

/// Reading a JSON document into a value: records described in record.hpp,
/// and the member kinds of codec.hpp.

#include <string_view>

#include "platform/error/error.hpp"
#include "platform/json/codec.hpp"
#include "platform/json/syntax.hpp"

namespace chainkit::json {

/// Decodes one JSON document into `v`. Bad syntax is found before anything is
/// stored and returned alone. Otherwise: an error from a type's own
/// `UnmarshalJSON` stops decoding and is returned; failing that, the first
/// error the reader found itself (a value that does not fit, bad base64), with
/// every other field still decoded. On an error `v` may be partly filled.
template <class T>
Error Unmarshal(std::string_view data, T& v) {
    detail::StringList strings(data.size());
    if (Error e = detail::validate(data, strings)) return e;
    Decoder d(data, strings.spans());
    Codec<T>::decode(d, v, nullptr);
    return d.result();
}

}  // namespace chainkit::json
