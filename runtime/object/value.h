// Dynamically typed values: what a field path reads from a record, binds for writing, and what the
// value parsers build from text. A value's type is exact: the field's scalar, enumeration, message
// or string-backed type, or a list or map of those.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/map_field.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/object/message_info.h"

namespace quarnel::object {

struct ValueType {
  enum class Base : uint8_t {
    kNone,  // the type of "no value"
    kBool,
    kInt32,
    kInt64,
    kUInt32,
    kUInt64,
    kFloat,
    kDouble,
    kString,
    kBytes,
    kEnum,
    kMessage,       // any message, typed masks included
    kStringBacked,  // names, references, filters, order-bys, cursors, travelling as text
  };
  enum class Container : uint8_t { kNone, kList, kMap };

  Base base = Base::kNone;
  Container container = Container::kNone;
  const google::protobuf::EnumDescriptor* enum_type = nullptr;
  const google::protobuf::Descriptor* message_type = nullptr;
  // For kStringBacked: the kind and the resource type. For a typed mask (a
  // google.protobuf.FieldMask marked as the mask of a message): kFieldMask and the masked message's
  // tables.
  StringKind string_kind = StringKind::kNone;
  std::string_view string_target;
  const MessageInfo* mask_of = nullptr;

  bool operator==(const ValueType& other) const;
  // The same type without its container.
  ValueType Element() const;
  ValueType AsList() const;
  // Readable form for programming-error texts ("[]string", "map[string]int64", "*ovex.types.Meta").
  std::string Name() const;

  // The type of a value stored in `field` of a message (whole list or map for such fields).
  static ValueType OfField(const FieldInfo& info, const google::protobuf::FieldDescriptor* field);
};

class Value {
 public:
  using MessagePtr = std::shared_ptr<const google::protobuf::Message>;
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value>;

  // No value at all (differs from a value holding an absent message).
  Value() = default;

  static Value Bool(bool v);
  static Value Int32(int32_t v);
  static Value Int64(int64_t v);
  static Value UInt32(uint32_t v);
  static Value UInt64(uint64_t v);
  static Value Float(float v);
  static Value Double(double v);
  static Value String(std::string v);
  static Value Bytes(std::string v);
  static Value Enum(const google::protobuf::EnumDescriptor* type, int number);
  // A message of `type`; a null pointer is an absent message of that type.
  static Value Message(const ValueType& type, MessagePtr message);
  // A string-backed object of `type`: its text, or absent.
  static Value StringBacked(const ValueType& type, std::optional<std::string> text);
  static Value OfList(const ValueType& list_type, List items);
  static Value OfMap(const ValueType& map_type, Map entries);
  // The zero value of a type: 0, "", enumeration 0, an absent message or object, an empty
  // container.
  static Value Zero(const ValueType& type);

  const ValueType& type() const { return type_; }
  bool is_none() const { return type_.base == ValueType::Base::kNone; }
  // An absent message or string-backed object.
  bool is_absent() const;

  bool bool_value() const { return std::get<bool>(v_); }
  int64_t int_value() const { return std::get<int64_t>(v_); }  // int32, int64, enum
  uint64_t uint_value() const { return std::get<uint64_t>(v_); }
  double double_value() const { return std::get<double>(v_); }
  // string, bytes, or the text of a present string-backed object ("" for an absent one)
  const std::string& string_value() const;
  // The message; null for an absent one.
  const MessagePtr& message() const;
  const List& list() const { return std::get<List>(v_); }
  const Map& map() const { return std::get<Map>(v_); }

  // Deep equality: same type, equal contents; messages by protobuf equality.
  bool Equals(const Value& other) const;
  bool operator==(const Value& other) const { return Equals(other); }
  // A compact text for debugging and error messages.
  std::string DebugString() const;

 private:
  ValueType type_;
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, MessagePtr, List, Map>
      v_;
};

// The name of the type that a string-backed value or a typed mask holds, qualified as its code is:
// by its resource's package ("probing_target.Name", "device.Device_FieldMask"), else by the last
// element of its protobuf package.
std::string CustomTypeName(const ValueType& type);

// The nanoseconds of a span or an instant given as seconds and nanoseconds, the nanoseconds folded
// into the seconds; wide enough that no span or instant saturates.
__int128 TotalNanos(int64_t seconds, int32_t nanos);

// Reads field `field` of `message` (the whole list or map for such fields) as a value.
Value ReadField(const google::protobuf::Message& message, const FieldInfo& info,
                const google::protobuf::FieldDescriptor* field);
// Reads the value of one key of a map field without reading the rest of the map.
std::optional<Value> ReadMapValue(const google::protobuf::Message& message, const FieldInfo& info,
                                  const google::protobuf::FieldDescriptor* field,
                                  std::string_view key);
// Reads a value as a map holds it; `element_type` is the map's element type.
Value ReadMapEntryValue(const google::protobuf::MapValueConstRef& value,
                        const ValueType& element_type);
// Reads one element of a repeated field.
Value ReadElement(const google::protobuf::Message& message,
                  const google::protobuf::FieldDescriptor* field, int index,
                  const ValueType& element_type);
// Writes a value of exactly the field's type into the field (lists and maps replaced whole).
void WriteField(google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field,
                const Value& value);
// Appends or stores one element of a list or map field.
void AddElement(google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field,
                const Value& element);
void SetMapEntry(google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field,
                 const std::string& key, const Value& element);

}  // namespace quarnel::object
