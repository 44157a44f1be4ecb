#include "limits/mixin/resources/v1alpha2/local_limit_tracker/local_limit_tracker.h"

#include "plexum/iam/proto/v1alpha2/project.quarnel.h"
#include "runtime/resource/descriptor.h"
#include "runtime/resource/name.h"
#include "runtime/utils/fatal.h"

namespace ovex::limits::mixin::v1alpha2 {

std::string GetProjectIdForSharding(const LocalLimitTracker* tracker) {
  if (tracker == nullptr || !tracker->has_project()) return "";
  const quarnel::resource::Descriptor* projects =
      quarnel::resource::DescriptorOf(ovex::iam::v1alpha2::Project_MessageInfo());
  if (projects == nullptr) quarnel::utils::Fatal("the identity schemas are not registered");
  auto name = projects->ParseResourceName(tracker->project());
  return name.ok() ? name->own_id() : "";
}

}  // namespace ovex::limits::mixin::v1alpha2
