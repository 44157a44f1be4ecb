// What is the Device's own: the JSON names its schema sets, a whole document through both
// encodings, the masks of its status tree, its descriptor and names, and EnsureSpecStatusMeta.
#include "devices/resources/v1alpha2/device/device.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plexum/devices/proto/v1alpha2/device.quarnel.h"
#include "runtime/object/json.h"
#include "runtime/object/string_backed.h"
#include "runtime/resource/descriptor.h"
#include "runtime/resource/name.h"
#include "schemas.h"

namespace ovex::devices::v1alpha2 {
namespace {

namespace pb = google::protobuf;
namespace qo = quarnel::object;

// Holds no members, so the tests share the registration below but no messages.
class DeviceTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so that registration is done before a test reads
  // a document or looks up a descriptor.
  static void SetUpTestSuite() { quarnel::generated::RegisterAll(); }
};

// A record read from JSON as the program reads documents: the protobuf reader, then the check of
// every string-backed field. Null when either refuses the text.
std::unique_ptr<pb::Message> Read(const pb::Descriptor* type, const std::string& json) {
  // The prototype belongs to the factory and must not be changed; New() makes a separate message
  // of the same generated class, which the caller owns. Going through the descriptor lets one
  // table mix many message types.
  std::unique_ptr<pb::Message> m(
      pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
  // Default parse options refuse unknown members, which is what turns a misspelt name such as
  // useDns into a null result.
  if (!pb::util::JsonStringToMessage(json, m.get()).ok()) return nullptr;
  // A returned value is an error. A service account without its region segment is a valid string
  // to the protobuf reader and is refused only at this step.
  if (qo::NormalizeStringBackedFields(*m)) return nullptr;
  return m;
}

// A failed encoding becomes text beginning with "error: ", so a comparison shows the reason
// instead of reading a result that holds no JSON.
std::string Write(const pb::Message& m) {
  auto json = qo::MessageToJson(m);
  return json.ok() ? *json : "error: " + json.error().Text();
}

// Members are read under the schema's JSON name or its field name and nothing else, and are
// written under the JSON name, hyphenated or not.
TEST_F(DeviceTest, JsonNamesAreTheSchemas) {
  using Net = Device_Spec_NetworkingConfig;
  using Hw = Device_Status_DeviceInfo_HardwareInformation;
  // The expected text is compared exactly, so it fixes member order as well as names: ipv6_privacy
  // given before set_name comes back with set-name first. It also fixes what is left out: MERGE is
  // written as an empty object, while the unnamed enum number 7 is kept as a number.
  struct Case {
    const pb::Descriptor* type;
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {Net::CommonOpts::DHCPOverrides::descriptor(), R"({"use-dns":true})", R"({"use-dns":true})"},
      {Net::CommonOpts::DHCPOverrides::descriptor(), R"({"use_dns":true})", R"({"use-dns":true})"},
      {Net::CommonOpts::DHCPOverrides::descriptor(), R"({"useDns":true})", nullptr},
      {Net::EthOpts::descriptor(), R"({"acceptRa":true})", R"({"acceptRa":true})"},
      {Net::EthOpts::descriptor(), R"({"accept_ra":true})", R"({"acceptRa":true})"},
      {Net::EthOpts::descriptor(), R"({"accept-ra":true})", nullptr},
      {Net::EthOpts::descriptor(), R"({"ipv6_privacy":true,"set_name":"a"})",
       R"({"set-name":"a","ipv6-privacy":true})"},
      {Net::BondsOpts::Parameters::descriptor(), R"({"arp-ip-targets":true,"all-slaves-active":1})",
       R"({"all-slaves-active":1,"arp-ip-targets":true})"},
      {Net::BondsOpts::Parameters::descriptor(), R"({"arp-ip-targets":["10.0.0.1"]})", nullptr},
      {Net::TunnelsOpts::descriptor(), R"({"key":7})", R"({"key":7})"},
      {Net::TunnelsOpts::descriptor(), R"({"key":{"input":1,"output":2}})", nullptr},
      {Net::WifiOpts::AccessPoint::descriptor(), R"({"hidden":"true","channel":"6"})",
       R"({"channel":"6","hidden":"true"})"},
      {Net::WifiOpts::AccessPoint::descriptor(), R"({"hidden":true})", nullptr},
      {Net::WifiOpts::AccessPoint::descriptor(), R"({"channel":6})", nullptr},
      {Net::CommonOpts::descriptor(), "{}", "{}"},
      {Device_Status_DeviceInfo_ControlPlaneInterfaceInfo::descriptor(), R"({"usesProxy":true})",
       R"({"usesProxy":true})"},
      {Device_Status_DeviceInfo_ControlPlaneInterfaceInfo::descriptor(), R"({"uses_proxy":true})",
       nullptr},
      {Hw::ModemStatus::Modem::descriptor(), R"({"three_g_pp":{"imei":"1"}})",
       R"({"threeGPp":{"imei":"1"}})"},
      {Hw::ModemStatus::Cdma::descriptor(), R"({"cdma1x_registration_state":"home"})",
       R"({"cdma1xRegistrationState":"home"})"},
      {Hw::ModemStatus::Signal::descriptor(), R"({"cdma1x":{}})", R"({"cdma1x":{}})"},
      {Hw::ModemStatus::Signal::descriptor(), R"({"cdma1X":{}})", nullptr},
      {Hw::ModemStatus::SignalLte::descriptor(), R"({"rssi":-70})", nullptr},
      {Hw::descriptor(), R"({"memory_info":{}})", R"({"memoryInfo":{}})"},
      {Hw::descriptor(), R"({"memoryInfos":{}})", nullptr},
      // 64-bit integers are written as text and read from text or numbers, exactly.
      {Hw::Block::Disk::descriptor(), R"({"sizeBytes":9007199254740993,"name":"sda"})",
       R"({"name":"sda","sizeBytes":"9007199254740993"})"},
      {Hw::CPU::Processor::descriptor(), R"({"numCores":4,"frequencyMhz":"1800"})",
       R"({"numCores":4,"frequencyMhz":"1800"})"},
      {Device_Status_DeviceInfo_NetworkInterface_ASInfo::descriptor(), R"({"asn":"0064"})",
       R"({"asn":"0064"})"},
      {Device_Status_DeviceInfo_NetworkInterface_ASInfo::descriptor(), R"({"asn":64})", nullptr},
      {Device_Spec::descriptor(), R"({"service_account":"projects/p/regions/r/serviceAccounts/s"})",
       R"({"serviceAccount":"projects/p/regions/r/serviceAccounts/s"})"},
      {Device_Spec::descriptor(), R"({"serviceAccount":"projects/p/serviceAccounts/s"})", nullptr},
      {Device_Spec::descriptor(), R"({"netplanApiConfigMode":1})",
       R"({"netplanApiConfigMode":"REPLACE"})"},
      {Device_Spec::descriptor(), R"({"netplanApiConfigMode":"MERGE"})", "{}"},
      {Device_Spec::descriptor(), R"({"netplanApiConfigMode":7})", R"({"netplanApiConfigMode":7})"},
      {Device_Spec::descriptor(), R"({"netplanApiConfigMode":"KEEP"})", nullptr},
      {Device_Spec::descriptor(), R"({"sshConfig":{"sshAuthorized":[]}})", R"({"sshConfig":{}})"},
      {Device_Spec::descriptor(), R"({"sshConfig":null})", "{}"},
  };
  // The disk size 9007199254740993 is 2^53 + 1, which a double cannot hold. Passing through one
  // would give 9007199254740992, so that case fails if either direction loses exactness.
  for (const Case& c : cases) {
    // All cases share the assertions below, so the trace is what tells which type and input
    // failed.
    SCOPED_TRACE(c.type->full_name() + " " + c.in);
    auto m = Read(c.type, c.in);
    // A refused input has no message to write, so the case ends here.
    if (c.out == nullptr) {
      EXPECT_EQ(m, nullptr);
      continue;
    }
    // Guards the dereference below. A failure here leaves the whole test, so later cases do not
    // run, whereas a failed EXPECT lets the loop go on.
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Write(*m), c.out);
  }
}

// Members in declaration order, so that the document is also the form the program writes.
constexpr char kDocument[] =
    R"({"name":"projects/p1/regions/eu-1/devices/d1",)"
    R"("metadata":{"tags":["a"],"labels":{"env":"prod"}},)"
    R"("spec":{"serviceAccount":"projects/p1/regions/eu-1/serviceAccounts/sa1","osVersion":"1.2",)"
    R"("netplanConfig":{"network":{"version":2,"renderer":"networkd",)"
    R"("ethernets":{"eth0":{"match":{"macaddress":"aa:bb"},"set-name":"lan0","renderer":"r",)"
    R"("dhcp4":true,"dhcp4-overrides":{"use-dns":true,"route-metric":100},"acceptRa":true,)"
    R"("addresses":["10.0.0.2/24"],"nameservers":{"search":["lan"],"addresses":["10.0.0.1"]},)"
    R"("mtu":1500,"routes":[{"to":"default","via":"10.0.0.1","on-link":true}],)"
    R"("routing-policy":{"from":"10.0.0.0/24","type-of-service":4},"gateway4":"10.0.0.1"}},)"
    R"("wifis":{"wlan0":{"access-points":{"home":{"password":"pw","channel":"6","hidden":"true",)"
    R"("auth":{"key-management":"psk","phase2-auth":"mschapv2"}}},"wakeonwlan":["any"],)"
    R"("regulatory-domain":"DE","dhcp6":true}},)"
    R"("bridges":{"br0":{"interfaces":["eth0"],"parameters":{"forward-delay":4,"stp":true}}},)"
    R"("bonds":{"bond0":{"parameters":{"mode":"active-backup","all-slaves-active":1,)"
    R"("arp-ip-targets":true}}},)"
    R"("tunnels":{"tun0":{"mode":"gre","key":7}},)"
    R"("vlans":{"vlan10":{"id":10,"link":"eth0"}},)"
    R"("modems":{"wwan0":{"apn":"internet","sim-id":"1","auto-config":true}}}},)"
    R"("netplanApiConfigMode":"REPLACE","osImageUrl":"https://images/1.2",)"
    R"("sshConfig":{"sshAuthorized":[{"sshaKey":"ssh-ed25519 AAAA","noX11Forwarding":true}],)"
    R"("ipAllowList":["10.0.0.0/8"],"rejectPeriod":"30s"},)"
    R"("attestationConfig":{"attestationExpected":true,)"
    R"("attestationDomain":"projects/p1/attestationDomains/ad1","insecureUseTpmSimulatorSeed":3},)"
    R"("disableDeviceDiscovery":true,"loggingConfig":{"priority":6,"units":["sshd"]},)"
    R"("proxyConfig":{"httpProxy":"http://proxy:3128","noProxy":"localhost"}},)"
    R"("status":{"addresses":[{"address":"10.0.0.2","type":"InternalIP"}],)"
    R"("conditions":[{"status":"True","type":"Ready","lastHeartBeatTime":"2024-05-01T10:00:00Z"}],)"
    R"("deviceInfo":{"architecture":"arm64","osVersion":"1.2","driver":"d",)"
    R"("hardwareInformation":{"system":{"productName":"box","serialNumber":"SN1",)"
    R"("configuration":{"uuid":"u"}},"cpu":{"processors":[{"vendor":"v","numCores":4,)"
    R"("frequencyMhz":"1800","cacheInfo":[{"type":"L2","sizeBytes":"1048576"}]}]},)"
    R"("block":{"disks":[{"name":"sda","sizeBytes":"9007199254740993"}]},)"
    R"("network":{"nics":[{"name":"eth0","virtual":true,)"
    R"("setting":{"autonegotiation":"on","duplex":"full"}}]},)"
    R"("hailoInfo":{"modules":[{"devId":"0"}]},"nvidiaInfo":{"gpus":[{"id":"0"}]},)"
    R"("modemStatus":[{"modem":{"threeGPp":{"fivegNr":{"registrationSettings":{"drxCycle":"32"}},)"
    R"("imei":"0123"},"cdma":{"cdma1xRegistrationState":"home"},)"
    R"("signal":{"cdma1x":{"rssi":"-70"},"lteSignal":{"rsrp":"-90"}},)"
    R"("simStatus":{"":{"iccid":"1"},"sim0":{"active":"yes"}}}}]},)"
    R"("networkInterfaces":{"eth0":{"interfaceName":"eth0","ipAddressV4":["10.0.0.2"],)"
    R"("asInfo":{"asn":"0064"}}},)"
    R"("controlPlaneInterfaceInfo":{"activeControlPlaneInterface":"eth0","usesProxy":true}},)"
    R"("attestationStatus":[{"index":7,"digestHex":"ab","digestAlg":"SHA256"}]},)"
    R"("publicListingSpec":{"enabled":true,"fieldMask":"name,status.deviceInfo.osVersion"},)"
    R"("displayName":"Kitchen box"})";

// Takes one document from JSON to a message and back, then through the binary form, and last shows
// that a bad reference survives the binary parse but not the string check.
TEST_F(DeviceTest, DocumentRoundTripsThroughBothEncodings) {
  auto from_json = Read(Device::descriptor(), kDocument);
  ASSERT_NE(from_json, nullptr);
  // Exact text equality works because the document is compact, lists members in declaration order
  // and writes 64-bit sizes as strings. A field added to it must follow the same form.
  EXPECT_EQ(Write(*from_json), kDocument);

  Device from_binary;
  ASSERT_TRUE(from_binary.ParseFromString(from_json->SerializeAsString()));
  // The binary parser does not run the string-backed check, so it is called separately, as Read
  // does after JSON. No value means that nothing was refused.
  EXPECT_FALSE(qo::NormalizeStringBackedFields(from_binary).has_value());
  // Compares the messages field by field, so a field lost in the binary form is reported even if
  // the JSON writer would omit it.
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(from_binary, *from_json));
  EXPECT_EQ(Write(from_binary), kDocument);

