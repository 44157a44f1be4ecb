/*
 * Turns text or decoded JSON into typed Values and binds them to field paths. Two sets of rules
 * live side by side: ParseValueForType dispatches on the type and reads the protobuf JSON form of
 * messages, while ParsePlainJsonValue fills messages member by member through reflection, with
 * PlainMessage, PlainElement and PlainMap calling one another. Members of lists, maps and arrays
 * of values are written back to text by Reencode and parsed one at a time by the same code that
 * takes a lone value. The field path functions take the expected type from the path, parse, then
 * bind the result to it. The first error ends a parse and no partial value is returned; the
 * functions share no state.
 */
#include "runtime/object/value_parse.h"

#include <google/protobuf/field_mask.pb.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "runtime/object/field_mask.h"
#include "runtime/object/protobuf_forms.h"
#include "runtime/object/string_backed.h"
#include "runtime/utils/json_reader.h"
#include "runtime/utils/text.h"

namespace quarnel::object {

namespace pb = google::protobuf;
using json = nlohmann::json;
using utils::Code;
using utils::Error;
using Base = ValueType::Base;
using Container = ValueType::Container;

namespace {

// Names a JSON value for error texts. A number carries its digits, as in "number 300", so that
// range errors show the offending value; the other kinds give no content.
std::string KindOf(const json& j) {
  if (j.is_number()) return "number " + j.dump();
  if (j.is_string()) return "string";
  if (j.is_boolean()) return "bool";
  if (j.is_array()) return "array";
  if (j.is_object()) return "object";
  return "null";
}

// Yields a plain error without a status code; the ParseMessage... functions at the end of the file
// wrap it as kInvalidArgument.
Error CannotUnmarshal(const json& j, const ValueType& t) {
  return Error::Plain("cannot unmarshal " + KindOf(j) + " into a value of type " + t.Name());
}

// A number as a 64-bit float written back in the shortest form that reads back the same.
std::string Float64Text(double d) {
  // JSON has no form for these two. ParseScalar reads the resulting null as the zero value.
  if (std::isnan(d) || std::isinf(d)) return "null";
  return utils::ShortestNumberText(d);
}

// Writes a generic JSON value back as text, every number passing through a 64-bit float.
std::string Reencode(const json& j) {
  // Integers take this route too, so those beyond 2^53 may be rounded: 9007199254740993 becomes
  // the double 9007199254740992 before it is written.
  if (j.is_number()) return Float64Text(j.get<double>());
  if (j.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < j.size(); ++i) out += (i ? "," : "") + Reencode(j[i]);
    return out + "]";
  }
  if (j.is_object()) {
    std::string out = "{";
    bool first = true;
    // nlohmann::json keeps object members sorted by key, so the output follows that order and not
    // the order of the input.
    for (const auto& [k, v] : j.items()) {
      // The key goes through dump to get its quotes and escapes back; joining it in raw would
      // break on a key that holds a quote.
      out += (first ? "" : ",") + json(k).dump() + ":" + Reencode(v);
      first = false;
    }
    return out + "}";
  }
  return j.dump();
}

// Works on the raw text, not through the JSON reader: a leading quote selects lookup by name,
// anything else must be an integer. A name is compared exactly, with its case, and escapes inside
// the quotes are not decoded. An unquoted null gets no special treatment here, unlike in
// ParseScalar. The enumeration must declare the name or number.
utils::Result<Value> ParseEnum(const pb::EnumDescriptor* type, std::string_view text) {
  std::string looked_up;
  const pb::EnumValueDescriptor* found = nullptr;
  if (!text.empty() && text.front() == '"') {
    text.remove_prefix(1);
    if (!text.empty() && text.back() == '"') text.remove_suffix(1);
    looked_up = std::string(text);
    found = type->FindValueByName(looked_up);
  } else {
    auto n = utils::ParseInt64(text);
    if (!n.ok()) return n.error();
    looked_up = std::to_string(*n);
    // Checked before the cast because lookup takes an int: 4294967296 would otherwise wrap to 0
    // and find the zero value. Out of range leaves found null and ends in the "not found" error.
    if (*n >= std::numeric_limits<int32_t>::min() && *n <= std::numeric_limits<int32_t>::max()) {
      found = type->FindValueByNumber(static_cast<int>(*n));
    }
  }
  if (found == nullptr) {
    return Error::Status(Code::kInvalidArgument,
                         "Enum Value " + looked_up + " was not found in " + type->name());
  }
  return Value::Enum(type, found->number());
}

// Tells whether j is an integer that fits T, and so guards the get<T> calls, which would convert
// without a range check. For uint8_t, 255 passes while 256, -1 and a number held as floating point
// such as 1.5 fail.
template <typename T>
bool InRange(const json& j) {
  // Must come first: is_number_integer is also true for unsigned numbers, and one above the int64
  // maximum would turn negative when read as int64_t below.
  if (j.is_number_unsigned())
    return j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max());
  if (j.is_number_integer()) {
    const int64_t v = j.get<int64_t>();
    if constexpr (std::is_signed_v<T>) {
      return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
    } else {
      // The sign test has to precede the cast, since -1 cast to uint64_t is the largest value and
      // would pass for uint64.
      return v >= 0 && static_cast<uint64_t>(v) <= std::numeric_limits<T>::max();
    }
  }
  return false;
}

