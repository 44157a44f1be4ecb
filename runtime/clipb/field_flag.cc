/*
 * Lets a single field of a protobuf request act as a command-line flag: the text is parsed for the
 * field's type and written straight into the request. The constructor sorts the field into map,
 * list, custom or scalar, and Set, String and Type branch on that choice. Set reads single values
 * and list items through MakeProtoValue and maps as JSON, while field masks and order-by fields
 * are joined with what the request already holds. Set and String work on the request itself
 * through a pointer, so it must outlive the flag.
 */
#include "runtime/clipb/field_flag.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/json_util.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "runtime/clipb/options.h"
#include "runtime/clipb/texts.h"
#include "runtime/object/field_mask.h"
#include "runtime/object/json_marshal.h"
#include "runtime/object/protobuf_forms.h"
#include "runtime/object/string_backed.h"
#include "runtime/object/value_parse.h"
#include "runtime/resource/descriptor.h"
#include "runtime/resource/query/ordering.h"
#include "runtime/utils/fatal.h"
#include "runtime/utils/json_reader.h"
#include "runtime/utils/text.h"

namespace quarnel::clipb {

namespace pb = google::protobuf;
using object::Value;
using object::ValueType;
using Base = ValueType::Base;
using Container = ValueType::Container;
using utils::Code;
using utils::Error;

namespace {

// Quotes the text as it was typed, with its sign, and not the part that was left when parsing
// stopped.
Error Syntax(std::string_view text) {
  return Error::Plain("parsing " + utils::GoQuote(text) + ": invalid syntax");
}
Error Range(std::string_view text) {
  return Error::Plain("parsing " + utils::GoQuote(text) + ": value out of range");
}

// Reads a decimal integer with an optional sign. The digits are checked before the conversion, so
// an empty text, "0x10", "1_000" or " 5" is a syntax error and not a partly read number.
template <typename T>
utils::Result<T> Integer(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    // A negative number for an unsigned type is well formed but does not fit: "-5" is out of
    // range, while "-" and "-x" are syntax errors.
    if (std::is_unsigned_v<T> && digits[0] == '-') {
      if (digits.size() > 1 &&
          digits.find_first_not_of("0123456789", 1) == std::string_view::npos) {
        return Range(text);
      }
      return Syntax(text);
    }
    digits.remove_prefix(1);
  }
  // A sign alone leaves no digits and ends here, as does an empty text, which makes reading
  // text[0] below valid.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Syntax(text);
  }
  T value{};
  // std::from_chars accepts a leading minus but no plus, so "+7" is read from the "7" and "-7"
  // from its sign.
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  auto res = std::from_chars(begin, text.data() + text.size(), value);
  // The digits are known to be good here, so what remains is size: "2147483648" is out of range
  // for int32_t.
  if (res.ec == std::errc::result_out_of_range) return Range(text);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return Syntax(text);
  return value;
}

// `single` asks for a number that fits a float; it is still read as a double, so that the caller
// narrows it after the check.
utils::Result<double> Floating(std::string_view text, bool single) {
  // A plus sign may lead, as it may for integers.
  std::string_view number = text;
  // The plus stays when another sign follows, so "+-1" fails in std::from_chars instead of being
  // read as -1.
  if (number.size() > 1 && number[0] == '+' && number[1] != '+' && number[1] != '-') {
    number.remove_prefix(1);
  }
  double value = 0;
  auto res = std::from_chars(number.data(), number.data() + number.size(), value);
  if (res.ec == std::errc::result_out_of_range) return Range(text);
  // The whole text must be used up: "1.5x" stops at the "x" and is refused.
  if (number.empty() || res.ec != std::errc() || res.ptr != number.data() + number.size()) {
    return Syntax(text);
  }
  // "1e39" fits a double but not a float and is out of range. An infinity that was written as such
  // passes, because the limit is applied to finite values.
  if (single && std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) {
    return Range(text);
  }
  return value;
}

bool IsTimestamp(const ValueType& t) {
  return t.base == Base::kMessage && t.message_type->full_name() == "google.protobuf.Timestamp";
}

// Types with a text form of their own. A mask is also a message, so its base alone would not tell
// it apart.
bool IsCustom(const ValueType& t) { return t.base == Base::kStringBacked || t.mask_of != nullptr; }

}  // namespace

