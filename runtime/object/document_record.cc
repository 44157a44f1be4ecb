/*
 * Turns protobuf messages into trees of document values and back, finding the fields through
 * descriptors and reflection rather than generated code. Both directions go from record to field
 * to item to nested message, which leads back to the record step with the depth raised by one. A
 * nested message is first looked up by full name in the caller's table of forms; a well-known type
 * that has none is refused. Errors gather field names, map keys and list positions as they return
 * up the calls. Decoding fills a scratch message, so the caller's record changes only when the
 * whole value was read.
 */
#include "runtime/object/document_record.h"

#include <google/protobuf/descriptor.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <string_view>

#include "runtime/object/message_info.h"
#include "runtime/object/nesting.h"
#include "runtime/utils/text.h"

namespace quarnel::object {

namespace pb = google::protobuf;
using utils::Error;
using utils::MaybeError;
using utils::Result;

namespace {

// Records nest only as deep as their schemas, but a value built in memory may nest deeper; past
// the depth every walk over a message keeps to, the codec refuses rather than exhausting the stack.
Error TooDeep() {
  return Error::Plain("document nesting is deeper than " + std::to_string(kMaxNesting) + " levels");
}

// The kind of a value with its article, in the order of the variant's alternatives.
std::string KindName(const DocumentValue& v) {
  // The variant's index picks the name without a bounds check, so a new or moved alternative has
  // to be matched here.
  static constexpr const char* kNames[] = {"a null",     "a string", "an array", "a boolean",
                                           "an integer", "a double", "a map"};
  return kNames[v.value.index()];
}

Error CannotRead(const DocumentValue& v, std::string_view as) {
  return Error::Plain("cannot read " + KindName(v) + " value as " + std::string(as));
}

// Serves error messages only. The non-finite values are named here before the rest goes to the
// number formatter.
std::string DoubleText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return utils::ShortestNumberText(d);
}

// The entry of a field: under its JSON name, else under that name in another case.
const DocumentValue* FindEntry(const DocumentValue::Map& map, const std::string& json_name) {
  // An exact match wins even when the map also holds the name in another case.
  if (auto it = map.find(json_name); it != map.end()) return &it->second;
  // With no exact match the scan takes the first key in the map's own order that differs only in
  // ASCII case.
  for (const auto& [key, value] : map) {
    if (utils::EqualFoldAscii(key, json_name)) return &value;
  }
  return nullptr;
}

// Declared ahead because records and nested messages encode each other recursively.
MaybeError EncodeRecord(const pb::Message& record, const DocumentForms& forms, int depth,
                        DocumentValue& out);
MaybeError DecodeRecord(const DocumentValue& value, pb::Message& record, const DocumentForms& forms,
                        int depth);

MaybeError EncodeMessage(const pb::Message& m, const DocumentForms& forms, int depth,
                         DocumentValue& out) {
  const pb::Descriptor* d = m.GetDescriptor();
  // The table is asked before the well-known check, so a form is what lets a well-known type
  // through.
  if (auto it = forms.find(d->full_name()); it != forms.end()) {
    auto own = it->second.encode(m);
    if (!own) return own.error();
    out = std::move(*own);
    return std::nullopt;
  }
  if (IsWellKnownType(d)) return Error::Plain(d->full_name() + " has no document form");
  // Only a nested message adds to the depth; the list or map around it does not.
  return EncodeRecord(m, forms, depth + 1, out);
}

// One value of a field: the singular value, or item `index` of a list (-1: singular).
MaybeError EncodeItem(const pb::Message& m, const pb::FieldDescriptor* fd, int index,
                      const DocumentForms& forms, int depth, DocumentValue& out) {
  const pb::Reflection* r = m.GetReflection();
  const bool one = index < 0;
  using F = pb::FieldDescriptor;
  switch (fd->cpp_type()) {
    case F::CPPTYPE_INT32:
      // Braces allow only a widening conversion, so the value reaches the document's single
      // integer type unchanged.
      out.value = int64_t{one ? r->GetInt32(m, fd) : r->GetRepeatedInt32(m, fd, index)};
      return std::nullopt;
    case F::CPPTYPE_INT64:
      out.value = one ? r->GetInt64(m, fd) : r->GetRepeatedInt64(m, fd, index);
      return std::nullopt;
    case F::CPPTYPE_UINT32:
      out.value = int64_t{one ? r->GetUInt32(m, fd) : r->GetRepeatedUInt32(m, fd, index)};
      return std::nullopt;
    case F::CPPTYPE_UINT64: {
      const uint64_t v = one ? r->GetUInt64(m, fd) : r->GetRepeatedUInt64(m, fd, index);
      // Document integers are signed, so 9223372036854775807 is written and 9223372036854775808 is
      // refused instead of turning negative.
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Error::Plain("the value " + std::to_string(v) + " does not fit an integer");
      }
      out.value = static_cast<int64_t>(v);
      return std::nullopt;
    }
    case F::CPPTYPE_FLOAT:
      out.value = double{one ? r->GetFloat(m, fd) : r->GetRepeatedFloat(m, fd, index)};
      return std::nullopt;
    case F::CPPTYPE_DOUBLE:
      out.value = one ? r->GetDouble(m, fd) : r->GetRepeatedDouble(m, fd, index);
      return std::nullopt;
    case F::CPPTYPE_BOOL:
      out.value = one ? r->GetBool(m, fd) : r->GetRepeatedBool(m, fd, index);
      return std::nullopt;
    case F::CPPTYPE_ENUM:
      // Enums are written by number, so a number without a name in the schema is kept too.
      // Decoding takes a number or a name.
      out.value = int64_t{one ? r->GetEnumValue(m, fd) : r->GetRepeatedEnumValue(m, fd, index)};
      return std::nullopt;
    case F::CPPTYPE_STRING:
      if (fd->type() == F::TYPE_BYTES) return Error::Plain("byte strings have no document form");
      out.value = one ? r->GetString(m, fd) : r->GetRepeatedString(m, fd, index);
      return std::nullopt;
    case F::CPPTYPE_MESSAGE:
      return EncodeMessage(one ? r->GetMessage(m, fd) : r->GetRepeatedMessage(m, fd, index), forms,
                           depth, out);
  }
  return Error::Plain("unknown field type");
}

