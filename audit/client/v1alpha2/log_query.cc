/*
 * Both overloads return an empty list for a null request and otherwise pass the parents to one
 * shared loop. Each adds the message info of its own log type, which selects the descriptor that
 * the parent texts are parsed against.
 */
#include "audit/client/v1alpha2/log_query.h"

#include "plexum/audit/proto/v1alpha2/activity_log.quarnel.h"
#include "plexum/audit/proto/v1alpha2/resource_change_log.quarnel.h"
#include "runtime/resource/descriptor.h"
#include "runtime/resource/name.h"

namespace ovex::audit::v1alpha2 {

namespace {

// `parents` are parent names of the resource of `log`; a text that does not parse adds nothing.
std::vector<std::string> ProjectIds(
    const quarnel::object::MessageInfo& log,
    const google::protobuf::RepeatedPtrField<std::string>& parents) {
  const quarnel::resource::Descriptor& d = quarnel::resource::DescriptorFor(log);
  std::vector<std::string> ids;
  for (const std::string& text : parents) {
    auto parent = d.ParseParentName(text);
    // ok() has to be tested before the parent is read. The second test drops a parent of another
    // scope, such as "organizations/o1", which has no project id.
    if (parent.ok() && !parent->id("projectId").empty()) ids.push_back(parent->id("projectId"));
  }
  return ids;
}

}  // namespace

std::vector<std::string> UsageOverrideExtractUserProjectIds(
    const ListActivityLogsRequest* request) {
  if (request == nullptr) return {};
  return ProjectIds(ActivityLog_MessageInfo(), request->parents());
}

std::vector<std::string> UsageOverrideExtractUserProjectIds(
    const ListResourceChangeLogsRequest* request) {
  if (request == nullptr) return {};
  return ProjectIds(ResourceChangeLog_MessageInfo(), request->parents());
}

}  // namespace ovex::audit::v1alpha2