// Reads one value. For a list the element type is used, so the text stands for a single item and
// is not split.
utils::Result<Value> MakeProtoValue(std::string_view text, const ValueType& type) {
  const ValueType t = type.Element();
  switch (t.base) {
    case Base::kStringBacked: {
      // The value holds the canonical text, which may differ from what was typed.
      auto canonical = object::CanonicalStringBacked(t.string_kind, t.string_target, text);
      if (!canonical.ok()) return canonical.error();
      return Value::StringBacked(t, *canonical);
    }
    case Base::kDouble: {
      auto d = Floating(text, false);
      if (!d.ok()) return d.error();
      return Value::Double(*d);
    }
    case Base::kFloat: {
      auto d = Floating(text, true);
      if (!d.ok()) return d.error();
      return Value::Float(static_cast<float>(*d));
    }
    case Base::kInt32: {
      auto v = Integer<int32_t>(text);
      if (!v.ok()) return v.error();
      return Value::Int32(*v);
    }
    case Base::kInt64: {
      auto v = Integer<int64_t>(text);
      if (!v.ok()) return v.error();
      return Value::Int64(*v);
    }
    case Base::kUInt32: {
      auto v = Integer<uint32_t>(text);
      if (!v.ok()) return v.error();
      return Value::UInt32(*v);
    }
    case Base::kUInt64: {
      auto v = Integer<uint64_t>(text);
      if (!v.ok()) return v.error();
      return Value::UInt64(*v);
    }
    case Base::kBool: {
      auto b = ParseBool(text);
      if (!b) return Syntax(text);
      return Value::Bool(*b);
    }
    case Base::kString:
      return Value::String(std::string(text));
    case Base::kBytes: {
      // Bytes are typed as Base64, since a command-line word cannot carry arbitrary bytes.
      auto bytes = utils::Base64Decode(text);
      if (!bytes.ok()) return bytes.error();
      return Value::Bytes(std::move(bytes).value());
    }
    case Base::kEnum: {
      // The name must match the enum's declaration exactly; a number is looked up as a name too
      // and so is not found.
      const pb::EnumValueDescriptor* v = t.enum_type->FindValueByName(std::string(text));
      if (v == nullptr) {
        return Error::Status(Code::kInvalidArgument, "Enum value " + std::string(text) +
                                                         " not found in " + t.enum_type->name());
      }
      return Value::Enum(t.enum_type, v->number());
    }
    case Base::kMessage: {
      // Has to come before the general message case, as a mask is a message too. It starts from an
      // empty mask, so the result holds just what this text names; joining with earlier
      // occurrences is done in FieldFlag::Set.
      if (t.mask_of != nullptr) {
        object::FieldMask mask(*t.mask_of);
        if (auto err = mask.SetFromCliFlag(text)) return *err;
        return Value::Message(t, std::make_shared<pb::FieldMask>(mask.ToProtoFieldMask()));
      }
      if (IsTimestamp(t)) {
        auto ts = object::ReadTimestamp(text);
        if (!ts.ok()) {
          return Error::Status(
              Code::kInvalidArgument,
              "Failed to parse timestamp " + std::string(text) + ": " + ts.error().Text());
        }
        return Value::Message(t, std::make_shared<pb::Timestamp>(*ts));
      }
      return object::ParseValueForType(t, text);
    }
    case Base::kNone:
      break;
  }
  return Error::Status(Code::kInvalidArgument,
                       "Unrecognized kind " + t.Name() + " for raw value " + std::string(text));
}

FieldFlag::FieldFlag(pb::Message& request, object::FieldPath path)
    : request_(&request), path_(std::move(path)) {
  // Compares addresses, so the path must have been made from the registered info of the request's
  // own message type. A path for another type is a programming error and ends the program here
  // rather than at the first Set.
  if (&path_.message() != object::FindMessageInfo(request.GetDescriptor())) {
    utils::Fatal("Field path " + path_.String() + " not found in message " +
                 request.GetDescriptor()->name());
  }
  // The container is looked at before the element: a list of string-backed items is a slice, which
  // gathers items, and not a custom field.
  const ValueType t = path_.Type();
  if (t.container == Container::kMap) {
    kind_ = Kind::kMap;
  } else if (t.container == Container::kList) {
    kind_ = Kind::kSlice;
  } else if (IsCustom(t)) {
    kind_ = Kind::kCustom;
  } else {
    kind_ = Kind::kScalar;
  }
}