utils::Result<Value> ParseScalar(const ValueType& t, std::string_view text) {
  auto doc = utils::ReadJson(text);
  if (!doc.ok()) return doc.error();
  const json& j = *doc;
  // Comes before the type checks, so null is accepted for each scalar type and gives 0, false or
  // empty text.
  if (j.is_null()) return Value::Zero(t);
  switch (t.base) {
    case Base::kBool:
      if (!j.is_boolean()) return CannotUnmarshal(j, t);
      return Value::Bool(j.get<bool>());
    case Base::kString:
      if (!j.is_string()) return CannotUnmarshal(j, t);
      return Value::String(j.get<std::string>());
    case Base::kInt32:
      if (!InRange<int32_t>(j)) return CannotUnmarshal(j, t);
      return Value::Int32(j.get<int32_t>());
    case Base::kInt64:
      if (!InRange<int64_t>(j)) return CannotUnmarshal(j, t);
      return Value::Int64(j.get<int64_t>());
    case Base::kUInt32:
      if (!InRange<uint32_t>(j)) return CannotUnmarshal(j, t);
      return Value::UInt32(j.get<uint32_t>());
    case Base::kUInt64:
      if (!InRange<uint64_t>(j)) return CannotUnmarshal(j, t);
      return Value::UInt64(j.get<uint64_t>());
    case Base::kDouble:
      if (!j.is_number()) return CannotUnmarshal(j, t);
      return Value::Double(j.get<double>());
    case Base::kFloat: {
      if (!j.is_number()) return CannotUnmarshal(j, t);
      const double d = j.get<double>();
      // A double outside the float range has no defined conversion, so 1e39 is refused here. Lost
      // precision is not an error: 0.1 is rounded to the nearest float.
      if (std::fabs(d) > std::numeric_limits<float>::max()) return CannotUnmarshal(j, t);
      return Value::Float(static_cast<float>(d));
    }
    case Base::kBytes:
      // Byte strings arrive here only as one element of their byte array.
      if (!InRange<uint8_t>(j)) return CannotUnmarshal(j, t);
      return Value::Bytes(std::string(1, static_cast<char>(j.get<int>())));
    default:
      break;
  }
  return CannotUnmarshal(j, t);
}

// A byte string is written as a JSON array of numbers from 0 to 255, one per byte.
utils::Result<Value> ParseBytes(const ValueType& t, std::string_view text) {
  auto doc = utils::ReadJson(text);
  if (!doc.ok()) return doc.error();
  // Only a null in place of the whole array is empty; a null inside the array fails the range
  // check below.
  if (doc->is_null()) return Value::Bytes("");
  if (!doc->is_array()) return CannotUnmarshal(*doc, t);
  std::string bytes;
  for (const json& member : *doc) {
    // Each member is judged after its trip through a 64-bit float, as list and map elements are.
    // [72,105] gives the two bytes of "Hi"; 256 or a string ends the parse.
    auto byte = utils::ReadJson(Reencode(member));
    if (!byte.ok()) return byte.error();
    if (!InRange<uint8_t>(*byte)) return CannotUnmarshal(*byte, t);
    bytes.push_back(static_cast<char>(byte->get<int>()));
  }
  return Value::Bytes(std::move(bytes));
}

