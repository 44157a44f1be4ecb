// Protobuf's own JSON reader, message comparison and short text form. Each finds the type an Any
// names by name in protobuf's pool, which knows a schema only once it is used, so each first
// makes every schema known when the message's type can hold an Any (PrepareForAny).
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "runtime/utils/error.h"

namespace quarnel::object {

// Reads protobuf JSON into the message; the error is protobuf's message, or the refusal of a
// field mask's text that does not name its fields in lowerCamel (CheckMaskPathsJson).
utils::MaybeError ReadProtobufJson(std::string_view json, google::protobuf::Message& message);
// Whether two messages are equal, Any values compared by what they hold; a null message equals
// only a null one.
bool MessagesEqual(const google::protobuf::Message* a, const google::protobuf::Message* b);
// The message's short text form ("name: \"x\"").
std::string ShortText(const google::protobuf::Message& message);

}  // namespace quarnel::object
