// The Probe's own behaviour: defaulting, the guessed device name, the active-location choice,
// probing-interface support, the list-lock paths and which of its fields input masks drop.
#include "resources/v1alpha2/probe/probe.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "schemas.h"
#include "sentrel/proto/v1alpha2/probe.quarnel.h"
#include "testing/messages.h"

namespace ovex::sentrel::v1alpha2 {
namespace {

using vantle::testing::FromJson;
using vantle::testing::ToJson;

TEST(ProbeTest, EnsureFieldsDefaults) {
  struct Case {
    const char* note;
    const char* probe;
    const char* want;
  } cases[] = {
      {"a probe without anything gets its records and a location discovery, no target servers",
       R"({})",
       R"({"metadata":{},"spec":{"locationDiscovery":{"type":"PREFER_PRIMARY"}},"status":{}})"},
      {"enabled targets without ports get 5001 and 8080",
       R"({"spec":{"targetServers":{"udpTarget":{"enabled":true},
                                    "speedTestTarget":{"enabled":true}}}})",
       R"({"metadata":{},"status":{},"spec":{"locationDiscovery":{"type":"PREFER_PRIMARY"},
           "targetServers":{"udpTarget":{"enabled":true,"port":5001},
                            "speedTestTarget":{"enabled":true,"tcpPort":8080}}}})"},
      {"ports already set and disabled targets stay; an absent target is not created",
       R"({"spec":{"targetServers":{"udpTarget":{"enabled":true,"port":53},
                                    "icmpTarget":{"enabled":true}}}})",
       R"({"metadata":{},"status":{},"spec":{"locationDiscovery":{"type":"PREFER_PRIMARY"},
           "targetServers":{"udpTarget":{"enabled":true,"port":53},
                            "icmpTarget":{"enabled":true}}}})"},
      {"a disabled target keeps port 0", R"({"spec":{"targetServers":{"speedTestTarget":{}}}})",
       R"({"metadata":{},"status":{},"spec":{"locationDiscovery":{"type":"PREFER_PRIMARY"},
           "targetServers":{"speedTestTarget":{}}}})"},
      {"a chosen discovery type keeps its accuracy",
       R"({"spec":{"locationDiscovery":{"type":"PREFER_DISCOVERED","requiredAccuracy":50}}})",
       R"({"metadata":{},"status":{},
           "spec":{"locationDiscovery":{"type":"PREFER_DISCOVERED","requiredAccuracy":50}}})"},
      {"an unspecified type is replaced whole, its accuracy with it",
       R"({"spec":{"locationDiscovery":{"requiredAccuracy":50}}})",
       R"({"metadata":{},"status":{},"spec":{"locationDiscovery":{"type":"PREFER_PRIMARY"}}})"},
      {"the display name is lowered by Unicode's simple mapping",
       R"({"displayName":"Probe ÄB","lowerDisplayName":"stale","metadata":{"tags":["t"]}})",
       R"({"displayName":"Probe ÄB","lowerDisplayName":"probe äb","metadata":{"tags":["t"]},
           "status":{},"spec":{"locationDiscovery":{"type":"PREFER_PRIMARY"}}})"},
  };
  for (const Case& c : cases) {
    Probe probe = FromJson<Probe>(c.probe);
    EnsureFields(&probe);
    const Probe want = FromJson<Probe>(c.want);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(probe, want))
        << c.note << "\n got: " << ToJson(probe) << "\nwant: " << ToJson(want);
  }
  EnsureFields(nullptr);  // nothing to do, nothing to crash
}

TEST(ProbeTest, GuessDeviceNameCopiesTheProbesIds) {
  quarnel::generated::RegisterAll();
  Probe probe;
  probe.set_name("projects/p/regions/eu/probes/x");
  auto device = GuessDeviceName(probe);
  ASSERT_TRUE(device.ok()) << device.error().Text();
  EXPECT_EQ(device->String(), "projects/p/regions/eu/devices/sentrel-x");
  EXPECT_EQ(device->descriptor().full_name(), "ovex.devices.v1alpha2.Device");

  probe.set_name("projects/p/regions/-/probes/-");
  EXPECT_EQ(GuessDeviceName(probe)->String(), "projects/p/regions/-/devices/sentrel--");

  probe.clear_name();
  EXPECT_FALSE(GuessDeviceName(probe).ok());
  probe.set_name("probes/x");  // not a name the Probe's parser reads
  EXPECT_FALSE(GuessDeviceName(probe).ok());
}

