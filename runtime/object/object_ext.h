// Object extensions of every message with the families: the full mask, the mask of the fields in
// which two records differ, a deep copy, and the framework's merge, whose rules for lists, maps
// and string-backed fields differ from protobuf's own merge.
#pragma once

#include <google/protobuf/message.h>

#include <memory>

#include "runtime/object/field_mask.h"
#include "runtime/object/message_info.h"

namespace quarnel::object {

// The tables of a record's message; a message without the families stops the program.
const MessageInfo& FamilyInfo(const google::protobuf::Descriptor* descriptor);

// The paths of the fields in which `a` and `b` differ (null: absent record), in declaration
// order; the full mask when exactly one is absent. Never an absent mask.
FieldMask MakeDiffFieldMask(const MessageInfo& message, const google::protobuf::Message* a,
                            const google::protobuf::Message* b);

// A deep copy sharing nothing with the record; null for an absent record.
std::unique_ptr<google::protobuf::Message> Clone(const google::protobuf::Message* record);

// Merges `source` (null: absent, read as a record of zero values) into `receiver`.
void Merge(google::protobuf::Message& receiver, const google::protobuf::Message* source);

}  // namespace quarnel::object
