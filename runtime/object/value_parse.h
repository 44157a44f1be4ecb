// Values for field paths from text: the JSON form of a value of the path's type (an enumeration
// also by its bare number). Filter conditions parse their values through these.
#pragma once

#include <string_view>

#include "runtime/object/field_path.h"
#include "runtime/object/message_info.h"
#include "runtime/object/value.h"
#include "runtime/utils/error.h"

namespace quarnel::object {

// A value of exactly `type` from its text.
utils::Result<Value> ParseValueForType(const ValueType& type, std::string_view text);

utils::Result<FieldPathValue> ParseFieldPathValue(const FieldPath& path, std::string_view text);
// A JSON array, each element a value text for the path.
utils::Result<FieldPathArrayOfValues> ParseFieldPathArrayOfValues(const FieldPath& path,
                                                                  std::string_view text);
// One element of the list field the path names; a path that is not a list is refused.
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
