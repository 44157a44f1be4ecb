// Hand-written behaviour of the limits mixin's LocalLimitTracker: the key by which trackers are
// sharded.
#pragma once

#include <string>

#include "plexum/limits/mixin/proto/v1alpha2/local_limit_tracker.pb.h"

namespace ovex::limits::mixin::v1alpha2 {

// The id of the tracker's project; "" for an absent tracker, one without a project, or one whose
// project text is no project name.
std::string GetProjectIdForSharding(const LocalLimitTracker* tracker);

}  // namespace ovex::limits::mixin::v1alpha2