  // A reference that is not a service-account name fails the decoding of the whole record.
  from_binary.mutable_spec()->set_service_account("projects/p1/serviceAccounts/sa1");
  // The name set above has no regions segment. The setter and the binary parser both take it as a
  // plain string, so the parse must succeed for the next check to be the one that fails.
  Device bad;
  ASSERT_TRUE(bad.ParseFromString(from_binary.SerializeAsString()));
  auto err = qo::NormalizeStringBackedFields(bad);
  // Stops before the error is read when there is none.
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(),
            "rpc error: code = InvalidArgument desc = unable to parse "
            "'projects/p1/serviceAccounts/sa1' as ServiceAccount name");
}

// Subtracting from full masks of the status tree, in the order of its messages' fields.
TEST_F(DeviceTest, StatusMasksSubtract) {
  // Builds a mask by adding one path per call, so several texts accumulate. It uses EXPECT because
  // ASSERT expands to a bare return, which does not compile in a lambda that returns a mask. Paths
  // may use field names or JSON names, as the cases below show.
  auto info = [](std::vector<const char*> texts) {
    Device_Status_DeviceInfo_FieldMask mask;
    for (const char* t : texts) EXPECT_FALSE(mask.SetFromCliFlag(t).has_value()) << t;
    return mask;
  };
  const qo::FieldMask full_info = FullDevice_Status_DeviceInfo_FieldMask();
  // The seven paths that both subtractions from the full mask leave whole; they open the expected
  // text of each.
  const std::string texts =
      "architecture, operating_system, kernel_version, os_image, container_runtime_version, "
      "os_version, driver";
  // Taking away a nested path splits its parent into the remaining children. Without
  // hardware_information.os, the parent is replaced by its ten other children, listed after the
  // paths that stayed whole. For the network_interfaces map, subtracting the eth0 path leaves that
  // path in place, while subtracting the whole map removes it. A mask with no paths left prints as
  // nil.
  struct Case {
    qo::FieldMask from;
    qo::FieldMask minus;
    std::string want;
  } cases[] = {
      {full_info, info({"hardware_information.os"}),
       texts + ", network_interfaces, control_plane_interface_info, hardware_information.bios, "
               "hardware_information.system, hardware_information.cpu, "
               "hardware_information.block, hardware_information.network, "
               "hardware_information.gpu, hardware_information.memory_info, "
               "hardware_information.hailo_info, hardware_information.nvidia_info, "
               "hardware_information.modem_status"},
      {full_info, info({"controlPlaneInterfaceInfo.usesProxy"}),
       texts + ", hardware_information, network_interfaces, "
               "control_plane_interface_info.active_control_plane_interface, "
               "control_plane_interface_info.is_fallback"},
      {info({"architecture", "network_interfaces.eth0"}), info({"network_interfaces.eth0"}),
       "architecture, network_interfaces.eth0"},
      {info({"architecture", "network_interfaces.eth0"}), info({"network_interfaces"}),
       "architecture"},
      {info({"architecture", "network_interfaces.eth0"}),
       info({"architecture", "network_interfaces"}), "<nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from.String() + " minus " + c.minus.String());
    // Masks are compared by their text, so the order of the paths is checked too.
    EXPECT_EQ(c.from.Subtract(c.minus).String(), c.want);
  }
  // The same splitting one message further down: as_info gives way to its four children other than
  // routes, after the six fields that stay whole.
  Device_Status_DeviceInfo_NetworkInterface_FieldMask routes;
  // Must hold before the subtraction, or a path that failed to parse would show up as a confusing
  // difference in the result.
  ASSERT_FALSE(routes.SetFromCliFlag("as_info.routes").has_value());
  EXPECT_EQ(FullDevice_Status_DeviceInfo_NetworkInterface_FieldMask().Subtract(routes).String(),
            "interface_name, ip_address_v4, external_ip_address_v4, ip_address_v6, "
            "external_ip_address_v6, carrier, as_info.asn, as_info.name, as_info.domain, "
            "as_info.asn_type");
  // A path to one map entry does not make the mask full.
  EXPECT_FALSE(info({"network_interfaces.eth0"}).IsFull());
  // The heartbeat time is written in JSON as a single timestamp string, and the mask likewise
  // treats it as a leaf: a path to the seconds inside it is unknown.
  Device_Status_Condition_FieldMask condition;
  auto err = condition.SetFromCliFlag("last_heart_beat_time.seconds");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(),
            "rpc error: code = InvalidArgument desc = unknown field path "
            "'last_heart_beat_time.seconds' for object Device_Status_Condition");
  // A refused path adds nothing, so the mask is still empty after the error.
  EXPECT_EQ(condition.PathsCount(), 0);
}

