// What the two descriptor resources of the audit catalogue share: an id made of a service's name
// and a resource type's or method's name joined by "/", and a list of label descriptors.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/repeated_ptr_field.h>

#include <string>
#include <string_view>

#include "plexum/audit/proto/v1alpha2/common.pb.h"

namespace ovex::audit::v1alpha2 {

struct DescriptorIdParts {
  std::string service;  // the id up to its first "/"
  std::string rest;     // the id after it
};

// The id of a descriptor's name split at its first "/"; two empty texts for an absent descriptor,
// one without a name or with a name that does not parse, and an id without "/" (the wildcard).
// `descriptor` must be a resource message of the schemas.
DescriptorIdParts SplitNameComponents(const google::protobuf::Message* descriptor);

// Whether a label has exactly this key (bytes compared, case counts).
bool HasLabelKey(const google::protobuf::RepeatedPtrField<LabelDescriptor>& labels,
                 std::string_view key);

}  // namespace ovex::audit::v1alpha2