// Parses one value and ignores the container of t, so callers pass the element type for lists and
// maps. It takes text and not decoded JSON because ParseEnum and the protobuf readers work on
// text.
utils::Result<Value> ParseSimple(const ValueType& t, std::string_view text) {
  switch (t.base) {
    case Base::kBytes:
      return ParseBytes(t, text);
    case Base::kEnum:
      return ParseEnum(t.enum_type, text);
    case Base::kMessage: {
      // The protobuf JSON form of a message is never null (the reader would give the zero
      // message, a Timestamp of the epoch).
      const auto doc = utils::ReadJson(text);
      // Text that is not JSON at all passes this test and is left to the readers below.
      if (doc.ok() && doc->is_null()) return CannotUnmarshal(*doc, t);
      if (t.mask_of != nullptr) {
        pb::FieldMask decoded;
        if (auto err = ReadProtobufJson(text, decoded)) return *err;
        FieldMask mask(*t.mask_of);
        // The decoded paths are taken in through the masked message's tables, where they can be
        // refused; what gets stored is the mask written back from there, not the one decoded from
        // the text.
        if (auto err = mask.FromProtoFieldMask(decoded)) return *err;
        return Value::Message(t, std::make_shared<pb::FieldMask>(mask.ToProtoFieldMask()));
      }
      // The type must be that of a message compiled into the program: the generated factory
      // returns null for other descriptors. The prototype belongs to the factory; New makes the
      // copy that the shared pointer owns.
      const pb::Message* prototype =
          pb::MessageFactory::generated_factory()->GetPrototype(t.message_type);
      std::shared_ptr<pb::Message> message(prototype->New());
      if (auto err = ReadRecordJson(text, *message)) return *err;
      return Value::Message(t, std::move(message));
    }
    case Base::kStringBacked: {
      auto doc = utils::ReadJson(text);
      if (!doc.ok()) return doc.error();
      if (!doc->is_null() && !doc->is_string()) return CannotUnmarshal(*doc, t);
      // Null is passed on as empty text, so CanonicalStringBacked treats it just like an empty
      // JSON string.
      const std::string raw = doc->is_null() ? "" : doc->get<std::string>();
      auto canonical = CanonicalStringBacked(t.string_kind, t.string_target, raw);
      if (!canonical.ok()) return canonical.error();
      return Value::StringBacked(t, *canonical);
    }
    default:
      return ParseScalar(t, text);
  }
}

// Counterpart of CannotUnmarshal for code that walks protobuf fields and has a type name but no
// ValueType.
Error CannotUnmarshalInto(const json& j, const std::string& type) {
  return Error::Plain("cannot unmarshal " + KindOf(j) + " into a value of type " + type);
}

// The field a member of a plain JSON object names: its schema name exactly, else without regard
// to case (the first in declaration order).
const pb::FieldDescriptor* PlainMember(const pb::Descriptor& d, const std::string& key) {
  // Without this first try, a field declared earlier whose name differs only in case would take a
  // key that matches another field exactly.
  if (const pb::FieldDescriptor* f = d.FindFieldByName(key)) return f;
  for (int i = 0; i < d.field_count(); ++i) {
    if (utils::EqualFoldAscii(d.field(i)->name(), key)) return d.field(i);
  }
  return nullptr;
}

// The name used in error texts: a message or enumeration without its package, else the declared
// type, so a sint32 field is reported as sint32 and not as int32.
std::string FieldTypeName(const pb::FieldDescriptor& f) {
  if (f.message_type() != nullptr) return f.message_type()->name();
  if (f.enum_type() != nullptr) return f.enum_type()->name();
  return f.type_name();
}

// Declared ahead because PlainElement needs it for nested messages, and it in turn calls
// PlainElement.
utils::MaybeError PlainMessage(const json& j, pb::Message& m);