// Looks the descriptor up by qualified type name and version, then checks three kinds of name: one
// made by the descriptor, one built directly from it and one parsed from text.
TEST_F(DeviceTest, DescriptorAndNames) {
  const quarnel::resource::Descriptor* d =
      quarnel::resource::FindResourceDescriptor("devices.plexum.io/Device", "v1alpha2");
  // The lookup returns a pointer that the rest of the test dereferences, so a null result must end
  // the test here.
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->GetResourceTypeName().plural, "Devices");
  EXPECT_EQ(d->GetNameDescriptor().id_field_name, "deviceId");
  // Parent ids run from the outermost inwards, matching the order of segments in
  // projects/p1/regions/r1/devices/d1.
  EXPECT_EQ(d->GetNameDescriptor().parent_id_field_names,
            (std::vector<std::string>{"projectId", "regionId"}));
  ASSERT_NE(d->ChangeMessage(), nullptr);
  EXPECT_STREQ(d->ChangeMessage()->full_name, "ovex.devices.v1alpha2.DeviceChange");

  // A name made by the descriptor already has the full regional pattern, with an empty project and
  // dashes for the region and device. That does not count as specified.
  const quarnel::resource::Name made = d->NewResourceName();
  EXPECT_EQ(made.String(), "projects//regions/-/devices/-");
  EXPECT_FALSE(made.IsSpecified());
  // Built directly from the descriptor, a name has no parent pattern yet, so it prints only the
  // collection and an empty id.
  const quarnel::resource::Name unset(*d);
  EXPECT_EQ(unset.String(), "devices/");
  EXPECT_FALSE(unset.IsSpecified());

  auto name = d->ParseResourceName("projects/p1/regions/r1/devices/d1");
  ASSERT_TRUE(name.ok());
  // The parent of a regional device is its project: region r1 is dropped and projects/p1 remains.
  auto project = name->GetIUnderlyingParentName();
  ASSERT_TRUE(project.has_value());
  EXPECT_EQ(project->descriptor().full_name(), "ovex.devices.v1alpha2.Project");
  EXPECT_EQ(project->String(), "projects/p1");
}