// Relies on `out` arriving as null: an empty map, an empty list and an absent value return without
// touching it, and decoding reads that null back as the same state.
MaybeError EncodeField(const pb::Message& m, const pb::FieldDescriptor* fd,
                       const DocumentForms& forms, int depth, DocumentValue& out) {
  const pb::Reflection* r = m.GetReflection();
  if (fd->is_map()) {
    const pb::FieldDescriptor* key = fd->message_type()->map_key();
    const pb::FieldDescriptor* value = fd->message_type()->map_value();
    // Checked before the size, so a map with other keys is refused even when it is empty.
    if (key->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING) {
      return Error::Plain("maps without text keys have no document form");
    }
    if (r->FieldSize(m, fd) == 0) return std::nullopt;
    auto& entries = out.value.emplace<DocumentValue::Map>();
    for (int i = 0; i < r->FieldSize(m, fd); ++i) {
      const pb::Message& entry = r->GetRepeatedMessage(m, fd, i);
      DocumentValue& item = entries[entry.GetReflection()->GetString(entry, key)];
      // A map entry is itself a message, and its value is a singular field of it, hence index -1.
      if (auto err = EncodeItem(entry, value, -1, forms, depth, item)) return err;
    }
    return std::nullopt;
  }
  if (fd->is_repeated()) {
    const int n = r->FieldSize(m, fd);
    if (n == 0) return std::nullopt;
    // The array gets its full size at once, each item starting as null, and the loop fills the
    // items in place.
    auto& items = out.value.emplace<DocumentValue::Array>(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      if (auto err = EncodeItem(m, fd, i, forms, depth, items[static_cast<size_t>(i)])) return err;
    }
    return std::nullopt;
  }
  // An absent message or optional value is null.
  if (fd->has_presence() && !r->HasField(m, fd)) return std::nullopt;
  // A field without presence is written even at its default, so an int32 of 0 becomes the integer
  // 0, not null.
  return EncodeItem(m, fd, -1, forms, depth, out);
}

