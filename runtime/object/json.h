// The protobuf JSON form of messages as this program writes it: members in schema declaration
// order, map keys sorted, well-known types in their standard forms, no whitespace.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "runtime/utils/error.h"

namespace quarnel::object {

// `depth`: how many levels down the message lies in what is written, counted towards the bound
// of nesting.h; a message nested deeper is refused with the error "message nesting exceeds 100
// levels".
utils::Result<std::string> MessageToJson(const google::protobuf::Message& message, int depth = 0);

// Checks the JSON text of a field mask as read: once trimmed and split at ",", each piece is a
// path in lowerCamel, so one that holds "_" or whose snake_case form is no dotted name is refused.
utils::MaybeError CheckMaskPathsJson(std::string_view text);

// A text as a JSON string: quotes, backslashes and control characters escaped; bytes that are
// not valid UTF-8 become U+FFFD.
std::string JsonString(std::string_view text);
// The size of JsonString(text), without making it.
size_t JsonStringSize(std::string_view text);

}  // namespace quarnel::object
