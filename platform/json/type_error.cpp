/*
 * Builds the message from the error's own texts, with or without field context.
 */
#include "platform/json/type_error.hpp"

namespace chainkit::json {

std::string UnmarshalTypeError::Error() const {
    std::string s = "json: cannot unmarshal ";
    s += Value;
    // Either one set selects the field wording.
    if (Struct.empty() && Field.empty()) {
        s += " into value";
    } else {
        s += " into field ";
        s += Struct;
        s += '.';
        s += Field;
    }
    s += " of type ";
    s += TypeName;
    return s;
}

}  // namespace chainkit::json