// One value of `f` (an element of it when it is a list, the value of an entry when `f` is a map's
// value field) into `m`, replacing it or, when `add`, appended.
utils::MaybeError PlainElement(const json& j, pb::Message& m, const pb::FieldDescriptor* f,
                               bool add) {
  const pb::Reflection* r = m.GetReflection();
  // Null is refused by every case below. Callers skip a null member or map value beforehand, but a
  // null inside a list reaches this error.
  auto wrong = [&] { return CannotUnmarshalInto(j, FieldTypeName(*f)); };
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      if (!InRange<int32_t>(j)) return wrong();
      add ? r->AddInt32(&m, f, j.get<int32_t>()) : r->SetInt32(&m, f, j.get<int32_t>());
      return std::nullopt;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      if (!InRange<int64_t>(j)) return wrong();
      add ? r->AddInt64(&m, f, j.get<int64_t>()) : r->SetInt64(&m, f, j.get<int64_t>());
      return std::nullopt;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      if (!InRange<uint32_t>(j)) return wrong();
      add ? r->AddUInt32(&m, f, j.get<uint32_t>()) : r->SetUInt32(&m, f, j.get<uint32_t>());
      return std::nullopt;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      if (!InRange<uint64_t>(j)) return wrong();
      add ? r->AddUInt64(&m, f, j.get<uint64_t>()) : r->SetUInt64(&m, f, j.get<uint64_t>());
      return std::nullopt;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      if (!j.is_number()) return wrong();
      add ? r->AddDouble(&m, f, j.get<double>()) : r->SetDouble(&m, f, j.get<double>());
      return std::nullopt;
    case pb::FieldDescriptor::CPPTYPE_FLOAT: {
      // The number test must stay on the left: get<double> throws on a value that is not a number.
      if (!j.is_number() || std::fabs(j.get<double>()) > std::numeric_limits<float>::max()) {
        return wrong();
      }
      const auto v = static_cast<float>(j.get<double>());
      add ? r->AddFloat(&m, f, v) : r->SetFloat(&m, f, v);
      return std::nullopt;
    }
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      if (!j.is_boolean()) return wrong();
      add ? r->AddBool(&m, f, j.get<bool>()) : r->SetBool(&m, f, j.get<bool>());
      return std::nullopt;
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      // Numbers only: a name given as a string is refused, and unlike in ParseEnum the number is
      // not looked up in the enumeration.
      if (!InRange<int32_t>(j)) return wrong();
      add ? r->AddEnumValue(&m, f, j.get<int>()) : r->SetEnumValue(&m, f, j.get<int>());
      return std::nullopt;
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      if (!j.is_string()) return wrong();
      std::string v = j.get<std::string>();
      // Strings and bytes share one C++ type in protobuf, so the declared type decides whether the
      // text is Base64.
      if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
        auto bytes = utils::Base64Decode(v);
        if (!bytes.ok()) return bytes.error();
        v = std::move(bytes).value();
      }
      add ? r->AddString(&m, f, std::move(v)) : r->SetString(&m, f, std::move(v));
      return std::nullopt;
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      // Well-known types get no special form: a Timestamp is {"seconds": 5}, and its usual string
      // form is refused.
      if (!j.is_object()) return wrong();
      return PlainMessage(j, add ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f));
  }
  return wrong();
}

// Fills the map through its repeated form, in which each entry is a message with a key field and a
// value field. On an error the entries added so far stay in m, so the caller must drop the
// message.
utils::MaybeError PlainMap(const json& j, pb::Message& m, const pb::FieldDescriptor* f) {
  if (!j.is_object()) return CannotUnmarshalInto(j, "map");
  const pb::FieldDescriptor* key = f->message_type()->map_key();
  const pb::FieldDescriptor* value = f->message_type()->map_value();
  m.GetReflection()->ClearField(&m, f);
  for (const auto& [text, member] : j.items()) {
    pb::Message* entry = m.GetReflection()->AddMessage(&m, f);
    // Keys are texts in JSON: numbers and Booleans are read from them.
    json k = text;
    if (key->cpp_type() == pb::FieldDescriptor::CPPTYPE_BOOL) {
      if (text != "true" && text != "false") return CannotUnmarshalInto(k, FieldTypeName(*key));
      k = text == "true";
    } else if (key->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING) {
      // "5" is read as the number 5 and then range-checked by PlainElement against the key's own
      // type; "1.5" and "abc" are refused here.
      auto number = utils::ReadJson(text);
      if (!number.ok() || !number->is_number_integer()) {
        return CannotUnmarshalInto(k, FieldTypeName(*key));
      }
      k = *number;
    }
    if (auto err = PlainElement(k, *entry, key, false)) return err;
    // The key is already set, so {"a":null} keeps the entry "a" with a zero or empty value instead
    // of dropping it.
    if (member.is_null()) continue;
    if (auto err = PlainElement(member, *entry, value, false)) return err;
  }
  return std::nullopt;
}

