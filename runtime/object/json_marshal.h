// The display JSON of values in filter texts: lists as arrays, maps as objects, messages in
// their protobuf JSON form, names and enumeration values as strings of their text, other values
// as standard JSON (strings escaped, "<", ">" and "&" as \u003c, \u003e and \u0026).
#pragma once

#include <string>

#include "runtime/object/value.h"
#include "runtime/utils/error.h"

namespace quarnel::object {

utils::Result<std::string> JsonMarshal(const Value& value);

}  // namespace quarnel::object
