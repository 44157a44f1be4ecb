// Field paths: a typed path to one field of a message, to a field inside a nested message, or to
// one key of a map field. Paths read, clear, default and compare fields of any record of their
// message, and bound to a value they write it. One implementation serves every message, driven by
// the generated tables and protobuf reflection.
#pragma once

#include <google/protobuf/message.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/object/message_info.h"
#include "runtime/object/value.h"
#include "runtime/utils/error.h"

namespace quarnel::object {

// Why a value cannot be written through a list of messages.
extern const char kUnsettable[];

// The text segments of a dotted path, before they are checked against a message.
using RawFieldPath = std::vector<std::string>;

// Splits a text at every "."; fails only on the empty text.
utils::Result<RawFieldPath> ParseRawFieldPath(std::string_view text);
// The segments joined with ".".
std::string RawFieldPathString(const RawFieldPath& raw);
// The last segment, or "" for a path without segments.
std::string RawFieldPathLastItem(const RawFieldPath& raw);

class FieldPathValue;
class FieldPathArrayOfValues;
class FieldPathArrayItemValue;

class FieldPath {
 public:
  enum class Kind { kTerminal, kSub, kMapKey };

  static FieldPath Terminal(const MessageInfo& message, int selector);
  static FieldPath MapKey(const MessageInfo& message, int selector, std::string key);
  static FieldPath Sub(const MessageInfo& message, int selector, FieldPath inner);

  const MessageInfo& message() const { return *message_; }
  int selector() const { return selector_; }
  Kind kind() const { return kind_; }
  const std::string& key() const { return key_; }
  // The inner path of a sub path.
  const FieldPath& sub() const { return *sub_; }
  const FieldInfo& field() const { return message_->field(selector_); }
  // The innermost part of the path: the field (or map entry) it ends at.
  const FieldPath& Last() const;
  const google::protobuf::FieldDescriptor* descriptor() const;

  // Dotted proto names ("metadata.labels.env"); JSONString uses lowerCamel names.
  std::string String() const;
  std::string JSONString() const;

  // Every value the path reaches in the record (null: absent record), in order.
  std::vector<Value> Get(const google::protobuf::Message* record) const;
  // One value and whether it is present; the value may be "no value" (see Value::is_none).
  std::pair<Value, bool> GetSingle(const google::protobuf::Message* record) const;
  // The zero value of the path's value type.
  Value GetDefault() const;
  // The type of the values the path reads and writes.
  ValueType Type() const;
  // The element type of a list at this path, or nullopt when the path is not a list field.
  std::optional<ValueType> ItemType() const;
  void ClearValue(google::protobuf::Message* record) const;
  bool IsLeaf() const;
  // Whether values at this path have an order (CompareWith answers "not comparable" otherwise):
  // scalars, names and plain objects, map values of scalars, not through a list.
  bool IsComparable() const;
  // One terminal path per level, each of the message of its level.
  std::vector<FieldPath> SplitIntoTerminalIPaths() const;

  // Binds a value of exactly Type() (a list of such values; one element of a list field).
  // Another type, or an item for a path that ArrayItemRefusal refuses, is a programming error
  // that stops the program.
  FieldPathValue WithIValue(Value value) const;
  FieldPathArrayOfValues WithIArrayOfValues(std::vector<Value> values) const;
  FieldPathArrayItemValue WithIArrayItemValue(Value item) const;
  // Why the path takes no list item (it ends at a map key, or at a field that is no list), or
  // nullopt when it takes one.
  std::optional<std::string> ArrayItemRefusal() const;
  // Whether a value bound to the path can be written: no list of messages lies on its way. Writing
  // one that cannot stops the program with kUnsettable.
  bool IsSettable() const;

  // Same message, selector, kind, key and inner path.
  bool operator==(const FieldPath& other) const;

 private:
  FieldPath(const MessageInfo* message, int selector, Kind kind)
      : message_(message), selector_(selector), kind_(kind) {}

  const MessageInfo* message_;
  int selector_;
  Kind kind_;
  std::string key_;
  std::shared_ptr<const FieldPath> sub_;
};

class FieldPathValue {
 public:
  FieldPathValue(FieldPath path, Value value) : path_(std::move(path)), value_(std::move(value)) {}
  const FieldPath& path() const { return path_; }
  // The bound value (for a sub path, the innermost one).
  const Value& GetRawValue() const { return value_; }
  // Writes the value into the record, creating nested messages and maps on the way.
  void SetTo(google::protobuf::Message& record) const;
  // (order, comparable): the bound value against the record's (null: absent record).
  std::pair<int, bool> CompareWith(const google::protobuf::Message* record) const;

 private:
  FieldPath path_;
  Value value_;
};

class FieldPathArrayOfValues {
 public:
  FieldPathArrayOfValues(FieldPath path, std::vector<Value> values)
      : path_(std::move(path)), values_(std::move(values)) {}
  const FieldPath& path() const { return path_; }
  const std::vector<Value>& GetRawValues() const { return values_; }

 private:
  FieldPath path_;
  std::vector<Value> values_;
};

class FieldPathArrayItemValue {
 public:
  FieldPathArrayItemValue(FieldPath path, Value item)
      : path_(std::move(path)), item_(std::move(item)) {}
  const FieldPath& path() const { return path_; }
  const Value& GetRawItemValue() const { return item_; }
  // Whether the list the path reaches in the record holds an element equal to the item.
  bool ContainsValue(const google::protobuf::Message* record) const;

 private:
  FieldPath path_;
  Value item_;
};

// Builds a path of `message` from raw segments, and from text.
utils::Result<FieldPath> BuildFieldPath(const MessageInfo& message, const RawFieldPath& raw);
utils::Result<FieldPath> ParseFieldPath(const MessageInfo& message, std::string_view text);

// Orders two values of the same comparable type: (order, comparable).
std::pair<int, bool> CompareValues(const Value& left, const Value& right);

}  // namespace quarnel::object
