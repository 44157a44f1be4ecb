// A typed value read as one number, and the document forms of typed values and distributions for
// a document store. Records holding these types are written and read through DocumentForms().
#pragma once

#include "plexum/monitoring/proto/v3/common.pb.h"
#include "runtime/object/document_record.h"
#include "runtime/utils/error.h"

namespace ovex::monitoring::v3 {

// The value as a double: an integer rounded to the nearest double, a distribution's mean, 1 or 0
// for a bool; 0 for a text, for no value and for an absent typed value.
double AsF64(const TypedValue* value);

// Null for an absent typed value or one without a member; else a map with the one entry of the
// member under its JSON name. A distribution is written as a record with all six fields.
quarnel::utils::Result<quarnel::object::DocumentValue> EncodeFirestore(const TypedValue* value);
// Takes the first of "int64Value", "boolValue", "doubleValue", "stringValue" and
// "distributionValue" present in the map. A scalar of the wrong kind reads as the member's zero
// value; a map with none of the keys leaves the value as it was.
quarnel::utils::MaybeError DecodeFirestore(TypedValue& value,
                                           const quarnel::object::DocumentValue& document);

// The own document forms of this package's types, for the generic record form of records that
// hold them.
const quarnel::object::DocumentForms& DocumentForms();

}  // namespace ovex::monitoring::v3