// Fills `out`, a null value, with the record's map.
MaybeError EncodeRecord(const pb::Message& record, const DocumentForms& forms, int depth,
                        DocumentValue& out) {
  // The root is at depth 0, so kMaxNesting levels of nested records below it still pass.
  if (depth > kMaxNesting) return TooDeep();
  const pb::Descriptor* d = record.GetDescriptor();
  const pb::Reflection* r = record.GetReflection();
  // Made before the fields are visited, so a message without fields becomes an empty map rather
  // than null.
  auto& entries = out.value.emplace<DocumentValue::Map>();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* fd = d->field(i);
    // Of a oneof only the member held is written, so that reading it back chooses that member.
    if (fd->real_containing_oneof() != nullptr && !r->HasField(record, fd)) continue;
    // Indexing creates the key before the field is encoded, so an absent optional still shows up
    // in the map, with null as its value.
    if (auto err = EncodeField(record, fd, forms, depth, entries[fd->json_name()])) {
      return err->Wrap(fd->json_name() + ": ");
    }
  }
  return std::nullopt;
}

// The range of an integer field: [lo, hi] for integer values, [lo_d, hi_d) for whole doubles.
struct IntRange {
  int64_t lo, hi;
  // The upper bound is exclusive because the largest int64 has no exact double: it would round up
  // to 0x1p63, which is already out of range.
  double lo_d, hi_d;
};

// Null reads as 0, and a whole double counts as an integer: for int32, 5.0 gives 5, while 5.5 and
// 2147483648.0 are refused.
Result<int64_t> ReadInteger(const DocumentValue& v, const IntRange& range, std::string_view as) {
  if (v.is_null()) return int64_t{0};
  if (const int64_t* i = v.integer_value()) {
    if (*i < range.lo || *i > range.hi) {
      return Error::Plain("the integer " + std::to_string(*i) + " does not fit " + std::string(as));
    }
    return *i;
  }
  if (const double* d = v.double_value()) {
    // The negated comparison also catches NaN, which equals nothing; infinities pass it and fail
    // the range. Both tests must precede the cast below, which is undefined for a double outside
    // int64.
    if (!(*d == std::trunc(*d)) || *d < range.lo_d || *d >= range.hi_d) {
      return Error::Plain("the double " + DoubleText(*d) + " does not fit " + std::string(as));
    }
    return static_cast<int64_t>(*d);
  }
  return CannotRead(v, as);
}

Result<double> ReadDouble(const DocumentValue& v) {
  if (v.is_null()) return 0.0;
  if (const double* d = v.double_value()) return *d;
  if (const int64_t* i = v.integer_value()) {
    const double d = static_cast<double>(*i);
    // Accepts an integer only if it survives the trip to double and back: 9007199254740993 becomes
    // 9007199254740992 and is refused. The bound comes first because integers near the int64
    // maximum round up to 0x1p63, which cannot be cast back.
    if (d < 0x1p63 && static_cast<int64_t>(d) == *i) return d;
    return Error::Plain("the integer " + std::to_string(*i) + " has no exact double");
  }
  return CannotRead(v, "double");
}

MaybeError DecodeItem(const DocumentValue& v, pb::Message& m, const pb::FieldDescriptor* fd,
                      const DocumentForms& forms, int depth);

MaybeError DecodeMessage(const DocumentValue& v, pb::Message& target, const DocumentForms& forms,
                         int depth) {
  const pb::Descriptor* d = target.GetDescriptor();
  if (auto it = forms.find(d->full_name()); it != forms.end()) {
    // Null leaves the target at its defaults without calling the form's decoder, so a form need
    // not handle null.
    return v.is_null() ? std::nullopt : it->second.decode(v, target);
  }
  if (IsWellKnownType(d)) return Error::Plain(d->full_name() + " has no document form");
  return DecodeRecord(v, target, forms, depth + 1);
}

