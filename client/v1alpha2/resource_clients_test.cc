// The Sentrel resource services as the data-driven client runtime sees them: each service's
// methods with their verbs, kinds, flags and resource; every method called with sample messages
// on the scripted peer; the names that requests and responses carry; and answers whose names do
// not parse, refused with the resource's own text.
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/text_format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/client/call.h"
#include "runtime/client/registry.h"
#include "schemas.h"
#include "testing/client_table.h"
#include "testing/process.h"

namespace {

namespace fs = std::filesystem;
namespace pb = google::protobuf;
using quarnel::client::ApiDescriptor;
using quarnel::client::ApiDescriptorsOfPackage;
using quarnel::client::FindApiDescriptor;
using quarnel::client::FindMethodDescriptor;
using quarnel::client::MethodDescriptor;
using vantle::testing::MethodRow;

const std::string kPackage = "ovex.sentrel.v1alpha2";

class ResourceClientsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { quarnel::generated::RegisterAll(); }

  static const MethodDescriptor* Method(const std::string& name) {
    return FindMethodDescriptor("/" + kPackage + "." + name);
  }
};

// The eight standard methods of a resource service, in schema order, each called with "{}".
std::vector<MethodRow> Standard(const std::string& r, const std::string& rs) {
  const std::string p = kPackage + ".";
  return {
      {"Get" + r, "get", false, false, false, false, p + r},
      {"BatchGet" + rs, "batchGet", false, false, true, false, p + "BatchGet" + rs + "Response"},
      {"List" + rs, "list", false, true, true, false, p + "List" + rs + "Response"},
      {"Watch" + r, "watch", true, false, false, false, p + "Watch" + r + "Response"},
      {"Watch" + rs, "watch", true, true, true, false, p + "Watch" + rs + "Response"},
      {"Create" + r, "create", false, true, false, true, p + r},
      {"Update" + r, "update", false, false, false, true, p + r},
      {"Delete" + r, "delete", false, false, false, false, "google.protobuf.Empty"},
  };
}

MethodRow Search(const std::string& rs) {
  MethodRow row{
      "Search" + rs, "search", false, true, true, false, kPackage + ".Search" + rs + "Response"};
  row.request = R"({"phrase": "edge"})";
  return row;
}

std::vector<MethodRow> WithSearch(const std::string& r, const std::string& rs) {
  std::vector<MethodRow> rows = Standard(r, rs);
  rows.push_back(Search(rs));
  return rows;
}

