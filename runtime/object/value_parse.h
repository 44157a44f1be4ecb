// Values for field paths from text: the JSON form of a value of the path's type (an enumeration
// also by its bare number). Filter conditions parse their values through these.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "runtime/object/field_path.h"
#include "runtime/object/message_info.h"
#include "runtime/object/value.h"
#include "runtime/utils/error.h"

namespace quarnel::object {

// A value of exactly `type` from its text.
utils::Result<Value> ParseValueForType(const ValueType& type, std::string_view text);

// A value of `type` (an element: not a list or a map) from JSON by the general decoding rules
// rather than the protobuf JSON mapping, as map flags read their values. A message is an object
// whose members are matched to fields by their schema names without regard to case, so the lower
// camel case JSON names of fields of several words match nothing, and members the message lacks
// are ignored; its values take their plain forms: numbers for every number and enumeration,
// strings, Booleans, standard Base64 for bytes, objects for messages (the well-known ones by their
// fields too) and maps, arrays for lists. A null member leaves its field unset, a null value an
// empty message or a zero.
utils::Result<Value> ParsePlainJsonValue(const ValueType& type, const nlohmann::json& json);

utils::Result<FieldPathValue> ParseFieldPathValue(const FieldPath& path, std::string_view text);
// A JSON array, each element a value text for the path.
utils::Result<FieldPathArrayOfValues> ParseFieldPathArrayOfValues(const FieldPath& path,
                                                                  std::string_view text);
// One element of the list field the path names; a path that takes no item is refused with the
// reason FieldPath::ArrayItemRefusal gives.
utils::Result<FieldPathArrayItemValue> ParseFieldPathArrayItemValue(const FieldPath& path,
                                                                    std::string_view text);

// Path text and value text of a message, with the message's own error texts.
utils::Result<FieldPathValue> ParseMessageFieldPathValue(const MessageInfo& message,
                                                         std::string_view path_text,
                                                         std::string_view value_text);
utils::Result<FieldPathArrayOfValues> ParseMessageFieldPathArrayOfValues(
    const MessageInfo& message, std::string_view path_text, std::string_view values_text);
utils::Result<FieldPathArrayItemValue> ParseMessageFieldPathArrayItemValue(
    const MessageInfo& message, std::string_view path_text, std::string_view item_text);

}  // namespace quarnel::object
