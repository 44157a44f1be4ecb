/*
 * Picks the timestamp by the event's oneof case and returns a pointer into the event, so the
 * result may be used only while that event lives unchanged.
 */
#include "audit/resources/v1alpha2/activity_log/activity_log.h"

namespace ovex::audit::v1alpha2 {

const google::protobuf::Timestamp* GetTime(const ActivityLog_Event* event) {
  if (event == nullptr) return nullptr;
  switch (event->evt_case()) {
    case ActivityLog_Event::kClientMessage:
      // Without has_time, an unset time would come back as a default instance instead of nullptr.
      return event->client_message().has_time() ? &event->client_message().time() : nullptr;
    case ActivityLog_Event::kServerMessage:
      return event->server_message().has_time() ? &event->server_message().time() : nullptr;
    case ActivityLog_Event::kExit:
      return event->exit().has_time() ? &event->exit().time() : nullptr;
    default:
      return nullptr;
  }
}

}  // namespace ovex::audit::v1alpha2
