/*
 * Reads a typed value as a plain double and converts it to and from a document value. A member
 * that is set becomes a map with a single key, and that key carries the type. Scalars are
 * converted here, while a distribution goes through the generic record code, which is handed
 * DocumentForms() and can come back through it to the Encode and Decode adapters. Failures are
 * returned as errors with a prefix for the level they passed through.
 */
#include "monitoring/common/v3/typed_value.h"

#include "monitoring/common/v3/distribution.h"

namespace ovex::monitoring::v3 {

namespace pb = google::protobuf;
using quarnel::object::DocumentValue;
using quarnel::utils::Error;
using quarnel::utils::MaybeError;
using quarnel::utils::Result;

double AsF64(const TypedValue* value) {
  if (value == nullptr) return 0;
  switch (value->value_case()) {
    case TypedValue::kInt64Value:
      return static_cast<double>(value->int64_value());
    case TypedValue::kDoubleValue:
      return value->double_value();
    case TypedValue::kDistributionValue:
      return value->distribution_value().mean();
    case TypedValue::kBoolValue:
      return value->bool_value() ? 1 : 0;
    // A text counts as 0 even when it spells a number, as '12' does. Naming both cases instead of
    // using a default lets compiler warnings point out a member added later.
    case TypedValue::kStringValue:
    case TypedValue::VALUE_NOT_SET:
      break;
  }
  return 0;
}

Result<DocumentValue> EncodeFirestore(const TypedValue* value) {
  const auto one = [](const char* key, DocumentValue v) {
    return DocumentValue{DocumentValue::Map{{key, std::move(v)}}};
  };
  if (value == nullptr) return DocumentValue{};
  switch (value->value_case()) {
    case TypedValue::VALUE_NOT_SET:
      return DocumentValue{};
    case TypedValue::kInt64Value:
      return one("int64Value", DocumentValue::Integer(value->int64_value()));
    case TypedValue::kBoolValue:
      return one("boolValue", DocumentValue::Boolean(value->bool_value()));
    case TypedValue::kDoubleValue:
      return one("doubleValue", DocumentValue::Double(value->double_value()));
    case TypedValue::kStringValue:
      return one("stringValue", DocumentValue{value->string_value()});
    case TypedValue::kDistributionValue: {
      // Passing the forms lets a nested message with an entry there, such as the bucket options,
      // be written in its own form instead of the generic one.
      auto distribution =
          quarnel::object::EncodeDocumentRecord(value->distribution_value(), DocumentForms());
      if (!distribution) {
        return distribution.error().Wrap("error encoding TypedValue Distribution: ");
      }
      return one("distributionValue", std::move(*distribution));
    }
  }
  return Error::Plain("unknown TypedValue value type");
}

MaybeError DecodeFirestore(TypedValue& value, const DocumentValue& document) {
  const DocumentValue::Map* map = document.map_value();
  if (map == nullptr) return Error::Plain("unexpected firestore value");
  const auto entry = [&](const char* key) -> const DocumentValue* {
    auto it = map->find(key);
    return it == map->end() ? nullptr : &it->second;
  };
  // The order of these tests decides when several keys are present: with "stringValue" and
  // "int64Value" both in the map, the integer is taken.
  if (const DocumentValue* e = entry("int64Value")) {
    // The setter runs even when the kind is wrong, so the member is still selected: the text "5"
    // gives an integer that is set to 0, not an unset value.
    value.set_int64_value(e->integer_value() ? *e->integer_value() : 0);
  } else if (const DocumentValue* e = entry("boolValue")) {
    value.set_bool_value(e->boolean_value() ? *e->boolean_value() : false);
  } else if (const DocumentValue* e = entry("doubleValue")) {
    value.set_double_value(e->double_value() ? *e->double_value() : 0);
  } else if (const DocumentValue* e = entry("stringValue")) {
    value.set_string_value(e->string_value() ? *e->string_value() : "");
  } else if (const DocumentValue* e = entry("distributionValue")) {
    // Decoded into a local first, so that a failing field returns before value is touched and its
    // former member survives.
    Distribution distribution;
    if (auto err = quarnel::object::DecodeDocumentRecord(*e, distribution, DocumentForms())) {
      return err->Wrap("error decoding TypedValue distribution: ");
    }
    // The mutable accessor selects this member and drops any other, so even an empty distribution
    // ends up set.
    value.mutable_distribution_value()->Swap(&distribution);
  }
  return std::nullopt;
}

namespace {

// The own form of a generated type, reached through the generic record form.
template <typename T>
Result<DocumentValue> Encode(const pb::Message& m) {
  // Forms are keyed by type name, but a message can have that name without being the generated
  // class, as a DynamicMessage can. The cast then gives null, which becomes an error.
  const T* typed = pb::DynamicCastToGenerated<T>(&m);
  if (typed == nullptr) return Error::Plain(m.GetTypeName() + " is not a generated message");
  return EncodeFirestore(typed);
}

template <typename T>
MaybeError Decode(const DocumentValue& v, pb::Message& m) {
  // The cast points at m itself, so decoding writes straight into the caller's message.
  T* typed = pb::DynamicCastToGenerated<T>(&m);
  if (typed == nullptr) return Error::Plain(m.GetTypeName() + " is not a generated message");
  return DecodeFirestore(*typed, v);
}

}  // namespace

const quarnel::object::DocumentForms& DocumentForms() {
  // Built once on the first call, which C++ makes thread-safe, and never deleted, so the reference
  // stays valid during static destruction too.
  static const auto* forms = new quarnel::object::DocumentForms{
      {Distribution_BucketOptions::descriptor()->full_name(),
       {[](const pb::Message& m) { return Encode<Distribution_BucketOptions>(m); },
        [](const DocumentValue& v, pb::Message& m) {
          return Decode<Distribution_BucketOptions>(v, m);
        }}},
      {TypedValue::descriptor()->full_name(),
       {[](const pb::Message& m) { return Encode<TypedValue>(m); },
        [](const DocumentValue& v, pb::Message& m) { return Decode<TypedValue>(v, m); }}},
  };
  return *forms;
}

}  // namespace ovex::monitoring::v3