// Each service's methods against its table, each acting on the service's one resource of the
// Sentrel domain. The probe requests break the rules their schema declares (a negative page size,
// a chunk size over 100, a create without its body): the client sends them as they are and leaves
// validation to the server.
TEST_F(ResourceClientsTest, EachServiceAgainstItsTable) {
  struct Service {
    std::string resource;
    std::vector<MethodRow> rows;
  };
  std::vector<MethodRow> probe = Standard("Probe", "Probes");
  probe[0].request = R"({"name": "projects/p/regions/r/probes/a", "view": "BASIC"})";
  probe[1].request =
      R"({"names": ["projects/p/regions/r/probes/a", "projects/p/regions/-/probes/b"]})";
  probe[2].request = R"({"parent": "projects/p/regions/r", "pageSize": -1})";
  probe[4].request = R"({"type": "STATELESS", "maxChunkSize": 500})";
  probe[5].request = R"({"parent": "projects/p/regions/r"})";
  probe[6].request =
      R"({"probe": {"name": "projects/p/regions/r/probes/a"}, "updateMask": "displayName"})";
  probe.push_back(Search("Probes"));
  // ListMyProbes takes and answers the list messages; its option names no response field.
  probe.push_back({"ListMyProbes", "listMy", false, true, true, false,
                   kPackage + ".ListProbesResponse", R"({"parent": "projects/p/regions/-"})"});
  std::vector<MethodRow> shared_token = Standard("SharedToken", "SharedTokens");
  // RegisterProbe names the token that registers a probe; its answer names no token.
  shared_token.push_back(
      {"RegisterProbe", "registerProbe", false, false, false, false,
       kPackage + ".RegisterProbeResponse",
       R"({"name": "projects/p/regions/r/sharedTokens/t", "values": {"region": "r", "b": ""}})"});

  const std::vector<Service> services = {
      {"Probe", probe},
      {"ProbeGroup", WithSearch("ProbeGroup", "ProbeGroups")},
      {"Project", Standard("Project", "Projects")},
      {"AgentSoftwareVersion", Standard("AgentSoftwareVersion", "AgentSoftwareVersions")},
      {"NetworkInterface", Standard("NetworkInterface", "NetworkInterfaces")},
      {"InternetQualityRating", Standard("InternetQualityRating", "InternetQualityRatings")},
      {"AdminArea", Standard("AdminArea", "AdminAreas")},
      {"ProbingTarget", WithSearch("ProbingTarget", "ProbingTargets")},
      {"ProbingTargetGroup", WithSearch("ProbingTargetGroup", "ProbingTargetGroups")},
      {"ProbingConfig", Standard("ProbingConfig", "ProbingConfigs")},
      {"ProbingDistribution", WithSearch("ProbingDistribution", "ProbingDistributions")},
      {"ProbingSession", WithSearch("ProbingSession", "ProbingSessions")},
      {"QualityProfile", Standard("QualityProfile", "QualityProfiles")},
      {"SharedToken", shared_token},
      {"Tag", Standard("Tag", "Tags")},
  };
  for (const Service& s : services) {
    const std::string api_name = "/" + kPackage + "." + s.resource + "Service";
    SCOPED_TRACE(api_name);
    vantle::testing::CheckServiceClient(api_name, s.rows);
    const auto* api = FindApiDescriptor(api_name);
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->GetServiceDomain(), "sentrel.plexum.io");
    EXPECT_EQ(api->GetServiceVersion(), "v1alpha2");
    for (const MethodDescriptor* m : api->AllMethodDescriptors()) {
      EXPECT_EQ(m->GetResourceDescriptor()->GetResourceTypeName().singular, s.resource)
          << m->GetMethodName();
      EXPECT_FALSE(m->IsClientStream());
    }
  }
}

// Every method of every service of the package, as the registry lists them, with sample requests
// and answers: whatever service the schemas add is called here without a line of its own.
TEST_F(ResourceClientsTest, EveryMethodRoundTripsThroughThePeer) {
  const std::vector<const ApiDescriptor*> apis = ApiDescriptorsOfPackage(kPackage);
  EXPECT_GE(apis.size(), 15u);
  for (const ApiDescriptor* api : apis) {
    SCOPED_TRACE(api->GetFullAPIName());
    vantle::testing::CheckServiceCalls(api->GetFullAPIName());
  }
}

// What the extractors give: "-" where the method's option names no field of the kind, "(empty)"
// for a name of the resource that holds nothing, "<nil>" for a list entry without a name.
std::string Describe(const std::optional<quarnel::resource::Name>& name) {
  if (!name) return "-";
  if (!name->is_null() && name->pattern().empty() && name->own_id().empty()) return "(empty)";
  return name->String();
}

std::string Describe(const std::optional<quarnel::resource::ParentName>& parent) {
  if (!parent) return "-";
  if (!parent->is_null() && parent->pattern().empty()) return "(empty)";
  return parent->String();
}

std::string Describe(const std::optional<std::vector<quarnel::resource::Name>>& names) {
  if (!names) return "-";
  std::string out = "[";
  for (const auto& n : *names) out += (out.size() > 1 ? " " : "") + n.String();
  return out + "]";
}

