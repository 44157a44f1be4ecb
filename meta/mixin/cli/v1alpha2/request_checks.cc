#include "meta/mixin/cli/v1alpha2/request_checks.h"

#include "plexum/meta/mixin/proto/v1alpha2/resource_shadow_custom.pb.h"
#include "runtime/utils/fatal.h"

namespace ovex::meta::mixin::v1alpha2 {

namespace {

// A shadow never owns itself: such a request could only drop a reference that cannot exist, or
// come from one shadow id meant for two different shadows.
quarnel::utils::MaybeError CheckRemoveMetaOwnerReference(const google::protobuf::Message& message) {
  const auto* request = dynamic_cast<const RemoveMetaOwnerReferenceRequest*>(&message);
  if (request == nullptr) {
    quarnel::utils::Fatal("a remove-meta-owner-reference check was handed a " +
                          message.GetDescriptor()->full_name());
  }
  if (request->has_owner_shadow() && request->has_ownee_shadow() &&
      request->owner_shadow() == request->ownee_shadow()) {
    return quarnel::utils::Error::Plain("owner-shadow and ownee-shadow are the same shadow " +
                                        request->owner_shadow() +
                                        ": a shadow is not its own meta owner");
  }
  return std::nullopt;
}

}  // namespace

quarnel::clipb::RequestChecks CommandRequestChecks() {
  return {{"/ovex.meta.mixin.v1alpha2.ResourceShadowService/RemoveMetaOwnerReference",
           CheckRemoveMetaOwnerReference}};
}

}  // namespace ovex::meta::mixin::v1alpha2
