/*
 * Forwards to the shared split and label search, so a null descriptor gives empty texts and no
 * label; each getter parses the name again.
 */
#include "audit/resources/v1alpha2/method_descriptor/method_descriptor.h"

#include "audit/resources/v1alpha2/common/descriptor_id.h"

namespace ovex::audit::v1alpha2 {

std::string GetServiceName(const MethodDescriptor* descriptor) {
  return SplitNameComponents(descriptor).service;
}

std::string GetMethodName(const MethodDescriptor* descriptor) {
  return SplitNameComponents(descriptor).rest;
}

bool HasLabel(const MethodDescriptor* descriptor, std::string_view key) {
  // HasLabelKey takes the label list itself, so null has to be caught here.
  return descriptor != nullptr && HasLabelKey(descriptor->labels(), key);
}

}  // namespace ovex::audit::v1alpha2
