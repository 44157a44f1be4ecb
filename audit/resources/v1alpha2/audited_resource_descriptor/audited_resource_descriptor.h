// Hand-written behaviour of the AuditedResourceDescriptor: the two halves of its id and the test
// for a label key.
#pragma once

#include <string>
#include <string_view>

#include "plexum/audit/proto/v1alpha2/audited_resource_descriptor.pb.h"

namespace ovex::audit::v1alpha2 {

// "alpha" of auditedResourceDescriptors/alpha/Device; "" without a name or a "/" in the id.
std::string GetServiceName(const AuditedResourceDescriptor* descriptor);
// "Device" of auditedResourceDescriptors/alpha/Device: the id after its first "/".
std::string GetResourceType(const AuditedResourceDescriptor* descriptor);
bool HasLabel(const AuditedResourceDescriptor* descriptor, std::string_view key);

}  // namespace ovex::audit::v1alpha2