// Covers a null device, an empty one, one with only a status and one with all three parts filled.
TEST_F(DeviceTest, EnsureSpecStatusMetaAddsOnlyMissingParts) {
  // Passes by returning; there is no result to compare.
  EnsureSpecStatusMeta(nullptr);

  Device empty;
  EnsureSpecStatusMeta(&empty);
  EXPECT_TRUE(empty.has_metadata());
  EXPECT_TRUE(empty.has_spec());
  EXPECT_TRUE(empty.has_status());
  // An empty submessage takes one tag byte and one zero length byte, so 3 × 2 = 6. A default value
  // written into any of the parts would raise the size.
  EXPECT_EQ(empty.ByteSizeLong(), 6u);  // three empty records

  Device with_status;
  with_status.mutable_status()->add_addresses()->set_address("10.0.0.2");
  // The address is taken before the call, because equal contents alone would not show whether the
  // status was kept or replaced by a copy.
  const Device_Status* status = &with_status.status();
  EnsureSpecStatusMeta(&with_status);
  EXPECT_EQ(&with_status.status(), status);
  EXPECT_EQ(with_status.status().addresses(0).address(), "10.0.0.2");
  EXPECT_TRUE(with_status.has_metadata());
  EXPECT_TRUE(with_status.has_spec());

  // A deep copy with its own three parts, so the edits below leave with_status unchanged.
  Device whole = with_status;
  whole.mutable_spec()->set_os_version("1.2");
  whole.mutable_metadata()->add_tags("a");
  // The snapshot comes after the last edit; taken earlier, it would differ from the device even if
  // the call did nothing.
  const Device before = whole;
  // These addresses belong to the parts of whole, not of the snapshot, and are recorded before the
  // call for the identity checks below.
  const pb::Message* parts[] = {&whole.metadata(), &whole.spec(), &whole.status()};
  EnsureSpecStatusMeta(&whole);
  // Equal contents show that nothing was added or cleared; the pointer checks that follow show
  // that no part was replaced.
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(whole, before));
  EXPECT_EQ(&whole.metadata(), parts[0]);
  EXPECT_EQ(&whole.spec(), parts[1]);
  EXPECT_EQ(&whole.status(), parts[2]);
}

}  // namespace
}  // namespace ovex::devices::v1alpha2