// Each branch parses the text completely before it calls SetTo, so a text that is refused leaves
// the request as it was.
utils::MaybeError FieldFlag::Set(std::string_view text) {
  // Protobuf would send such a text as it is, and the server could not read the request.
  if (!utils::IsValidUtf8(text)) return Error::Plain("the text is not valid UTF-8");
  const ValueType t = path_.Type();
  switch (kind_) {
    case Kind::kScalar:
    case Kind::kCustom: {
      if (t.mask_of != nullptr) {
        // Every occurrence adds one path to the mask already held.
        object::FieldMask mask(*t.mask_of);
        auto [held, present] = path_.GetSingle(request_);
        // held.message() is read once a mask is known to be there; otherwise the new mask starts
        // empty.
        if (present && !held.is_none() && !held.is_absent()) {
          if (auto err =
                  mask.FromProtoFieldMask(static_cast<const pb::FieldMask&>(*held.message()))) {
            return err;
          }
        }
        if (auto err = mask.SetFromCliFlag(text)) return err;
        // Writes back the joined mask, with the paths held before and the new one, in place of the
        // old value.
        path_
            .WithIValue(Value::Message(t, std::make_shared<pb::FieldMask>(mask.ToProtoFieldMask())))
            .SetTo(*request_);
        return std::nullopt;
      }
      if (t.base == Base::kStringBacked && t.string_kind == object::StringKind::kOrderBy) {
        // Every occurrence adds one ordering item after those already held.
        const resource::Descriptor* d = resource::DescriptorOf(t.string_target);
        if (d == nullptr) {
          utils::Fatal("no resource " + std::string(t.string_target) + " for an order-by field");
        }
        resource::OrderBy order_by(*d);
        auto [held, present] = path_.GetSingle(request_);
        // An empty string means that no ordering is held yet, so there is nothing to parse.
        if (present && !held.is_none() && !held.is_absent() && !held.string_value().empty()) {
          if (auto err = order_by.ParseProtoString(held.string_value())) return err;
        }
        if (auto err = order_by.SetFromCliFlag(text)) return err;
        path_.WithIValue(Value::StringBacked(t, order_by.ProtoString())).SetTo(*request_);
        return std::nullopt;
      }
      // The other single values are not joined: a second occurrence overwrites the first.
      auto v = MakeProtoValue(text, t);
      if (!v.ok()) return v.error();
      path_.WithIValue(std::move(v).value()).SetTo(*request_);
      return std::nullopt;
    }
    case Kind::kSlice: {
      auto [held, present] = path_.GetSingle(request_);
      // The list is copied, extended and written back whole: with 1 and 2 held, "3" writes 1, 2,
      // 3. A field that was never set starts from an empty list.
      Value::List items = held.is_none() ? Value::List{} : held.list();
      auto v = MakeProtoValue(text, t.Element());
      if (!v.ok()) return v.error();
      items.push_back(std::move(v).value());
      path_.WithIValue(Value::OfList(t, std::move(items))).SetTo(*request_);
      return std::nullopt;
    }
    case Kind::kMap: {
      // One occurrence gives the whole map as a JSON object. Unlike the list branch, this one does
      // not read the entries already held.
      auto doc = utils::ReadJson(text);
      if (!doc.ok()) return doc.error();
      if (!doc->is_object())
        return Error::Plain("cannot unmarshal " + std::string(doc->type_name()) +
                            " into a value of type " + t.Name());
      Value::Map entries;
      // Entries are gathered aside, so one bad member refuses the whole text before anything is
      // written.
      for (const auto& [key, member] : doc->items()) {
        auto v = object::ParsePlainJsonValue(t.Element(), member);
        if (!v.ok()) return v.error();
        entries.insert_or_assign(key, std::move(v).value());
      }
      path_.WithIValue(Value::OfMap(t, std::move(entries))).SetTo(*request_);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The text is read from the request at each call. A flag's default text is taken when it is added,
// so what the request holds at that moment is what the help shows as the default.
std::string FieldFlag::String() const {
  auto [value, present] = path_.GetSingle(request_);
  switch (kind_) {
    case Kind::kSlice: {
      // An unset list and an empty one give the same text; the first test also keeps list() from
      // being called on no value.
      if (value.is_none() || value.list().empty()) return "null";
      auto json = object::JsonMarshal(value);
      // String has no way to report an error, so a value that cannot be written as JSON ends the
      // program.
      if (!json.ok()) utils::Fatal(json.error().Text());
      return *json;
    }
    case Kind::kMap: {
      if (value.is_none() || value.map().empty()) return "{}";
      auto json = object::JsonMarshal(value);
      if (!json.ok()) utils::Fatal(json.error().Text());
      return *json;
    }
    case Kind::kCustom: {
      if (value.is_none() || value.is_absent()) return "<nil>";
      if (value.type().mask_of != nullptr) {
        object::FieldMask mask(*value.type().mask_of);
        (void)mask.FromProtoFieldMask(static_cast<const pb::FieldMask&>(*value.message()));
        return mask.String();
      }
      // String-backed values are shown as their bare text, without the quotes that JSON would add.
      return value.string_value();
    }
    case Kind::kScalar:
      if (value.is_none() || value.is_absent()) return "<nil>";
      return value.DebugString();
  }
  return "";
}

// The word the help prints after the flag's name. A list is "slice" whatever its items are, while
// a map gives its full type.
std::string FieldFlag::Type() const {
  const ValueType t = path_.Type();
  switch (kind_) {
    case Kind::kSlice:
      return "slice";
    case Kind::kMap:
      return t.Name();
    case Kind::kCustom:
      return object::CustomTypeName(t);
    case Kind::kScalar:
      // Messages and enums give their short name, without the package.
      if (t.base == Base::kMessage) return t.message_type->name();
      if (t.base == Base::kEnum) return t.enum_type->name();
      return path_.Last().descriptor()->type_name();
  }
  return "";
}

// A field without a comment falls back to its proto name. Otherwise the text ends in a newline,
// and the comment's own line breaks are kept when the field asks for that; other comments are
// wrapped again.
std::string FieldFlag::Usage() const {
  const object::FieldInfo& field = path_.Last().field();
  if (field.comment[0] == '\0') return field.proto_name;
  if (field.usage_as_written) return std::string(field.comment) + "\n";
  return WrapParagraphs(field.comment) + "\n";
}

}  // namespace quarnel::clipb