// Locations are told apart by their postal codes: "P" the primary one, "D" the discovered one,
// "A" the active one before the choice.
Location MakeLocation(const char* mark, const char* street, const char* admin3, double accuracy) {
  Location l;
  l.mutable_address()->set_postal_code(mark);
  l.mutable_address()->set_street_address(street);
  if (admin3 != nullptr) l.mutable_admin_hierarchy()->set_admin3(admin3);
  l.set_accuracy(accuracy);
  return l;
}

TEST(ProbeTest, SelectActiveLocation) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr int kNoDiscovery = -1;
  constexpr int kUnspecified = LocationDiscoverySpec::TYPE_UNSPECIFIED;
  constexpr int kOnly = LocationDiscoverySpec::ONLY_PRIMARY;
  constexpr int kPrimary = LocationDiscoverySpec::PREFER_PRIMARY;
  constexpr int kDiscovered = LocationDiscoverySpec::PREFER_DISCOVERED;
  // Two third-level admin areas.
  constexpr const char* kA = "adminAreas/a";
  constexpr const char* kB = "adminAreas/b";
  struct Case {
    int type;  // kNoDiscovery: no location discovery record
    double required;
    bool primary;
    const char* primary_street;
    const char* primary_admin3;
    std::optional<double> discovered;  // its accuracy; nullopt: none discovered
    const char* discovered_admin3;
    const char* want;  // postal code of the chosen location; "" when there is none
  } cases[] = {
      // The discovered location within the required accuracy (100 when none is set) wins.
      {kDiscovered, 0, true, "s", kA, 100, kA, "D"},
      {kDiscovered, 0, true, "s", kA, 100.5, kA, "P"},
      {kDiscovered, 6000, true, "s", kA, 5000, kA, "D"},
      // Less accurate: only another third-level area displaces the primary location.
      {kDiscovered, 0, true, "s", kA, 5000, kA, "P"},
      {kDiscovered, 0, true, "s", kA, 5000, kB, "D"},
      {kDiscovered, 0, true, "s", nullptr, 5000, nullptr, "P"},
      {kDiscovered, 0, true, "s", kA, 5000, nullptr, "D"},
      // ...and never from 10000 on, or when the accuracy is not a number.
      {kDiscovered, 0, true, "s", kA, 9999.9, kB, "D"},
      {kDiscovered, 0, true, "s", kA, 10000, kB, "P"},
      {kDiscovered, 0, true, "s", kA, kNaN, kB, "P"},
      // One side missing: the other one, or nothing.
      {kDiscovered, 0, false, "", nullptr, 50000, nullptr, "D"},
      {kDiscovered, 0, true, "", nullptr, std::nullopt, nullptr, "P"},
      {kDiscovered, 0, false, "", nullptr, std::nullopt, nullptr, ""},
      // No discovery record reads as an unspecified type, which chooses as PREFER_DISCOVERED.
      {kNoDiscovery, 0, true, "s", kA, 5000, kB, "D"},
      {kUnspecified, 0, true, "s", kA, 5000, kA, "P"},
      // ONLY_PRIMARY: the primary location, absent or not.
      {kOnly, 0, true, "", nullptr, 1, nullptr, "P"},
      {kOnly, 0, false, "", nullptr, 1, nullptr, ""},
      // PREFER_PRIMARY: a primary location with a street address, else the discovered one, else
      // the active location stays.
      {kPrimary, 0, true, "s", nullptr, 1, nullptr, "P"},
      {kPrimary, 0, true, "", nullptr, 1, nullptr, "D"},
      {kPrimary, 0, true, "", nullptr, std::nullopt, nullptr, "A"},
      {kPrimary, 0, false, "", nullptr, std::nullopt, nullptr, "A"},
      // A type without a rule leaves the active location alone.
      {7, 0, true, "s", nullptr, 1, nullptr, "A"},
  };
  for (const Case& c : cases) {
    Probe probe;
    if (c.type != kNoDiscovery) {
      auto* discovery = probe.mutable_spec()->mutable_location_discovery();
      discovery->set_type(static_cast<LocationDiscoverySpec::Type>(c.type));
      discovery->set_required_accuracy(c.required);
    }
    if (c.primary) {
      *probe.mutable_spec()->mutable_primary_location() =
          MakeLocation("P", c.primary_street, c.primary_admin3, 0);
    }
    *probe.mutable_status()->mutable_active_location() = MakeLocation("A", "", nullptr, 0);
    std::optional<Location> discovered;
    if (c.discovered) discovered = MakeLocation("D", "", c.discovered_admin3, *c.discovered);

    SelectActiveLocation(&probe, discovered ? &*discovered : nullptr);
    const std::string got = probe.status().has_active_location()
                                ? probe.status().active_location().address().postal_code()
                                : "";
    EXPECT_EQ(got, c.want) << "type " << c.type << ", required " << c.required << ", accuracy "
                           << (c.discovered ? std::to_string(*c.discovered) : "none");
  }
}

