// Where a value of a message's protobuf JSON form belongs, found from the member names and array
// positions that lead to it, so that readers of JSON and YAML documents can check a value against
// the field it fills before protobuf's reader sees the text.
#pragma once

#include <google/protobuf/descriptor.h>

#include <string>
#include <string_view>

#include "runtime/utils/error.h"

namespace quarnel::object {

class JsonSlot {
 public:
  // The whole document of a message of `type`.
  static JsonSlot Top(const google::protobuf::Descriptor* type);

  // The slot of the member `key` of an object here: a field of a message, the value of a map
  // entry, a member of a Struct. For an Any, `packed` is the type its "@type" names (nullptr when
  // the program has no schema of it, or it names none).
  JsonSlot Member(std::string_view key, const google::protobuf::Descriptor* packed) const;
  // The slot of the element at `index` of an array here.
  JsonSlot Element(size_t index) const;

  // Whether nothing is known of the value: a member the message does not have, what an Any of an
  // unknown type holds.
  bool unknown() const { return field_ == nullptr && message_ == nullptr; }
  // Whether an object here is an Any, whose "@type" member tells what its other members are.
  bool IsAny() const;
  // A double or float field, or one of their wrappers.
  bool IsFloat() const;
  // An integer field (of 32 or 64 bits, signed or not), or one of their wrappers.
  bool IsInteger() const;
  // A wrapper of a scalar (google.protobuf.Int64Value and the like).
  bool IsWrapper() const;
  // A bytes field, or its wrapper.
  bool IsBytes() const;
  bool IsTimestamp() const;
  bool IsFieldMask() const;
  // The whole of a repeated field that is no map: in JSON, an array of its items.
  bool IsList() const;
  // Whether a JSON null, or an array, is one value here: a null is, besides a list's own absence,
  // a google.protobuf.Value or NullValue; an array a list, a google.protobuf.Value or ListValue.
  // Protobuf's reader takes them leniently where they are not (dropping a null item, flattening a
  // list in a list) and so is not asked.
  bool HoldsNull() const;
  bool HoldsArray() const;

  // The path protobuf's reader names in its errors: field names, "[i]" after a list's field,
  // "[\"key\"]" after a map's ("probe.display_name", "items[2].name").
  const std::string& path() const { return path_; }
  // The refusal protobuf's reader gives a value it does not take here: "(<path>): invalid value
  // <value> for type <type>".
  utils::Error InvalidValue(std::string_view value) const;

 private:
  // The value's type as protobuf's reader names it: "TYPE_STRING" for a scalar field,
  // "type.googleapis.com/" and the full name for a message or an enumeration.
  std::string TypeName() const;
  JsonSlot(const google::protobuf::FieldDescriptor* field, bool whole,
           const google::protobuf::Descriptor* message, std::string path)
      : field_(field), whole_(whole), message_(message), path_(std::move(path)) {}
  static JsonSlot Unknown() { return JsonSlot(nullptr, false, nullptr, ""); }
  // The value of `field`: the whole list or map when the field repeats.
  JsonSlot Field(const google::protobuf::FieldDescriptor* field, std::string path) const;
  bool Is(std::string_view full_name) const;

  const google::protobuf::FieldDescriptor* field_;  // the field this is the value of, or in
  bool whole_;                                      // the whole list or map of `field_`
  const google::protobuf::Descriptor* message_;     // the value's message type, when it is one
  std::string path_;
};

// The type an Any's "@type" names, found by the name after its last "/"; nullptr when the
// program has no schema of it.
const google::protobuf::Descriptor* PackedType(std::string_view type_url);

}  // namespace quarnel::object
