/*
 * Derives a sharding key from the project text that a tracker holds, read through the project
 * type's own name parser.
 */
#include "limits/mixin/resources/v1alpha2/local_limit_tracker/local_limit_tracker.h"

#include "plexum/iam/proto/v1alpha2/project.quarnel.h"
#include "runtime/resource/descriptor.h"
#include "runtime/resource/name.h"

namespace ovex::limits::mixin::v1alpha2 {

std::string GetProjectIdForSharding(const LocalLimitTracker* tracker) {
  if (tracker == nullptr || !tracker->has_project()) return "";
  auto name = quarnel::resource::DescriptorFor(ovex::iam::v1alpha2::Project_MessageInfo())
                  .ParseResourceName(tracker->project());
  // From projects/p7 comes p7; a parse error is dropped, not reported.
  return name.ok() ? name->own_id() : "";
}

}  // namespace ovex::limits::mixin::v1alpha2
