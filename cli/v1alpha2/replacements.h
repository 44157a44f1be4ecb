// The hand-written commands of the Sentrel tree that take the place of generated ones of the same
// names: "get-agent-logs" shows each log payload as text, "get-pcap" and
// "get-pcap-file-from-agent" write the capture that the service answers into a file. Each has
// option records, a name provider and a user agent ("Vantle") of its own.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "runtime/clipb/command.h"
#include "runtime/utils/error.h"

namespace vantle::cli::v1alpha2 {

// Replaces the direct children "get-pcap", "get-pcap-file-from-agent" and "get-agent-logs" of
// `tree`, in this order; a name that the tree's direct children lack is left alone. The
// replacements complete names from `default_values` (the active context's default name values).
quarnel::utils::MaybeError OverrideGeneratedCommands(
    quarnel::clipb::Command& tree, const std::map<std::string, std::string>& default_values);

// "get-agent-logs": the logs of a probe as a stream of pages, each payload shown as text. A stream
// that the service ends with CANCELLED fails like any other status.
quarnel::utils::Result<std::unique_ptr<quarnel::clipb::Command>> NewGetAgentLogsCommand(
    const std::map<std::string, std::string>& default_values);

// "get-pcap": the capture data of a probe written to the file of --pcap-output-file/-c.
quarnel::utils::Result<std::unique_ptr<quarnel::clipb::Command>> NewGetPcapCommand(
    const std::map<std::string, std::string>& default_values);

// "get-pcap-file-from-agent": the capture file of a probe's agent, received in chunks, written to
// the file of --pcap-output-file/-c.
quarnel::utils::Result<std::unique_ptr<quarnel::clipb::Command>> NewGetPcapFileFromAgentCommand(
    const std::map<std::string, std::string>& default_values);

}  // namespace vantle::cli::v1alpha2