utils::MaybeError PlainMessage(const json& j, pb::Message& m) {
  if (!j.is_object()) return CannotUnmarshalInto(j, m.GetDescriptor()->name());
  for (const auto& [key, member] : j.items()) {
    const pb::FieldDescriptor* f = PlainMember(*m.GetDescriptor(), key);
    // Unknown members are passed over before their values are looked at, so their contents cannot
    // cause an error.
    if (f == nullptr || member.is_null()) continue;
    // Has to be tested before is_repeated, which is true for map fields as well; a map would
    // otherwise be expected to be an array.
    if (f->is_map()) {
      if (auto err = PlainMap(member, m, f)) return err;
    } else if (f->is_repeated()) {
      if (!member.is_array()) return CannotUnmarshalInto(member, "[]" + FieldTypeName(*f));
      // Two keys that differ only in case can name the same field. Clearing makes the later one
      // replace the earlier: {"TAGS":["a"],"tags":["b"]} leaves just "b", as upper case sorts
      // first.
      m.GetReflection()->ClearField(&m, f);
      for (const json& item : member) {
        if (auto err = PlainElement(item, m, f, true)) return err;
      }
    } else if (auto err = PlainElement(member, m, f, false)) {
      return err;
    }
  }
  return std::nullopt;
}

}  // namespace

// A lone value is parsed from its original text and keeps all digits of a 64-bit integer. Elements
// of a list or map pass through Reencode, so there an integer beyond 2^53 may be rounded. A null
// element follows the rules of its own type: zero for a scalar, an error for a message.
utils::Result<Value> ParseValueForType(const ValueType& t, std::string_view text) {
  if (t.container == Container::kNone) return ParseSimple(t, text);
  auto doc = utils::ReadJson(text);
  if (!doc.ok()) return doc.error();
  const ValueType element = t.Element();
  // As for byte strings, null is the empty list or map.
  if (doc->is_null()) return Value::Zero(t);
  if (t.container == Container::kMap) {
    if (!doc->is_object()) return CannotUnmarshal(*doc, t);
    Value::Map entries;
    for (const auto& [key, member] : doc->items()) {
      auto v = ParseSimple(element, Reencode(member));
      if (!v.ok()) return v.error();
      // Keys stay as text whatever the key type of the map field is; they are not checked here.
      entries.insert_or_assign(key, std::move(v).value());
    }
    return Value::OfMap(t, std::move(entries));
  }
  if (!doc->is_array()) return CannotUnmarshal(*doc, t);
  Value::List items;
  for (const json& member : *doc) {
    auto v = ParseSimple(element, Reencode(member));
    if (!v.ok()) return v.error();
    items.push_back(std::move(v).value());
  }
  return Value::OfList(t, std::move(items));
}

utils::Result<FieldPathValue> ParseFieldPathValue(const FieldPath& path, std::string_view text) {
  auto v = ParseValueForType(path.Type(), text);
  if (!v.ok()) return v.error();
  return path.WithIValue(std::move(v).value());
}

// The path's type is that of one element, so for a list field the text [[1,2],[3]] holds two
// values. Null is refused here, although ParseValueForType takes it as an empty list.
utils::Result<FieldPathArrayOfValues> ParseFieldPathArrayOfValues(const FieldPath& path,
                                                                  std::string_view text) {
  auto doc = utils::ReadJson(text);
  if (!doc.ok()) return doc.error();
  // The error names the list type, since an array of the path's values was expected and not a
  // single one.
  if (!doc->is_array()) return CannotUnmarshal(*doc, path.Type().AsList());
  std::vector<Value> values;
  for (const json& member : *doc) {
    auto v = ParseValueForType(path.Type(), Reencode(member));
    if (!v.ok()) return v.error();
    values.push_back(std::move(v).value());
  }
  return path.WithIArrayOfValues(std::move(values));
}

utils::Result<FieldPathArrayItemValue> ParseFieldPathArrayItemValue(const FieldPath& path,
                                                                    std::string_view text) {
  // Must come first: ItemType is dereferenced below, which relies on the path having been found to
  // take an item.
  if (auto refusal = path.ArrayItemRefusal()) {
    return Error::Status(Code::kInvalidArgument, *refusal);
  }
  auto v = ParseValueForType(*path.ItemType(), text);
  if (!v.ok()) return v.error();
  return path.WithIArrayItemValue(std::move(v).value());
}

