// Hand-written behaviour of the query requests of the two log services.
#pragma once

#include <string>
#include <vector>

#include "plexum/audit/proto/v1alpha2/activity_log_custom.pb.h"
#include "plexum/audit/proto/v1alpha2/resource_change_log_custom.pb.h"

namespace ovex::audit::v1alpha2 {

// The project ids of the query's parents, in order and with repeats; a parent under an
// organization and the root parent add nothing. An absent request gives none.
std::vector<std::string> UsageOverrideExtractUserProjectIds(const ListActivityLogsRequest* request);
std::vector<std::string> UsageOverrideExtractUserProjectIds(
    const ListResourceChangeLogsRequest* request);

}  // namespace ovex::audit::v1alpha2
