#include "platform/error/error.hpp"

namespace chainkit {

// Anchors the vtable in one object file.
ErrorBase::~ErrorBase() = default;

}  // namespace chainkit
