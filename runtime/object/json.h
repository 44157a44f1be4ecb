// The protobuf JSON form of messages as this program writes it: members in schema declaration
// order, map keys sorted, well-known types in their standard forms, no whitespace.
#pragma once

#include <google/protobuf/message.h>

#include <string>

#include "runtime/utils/error.h"

namespace quarnel::object {

utils::Result<std::string> MessageToJson(const google::protobuf::Message& message);

// A text as a JSON string: quotes, backslashes and control characters escaped; bytes that are
// not valid UTF-8 become U+FFFD.
std::string JsonString(std::string_view text);

}  // namespace quarnel::object