TEST(ProbeTest, SelectActiveLocationTakesADiscoveredLocationHeldByTheProbeItself) {
  Probe probe;
  probe.mutable_spec()->mutable_location_discovery()->set_type(LocationDiscoverySpec::ONLY_PRIMARY);
  *probe.mutable_spec()->mutable_primary_location() = MakeLocation("P", "s", nullptr, 0);
  SelectActiveLocation(&probe, &probe.status().active_location());
  EXPECT_EQ(probe.status().active_location().address().postal_code(), "P");

  probe.mutable_spec()->mutable_location_discovery()->set_type(
      LocationDiscoverySpec::PREFER_DISCOVERED);
  *probe.mutable_status()->mutable_discovered_location() = MakeLocation("D", "", nullptr, 1);
  SelectActiveLocation(&probe, &probe.status().discovered_location());
  EXPECT_EQ(probe.status().active_location().address().postal_code(), "D");
  SelectActiveLocation(nullptr, nullptr);
}

TEST(ProbeTest, SupportsProbingInterface) {
  struct Case {
    const char* platform;  // nullptr: no system information
    const char* version;   // nullptr: no software version
    bool want;
  } cases[] = {
      {"linux", "0.6.6-alpha", true}, {"linux", "0.7.0", true},    {"linux", "0.6.6", true},
      {"linux", "0.6.5", false},      {"linux", "0.6.6-0", false}, {"Linux", "0.7.0", false},
      {" linux", "0.7.0", false},     {"linux", "v0.7.0", false},  {"linux", "", false},
      {"linux", nullptr, false},      {nullptr, "0.7.0", false},   {"windows", "0.7.0", false},
  };
  for (const Case& c : cases) {
    Probe probe;
    if (c.platform != nullptr)
      probe.mutable_status()->mutable_system_info()->set_platform(c.platform);
    if (c.version != nullptr)
      probe.mutable_status()->mutable_software_version()->set_version(c.version);
    EXPECT_EQ(SupportsProbingInterface(&probe), c.want)
        << (c.platform ? c.platform : "-") << " " << (c.version ? c.version : "-");
  }
  EXPECT_FALSE(SupportsProbingInterface(nullptr));
}

TEST(ProbeTest, ListLocksTakeTheActivationToken) {
  const auto paths = GetCustomFieldPathsForMongoListLocks();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].String(), "spec.activation.token");
  EXPECT_EQ(paths[0], *ParseProbe_FieldPath("spec.activation.token"));
}

// The tokens and the group's display name are the service's to set; status.activation carries
// only the service's own mark, so an input mask keeps it.
TEST(ProbeTest, InputMasksDropWhatTheServiceSets) {
  Probe_FieldMask mask;
  for (const char* text : {"spec.activation", "spec.access_token", "spec.probe_group_name",
                           "status.activation", "display_name"}) {
    mask.AppendPath(*ParseProbe_FieldPath(text));
  }
  EXPECT_EQ(mask.FilterInputFields().String(),
            "spec.activation.type, spec.activation.send_invitation_on_create, "
            "spec.activation.invitation_extras, spec.activation.reusable_token, "
            "spec.access_token.enable, status.activation, display_name");
}

}  // namespace
}  // namespace ovex::sentrel::v1alpha2