// Sets a singular field, or appends to a list, from one value.
MaybeError DecodeItem(const DocumentValue& v, pb::Message& m, const pb::FieldDescriptor* fd,
                      const DocumentForms& forms, int depth) {
  const pb::Reflection* r = m.GetReflection();
  // For a repeated field each call appends one value, so the caller must pass items in order.
  const bool add = fd->is_repeated();
  using F = pb::FieldDescriptor;
  using L = std::numeric_limits<int32_t>;
  static constexpr IntRange kInt32{L::min(), L::max(), -0x1p31, 0x1p31};
  static constexpr IntRange kInt64{std::numeric_limits<int64_t>::min(),
                                   std::numeric_limits<int64_t>::max(), -0x1p63, 0x1p63};
  static constexpr IntRange kUInt32{0, std::numeric_limits<uint32_t>::max(), 0, 0x1p32};
  switch (fd->cpp_type()) {
    case F::CPPTYPE_INT32: {
      auto i = ReadInteger(v, kInt32, "int32");
      if (!i) return i.error();
      // The cast cannot lose anything, since ReadInteger has already held the value to the int32
      // range.
      add ? r->AddInt32(&m, fd, static_cast<int32_t>(*i))
          : r->SetInt32(&m, fd, static_cast<int32_t>(*i));
      return std::nullopt;
    }
    case F::CPPTYPE_INT64: {
      auto i = ReadInteger(v, kInt64, "int64");
      if (!i) return i.error();
      add ? r->AddInt64(&m, fd, *i) : r->SetInt64(&m, fd, *i);
      return std::nullopt;
    }
    case F::CPPTYPE_UINT32: {
      auto i = ReadInteger(v, kUInt32, "uint32");
      if (!i) return i.error();
      add ? r->AddUInt32(&m, fd, static_cast<uint32_t>(*i))
          : r->SetUInt32(&m, fd, static_cast<uint32_t>(*i));
      return std::nullopt;
    }
    case F::CPPTYPE_UINT64: {
      // Integers of the document are signed, so the upper half of the range reads from doubles.
      uint64_t u = 0;
      // Takes whole doubles from 0x1p63 up to but not including 0x1p64. NaN fails this comparison
      // and goes to ReadInteger, which refuses it.
      if (const double* d = v.double_value(); d != nullptr && *d >= 0x1p63) {
        if (!(*d == std::trunc(*d)) || *d >= 0x1p64) {
          return Error::Plain("the double " + DoubleText(*d) + " does not fit uint64");
        }
        u = static_cast<uint64_t>(*d);
      } else {
        // What remains is the lower half: integers from 0 to the int64 maximum and whole doubles
        // below 0x1p63.
        auto i = ReadInteger(v, {0, kInt64.hi, 0, 0x1p63}, "uint64");
        if (!i) return i.error();
        u = static_cast<uint64_t>(*i);
      }
      add ? r->AddUInt64(&m, fd, u) : r->SetUInt64(&m, fd, u);
      return std::nullopt;
    }
    case F::CPPTYPE_DOUBLE: {
      auto d = ReadDouble(v);
      if (!d) return d.error();
      add ? r->AddDouble(&m, fd, *d) : r->SetDouble(&m, fd, *d);
      return std::nullopt;
    }
    case F::CPPTYPE_FLOAT: {
      auto d = ReadDouble(v);
      if (!d) return d.error();
      // Only the magnitude is checked: 1e39 is refused, 0.1 is rounded to the nearest float, and
      // infinities and NaN pass through.
      if (std::isfinite(*d) && std::fabs(*d) > FLT_MAX) {
        return Error::Plain("the double " + DoubleText(*d) + " does not fit float");
      }
      const auto f = static_cast<float>(*d);
      add ? r->AddFloat(&m, fd, f) : r->SetFloat(&m, fd, f);
      return std::nullopt;
    }
    case F::CPPTYPE_BOOL: {
      bool b = false;
      if (const bool* p = v.boolean_value()) {
        b = *p;
      } else if (!v.is_null()) {
        return CannotRead(v, "bool");
      }
      add ? r->AddBool(&m, fd, b) : r->SetBool(&m, fd, b);
      return std::nullopt;
    }
    case F::CPPTYPE_ENUM: {
      int number = 0;
      if (const std::string* name = v.string_value()) {
        // Names must match exactly, case included, unlike the field names FindEntry looks up.
        const pb::EnumValueDescriptor* e = fd->enum_type()->FindValueByName(*name);
        if (e == nullptr) {
          return Error::Plain("no value " + *name + " in " + fd->enum_type()->full_name());
        }
        number = e->number();
      } else {
        auto i = ReadInteger(v, kInt32, fd->enum_type()->full_name());
        if (!i) return i.error();
        number = static_cast<int>(*i);
      }
      add ? r->AddEnumValue(&m, fd, number) : r->SetEnumValue(&m, fd, number);
      return std::nullopt;
    }
    case F::CPPTYPE_STRING: {
      if (fd->type() == F::TYPE_BYTES) return Error::Plain("byte strings have no document form");
      std::string s;
      if (const std::string* p = v.string_value()) {
        s = *p;
      } else if (!v.is_null()) {
        return CannotRead(v, "string");
      }
      add ? r->AddString(&m, fd, std::move(s)) : r->SetString(&m, fd, std::move(s));
      return std::nullopt;
    }
    case F::CPPTYPE_MESSAGE:
      // DecodeField has already returned for a null singular message, so this serves map entries,
      // whose values come here directly. The entry keeps its key and an empty message. A null in a
      // list goes on and appends an empty message, which keeps the later items in their positions.
      if (!add && v.is_null()) return std::nullopt;  // absent
      return DecodeMessage(v, add ? *r->AddMessage(&m, fd) : *r->MutableMessage(&m, fd), forms,
                           depth);
  }
  return Error::Plain("unknown field type");
}

