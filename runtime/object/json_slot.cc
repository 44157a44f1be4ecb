/*
 * Walks protobuf descriptors alongside a JSON document, so that each value can be matched to the
 * field it fills. A walk starts at Top and goes down through Member and Element, each returning a
 * new slot with a longer path; once a step finds no match, the slot is unknown and stays so for
 * all steps below it. The predicates and InvalidValue then answer from the field, the message type
 * and the whole-list-or-map flag. Slots borrow their descriptors and own only the path.
 */
#include "runtime/object/json_slot.h"

#include <google/protobuf/struct.pb.h>

#include <cctype>

#include "runtime/object/message_info.h"

namespace quarnel::object {

namespace pb = google::protobuf;

namespace {

constexpr char kTypeUrlPrefix[] = "type.googleapis.com/";

// Accepts nullptr because Element asks this of scalar slots too, whose message type is null.
bool IsJsonValue(const pb::Descriptor* d) {
  if (d == nullptr) return false;
  const std::string& n = d->full_name();
  return n == "google.protobuf.Value" || n == "google.protobuf.Struct" ||
         n == "google.protobuf.ListValue";
}

}  // namespace

// The root has no field and an empty path, so its members' paths start without a dot.
JsonSlot JsonSlot::Top(const pb::Descriptor* type) { return JsonSlot(nullptr, false, type, ""); }

bool JsonSlot::Is(std::string_view full_name) const {
  return !whole_ && message_ != nullptr && message_->full_name() == full_name;
}

bool JsonSlot::IsAny() const { return Is("google.protobuf.Any"); }

// The message type is tested before the field, since a wrapper's slot can also carry the field
// that holds it, whose own type is a message.
bool JsonSlot::IsBytes() const {
  if (whole_) return false;
  if (message_ != nullptr) return Is("google.protobuf.BytesValue");
  return field_ != nullptr && field_->type() == pb::FieldDescriptor::TYPE_BYTES;
}

// Reading `field_` unchecked relies on an invariant: only Field sets `whole_`, and it does so from
// a field it has just dereferenced.
bool JsonSlot::IsList() const { return whole_ && !field_->is_map(); }

bool JsonSlot::HoldsNull() const {
  if (whole_) return true;
  if (message_ != nullptr) return Is("google.protobuf.Value");
  return field_ != nullptr && field_->enum_type() != nullptr &&
         field_->enum_type()->full_name() == "google.protobuf.NullValue";
}

bool JsonSlot::HoldsArray() const {
  return IsList() || Is("google.protobuf.Value") || Is("google.protobuf.ListValue");
}

bool JsonSlot::IsTimestamp() const { return Is("google.protobuf.Timestamp"); }

bool JsonSlot::IsFieldMask() const { return Is("google.protobuf.FieldMask"); }

bool JsonSlot::IsFloat() const {
  if (whole_) return false;
  if (message_ != nullptr) {
    return Is("google.protobuf.DoubleValue") || Is("google.protobuf.FloatValue");
  }
  return field_ != nullptr && (field_->cpp_type() == pb::FieldDescriptor::CPPTYPE_DOUBLE ||
                               field_->cpp_type() == pb::FieldDescriptor::CPPTYPE_FLOAT);
}

bool JsonSlot::IsWrapper() const {
  return !whole_ && message_ != nullptr &&
         message_->file()->name() == "google/protobuf/wrappers.proto";
}

// Going by cpp_type covers the sint, fixed and sfixed encodings as well; enumerations have a
// cpp_type of their own and so are not integers here.
bool JsonSlot::IsInteger() const {
  if (whole_) return false;
  if (message_ != nullptr) {
    return Is("google.protobuf.Int32Value") || Is("google.protobuf.Int64Value") ||
           Is("google.protobuf.UInt32Value") || Is("google.protobuf.UInt64Value");
  }
  if (field_ == nullptr) return false;
  switch (field_->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
    case pb::FieldDescriptor::CPPTYPE_INT64:
    case pb::FieldDescriptor::CPPTYPE_UINT32:
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return true;
    default:
      return false;
  }
}

// A repeated field leaves the message type null, so that the list is not taken for one of its
// items; Element fills it in later. Maps count as repeated and take the same route.
JsonSlot JsonSlot::Field(const pb::FieldDescriptor* field, std::string path) const {
  const bool whole = field->is_repeated();
  return JsonSlot(field, whole, whole ? nullptr : field->message_type(), std::move(path));
}

JsonSlot JsonSlot::Member(std::string_view key, const pb::Descriptor* packed) const {
  if (whole_) {
    if (!field_->is_map()) return Unknown();
    // A map field's type is a synthetic entry message; the slot wanted is that of its value field,
    // which never repeats, hence `whole_` false.
    const pb::FieldDescriptor* value = field_->message_type()->map_value();
    return JsonSlot(value, false, value->message_type(), path_ + "[\"" + std::string(key) + "\"]");
  }
  if (message_ == nullptr) return Unknown();
  const std::string prefix = path_.empty() ? "" : path_ + ".";
  // Whatever lies inside a Value, Struct or ListValue is again a Value, so the descent can go on
  // to any depth with no field to look up.
  if (IsJsonValue(message_)) {
    return JsonSlot(nullptr, false, pb::Value::descriptor(), prefix + std::string(key));
  }
  const pb::Descriptor* holder = message_;
  if (IsAny()) {
    if (packed == nullptr) return Unknown();
    // A well-known type packed in an Any stands as the member "value" in its own JSON form.
    if (IsWellKnownType(packed)) {
      return key == "value" ? JsonSlot(nullptr, false, packed, prefix + "value") : Unknown();
    }
    holder = packed;
  }
  // Both spellings of a member are found, the schema name first and then the JSON name. The path
  // takes the schema name either way: "updateMask" under the root gives "update_mask".
  const pb::FieldDescriptor* f = holder->FindFieldByName(std::string(key));
  for (int i = 0; f == nullptr && i < holder->field_count(); ++i) {
    if (holder->field(i)->json_name() == key) f = holder->field(i);
  }
  if (f == nullptr) return Unknown();
  return Field(f, prefix + f->name());
}

// Keeps the same field but clears `whole_`, which turns the list into one item. For
// "items[2].name" the paths run "items", "items[2]", "items[2].name".
JsonSlot JsonSlot::Element(size_t index) const {
  if (whole_ && !field_->is_map()) {
    return JsonSlot(field_, false, field_->message_type(),
                    path_ + "[" + std::to_string(index) + "]");
  }
  if (!whole_ && IsJsonValue(message_)) {
    return JsonSlot(nullptr, false, pb::Value::descriptor(),
                    path_ + "[" + std::to_string(index) + "]");
  }
  return Unknown();
}

std::string JsonSlot::TypeName() const {
  if (unknown()) return "";
  // The order of the tests matters: a whole list of enumerations must get past the enum test to be
  // named "list", and only plain scalars reach the end, where "int64" becomes "TYPE_INT64".
  if (message_ != nullptr) return kTypeUrlPrefix + message_->full_name();
  if (field_->enum_type() != nullptr && !whole_) {
    return kTypeUrlPrefix + field_->enum_type()->full_name();
  }
  if (whole_) return kTypeUrlPrefix + std::string(field_->is_map() ? "map" : "list");
  std::string type = field_->type_name();
  for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "TYPE_" + type;
}

utils::Error JsonSlot::InvalidValue(std::string_view value) const {
  return utils::Error::Plain("(" + path_ + "): invalid value " + std::string(value) + " for type " +
                             TypeName());
}

// Only what follows the last slash is looked up, so the host part is not checked. A URL with no
// slash, or with nothing after the last one, gives nullptr without a lookup, even if the bare name
// is that of a known type.
const pb::Descriptor* PackedType(std::string_view type_url) {
  const size_t slash = type_url.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == type_url.size()) return nullptr;
  return FindDescriptor(std::string(type_url.substr(slash + 1)));
}

}  // namespace quarnel::object