// "$P", "$N", "$Q" and "$V" in the cases stand for a probe's name with its collection and the
// collections of its network interfaces, its quality ratings and the agent software versions;
// "$C", "$S" and "$T" for the regional collections of probing configs, probing sessions and shared
// tokens, "$G" and "$D" for the collections of target groups and distributions of a project.
std::string Expand(std::string text) {
  const std::string r = "projects/p/regions/r/";
  const std::string p = r + "probes/";
  const std::pair<std::string, std::string> short_forms[] = {
      {"$P", p},
      {"$N", p + "x/networkInterfaces/"},
      {"$Q", p + "x/internetQualityRatings/"},
      {"$V", "agentSoftwareVersions/"},
      {"$C", r + "probingConfigs/"},
      {"$S", r + "probingSessions/"},
      {"$T", r + "sharedTokens/"},
      {"$G", "projects/p/probingTargetGroups/"},
      {"$D", "projects/p/probingDistributions/"}};
  for (const auto& [from, to] : short_forms) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

TEST_F(ResourceClientsTest, NamesTheMessagesCarry) {
  struct Case {
    const char* method;  // "<Service>/<Method>"
    bool request;        // the client handle on the request, else the server handle
    const char* text;    // the message in text format
    const char* name;
    const char* names;
    const char* collection;
  };
  const Case cases[] = {
      {"ProbeService/GetProbe", true, "", "(empty)", "-", "-"},
      {"ProbeService/BatchGetProbes", true, "", "-", "[]", "-"},
      {"ProbeService/BatchGetProbes", true, "names: '$Pa' names: '$Pc' names: '$Pb'", "-",
       "[$Pa $Pc $Pb]", "-"},
      // The missing names are not the response's resources.
      {"ProbeService/BatchGetProbes", false,
       "probes {name: '$Pa'} probes {name: '$Pb'} missing: '$Pc'", "-", "[$Pa $Pb]", "-"},
      // A change without a kind is skipped.
      {"ProbeService/WatchProbes", false,
       "probe_changes {added {probe {name: '$Pa'}}} probe_changes {} "
       "probe_changes {removed {name: '$Pc'}}",
       "-", "[$Pa $Pc]", "-"},
      {"ProbeService/WatchProbe", false, "change {removed {name: '$Pr'}}", "$Pr", "-", "-"},
      // A modified change names itself, not the probe it carries.
      {"ProbeService/WatchProbe", false, "change {modified {name: '$Pm' probe {name: '$Po'}}}",
       "$Pm", "-", "-"},
      {"ProbeService/CreateProbe", true, "probe {name: '$Pn'}", "$Pn", "-", "(empty)"},
      {"ProbeService/ListProbes", false, "probes {name: '$Pa'}", "-", "[$Pa]", "-"},
      // The same answer through ListMyProbes, whose option names no response field.
      {"ProbeService/ListMyProbes", false, "probes {name: '$Pa'}", "-", "-", "-"},
      {"ProbeService/ListMyProbes", true, "parent: 'projects/p/regions/r'", "-", "-",
       "projects/p/regions/r"},
      {"ProbeService/SearchProbes", true, "", "-", "-", "(empty)"},
      // The condition of an update names nothing.
      {"ProbeGroupService/UpdateProbeGroup", true,
       "cas {conditional_state {name: 'projects/p/probeGroups/g'}}", "(empty)", "-", "-"},
      {"ProbeGroupService/WatchProbeGroups", true, "parent: 'projects/p'", "-", "-", "projects/p"},
      {"ProbeGroupService/DeleteProbeGroup", false, "", "-", "-", "-"},
      // A project has no parent: no request has a collection to give.
      {"ProjectService/ListProjects", true, "page_size: 3", "-", "-", "-"},
      {"ProjectService/CreateProject", true, "project {name: 'projects/a'}", "projects/a", "-",
       "-"},
      {"ProjectService/BatchGetProjects", false, "projects {name: 'projects/a'} projects {}", "-",
       "[projects/a <nil>]", "-"},
      {"AgentSoftwareVersionService/WatchAgentSoftwareVersions", false,
       "agent_software_version_changes {added {agent_software_version {name: '$Vx'}}} "
       "agent_software_version_changes {} "
       "agent_software_version_changes {removed {name: '$Vy'}} "
       "agent_software_version_changes {modified {name: '$Vz'}}",
       "-", "[$Vx $Vy $Vz]", "-"},
      {"AgentSoftwareVersionService/WatchAgentSoftwareVersion", false,
       "change {current {agent_software_version {name: '$Vv'}}}", "$Vv", "-", "-"},
      {"AgentSoftwareVersionService/WatchAgentSoftwareVersion", false, "change {removed {}}",
       "(empty)", "-", "-"},
      {"NetworkInterfaceService/CreateNetworkInterface", true, "parent: '$Px'", "(empty)", "-",
       "$Px"},
      // The body's name has a parent, but an update names no collection.
      {"NetworkInterfaceService/UpdateNetworkInterface", true, "network_interface {name: '$Neth0'}",
       "$Neth0", "-", "-"},
      {"InternetQualityRatingService/WatchInternetQualityRatings", false,
       "internet_quality_rating_changes {added {internet_quality_rating {name: '$Qa'}}} "
       "internet_quality_rating_changes {} "
       "internet_quality_rating_changes {removed {name: '$Qb'}} "
       "internet_quality_rating_changes {modified {name: '$Qc'}} "
       "internet_quality_rating_changes {current {internet_quality_rating {name: '$Qd'}}}",
       "-", "[$Qa $Qb $Qc $Qd]", "-"},
      {"InternetQualityRatingService/WatchInternetQualityRatings", false,
       "internet_quality_rating_changes {modified {internet_quality_rating {name: '$Qa'}}}", "-",
       "[<nil>]", "-"},
      {"AdminAreaService/DeleteAdminArea", true, "name: 'adminAreas/pl'", "adminAreas/pl", "-",
       "-"},
      {"AdminAreaService/WatchAdminArea", false, "change {}", "(empty)", "-", "-"},
      {"AdminAreaService/GetAdminArea", false, "name: 'adminAreas/pl'", "adminAreas/pl", "-", "-"},
      {"ProbingTargetService/BatchGetProbingTargets", false,
       "probing_targets {name: 'projects/p/probingTargets/a'} probing_targets {} "
       "probing_targets {name: 'projects/p/probingTargets/b'} "
       "missing: 'projects/p/probingTargets/c'",
       "-", "[projects/p/probingTargets/a <nil> projects/p/probingTargets/b]", "-"},
      // A watch answer without a change still names the resource's kind.
      {"ProbingTargetGroupService/WatchProbingTargetGroup", false, "", "(empty)", "-", "-"},
      {"ProbingTargetGroupService/SearchProbingTargetGroups", false, "probing_target_groups {}",
       "-", "[<nil>]", "-"},
      {"ProbingConfigService/CreateProbingConfig", true, "parent: 'projects/p/regions/r'",
       "(empty)", "-", "projects/p/regions/r"},
      {"ProbingConfigService/UpdateProbingConfig", true, "probing_config {name: '$Cc'}", "$Cc", "-",
       "-"},
      {"ProbingDistributionService/WatchProbingDistribution", false, "change {added {}}", "(empty)",
       "-", "-"},
      {"ProbingDistributionService/ListProbingDistributions", true, "parent: 'projects/p'", "-",
       "-", "projects/p"},
      {"ProbingDistributionService/UpdateProbingDistribution", true,
       "probing_distribution {name: '$Dd'}", "$Dd", "-", "-"},
      {"ProbingSessionService/WatchProbingSessions", false,
       "probing_session_changes {added {probing_session {name: '$Sa'}}} "
       "probing_session_changes {} probing_session_changes {removed {name: '$Sb'}} "
       "probing_session_changes {current {probing_session {name: '$Sc'}}}",
       "-", "[$Sa $Sb $Sc]", "-"},
      {"QualityProfileService/BatchGetQualityProfiles", true,
       "names: 'projects/p/qualityProfiles/b' names: 'projects/p/qualityProfiles/a'", "-",
       "[projects/p/qualityProfiles/b projects/p/qualityProfiles/a]", "-"},
      {"QualityProfileService/WatchQualityProfiles", true, "parent: 'projects/p'", "-", "-",
       "projects/p"},
      {"SharedTokenService/ListSharedTokens", true, "", "-", "-", "(empty)"},
      {"SharedTokenService/RegisterProbe", true, "name: '$Tt' values {key: 'region' value: 'r'}",
       "$Tt", "-", "-"},
      // The probe that registration made is not the token: the answer names nothing.
      {"SharedTokenService/RegisterProbe", false, "probe: '$Pa'", "-", "-", "-"},
      {"TagService/WatchTag", false, "change {current {}}", "(empty)", "-", "-"},
      {"TagService/CreateTag", true, "parent: 'projects/p'", "(empty)", "-", "projects/p"},
      {"TagService/WatchTags", false,
       "tag_changes {modified {name: 'projects/p/tags/a' tag {name: 'projects/p/tags/m'}}}", "-",
       "[projects/p/tags/a]", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.request ? " request " : " response ") + c.text);
    const MethodDescriptor* m = Method(c.method);
    ASSERT_NE(m, nullptr);
    auto message = c.request ? m->NewEmptyClientMsg() : m->NewEmptyServerMsg();
    ASSERT_TRUE(pb::TextFormat::ParseFromString(Expand(c.text), message.get()));
    const auto& handle =
        c.request ? m->GetClientMsgReflectHandle() : m->GetServerMsgReflectHandle();
    EXPECT_EQ(Describe(handle.ExtractResourceName(*message)), Expand(c.name));
    EXPECT_EQ(Describe(handle.ExtractResourceNames(*message)), Expand(c.names));
    EXPECT_EQ(Describe(handle.ExtractCollectionName(*message)), Expand(c.collection));
  }
  // A resource without a parent has no collection to look for, whatever the message.
  EXPECT_FALSE(Method("AgentSoftwareVersionService/GetAgentSoftwareVersion")
                   ->GetClientMsgReflectHandle()
                   .ExtractCollectionName(pb::Empty())
                   .has_value());
}

