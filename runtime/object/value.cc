/*
 * Moves field contents between protobuf messages and self-describing values. ValueType::OfField
 * derives a type from a field's table and descriptor; that type selects the reflection getter when
 * reading, while writing goes by the type the value itself carries. A Value keeps numbers in their
 * widest form, so its type, not its storage, tells int32 from int64 or a string from bytes.
 * Reading and writing copy messages, so a value and the message it was read from change
 * independently. A message or string-backed value with empty storage is absent, which single
 * fields can express but list items and map values cannot.
 */
#include "runtime/object/value.h"

#include <cmath>
#include <sstream>

#include "runtime/object/map_entries.h"
#include "runtime/object/protobuf_forms.h"
#include "runtime/utils/fatal.h"
#include "runtime/utils/naming.h"
#include "runtime/utils/text.h"

namespace quarnel::object {

namespace pb = google::protobuf;
using Base = ValueType::Base;
using Container = ValueType::Container;

namespace {

// The type of one item of the field. It ignores repetition and leaves the container at none, so
// OfField has to set it afterwards.
ValueType SingularType(const pb::FieldDescriptor* field, StringKind kind, std::string_view target) {
  ValueType t;
  switch (field->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      t.base = Base::kBool;
      break;
    case pb::FieldDescriptor::CPPTYPE_INT32:
      t.base = Base::kInt32;
      break;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      t.base = Base::kInt64;
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      t.base = Base::kUInt32;
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      t.base = Base::kUInt64;
      break;
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      t.base = Base::kFloat;
      break;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      t.base = Base::kDouble;
      break;
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      t.base = Base::kEnum;
      t.enum_type = field->enum_type();
      break;
    case pb::FieldDescriptor::CPPTYPE_STRING:
      // Bytes and string fields share one C++ type, so the declared type has to be asked first; a
      // bytes field stays bytes whatever kind its table gives.
      if (field->type() == pb::FieldDescriptor::TYPE_BYTES) {
        t.base = Base::kBytes;
      } else if (kind != StringKind::kNone && kind != StringKind::kFieldMask) {
        t.base = Base::kStringBacked;
        t.string_kind = kind;
        t.string_target = target;
      } else {
        t.base = Base::kString;
      }
      break;
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      t.base = Base::kMessage;
      t.message_type = field->message_type();
      // A mask keeps the message base and carries its kind and target beside it. When the target
      // has no tables, mask_of is null, Name falls back to the message's own name, and the walk of
      // string-backed fields leaves the mask's paths alone.
      if (kind == StringKind::kFieldMask) {
        t.string_kind = kind;
        t.string_target = target;
        t.mask_of = FindMessageInfo(target);
      }
      break;
  }
  return t;
}

}  // namespace

// Enum, message and mask types are compared by pointer, so types of the same name from two
// descriptor pools differ. Value::Equals asks this first, which is why an int32 1 and an int64 1
// are unequal although both are stored as the same 64-bit number.
bool ValueType::operator==(const ValueType& o) const {
  return base == o.base && container == o.container && enum_type == o.enum_type &&
         message_type == o.message_type && string_kind == o.string_kind &&
         string_target == o.string_target && mask_of == o.mask_of;
}

// For a map this is the type of its values; the type of its keys is not kept anywhere in a
// ValueType.
ValueType ValueType::Element() const {
  ValueType t = *this;
  t.container = Container::kNone;
  return t;
}

// Replaces the container rather than wrapping it: a list type stays a list of the same items, and
// a map type becomes a list of its values' type.
ValueType ValueType::AsList() const {
  ValueType t = *this;
  t.container = Container::kList;
  return t;
}

std::string ValueType::Name() const {
  std::string name;
  switch (base) {
    case Base::kNone:
      name = "<none>";
      break;
    case Base::kBool:
      name = "bool";
      break;
    case Base::kInt32:
      name = "int32";
      break;
    case Base::kInt64:
      name = "int64";
      break;
    case Base::kUInt32:
      name = "uint32";
      break;
    case Base::kUInt64:
      name = "uint64";
      break;
    case Base::kFloat:
      name = "float32";
      break;
    case Base::kDouble:
      name = "float64";
      break;
    case Base::kString:
      name = "string";
      break;
    case Base::kBytes:
      name = "[]byte";
      break;
    case Base::kEnum:
      name = enum_type->full_name();
      break;
    case Base::kMessage:
      name = mask_of != nullptr ? std::string("*") + mask_of->n_name + "_FieldMask"
                                : "*" + message_type->full_name();
      break;
    case Base::kStringBacked:
      // The kind's number keeps apart the types that belong to one resource, such as its name and
      // its filter, which share the target.
      name = "*" + std::string(string_target) + "#" + std::to_string(static_cast<int>(string_kind));
      break;
  }
  // A list of messages reads "[]*other.v1.Part". Maps are named with string keys whatever their
  // real key type, as values key their entries by text.
  if (container == Container::kList) return "[]" + name;
  if (container == Container::kMap) return "map[string]" + name;
  return name;
}

namespace {

// The last element of the protobuf package of a message given by its full name ("v1" for
// "other.v1.Part"), also when the message's tables are not registered.
std::string PackageTail(std::string_view full_name) {
  std::string package;
  // With tables the package comes from the file, so a nested message gives its package too.
  // Without them the name is cut at its last dot: "other.v1.Part" gives "other.v1", but a nested
  // "other.v1.Part.Inner" would give "other.v1.Part" and so end as "Part".
  if (const MessageInfo* info = FindMessageInfo(full_name)) {
    package = info->descriptor()->file()->package();
  } else if (const size_t dot = full_name.rfind('.'); dot != std::string_view::npos) {
    package = std::string(full_name.substr(0, dot));
  }
  // Without a dot rfind gives npos, and npos + 1 wraps to 0, so a package of one element is
  // returned whole and an empty one stays empty.
  return package.substr(package.rfind('.') + 1);
}

}  // namespace

std::string CustomTypeName(const ValueType& t) {
  // A typed mask is named after the message it masks, other types after their resource.
  const std::string_view target =
      t.mask_of != nullptr ? std::string_view(t.mask_of->full_name) : t.string_target;
  const MessageInfo* info = FindMessageInfo(target);
  // A resource qualifies the name by its singular, so a name type of one with the singular
  // "region" is "region.Name"; a filter on a plain message "other.v1.Part" is "v1.Filter".
  const std::string package = info != nullptr && info->resource != nullptr
                                  ? utils::LowerSnake(info->resource->singular)
                                  : PackageTail(target);
  const std::string q = package.empty() ? "" : package + ".";
  if (t.mask_of != nullptr) return q + t.mask_of->n_name + "_FieldMask";
  switch (t.string_kind) {
    case StringKind::kName:
      return q + "Name";
    case StringKind::kReference:
      return q + "Reference";
    case StringKind::kParentName:
      return q + "ParentName";
    case StringKind::kParentReference:
      return q + "ParentReference";
    case StringKind::kFilter:
      return q + "Filter";
    case StringKind::kOrderBy:
      return q + "OrderBy";
    case StringKind::kPageToken:
      return q + "PagerCursor";
    // Kinds without a suffix of their own give the bare qualifier, with no dot after it.
    default:
      return package;
  }
}

// The cast has to come before the multiplication: the last second of the year 9999 is
// 253402300799, about 2.5e20 nanoseconds, while an int64 ends near 9.2e18. Seconds of -1 with
// 500000000 nanos give -500000000.
__int128 TotalNanos(int64_t seconds, int32_t nanos) {
  return static_cast<__int128>(seconds) * 1000000000 + nanos;
}

ValueType ValueType::OfField(const FieldInfo& info, const pb::FieldDescriptor* field) {
  // Protobuf also reports a map as repeated, so maps have to be recognized first. Their values get
  // no string kind, so text in a map is plain string, which ReadMapEntryValue relies on.
  if (field->is_map()) {
    ValueType t = SingularType(field->message_type()->map_value(), StringKind::kNone, "");
    t.container = Container::kMap;
    return t;
  }
  ValueType t = SingularType(field, info.string_kind, info.string_target);
  if (field->is_repeated()) t.container = Container::kList;
  return t;
}

Value Value::Bool(bool v) {
  Value x;
  x.type_.base = Base::kBool;
  x.v_ = v;
  return x;
}
Value Value::Int32(int32_t v) {
  Value x;
  x.type_.base = Base::kInt32;
  // Widened to the storage that Int64 uses; WriteSingular and AddSingular narrow it back without
  // loss.
  x.v_ = static_cast<int64_t>(v);
  return x;
}
Value Value::Int64(int64_t v) {
  Value x;
  x.type_.base = Base::kInt64;
  x.v_ = v;
  return x;
}
Value Value::UInt32(uint32_t v) {
  Value x;
  x.type_.base = Base::kUInt32;
  x.v_ = static_cast<uint64_t>(v);
  return x;
}
Value Value::UInt64(uint64_t v) {
  Value x;
  x.type_.base = Base::kUInt64;
  x.v_ = v;
  return x;
}
Value Value::Float(float v) {
  Value x;
  x.type_.base = Base::kFloat;
  // Each float is exactly representable as a double, so the cast back on writing restores the same
  // value.
  x.v_ = static_cast<double>(v);
  return x;
}
Value Value::Double(double v) {
  Value x;
  x.type_.base = Base::kDouble;
  x.v_ = v;
  return x;
}
Value Value::String(std::string v) {
  Value x;
  x.type_.base = Base::kString;
  x.v_ = std::move(v);
  return x;
}
Value Value::Bytes(std::string v) {
  Value x;
  x.type_.base = Base::kBytes;
  x.v_ = std::move(v);
  return x;
}
Value Value::Enum(const pb::EnumDescriptor* type, int number) {
  Value x;
  x.type_.base = Base::kEnum;
  x.type_.enum_type = type;
  // The number is kept as given, also when the enum has no value of that number.
  x.v_ = static_cast<int64_t>(number);
  return x;
}
// Takes a list or map type as well and uses its element type. A null pointer is not stored: the
// storage stays empty, so absence has the single form that is_absent tests for.
Value Value::Message(const ValueType& type, MessagePtr message) {
  Value x;
  x.type_ = type.Element();
  if (message) x.v_ = std::move(message);
  return x;
}
// No text makes the value absent, while an empty text makes it present and empty; the two are
// unequal and are written differently to a single field with presence.
Value Value::StringBacked(const ValueType& type, std::optional<std::string> text) {
  Value x;
  x.type_ = type.Element();
  if (text) x.v_ = std::move(*text);
  return x;
}
// The items are taken as they are, without a check that their types match the list's element type,
// so the caller has to see to that.
Value Value::OfList(const ValueType& list_type, List items) {
  Value x;
  x.type_ = list_type;
  x.type_.container = Container::kList;
  x.v_ = std::move(items);
  return x;
}
Value Value::OfMap(const ValueType& map_type, Map entries) {
  Value x;
  x.type_ = map_type;
  x.type_.container = Container::kMap;
  x.v_ = std::move(entries);
  return x;
}

// Lists and maps start empty rather than absent, messages and string-backed values start absent,
// and an enum starts at number 0 whether or not that number has a name.
Value Value::Zero(const ValueType& type) {
  if (type.container == Container::kList) return OfList(type, {});
  if (type.container == Container::kMap) return OfMap(type, {});
  switch (type.base) {
    case Base::kNone:
      return Value();
    case Base::kBool:
      return Bool(false);
    case Base::kInt32:
      return Int32(0);
    case Base::kInt64:
      return Int64(0);
    case Base::kUInt32:
      return UInt32(0);
    case Base::kUInt64:
      return UInt64(0);
    case Base::kFloat:
      return Float(0);
    case Base::kDouble:
      return Double(0);
    case Base::kString:
      return String("");
    case Base::kBytes:
      return Bytes("");
    case Base::kEnum:
      return Enum(type.enum_type, 0);
    case Base::kMessage:
      return Message(type, nullptr);
    case Base::kStringBacked:
      return StringBacked(type, std::nullopt);
  }
  return Value();
}

// Gives a reference into the value, valid while the value keeps its text. An absent value, or one
// of another storage, yields a shared empty string, so callers that must tell absent from empty
// have to ask is_absent.
const std::string& Value::string_value() const {
  static const std::string kEmpty;
  const auto* text = std::get_if<std::string>(&v_);
  return text != nullptr ? *text : kEmpty;
}

// As with string_value, a value that holds no message gives a shared null pointer instead of
// failing.
const Value::MessagePtr& Value::message() const {
  static const MessagePtr kNone;
  const auto* message = std::get_if<MessagePtr>(&v_);
  return message != nullptr ? *message : kNone;
}

// A default-made value has no base type and is therefore none, not absent; an empty list or map is
// not absent either.
bool Value::is_absent() const {
  return type_.container == Container::kNone &&
         (type_.base == Base::kMessage || type_.base == Base::kStringBacked) &&
         std::holds_alternative<std::monostate>(v_);
}

bool Value::Equals(const Value& other) const {
  if (!(type_ == other.type_)) return false;
  // With equal types, different storage means that one side is absent and the other present, which
  // ends the comparison before any contents are read.
  if (v_.index() != other.v_.index()) return false;
  if (const auto* m = std::get_if<MessagePtr>(&v_)) {
    return MessagesEqual(m->get(), other.message().get());
  }
  if (const auto* l = std::get_if<List>(&v_)) {
    const List& r = other.list();
    if (l->size() != r.size()) return false;
    for (size_t i = 0; i < l->size(); ++i) {
      if (!(*l)[i].Equals(r[i])) return false;
    }
    return true;
  }
  if (const auto* m = std::get_if<Map>(&v_)) {
    const Map& r = other.map();
    // With equal sizes, finding each key of one side in the other is enough; there is no room left
    // for an extra key.
    if (m->size() != r.size()) return false;
    for (const auto& [k, v] : *m) {
      auto it = r.find(k);
      if (it == r.end() || !v.Equals(it->second)) return false;
    }
    return true;
  }
  // Two absent values are equal here. Floating-point numbers follow ==, so a NaN is unequal even
  // to itself, and 0.0 equals -0.0.
  return v_ == other.v_;
}

std::string Value::DebugString() const {
  std::ostringstream out;
  if (is_none()) return "<no value>";
  // Has to come before the switch, whose message case dereferences the pointer.
  if (is_absent()) return "<nil>";
  if (type_.container == Container::kList) {
    out << "[";
    // Items are parted by a space and texts are not quoted, so the list of "a b" and "c" prints as
    // "[a b c]" and cannot be read back from this form.
    for (size_t i = 0; i < list().size(); ++i) out << (i ? " " : "") << list()[i].DebugString();
    out << "]";
    return out.str();
  }
  if (type_.container == Container::kMap) {
    out << "map[";
    bool first = true;
    for (const auto& [k, v] : map()) {
      out << (first ? "" : " ") << k << ":" << v.DebugString();
      first = false;
    }
    out << "]";
    return out.str();
  }
  switch (type_.base) {
    case Base::kBool:
      return bool_value() ? "true" : "false";
    case Base::kInt32:
    case Base::kInt64:
      return std::to_string(int_value());
    case Base::kEnum:
      return utils::EnumValueName(type_.enum_type, static_cast<int>(int_value()));
    case Base::kUInt32:
    case Base::kUInt64:
      return std::to_string(uint_value());
    case Base::kFloat:
    case Base::kDouble:
      // The stream's default precision is six significant digits: 1234567.0 prints as
      // "1.23457e+06".
      out << double_value();
      return out.str();
    case Base::kString:
    case Base::kBytes:
    case Base::kStringBacked:
      return string_value();
    case Base::kMessage:
      return ShortText(*message());
    case Base::kNone:
      break;
  }
  return "";
}

// Reflection access. Map fields are reached through their entry records (key 1, value 2).

namespace {

// Unset scalars read as their default, indistinguishable from a set default; only string-backed
// and message fields come back absent.
Value ReadSingular(const pb::Message& m, const pb::FieldDescriptor* f, const ValueType& t) {
  const pb::Reflection* r = m.GetReflection();
  switch (t.base) {
    case Base::kBool:
      return Value::Bool(r->GetBool(m, f));
    case Base::kInt32:
      return Value::Int32(r->GetInt32(m, f));
    case Base::kInt64:
      return Value::Int64(r->GetInt64(m, f));
    case Base::kUInt32:
      return Value::UInt32(r->GetUInt32(m, f));
    case Base::kUInt64:
      return Value::UInt64(r->GetUInt64(m, f));
    case Base::kFloat:
      return Value::Float(r->GetFloat(m, f));
    case Base::kDouble:
      return Value::Double(r->GetDouble(m, f));
    case Base::kString:
      return Value::String(r->GetString(m, f));
    case Base::kBytes:
      return Value::Bytes(r->GetString(m, f));
    case Base::kEnum:
      // Reads the number rather than the value's descriptor, so a number the enum does not name
      // comes through unchanged.
      return Value::Enum(t.enum_type, r->GetEnumValue(m, f));
    case Base::kStringBacked:
      if (!r->HasField(m, f)) return Value::StringBacked(t, std::nullopt);
      return Value::StringBacked(t, r->GetString(m, f));
    case Base::kMessage: {
      if (!r->HasField(m, f)) return Value::Message(t, nullptr);
      // New makes an empty message of the same concrete type, which also works for types known
      // only at run time. The copy lets the value outlive the message it was read from.
      std::shared_ptr<pb::Message> copy(r->GetMessage(m, f).New());
      copy->CopyFrom(r->GetMessage(m, f));
      return Value::Message(t, std::move(copy));
    }
    case Base::kNone:
      break;
  }
  utils::Fatal("cannot read field " + f->full_name());
}

// The setter follows the value's type, so that type has to match the field: protobuf's reflection
// stops the program when a setter is used on a field of another type.
void WriteSingular(pb::Message& m, const pb::FieldDescriptor* f, const Value& v) {
  const pb::Reflection* r = m.GetReflection();
  switch (v.type().base) {
    case Base::kBool:
      r->SetBool(&m, f, v.bool_value());
      return;
    case Base::kInt32:
      r->SetInt32(&m, f, static_cast<int32_t>(v.int_value()));
      return;
    case Base::kInt64:
      r->SetInt64(&m, f, v.int_value());
      return;
    case Base::kUInt32:
      r->SetUInt32(&m, f, static_cast<uint32_t>(v.uint_value()));
      return;
    case Base::kUInt64:
      r->SetUInt64(&m, f, v.uint_value());
      return;
    case Base::kFloat:
      r->SetFloat(&m, f, static_cast<float>(v.double_value()));
      return;
    case Base::kDouble:
      r->SetDouble(&m, f, v.double_value());
      return;
    case Base::kString:
    case Base::kBytes:
      r->SetString(&m, f, v.string_value());
      return;
    case Base::kEnum:
      r->SetEnumValue(&m, f, static_cast<int>(v.int_value()));
      return;
    case Base::kStringBacked:
      // Clearing, rather than writing an empty text, is what lets an absent value read back as
      // absent.
      if (v.is_absent()) {
        r->ClearField(&m, f);
      } else {
        r->SetString(&m, f, v.string_value());
      }
      return;
    case Base::kMessage:
      if (v.is_absent()) {
        r->ClearField(&m, f);
      } else {
        // CopyFrom replaces what the field held instead of merging into it. Taking the mutable
        // message marks the field as set, so a present but empty message stays present.
        r->MutableMessage(&m, f)->CopyFrom(*v.message());
      }
      return;
    case Base::kNone:
      break;
  }
  utils::Fatal("cannot write field " + f->full_name());
}

// Appends one item. A repeated field cannot hold an absent one, so an absent text is added as ""
// and an absent message as an empty message; both read back as present, and the number of items is
// kept.
void AddSingular(pb::Message& m, const pb::FieldDescriptor* f, const Value& v) {
  const pb::Reflection* r = m.GetReflection();
  switch (v.type().base) {
    case Base::kBool:
      r->AddBool(&m, f, v.bool_value());
      return;
    case Base::kInt32:
      r->AddInt32(&m, f, static_cast<int32_t>(v.int_value()));
      return;
    case Base::kInt64:
      r->AddInt64(&m, f, v.int_value());
      return;
    case Base::kUInt32:
      r->AddUInt32(&m, f, static_cast<uint32_t>(v.uint_value()));
      return;
    case Base::kUInt64:
      r->AddUInt64(&m, f, v.uint_value());
      return;
    case Base::kFloat:
      r->AddFloat(&m, f, static_cast<float>(v.double_value()));
      return;
    case Base::kDouble:
      r->AddDouble(&m, f, v.double_value());
      return;
    case Base::kString:
    case Base::kBytes:
      r->AddString(&m, f, v.string_value());
      return;
    case Base::kStringBacked:
      r->AddString(&m, f, v.is_absent() ? "" : v.string_value());
      return;
    case Base::kEnum:
      r->AddEnumValue(&m, f, static_cast<int>(v.int_value()));
      return;
    case Base::kMessage: {
      pb::Message* item = r->AddMessage(&m, f);
      if (!v.is_absent()) item->CopyFrom(*v.message());
      return;
    }
    case Base::kNone:
      break;
  }
  utils::Fatal("cannot add to field " + f->full_name());
}

}  // namespace

// The index must lie from 0 up to but not including the field's size, and the type is that of one
// item. There is no presence to ask for, so an empty string-backed item is read as present.
Value ReadElement(const pb::Message& m, const pb::FieldDescriptor* f, int index,
                  const ValueType& t) {
  const pb::Reflection* r = m.GetReflection();
  switch (t.base) {
    case Base::kBool:
      return Value::Bool(r->GetRepeatedBool(m, f, index));
    case Base::kInt32:
      return Value::Int32(r->GetRepeatedInt32(m, f, index));
    case Base::kInt64:
      return Value::Int64(r->GetRepeatedInt64(m, f, index));
    case Base::kUInt32:
      return Value::UInt32(r->GetRepeatedUInt32(m, f, index));
    case Base::kUInt64:
      return Value::UInt64(r->GetRepeatedUInt64(m, f, index));
    case Base::kFloat:
      return Value::Float(r->GetRepeatedFloat(m, f, index));
    case Base::kDouble:
      return Value::Double(r->GetRepeatedDouble(m, f, index));
    case Base::kString:
      return Value::String(r->GetRepeatedString(m, f, index));
    case Base::kBytes:
      return Value::Bytes(r->GetRepeatedString(m, f, index));
    case Base::kStringBacked:
      return Value::StringBacked(t, r->GetRepeatedString(m, f, index));
    case Base::kEnum:
      return Value::Enum(t.enum_type, r->GetRepeatedEnumValue(m, f, index));
    case Base::kMessage: {
      const pb::Message& item = r->GetRepeatedMessage(m, f, index);
      std::shared_ptr<pb::Message> copy(item.New());
      copy->CopyFrom(item);
      return Value::Message(t, std::move(copy));
    }
    case Base::kNone:
      break;
  }
  utils::Fatal("cannot read element of " + f->full_name());
}

Value ReadMapEntryValue(const pb::MapValueConstRef& v, const ValueType& t) {
  switch (t.base) {
    case Base::kBool:
      return Value::Bool(v.GetBoolValue());
    case Base::kInt32:
      return Value::Int32(v.GetInt32Value());
    case Base::kInt64:
      return Value::Int64(v.GetInt64Value());
    case Base::kUInt32:
      return Value::UInt32(v.GetUInt32Value());
    case Base::kUInt64:
      return Value::UInt64(v.GetUInt64Value());
    case Base::kFloat:
      return Value::Float(v.GetFloatValue());
    case Base::kDouble:
      return Value::Double(v.GetDoubleValue());
    case Base::kString:
      return Value::String(v.GetStringValue());
    case Base::kBytes:
      return Value::Bytes(v.GetStringValue());
    case Base::kEnum:
      return Value::Enum(t.enum_type, v.GetEnumValue());
    case Base::kMessage: {
      const pb::Message& item = v.GetMessageValue();
      std::shared_ptr<pb::Message> copy(item.New());
      copy->CopyFrom(item);
      return Value::Message(t, std::move(copy));
    }
    // OfField types map values without a string kind, so a string-backed type arriving here was
    // not derived from the field and stops the program.
    case Base::kStringBacked:
    case Base::kNone:
      break;
  }
  utils::Fatal("cannot read a map value of type " + t.Name());
}

std::optional<Value> ReadMapValue(const pb::Message& m, const FieldInfo& info,
                                  const pb::FieldDescriptor* f, std::string_view key) {
  // A map with keys of another type answers as if the key were missing; looking it up with a
  // string key would be a type mismatch.
  if (f->message_type()->map_key()->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING) {
    return std::nullopt;
  }
  pb::MapKey k;
  k.SetStringValue(std::string(key));
  pb::MapValueConstRef found;
  // Looks up the one key and copies only its value, so the rest of the map is not read.
  if (!LookupMapValue(m, f, k, &found)) return std::nullopt;
  return ReadMapEntryValue(found, ValueType::OfField(info, f).Element());
}

Value ReadField(const pb::Message& m, const FieldInfo& info, const pb::FieldDescriptor* f) {
  const ValueType t = ValueType::OfField(info, f);
  const pb::Reflection* r = m.GetReflection();
  if (t.container == Container::kMap) {
    Value::Map entries;
    VisitMap(m, f, [&](const pb::MapKey& key, const pb::MapValueConstRef& value) {
      // Entries are keyed by text even when the map's own keys are not strings.
      entries.emplace(MapKeyText(key), ReadMapEntryValue(value, t.Element()));
      return utils::MaybeError();
    });
    return Value::OfMap(t, std::move(entries));
  }
  if (t.container == Container::kList) {
    Value::List items;
    const int n = r->FieldSize(m, f);
    items.reserve(n);
    for (int i = 0; i < n; ++i) items.push_back(ReadElement(m, f, i, t.Element()));
    return Value::OfList(t, std::move(items));
  }
  return ReadSingular(m, f, t);
}

// A list or map is cleared first so that the value replaces the old contents: writing a list of
// two items twice leaves two, not four. An empty list or map therefore just clears the field.
void WriteField(pb::Message& m, const pb::FieldDescriptor* f, const Value& v) {
  const pb::Reflection* r = m.GetReflection();
  if (v.type().container == Container::kMap) {
    r->ClearField(&m, f);
    for (const auto& [k, e] : v.map()) SetMapEntry(m, f, k, e);
    return;
  }
  if (v.type().container == Container::kList) {
    r->ClearField(&m, f);
    for (const Value& e : v.list()) AddSingular(m, f, e);
    return;
  }
  WriteSingular(m, f, v);
}

// Unlike WriteField with a list, this keeps the items already there.
void AddElement(pb::Message& m, const pb::FieldDescriptor* f, const Value& e) {
  AddSingular(m, f, e);
}

// The map must have string keys, since its entries' keys are read and set as strings. An existing
// entry for the key is overwritten, so keys stay unique. The search is linear: filling an empty
// map with 1000 distinct keys makes 499500 key comparisons.
void SetMapEntry(pb::Message& m, const pb::FieldDescriptor* f, const std::string& key,
                 const Value& element) {
  const pb::Reflection* r = m.GetReflection();
  const pb::FieldDescriptor* key_field = f->message_type()->map_key();
  const pb::FieldDescriptor* value_field = f->message_type()->map_value();
  pb::Message* entry = nullptr;
  for (int i = 0; i < r->FieldSize(m, f) && entry == nullptr; ++i) {
    pb::Message* e = r->MutableRepeatedMessage(&m, f, i);
    if (e->GetReflection()->GetString(*e, key_field) == key) entry = e;
  }
  if (entry == nullptr) {
    entry = r->AddMessage(&m, f);
    entry->GetReflection()->SetString(entry, key_field, key);
  }
  // A map holds a value for every key: the zero of a message value is an empty message.
  if (element.is_absent() && element.type().base == Base::kMessage) {
    // WriteSingular would clear the entry's value field for an absent message. This sets it
    // instead, and the Clear drops whatever an earlier value of the same key held.
    entry->GetReflection()->MutableMessage(entry, value_field)->Clear();
    return;
  }
  WriteSingular(*entry, value_field, element);
}

}  // namespace quarnel::object