// An error in the path is returned as it is. An error in the value is wrapped with the message's
// name and the whole value text, and its code becomes kInvalidArgument whatever it was before.
utils::Result<FieldPathValue> ParseMessageFieldPathValue(const MessageInfo& message,
                                                         std::string_view path_text,
                                                         std::string_view value_text) {
  auto path = ParseFieldPath(message, path_text);
  if (!path.ok()) return path.error();
  auto v = ParseFieldPathValue(*path, value_text);
  if (!v.ok()) {
    return Error::Status(Code::kInvalidArgument, std::string("error parsing ") + message.n_name +
                                                     " field path value from " +
                                                     std::string(value_text) + ": " +
                                                     v.error().Text());
  }
  return v;
}

// Wraps errors as ParseMessageFieldPathValue does. A single bad element fails the whole array, and
// the text quoted is that of the array, not of the element.
utils::Result<FieldPathArrayOfValues> ParseMessageFieldPathArrayOfValues(
    const MessageInfo& message, std::string_view path_text, std::string_view values_text) {
  auto path = ParseFieldPath(message, path_text);
  if (!path.ok()) return path.error();
  auto v = ParseFieldPathArrayOfValues(*path, values_text);
  if (!v.ok()) {
    return Error::Status(Code::kInvalidArgument, std::string("error parsing ") + message.n_name +
                                                     " field path array of values from " +
                                                     std::string(values_text) + ": " +
                                                     v.error().Text());
  }
  return v;
}

// A path that takes no item is reported through the same wrapping, as the refusal comes from
// ParseFieldPathArrayItemValue and not from parsing the path.
utils::Result<FieldPathArrayItemValue> ParseMessageFieldPathArrayItemValue(
    const MessageInfo& message, std::string_view path_text, std::string_view item_text) {
  auto path = ParseFieldPath(message, path_text);
  if (!path.ok()) return path.error();
  auto v = ParseFieldPathArrayItemValue(*path, item_text);
  if (!v.ok()) {
    return Error::Status(Code::kInvalidArgument, std::string("error parsing ") + message.n_name +
                                                     " field path array item value from " +
                                                     std::string(item_text) + ": " +
                                                     v.error().Text());
  }
  return v;
}

}  // namespace quarnel::object

namespace quarnel::object {

// Looks only at the base type for messages, enumerations and bytes, so t must not be a list or
// map. A typed mask is read like other messages, as {"paths":[...]}, without consulting mask_of.
utils::Result<Value> ParsePlainJsonValue(const ValueType& t, const json& j) {
  switch (t.base) {
    case Base::kMessage: {
      const pb::Message* prototype =
          pb::MessageFactory::generated_factory()->GetPrototype(t.message_type);
      std::shared_ptr<pb::Message> message(prototype->New());
      // Null skips the filling and yields a present, empty message, whereas ParseValueForType
      // refuses null for a message.
      if (!j.is_null()) {
        if (auto err = PlainMessage(j, *message)) return *err;
      }
      // PlainMessage stores strings just as they come, so string-backed fields can be brought into
      // form only once the message is filled. A failure here rejects the whole value.
      if (auto err = NormalizeStringBackedFields(*message)) return *err;
      return Value::Message(t, std::move(message));
    }
    case Base::kEnum:
      if (j.is_null()) return Value::Zero(t);
      // Any int32 is accepted, even one the enumeration does not declare; names are refused.
      if (!InRange<int32_t>(j)) return CannotUnmarshal(j, t);
      return Value::Enum(t.enum_type, j.get<int>());
    case Base::kBytes: {
      if (j.is_null()) return Value::Bytes("");
      if (!j.is_string()) return CannotUnmarshal(j, t);
      // Bytes are Base64 text here and not an array of numbers: "SGk=" gives the same "Hi" that
      // ParseBytes reads from [72,105].
      auto bytes = utils::Base64Decode(j.get<std::string>());
      if (!bytes.ok()) return bytes.error();
      return Value::Bytes(std::move(bytes).value());
    }
    default:
      // Numbers, texts and Booleans read as their JSON forms do everywhere; names as their text.
      return ParseValueForType(t, j.dump());
  }
}

}  // namespace quarnel::object
