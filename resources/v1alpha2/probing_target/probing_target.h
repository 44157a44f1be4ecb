// Hand-written behaviour of the Sentrel ProbingTarget: its defaults and the checks of its address
// that depend on the probing mode (which host names, IP addresses, host:port pairs and URLs each
// mode accepts).
#pragma once

#include <optional>

#include "runtime/validate/validation.h"
#include "sentrel/proto/v1alpha2/probing_target.pb.h"

namespace ovex::sentrel::v1alpha2 {

// Trims Unicode white space from both ends of the address and gives a SPEED_TEST target with TCP
// port 0 the port 8080; nothing else is touched. Does nothing for an absent target.
void PopulateDefaults(ProbingTarget* target);

// The address rules of the target's mode (the schema's rules run before, through validation):
// ICMP takes "WiFi/LAN", an IP address or a domain name; UDP a host:port pair whose host is one
// of those (the port is not examined); SPEED_TEST an IP address or a domain name; HTTP a URL (the
// HTTP configuration's, else the address; "http://" is put in front of one without a scheme)
// whose host is one of those, and no bound probe. Mode 0 is refused; TCP and other modes pass.
std::optional<quarnel::validate::Failure> QuarnelCustomValidate(const ProbingTarget& target);

// Registers the defaulting and the address checks with the framework.
void RegisterProbingTargetHooks();

}  // namespace ovex::sentrel::v1alpha2
