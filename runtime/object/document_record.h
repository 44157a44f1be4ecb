// The document form of a record, for a document store: a map of every field under its JSON name
// (zero values included; absent messages, empty lists and empty maps as null), read back by field
// name, exact or ignoring case, with keys the record lacks passed over. A type that has a form of
// its own is written and read through it instead, wherever it stands in a record.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <string>

#include "runtime/object/document_value.h"
#include "runtime/utils/error.h"

namespace quarnel::object {

// The own form of a message type. `decode` fills a record that starts empty; it is not called for
// a null value, which reads as an absent message.
struct DocumentForm {
  std::function<utils::Result<DocumentValue>(const google::protobuf::Message&)> encode;
  std::function<utils::MaybeError(const DocumentValue&, google::protobuf::Message&)> decode;
};
// Own forms by full message name.
using DocumentForms = std::map<std::string, DocumentForm, std::less<>>;

// The record's generic form (its own form is not used for the record itself, only for the
// messages inside it). Byte strings and the well-known types have no document form here.
utils::Result<DocumentValue> EncodeDocumentRecord(const google::protobuf::Message& record,
                                                  const DocumentForms& forms);

// Replaces the record's content with the map's; the record is unchanged on error. Numbers are
// read from either kind of number when the field's type holds the value exactly; a null reads as
// the field's zero value.
utils::MaybeError DecodeDocumentRecord(const DocumentValue& value,
                                       google::protobuf::Message& record,
                                       const DocumentForms& forms);

}  // namespace quarnel::object
