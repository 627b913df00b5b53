#pragma once

/// Writing a value as one compact JSON document: records described in
/// record.hpp, and the member kinds of codec.hpp. What is written reads back
/// through `Unmarshal` as an equal value, and writing that gives the same bytes.

#include <cstddef>
#include <string>
#include <utility>

#include "platform/error/error.hpp"
#include "platform/json/codec.hpp"
#include "platform/json/encoder.hpp"

namespace chainkit::json {

/// Appends the JSON document of `v` to `out`: no white space, record keys in
/// declaration order, fields marked omitEmpty left out when empty, byte arrays
/// as padded base64, unsigned integers in decimal, `MarshalText` types as a
/// string of their text, absent references as null. Room for the document is
/// made once, from a sizing pass over `v`, with one byte to spare, so that a
/// caller can end it with a line feed without moving it. An error comes only
/// from a type's `MarshalText`, or as `ErrMaxDepth`; then `out` is left as it was.
template <class T>
Error MarshalAppend(std::string& out, const T& v) {
    const std::size_t at = out.size();
    out.reserve(at + Codec<T>::size(v, 0) + 1);
    Encoder e(out);
    if (Error err = Codec<T>::encode(e, v)) {
        out.resize(at);
        return err;
    }
    return {};
}

/// The JSON document of `v` (see `MarshalAppend`); empty with the error.
template <class T>
[[nodiscard]] std::pair<std::string, Error> Marshal(const T& v) {
    std::pair<std::string, Error> r;
    r.second = MarshalAppend(r.first, v);
    return r;
}

}  // namespace chainkit::json
