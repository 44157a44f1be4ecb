// Hand-written behaviour of the MethodDescriptor: the two halves of its id and the test for a
// label key.
#pragma once

#include <string>
#include <string_view>

#include "plexum/audit/proto/v1alpha2/method_descriptor.pb.h"

namespace ovex::audit::v1alpha2 {

// "svc" of methodDescriptors/svc/Get; "" without a name or a "/" in the id.
std::string GetServiceName(const MethodDescriptor* descriptor);
// "Get" of methodDescriptors/svc/Get: the id after its first "/".
std::string GetMethodName(const MethodDescriptor* descriptor);
bool HasLabel(const MethodDescriptor* descriptor, std::string_view key);

}  // namespace ovex::audit::v1alpha2
