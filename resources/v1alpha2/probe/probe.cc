/*
 * Fills in a probe's defaults and derives facts from its stored fields. EnsureFields runs the
 * defaulting steps, each of which can also be called alone and accepts a null probe.
 * SelectActiveLocation weighs the primary location in the spec against a discovered one and writes
 * the winner to the status. ParseProbeName supplies the ids from which GuessDeviceName builds a
 * device name.
 */
#include "resources/v1alpha2/probe/probe.h"

#include <cmath>
#include <optional>
#include <string>

#include "plexum/devices/proto/v1alpha2/device.quarnel.h"
#include "resources/v1alpha2/common/software_version.h"
#include "runtime/resource/descriptor.h"
#include "runtime/utils/text.h"
#include "sentrel/proto/v1alpha2/probe.quarnel.h"

namespace ovex::sentrel::v1alpha2 {
namespace {

using quarnel::utils::Code;
using quarnel::utils::Error;

// The platform and versions of agents that probe on chosen interfaces.
constexpr char kProbingInterfacePlatform[] = "linux";
// The prerelease in the bound matters: 0.6.6-alpha and 0.6.6 pass, while 0.6.5 and 0.6.6-1 do not,
// since a numeric prerelease ranks below a textual one.
constexpr char kProbingInterfaceVersions[] = ">=0.6.6-alpha";
constexpr char kDeviceIdPrefix[] = "sentrel-";

// The admin3 area of a location: absent (no location, no hierarchy or no admin3) or its name.
std::optional<std::string> Admin3Of(const Location& location) {
  // An admin3 that is present but empty gives an empty string, which differs from an absent one
  // when two locations are compared.
  if (!location.has_admin_hierarchy() || !location.admin_hierarchy().has_admin3()) {
    return std::nullopt;
  }
  return location.admin_hierarchy().admin3();
}

}  // namespace

quarnel::utils::Result<quarnel::resource::Name> ParseProbeName(const Probe& probe) {
  if (!probe.has_name()) return Error::Status(Code::kInvalidArgument, "the probe has no name");
  return quarnel::resource::DescriptorFor(Probe_MessageInfo()).ParseResourceName(probe.name());
}

void EnsureSpecStatusMeta(Probe* probe) {
  if (probe == nullptr) return;
  // mutable_* creates a missing part and leaves a present one untouched.
  probe->mutable_metadata();
  probe->mutable_spec();
  probe->mutable_status();
}

void EnsureFields(Probe* probe) {
  if (probe == nullptr) return;
  // Goes first so that all three parts exist whatever the later steps do; the port step, for one,
  // returns early without a spec.
  EnsureSpecStatusMeta(probe);
  RefreshLowerDisplayName(probe);
  EnsureDefaultLocationDiscovery(probe);
  EnsureTargetServerPortNumber(probe);
}

void RefreshLowerDisplayName(Probe* probe) {
  if (probe == nullptr) return;
  probe->set_lower_display_name(quarnel::utils::SimpleLowerCase(probe->display_name()));
}

void EnsureDefaultLocationDiscovery(Probe* probe) {
  if (probe == nullptr) return;
  // Reading through the const accessor yields a default spec when none is set and does not create
  // one.
  const Probe::Spec& spec = probe->spec();
  if (spec.has_location_discovery() &&
      spec.location_discovery().type() != LocationDiscoverySpec::TYPE_UNSPECIFIED) {
    return;
  }
  LocationDiscoverySpec* discovery = probe->mutable_spec()->mutable_location_discovery();
  // Clearing first drops a required accuracy left beside the unspecified type, so only the new
  // type remains.
  discovery->Clear();
  discovery->set_type(LocationDiscoverySpec::PREFER_PRIMARY);
}

void EnsureTargetServerPortNumber(Probe* probe) {
  // These checks come before the mutable_ calls, which would otherwise create an empty spec or
  // target_servers record.
  if (probe == nullptr || !probe->has_spec() || !probe->spec().has_target_servers()) return;
  Probe::Spec::TargetServers* servers = probe->mutable_spec()->mutable_target_servers();
  if (servers->has_udp_target() && servers->udp_target().enabled() &&
      servers->udp_target().port() == 0) {
    servers->mutable_udp_target()->set_port(kDefaultUdpTargetPort);
  }
  if (servers->has_speed_test_target() && servers->speed_test_target().enabled() &&
      servers->speed_test_target().tcp_port() == 0) {
    servers->mutable_speed_test_target()->set_tcp_port(kDefaultSpeedTestTcpPort);
  }
}

// For example, projects/p/regions/eu/probes/x gives projects/p/regions/eu/devices/sentrel-x.
// Nothing here looks the device up, so the name is only a guess.
quarnel::utils::Result<quarnel::resource::Name> GuessDeviceName(const Probe& probe) {
  auto probe_name = ParseProbeName(probe);
  if (!probe_name.ok()) return probe_name.error();
  quarnel::resource::Name device(
      quarnel::resource::DescriptorFor(ovex::devices::v1alpha2::Device_MessageInfo()));
  // Ids are copied as they are, without the device's own id rule.
  if (auto err = device.SetFromSegments({{"projects", probe_name->id("projectId")},
                                         {"regions", probe_name->id("regionId")},
                                         {"devices", kDeviceIdPrefix + probe_name->own_id()}})) {
    return *err;
  }
  return device;
}

void SelectActiveLocation(Probe* probe, const Location* discovered) {
  if (probe == nullptr) return;
  const Probe::Spec& spec = probe->spec();
  const Location* primary = spec.has_primary_location() ? &spec.primary_location() : nullptr;
  // An absent location discovery reads as accuracy 0 and an unspecified type, so it gets the
  // default of 100 and the discovered-first rule below.
  double required = spec.location_discovery().required_accuracy();
  if (required == 0) required = kDefaultRequiredAccuracy;

  const Location* chosen = nullptr;
  switch (spec.location_discovery().type()) {
    case LocationDiscoverySpec::ONLY_PRIMARY:
      chosen = primary;
      break;
    case LocationDiscoverySpec::PREFER_PRIMARY:
      // Being present is not enough: a primary location without a street address gives way to a
      // discovered one.
      if (primary != nullptr && !primary->address().street_address().empty()) {
        chosen = primary;
      } else if (discovered != nullptr) {
        chosen = discovered;
      } else {
        return;  // the active location stays
      }
      break;
    case LocationDiscoverySpec::TYPE_UNSPECIFIED:
    case LocationDiscoverySpec::PREFER_DISCOVERED:
      if (primary == nullptr) {
        chosen = discovered;
      } else if (discovered == nullptr) {
        chosen = primary;
      } else {
        const double accuracy = discovered->accuracy();
        // Smaller accuracy values are better. With the default of 100, a discovered accuracy of 80
        // wins at once, 500 goes on to the area comparison below, and 10000 leaves the primary in
        // place.
        if (required >= accuracy) {
          // NaN fails the comparison above, so the next branch has to test for it explicitly;
          // otherwise it would reach the area comparison.
          chosen = discovered;
        } else if (std::isnan(accuracy) || accuracy >= kAccuracyLimit) {
          chosen = primary;
        } else {
          // Two locations that both lack an admin3 count as the same area, which keeps the
          // primary. If only one lacks it, the areas differ and the discovered location wins.
          chosen = Admin3Of(*discovered) != Admin3Of(*primary) ? discovered : primary;
        }
      }
      break;
    default:
      return;  // no rule for this type: the active location stays
  }
  // Reached when the rule picked a location that does not exist, such as ONLY_PRIMARY without a
  // primary. The has_status check avoids creating a status just to clear a field in it.
  if (chosen == nullptr) {
    if (probe->has_status()) probe->mutable_status()->clear_active_location();
    return;
  }
  // Copied before the status is touched, in case the discovered location lives in it.
  Location copy = *chosen;
  *probe->mutable_status()->mutable_active_location() = std::move(copy);
}

bool SupportsProbingInterface(const Probe* probe) {
  // A missing status or system info reads as an empty platform, which does not match, so no
  // separate presence checks are needed.
  if (probe == nullptr || probe->status().system_info().platform() != kProbingInterfacePlatform) {
    return false;
  }
  const Probe::Status& status = probe->status();
  // Null stands for a missing version; it reads as empty text, which fails to parse, and
  // InVersionRange turns that error into false.
  return InVersionRange(status.has_software_version() ? &status.software_version() : nullptr,
                        kProbingInterfaceVersions);
}

std::vector<quarnel::object::FieldPath> GetCustomFieldPathsForMongoListLocks() {
  using quarnel::object::FieldPath;
  // The path nests from the outside in: each Sub names a field of its message and wraps the path
  // that continues inside it, until Terminal ends at the token.
  return {FieldPath::Sub(
      Probe_MessageInfo(), Probe_FieldPathSelectorSpec,
      FieldPath::Sub(Probe_Spec_MessageInfo(), ProbeSpec_FieldPathSelectorActivation,
                     FieldPath::Terminal(Probe_Spec_ActivationSpec_MessageInfo(),
                                         ProbeSpecActivationSpec_FieldPathSelectorToken)))};
}

}  // namespace ovex::sentrel::v1alpha2
