/*
 * Gets both halves of the id from the shared SplitNameComponents, which parses the name anew on
 * each call and accepts a null descriptor.
 */
#include "audit/resources/v1alpha2/audited_resource_descriptor/audited_resource_descriptor.h"

#include "audit/resources/v1alpha2/common/descriptor_id.h"

namespace ovex::audit::v1alpha2 {

std::string GetServiceName(const AuditedResourceDescriptor* descriptor) {
  return SplitNameComponents(descriptor).service;
}

std::string GetResourceType(const AuditedResourceDescriptor* descriptor) {
  return SplitNameComponents(descriptor).rest;
}

bool HasLabel(const AuditedResourceDescriptor* descriptor, std::string_view key) {
  // The null test must come first, as labels() reads through the pointer.
  return descriptor != nullptr && HasLabelKey(descriptor->labels(), key);
}

}  // namespace ovex::audit::v1alpha2
