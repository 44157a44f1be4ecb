// The four audit services as the data-driven client runtime sees them: every method with its verb
// and kind, the names its messages carry, and one call of each against the scripted peer; and the
// project ids of the log queries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audit/client/v1alpha2/log_query.h"
#include "plexum/audit/proto/v1alpha2/audited_resource_descriptor_service.pb.h"
#include "plexum/audit/proto/v1alpha2/method_descriptor_service.pb.h"
#include "runtime/client/call.h"
#include "runtime/client/registry.h"
#include "schemas.h"
#include "testing/messages.h"
#include "testing/process.h"

namespace ovex::audit::v1alpha2 {
namespace {

namespace fs = std::filesystem;
namespace pb = google::protobuf;
using quarnel::client::FindApiDescriptor;
using quarnel::client::MethodDescriptor;
using vantle::testing::Parse;

// One expected method of the registry. The same rows serve three ends: the expected order of the
// methods, the expected properties of each, and the script and order of the calls made to the
// peer.
struct Row {
  const char* method;  // "<Service>/<Method>"
  // The verb can't be derived from the method's name: ListActivityLogs has "query" where
  // ListMethodDescriptors has "list", and SetResourceChangeLogsCommitState has "batchUpdate".
  const char* verb;
  // collection and plural are independent: a batchGet is plural without being a collection call,
  // and a single create is a collection call without being plural. body is set just for the create
  // and update of a single descriptor; the batch writes of the logs have it false.
  bool server_stream, collection, plural, body;
  // Compared with the singular form of the method's resource type name.
  const char* resource;
};

// The order of the rows matters. It must follow the order of the services in the first test and,
// within a service, the order in which the registry lists its methods; the peer's recorded calls
// are also compared with it index by index.
const Row kMethods[] = {
    {"ActivityLogService/ListActivityLogs", "query", false, true, true, false, "ActivityLog"},
    {"ActivityLogService/CreateActivityLogs", "batchCreate", false, true, true, false,
     "ActivityLog"},
    {"ResourceChangeLogService/ListResourceChangeLogs", "query", false, true, true, false,
     "ResourceChangeLog"},
    {"ResourceChangeLogService/CreatePreCommittedResourceChangeLogs", "batchCreate", false, true,
     true, false, "ResourceChangeLog"},
    {"ResourceChangeLogService/SetResourceChangeLogsCommitState", "batchUpdate", false, true, true,
     false, "ResourceChangeLog"},
    {"AuditedResourceDescriptorService/GetAuditedResourceDescriptor", "get", false, false, false,
     false, "AuditedResourceDescriptor"},
    {"AuditedResourceDescriptorService/BatchGetAuditedResourceDescriptors", "batchGet", false,
     false, true, false, "AuditedResourceDescriptor"},
    {"AuditedResourceDescriptorService/ListAuditedResourceDescriptors", "list", false, true, true,
     false, "AuditedResourceDescriptor"},
    {"AuditedResourceDescriptorService/WatchAuditedResourceDescriptor", "watch", true, false, false,
     false, "AuditedResourceDescriptor"},
    {"AuditedResourceDescriptorService/WatchAuditedResourceDescriptors", "watch", true, true, true,
     false, "AuditedResourceDescriptor"},
    {"AuditedResourceDescriptorService/CreateAuditedResourceDescriptor", "create", false, true,
     false, true, "AuditedResourceDescriptor"},
    {"AuditedResourceDescriptorService/UpdateAuditedResourceDescriptor", "update", false, false,
     false, true, "AuditedResourceDescriptor"},
    {"MethodDescriptorService/GetMethodDescriptor", "get", false, false, false, false,
     "MethodDescriptor"},
    {"MethodDescriptorService/BatchGetMethodDescriptors", "batchGet", false, false, true, false,
     "MethodDescriptor"},
    {"MethodDescriptorService/ListMethodDescriptors", "list", false, true, true, false,
     "MethodDescriptor"},
    {"MethodDescriptorService/WatchMethodDescriptor", "watch", true, false, false, false,
     "MethodDescriptor"},
    {"MethodDescriptorService/WatchMethodDescriptors", "watch", true, true, true, false,
     "MethodDescriptor"},
    {"MethodDescriptorService/CreateMethodDescriptor", "create", false, true, false, true,
     "MethodDescriptor"},
    {"MethodDescriptorService/UpdateMethodDescriptor", "update", false, false, false, true,
     "MethodDescriptor"},
};

// Shared by all tests of this file, which look methods and services up in the process-wide
// registry and so need the generated schemas registered first.
class AuditClientsTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, so that each lookup comes after the
  // registration.
  static void SetUpTestSuite() { quarnel::generated::RegisterAll(); }
  // Turns the short form of the table into the full gRPC path:
  // "ActivityLogService/ListActivityLogs" is looked up as
  // "/ovex.audit.v1alpha2.ActivityLogService/ListActivityLogs". The name must be that of a
  // registered method.
  static const MethodDescriptor& Method(const std::string& name) {
    const MethodDescriptor* m =
        quarnel::client::FindMethodDescriptor("/ovex.audit.v1alpha2." + name);
    if (m == nullptr) ADD_FAILURE() << "no method " << name;
    return *m;
  }
};

// Works in two passes. The first compares the whole listing of the registry with the table, which
// catches a method that is missing, extra or moved; the second looks each row up by name and
// checks its properties.
TEST_F(AuditClientsTest, EveryMethodInSchemaOrderWithItsVerbAndKind) {
  std::vector<std::string> listed;
  for (const char* api : {"ActivityLogService", "ResourceChangeLogService",
                          "AuditedResourceDescriptorService", "MethodDescriptorService"}) {
    // A service is found by its full name with a leading slash and no method part, such as
    // "/ovex.audit.v1alpha2.ActivityLogService".
    const auto* a = FindApiDescriptor(std::string("/ovex.audit.v1alpha2.") + api);
    ASSERT_NE(a, nullptr) << api;
    for (const MethodDescriptor* m : a->AllMethodDescriptors()) {
      // Builds the form that Row::method has, with the service's name free of its package, so that
      // the two lists can be compared as plain strings.
      listed.push_back(a->GetApiName() + "/" + m->GetMethodName());
    }
  }
  std::vector<std::string> expected;
  for (const Row& row : kMethods) expected.push_back(row.method);
  // Vector equality counts order and length, so a method added to one of these services fails here
  // until the table has a row for it.
  EXPECT_EQ(listed, expected);

  for (const Row& row : kMethods) {
    // Names the row in the message of a failure, as the checks below are the same for each method.
    SCOPED_TRACE(row.method);
    const MethodDescriptor& m = Method(row.method);
    EXPECT_EQ(m.GetVerb(), row.verb);
    EXPECT_EQ(m.IsServerStream(), row.server_stream);
    EXPECT_EQ(m.IsUnary(), !row.server_stream);
    EXPECT_EQ(m.IsCollection(), row.collection);
    EXPECT_EQ(m.IsPlural(), row.plural);
    EXPECT_EQ(m.RequestHasResourceBody(), row.body);
    // Has to stop the test on failure, because the next check reads through the resource
    // descriptor.
    ASSERT_TRUE(m.HasResource());
    EXPECT_EQ(m.GetResourceDescriptor()->GetResourceTypeName().singular, row.resource);
    EXPECT_EQ(m.GetServiceVersion(), "v1alpha2");
    // No method takes a collection name: the descriptors have no parent, and the log queries'
    // parents are a list of scopes, not the one collection of the call.
    auto request = m.NewEmptyClientMsg();
    ASSERT_NE(request, nullptr);
    EXPECT_FALSE(m.GetClientMsgReflectHandle().ExtractCollectionName(*request).has_value());
  }
}

// The log services name no resource in their messages, whatever those hold; the descriptor
// services name the resource where their option says.
TEST_F(AuditClientsTest, NamesTheMessagesCarry) {
  const auto& query = Method("ActivityLogService/ListActivityLogs");
  // The parent is filled in so that the missing names below can't be put down to an empty request.
  const auto request = Parse<ListActivityLogsRequest>("parents: 'projects/p1'");
  EXPECT_FALSE(query.GetClientMsgReflectHandle().ExtractResourceName(request).has_value());
  EXPECT_FALSE(query.GetClientMsgReflectHandle().ExtractResourceNames(request).has_value());
  const auto logs = Parse<ListActivityLogsResponse>("activity_logs {name: 'activityLogs/a'}");
  // Even a response that holds a named log gives no value at all, which differs from a value with
  // an empty list.
  EXPECT_FALSE(query.GetServerMsgReflectHandle().ExtractResourceNames(logs).has_value());

  const auto& get = Method("MethodDescriptorService/GetMethodDescriptor");
  auto name = get.GetClientMsgReflectHandle().ExtractResourceName(
      Parse<GetMethodDescriptorRequest>("name: 'methodDescriptors/svc/M'"));
  ASSERT_TRUE(name.has_value());
  // The own id is everything after the collection segment, with its slash kept:
  // "methodDescriptors/svc/M" gives "svc/M".
  EXPECT_EQ(name->own_id(), "svc/M");
  // The three changes hold their names in different places: a removed one has just the name, the
  // middle one has no kind set, and an added one has the name inside the whole resource. The names
  // must come out in the order of the changes.
  auto changes = Method("AuditedResourceDescriptorService/WatchAuditedResourceDescriptors")
                     .GetServerMsgReflectHandle()
                     .ExtractResourceNames(Parse<WatchAuditedResourceDescriptorsResponse>(
                         "audited_resource_descriptor_changes {removed {name: "
                         "'auditedResourceDescriptors/a/b'}} audited_resource_descriptor_changes {}"
                         " audited_resource_descriptor_changes {added {audited_resource_descriptor "
                         "{name: 'auditedResourceDescriptors/c/d'}}}"));
  ASSERT_TRUE(changes.has_value());
  ASSERT_EQ(changes->size(), 2u);  // the change of no kind is skipped
  EXPECT_EQ((*changes)[0].String(), "auditedResourceDescriptors/a/b");
  EXPECT_EQ((*changes)[1].String(), "auditedResourceDescriptors/c/d");
}

// One call of every method against the scripted peer, through the generic unary and streaming
// calls: the full names route, and each answer decodes as the method's response.
TEST_F(AuditClientsTest, EveryMethodAnswersThroughTheGenericCalls) {
  // The process id keeps the directories of test runs going on at the same time apart.
  const fs::path dir = fs::temp_directory_path() / ("audit_clients." + std::to_string(getpid()));
  fs::create_directories(dir);
  // The answers in protobuf's JSON form, for the methods whose decoded content is worth checking.
  // A method that isn't listed is answered with "{}", an empty message.
  const std::map<std::string, std::string> answers = {
      {"ActivityLogService/ListActivityLogs",
       R"({"activityLogs":[{"name":"activityLogs/a/b","category":"Creation"}],"nextPageToken":"t"})"},
      {"ActivityLogService/CreateActivityLogs", R"({"logNames":["projects/p/activityLogs/x"]})"},
      {"ResourceChangeLogService/CreatePreCommittedResourceChangeLogs", R"({"logKeys":["AAEC"]})"},
      {"MethodDescriptorService/GetMethodDescriptor", R"({"name":"methodDescriptors/svc/M"})"},
      {"MethodDescriptorService/WatchMethodDescriptors",
       R"({"methodDescriptorChanges":[{"current":{"methodDescriptor":{"name":"methodDescriptors/a/b"}}}]})"},
  };
  std::string scenario;
  // Writes two lines for each method, "call <full path>" and "item <JSON>". For CreateActivityLogs
  // the first is "call /ovex.audit.v1alpha2.ActivityLogService/CreateActivityLogs".
  for (const Row& row : kMethods) {
    auto it = answers.find(row.method);
    scenario += std::string("call /ovex.audit.v1alpha2.") + row.method + "\nitem " +
                (it == answers.end() ? "{}" : it->second) + "\n";
  }
  auto peer = vantle::testing::PeerProcess::Start(GRPC_PEER_PATH, dir.string(), scenario, false);
  ASSERT_NE(peer, nullptr);
  // The port is known only once the peer has started, so the channel is made after it.
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(peer->port()),
                                     grpc::InsecureChannelCredentials());

