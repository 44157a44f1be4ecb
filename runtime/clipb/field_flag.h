// Request-field flags: one flag per field path of a command's request message, writing the
// flag's text into the request the moment the parser reads it.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "runtime/object/field_path.h"
#include "runtime/object/value.h"
#include "runtime/utils/error.h"

namespace quarnel::clipb {

class FieldFlag {
 public:
  enum class Kind { kScalar, kSlice, kMap, kCustom };

  // A flag bound to `request` (not owned) at `path`, a path of the request's message.
  FieldFlag(google::protobuf::Message& request, object::FieldPath path);

  Kind kind() const { return kind_; }
  // Converts the text and writes it: a scalar replaces the field, a list gains one element, a map
  // is replaced by the JSON object (its values read by the general JSON rules, not the protobuf
  // JSON mapping), a name or filter is parsed anew, a mask gains one path, an ordering one item
  // (a path and an optional direction).
  utils::MaybeError Set(std::string_view text);
  // The field's current value as text (the default the help shows).
  std::string String() const;
  // The value-type name the help shows.
  std::string Type() const;
  // The usage text the help shows: the schema's comment of the field, as written where its file
  // says so, else each paragraph broken into lines of at most 80 characters; ended by a line
  // break. The field's name where it has no comment.
  std::string Usage() const;

 private:
  google::protobuf::Message* request_;
  object::FieldPath path_;
  Kind kind_;
};

// A value of `type` (not a list or map) from flag text: numbers in base 10, Booleans as the
// Boolean words, bytes in standard Base64, enums by exact name, timestamps in RFC 3339, other
// messages in their protobuf JSON form, names, filters and masks through their own parsers.
utils::Result<object::Value> MakeProtoValue(std::string_view text, const object::ValueType& type);

}  // namespace quarnel::clipb
