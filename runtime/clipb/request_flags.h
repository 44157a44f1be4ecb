// Binds a leaf command's flags to its request: one flag per request field path, and the
// name-segment flags of the tree's name provider.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <vector>

#include "runtime/clipb/command.h"
#include "runtime/clipb/name_provider.h"

namespace quarnel::clipb {

// One local flag per path, named after the path's last segment (RequestFlagName), with the
// schema's comment of the field as usage text; every flag writes into `request` (which must
// outlive the command) when the parser reads it.
void AddRequestFieldFlags(Command& command, google::protobuf::Message& request,
                          const std::vector<std::string>& paths);

// The segment flags of the request's names, bound to the provider's cells.
void AddSegmentFlags(Command& command, NameProvider& provider,
                     const google::protobuf::Descriptor& request);

}  // namespace quarnel::clipb