  std::map<std::string, std::string> got;  // method -> the response in text format
  for (const Row& row : kMethods) {
    SCOPED_TRACE(row.method);
    const MethodDescriptor& m = Method(row.method);
    // The messages are made from the method's own descriptor, so the loop needs no generated type.
    // The request stays empty, since routing and decoding are what is tested.
    auto request = m.NewEmptyClientMsg();
    auto response = m.NewEmptyServerMsg();
    quarnel::client::Metadata headers;
    if (m.IsUnary()) {
      // The result is an optional error: no value means that the call succeeded and the response
      // is filled.
      auto err = quarnel::client::UnaryCall(*channel, m.GetFullMethodName(), {}, *request,
                                            response.get(), &headers);
      ASSERT_FALSE(err.has_value()) << err->Text();
    } else {
      auto stream =
          quarnel::client::ServerStream::Open(*channel, m.GetFullMethodName(), {}, *request);
      ASSERT_TRUE(stream.ok()) << stream.error().Text();
      // Recv reports two things: ok() tells whether the stream is intact, and the value whether an
      // item arrived.
      auto item = (*stream)->Recv(response.get());
      ASSERT_TRUE(item.ok() && *item);
      // The script has one item for each call, so the second read must succeed and report the end.
      // It reads into a temporary message, which leaves the first item in the response for the
      // text taken below.
      auto end = (*stream)->Recv(m.NewEmptyServerMsg().get());
      ASSERT_TRUE(end.ok() && !*end);
    }
    got[row.method] = response->ShortDebugString();
  }
  // The JSON names map to the schema's fields: activityLogs becomes activity_logs, and the string
  // "Creation" becomes the enum value of that name.
  EXPECT_EQ(
      got["ActivityLogService/ListActivityLogs"],
      R"(activity_logs { name: "activityLogs/a/b" category: Creation } next_page_token: "t")");
  // JSON carries a bytes field as base64, so "AAEC" arrives as the three bytes 0, 1 and 2.
  EXPECT_EQ(got["ResourceChangeLogService/CreatePreCommittedResourceChangeLogs"],
            R"(log_keys: "\000\001\002")");
  EXPECT_EQ(got["MethodDescriptorService/GetMethodDescriptor"],
            R"(name: "methodDescriptors/svc/M")");
  // The answer "{}" decodes to a message with no field set, whose text is empty.
  EXPECT_EQ(got["ResourceChangeLogService/SetResourceChangeLogsCommitState"], "");

