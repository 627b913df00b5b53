// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// The JSON reader's type errors and the target-type descriptors they name.

#include <string>
#include <string_view>

#include "chainkit/platform/error/error.hpp"

namespace chainkit::json {

/// A target type as the JSON reader names it in its errors ("common.Hash").
/// Errors copy the name, so a descriptor may be as short-lived as the call
/// that hands it over.
struct CHAINKIT_API Type {
    /// The printed name; the text must outlive the descriptor.
    std::string_view name;
};

/// A JSON value that does not fit its target. Decoders fill the value
/// description and the type; the reader adds the enclosing record's name and
/// the key path when the value sits in a record field. The error owns all its
/// texts: it outlives the descriptor it was made from.
class CHAINKIT_API UnmarshalTypeError final : public ErrorBase {
public:
    /// An error for the value described by `value` that does not fit `type`, in the
    /// field `field` (a key path) of the record `record` when given.
    UnmarshalTypeError(std::string value, const Type& type, std::string record = {},
                       std::string field = {})
        : Value(std::move(value)),
          TypeName(type.name),
          Struct(std::move(record)),
          Field(std::move(field)) {}

    /// "json: cannot unmarshal VALUE into value of type TYPE", or "... into field
    /// STRUCT.FIELD of type TYPE" when a record or field is known.
    std::string Error() const override;

    std::string Value;     ///< "string", "number 1e3", "non-string", "invalid hex string", ...
    std::string TypeName;  ///< the target's printed name, "common.Hash"
    std::string Struct;    ///< name of the innermost record holding the field; may be empty
    std::string Field;     ///< JSON keys from the document root to the field, joined by "."
};

/// A new type error with no record context.
[[nodiscard]] inline Error NewTypeError(std::string value, const Type& type) {
    return Error::make<UnmarshalTypeError>(std::move(value), type);
}

}  // namespace chainkit::json