MaybeError DecodeField(const DocumentValue& v, pb::Message& m, const pb::FieldDescriptor* fd,
                       const DocumentForms& forms, int depth) {
  // Returning here keeps an optional field unset; reading the null as a value would store 0 or an
  // empty string and make the field present.
  if (!fd->is_repeated() && fd->has_presence() && v.is_null()) return std::nullopt;
  if (fd->is_map()) {
    const pb::FieldDescriptor* key = fd->message_type()->map_key();
    const pb::FieldDescriptor* value = fd->message_type()->map_value();
    if (key->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING) {
      return Error::Plain("maps without text keys have no document form");
    }
    if (v.is_null()) return std::nullopt;
    const DocumentValue::Map* entries = v.map_value();
    if (entries == nullptr) return CannotRead(v, "map");
    const pb::Reflection* r = m.GetReflection();
    for (const auto& [k, item] : *entries) {
      // Reflection shows a map field as repeated entry messages, so each key of the document
      // appends one entry and sets its key and value.
      pb::Message* entry = r->AddMessage(&m, fd);
      entry->GetReflection()->SetString(entry, key, k);
      if (auto err = DecodeItem(item, *entry, value, forms, depth)) return err->Wrap(k + ": ");
    }
    return std::nullopt;
  }
  if (fd->is_repeated()) {
    if (v.is_null()) return std::nullopt;
    const DocumentValue::Array* items = v.array_value();
    if (items == nullptr) return CannotRead(v, "list");
    for (size_t i = 0; i < items->size(); ++i) {
      if (auto err = DecodeItem((*items)[i], m, fd, forms, depth)) {
        return err->Wrap("item " + std::to_string(i) + ": ");
      }
    }
    return std::nullopt;
  }
  return DecodeItem(v, m, fd, forms, depth);
}

// Goes through the schema's fields, not the document's entries, so unknown keys are ignored and
// missing ones leave their fields at the default. If several members of a oneof have non-null
// entries, the last in declaration order stays, since setting one clears the others.
MaybeError DecodeRecord(const DocumentValue& value, pb::Message& record, const DocumentForms& forms,
                        int depth) {
  if (depth > kMaxNesting) return TooDeep();
  if (value.is_null()) return std::nullopt;
  const DocumentValue::Map* map = value.map_value();
  if (map == nullptr) return CannotRead(value, record.GetDescriptor()->name());
  const pb::Descriptor* d = record.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* fd = d->field(i);
    const DocumentValue* entry = FindEntry(*map, fd->json_name());
    if (entry == nullptr) continue;
    if (auto err = DecodeField(*entry, record, fd, forms, depth)) {
      return err->Wrap(fd->json_name() + ": ");
    }
  }
  return std::nullopt;
}

}  // namespace

// The root goes straight to EncodeRecord, so a form registered for the root's own type is not
// used. A failure drops the partly filled value and returns only the error.
Result<DocumentValue> EncodeDocumentRecord(const pb::Message& record, const DocumentForms& forms) {
  Result<DocumentValue> out{DocumentValue{}};
  if (auto err = EncodeRecord(record, forms, 0, *out)) return *err;
  return out;
}

MaybeError DecodeDocumentRecord(const DocumentValue& value, pb::Message& record,
                                const DocumentForms& forms) {
  // Starts from an empty message of the same type, so the result replaces the record instead of
  // merging into it: fields missing from the document end at their defaults, and a null document
  // clears them all.
  std::unique_ptr<pb::Message> fresh(record.New());
  if (auto err = DecodeRecord(value, *fresh, forms, 0)) return err;
  // Reached only on success. The swap leaves the old contents in the scratch message, which frees
  // them on return.
  record.GetReflection()->Swap(&record, fresh.get());
  return std::nullopt;
}

}  // namespace quarnel::object