  std::vector<nlohmann::json> calls;
  // The record of the calls comes from Stop, so the peer has to be stopped before they can be
  // checked.
  EXPECT_TRUE(peer->Stop(&calls));
  // Must hold before the loop, which uses one index for both the calls and the table.
  ASSERT_EQ(calls.size(), std::size(kMethods));
  for (size_t i = 0; i < calls.size(); ++i) {
    // The calls ran one after another in table order, so the record has to show that same order.
    EXPECT_EQ(calls[i]["method"], std::string("/ovex.audit.v1alpha2.") + kMethods[i].method);
  }
  fs::remove_all(dir);
}

TEST_F(AuditClientsTest, ProjectIdsOfTheLogQueries) {
  // Mixes the scopes and repeats a project. The organization in second place drops out and the
  // second p1 stays, which gives p1, p2, p1.
  const auto logs = Parse<ListActivityLogsRequest>(
      "parents: 'projects/p1' parents: 'organizations/o1' parents: 'projects/p2' "
      "parents: 'projects/p1'");
  EXPECT_EQ(UsageOverrideExtractUserProjectIds(&logs),
            (std::vector<std::string>{"p1", "p2", "p1"}));
  // Has an empty parent in the middle as well: it adds nothing and doesn't end the walk, so b and
  // the second a still follow.
  const auto changes = Parse<ListResourceChangeLogsRequest>(
      "parents: 'projects/a' parents: 'organizations/o' parents: '' parents: 'projects/b' "
      "parents: 'projects/a'");
  EXPECT_EQ(UsageOverrideExtractUserProjectIds(&changes),
            (std::vector<std::string>{"a", "b", "a"}));
  // A request without parents gives an empty list, as an absent one does.
  EXPECT_TRUE(UsageOverrideExtractUserProjectIds(&ListResourceChangeLogsRequest::default_instance())
                  .empty());
  const auto root = Parse<ListActivityLogsRequest>("parents: ''");
  EXPECT_TRUE(UsageOverrideExtractUserProjectIds(&root).empty());
  // The cast picks the overload; a bare nullptr would fit both request types and not compile.
  EXPECT_TRUE(
      UsageOverrideExtractUserProjectIds(static_cast<const ListActivityLogsRequest*>(nullptr))
          .empty());
}

}  // namespace
}  // namespace ovex::audit::v1alpha2
