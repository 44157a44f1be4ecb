// The printed form of an agent's log: the agent hands in its log payloads as bytes, which the
// operator reads as text.
#pragma once

#include "sentrel/proto/v1alpha2/agent_log_custom.pb.h"

namespace ovex::sentrel::v1alpha2 {

// The response with each entry's payload as text, time, level and page token unchanged. A payload
// is mostly UTF-8 text, but nothing holds the agent to it: each byte that does not start a valid
// UTF-8 character becomes U+FFFD, so that the text field stays valid UTF-8 and prints (as a table
// cell or in JSON) like the rest of the payload.
GetAgentLogsResponseStringFormat AsStringFormat(const GetAgentLogsResponse& response);

}  // namespace ovex::sentrel::v1alpha2
