// Hand-written behaviour of the Sentrel Probe: its defaults, the device it probably runs on, the
// choice of its active location and whether its agent can probe on chosen interfaces.
#pragma once

#include <vector>

#include "runtime/object/field_path.h"
#include "runtime/resource/name.h"
#include "runtime/utils/error.h"
#include "sentrel/proto/v1alpha2/probe.pb.h"

namespace ovex::sentrel::v1alpha2 {

// Defaults of EnsureFields.
inline constexpr int kDefaultUdpTargetPort = 5001;
inline constexpr int kDefaultSpeedTestTcpPort = 8080;
// The active-location choice reads a required accuracy of 0 as this one.
inline constexpr double kDefaultRequiredAccuracy = 100;
// A discovered location this inaccurate or worse never replaces the primary one because it lies
// in another area.
inline constexpr double kAccuracyLimit = 10000;

// The probe's name as a typed Probe name; a probe without a name, or whose name does not parse,
// gives an error.
quarnel::utils::Result<quarnel::resource::Name> ParseProbeName(const Probe& probe);

// Gives the probe an empty metadata, spec and status where it has none; parts already there are
// kept. Does nothing for an absent probe.
void EnsureSpecStatusMeta(Probe* probe);

// The defaulting a probe gets before it is stored: EnsureSpecStatusMeta, RefreshLowerDisplayName,
// EnsureDefaultLocationDiscovery, EnsureTargetServerPortNumber, in that order. Does nothing for
// an absent probe.
void EnsureFields(Probe* probe);

// lower_display_name becomes display_name in lower case (Unicode simple lower-case mapping).
void RefreshLowerDisplayName(Probe* probe);

// A location discovery that is missing or of unspecified type is replaced by PREFER_PRIMARY with
// no required accuracy (an accuracy set beside the unspecified type is not kept).
void EnsureDefaultLocationDiscovery(Probe* probe);

// An enabled UDP target with port 0 gets port 5001 and an enabled speed-test target with TCP
// port 0 gets 8080. Targets that are absent or disabled, and ports already set, stay as they
// are; nothing is created.
void EnsureTargetServerPortNumber(Probe* probe);

// The Device name "projects/<project>/regions/<region>/devices/sentrel-<probe>" from the ids of
// the probe's name, copied as they are. A probe without a name, or whose name does not parse,
// is refused.
quarnel::utils::Result<quarnel::resource::Name> GuessDeviceName(const Probe& probe);

// Sets status.active_location to the location the probe's discovery type asks for, given the
// location just discovered (may be null): ONLY_PRIMARY takes the primary location (absent or
// not); PREFER_PRIMARY takes a primary location with a street address, else the discovered one,
// else keeps the active one; PREFER_DISCOVERED and an unspecified type take the discovered
// location when it is accurate enough, else the primary one unless the discovered location is
// within the accuracy limit and in another third-level area. A type outside these keeps the
// active location. An absent choice clears the active location. Does nothing for an absent
// probe.
void SelectActiveLocation(Probe* probe, const Location* discovered);

// Whether the agent runs on "linux" (exactly) in a version of at least 0.6.6-alpha. A missing
// platform or version, or a version that is no semantic version, gives false.
bool SupportsProbingInterface(const Probe* probe);

// The paths that list locks of probes take besides the name: spec.activation.token.
std::vector<quarnel::object::FieldPath> GetCustomFieldPathsForMongoListLocks();

}  // namespace ovex::sentrel::v1alpha2
