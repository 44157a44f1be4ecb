// Hand-written behaviour of the ActivityLog: the time of an event, whatever its kind.
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include "plexum/audit/proto/v1alpha2/activity_log.pb.h"

namespace ovex::audit::v1alpha2 {

// The event kind's own time (not a copy) for a client message, a server message or the exit;
// nullptr for a regional server message or a regional exit, for an event of no kind, and where
// the kind's record or its time is absent.
const google::protobuf::Timestamp* GetTime(const ActivityLog_Event* event);

}  // namespace ovex::audit::v1alpha2