// An answer whose name, parent, token or mask does not parse is the server's fault: INTERNAL with
// the resource's own parse text, for a unary answer and for a stream item alike; nothing of it is
// handed out.
TEST_F(ResourceClientsTest, AnAnswerThatDoesNotParseFails) {
  struct Case {
    const char* method;
    std::string answer;
    std::string reason;  // the parser's
  };
  const Case cases[] = {
      {"ProbeService/GetProbe", R"({"name": "projects/p/probes/x"})",
       "unable to parse 'projects/p/probes/x' as Probe name"},
      {"ProbeGroupService/ListProbeGroups", R"({"probeGroups": [{"name": "probeGroups/g"}]})",
       "unable to parse 'probeGroups/g' as ProbeGroup name"},
      {"ProjectService/BatchGetProjects", R"({"missing": ["projects/a/b"]})",
       "unable to parse 'projects/a/b' as Project name"},
      {"AgentSoftwareVersionService/WatchAgentSoftwareVersions",
       R"({"agentSoftwareVersionChanges": [{"removed": {"name": "versions/1"}}]})",
       "unable to parse 'versions/1' as AgentSoftwareVersion name"},
      {"NetworkInterfaceService/ListNetworkInterfaces", R"({"nextPageToken": "x"})",
       "invalid cursor format: 'x'"},
      {"InternetQualityRatingService/CreateInternetQualityRating",
       R"({"name": "projects/p/regions/r/internetQualityRatings/q"})",
       "unable to parse 'projects/p/regions/r/internetQualityRatings/q' as "
       "InternetQualityRating name"},
      {"AdminAreaService/WatchAdminArea", R"({"change": {"added": {"adminArea": {"name": "pl"}}}})",
       "unable to parse 'pl' as AdminArea name"},
      {"ProbingTargetService/GetProbingTarget",
       R"({"name": "projects/p/regions/r/probingTargets/t"})",
       "unable to parse 'projects/p/regions/r/probingTargets/t' as ProbingTarget name"},
      {"ProbingTargetGroupService/SearchProbingTargetGroups",
       R"({"probingTargetGroups": [{"name": "projects/p/probingTargetGroups/g"}, )"
       R"({"name": "probingTargetGroups/g"}]})",
       "unable to parse 'probingTargetGroups/g' as ProbingTargetGroup name"},
      {"ProbingConfigService/WatchProbingConfigs",
       R"({"probingConfigChanges": [{"removed": {"name": "projects/p/probingConfigs/c"}}]})",
       "unable to parse 'projects/p/probingConfigs/c' as ProbingConfig name"},
      {"ProbingDistributionService/BatchGetProbingDistributions",
       R"({"missing": ["projects/p/probingDistributions"]})",
       "unable to parse 'projects/p/probingDistributions' as ProbingDistribution name"},
      {"ProbingSessionService/ListProbingSessions", R"({"prevPageToken": "l.e.X.1"})",
       "invalid cursor value type: 'X'"},
      {"QualityProfileService/UpdateQualityProfile",
       R"({"name": "projects/p/regions/r/qualityProfiles/q"})",
       "unable to parse 'projects/p/regions/r/qualityProfiles/q' as QualityProfile name"},
      // The probe that registration answers is checked as a probe's name, not as a token's.
      {"SharedTokenService/RegisterProbe", R"({"probe": "projects/p/regions/r/sharedTokens/t"})",
       "unable to parse 'projects/p/regions/r/sharedTokens/t' as Probe name"},
      {"TagService/WatchTags",
       R"({"tagChanges": [{"modified": {"name": "projects/p/tags/t", "fieldMask": "bogus"}}]})",
       "unknown field path 'bogus' for object Tag"},
  };
  std::string scenario;
  for (const Case& c : cases) {
    scenario += "call /" + kPackage + "." + c.method + "\nitem " + c.answer + "\n";
  }
  const fs::path dir = fs::temp_directory_path() / ("resource_clients." + std::to_string(getpid()));
  fs::create_directories(dir);
  auto peer = vantle::testing::PeerProcess::Start(GRPC_PEER_PATH, dir.string(), scenario, false);
  ASSERT_NE(peer, nullptr);
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(peer->port()),
                                     grpc::InsecureChannelCredentials());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const MethodDescriptor* found = Method(c.method);
    ASSERT_NE(found, nullptr);
    const MethodDescriptor& m = *found;
    auto response = m.NewEmptyServerMsg();
    std::string error;
    if (m.IsServerStream()) {
      auto stream = quarnel::client::ServerStream::Open(*channel, m.GetFullMethodName(), {},
                                                        *m.NewEmptyClientMsg());
      ASSERT_TRUE(stream.ok());
      auto item = (*stream)->Recv(response.get());
      ASSERT_FALSE(item.ok());
      error = item.error().Text();
    } else {
      auto err = quarnel::client::UnaryCall(*channel, m.GetFullMethodName(), {},
                                            *m.NewEmptyClientMsg(), response.get(), nullptr);
      ASSERT_TRUE(err.has_value());
      error = err->Text();
    }
    EXPECT_EQ(error, "rpc error: code = Internal desc = the response does not decode as " +
                         response->GetDescriptor()->full_name() + ": " + c.reason);
    EXPECT_EQ(response->ByteSizeLong(), 0u);
  }
  std::vector<nlohmann::json> calls;
  EXPECT_TRUE(peer->Stop(&calls));
  fs::remove_all(dir);
}

}  // namespace
