// The audit resources' own rules: one domain for the whole service, the ids that each name shape
// yields, and the hand-written helpers of the descriptors and of activity-log events.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "audit/resources/v1alpha2/activity_log/activity_log.h"
#include "audit/resources/v1alpha2/audited_resource_descriptor/audited_resource_descriptor.h"
#include "audit/resources/v1alpha2/method_descriptor/method_descriptor.h"
#include "runtime/client/registry.h"
#include "runtime/resource/descriptor.h"
#include "runtime/resource/name.h"
#include "schemas.h"
#include "testing/messages.h"

namespace ovex::audit::v1alpha2 {
namespace {

namespace pb = google::protobuf;
using vantle::testing::Parse;

// Registers the generated schemas once for the suite; the descriptor lookups and the name parsing
// in the tests depend on them.
class AuditResourcesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { quarnel::generated::RegisterAll(); }
};

// Checks the domain from both sides: a resource must be found under a type name that starts with
// it, and a service must report it.
TEST_F(AuditResourcesTest, EveryResourceAndServiceHasTheOneAuditDomain) {
  for (const char* type :
       {"ActivityLog", "ResourceChangeLog", "AuditedResourceDescriptor", "MethodDescriptor"}) {
    // This lookup takes the domain, the type and the version, as in "audit.plexum.io/ActivityLog"
    // with "v1alpha2", and must lead to the message with the package's full name.
    const auto* d = quarnel::resource::FindResourceDescriptor(
        std::string("audit.plexum.io/") + type, "v1alpha2");
    ASSERT_NE(d, nullptr) << type;
    EXPECT_EQ(d->full_name(), std::string("ovex.audit.v1alpha2.") + type);
  }
  for (const char* api : {"ActivityLogService", "ResourceChangeLogService",
                          "AuditedResourceDescriptorService", "MethodDescriptorService"}) {
    const auto* a = quarnel::client::FindApiDescriptor(std::string("/ovex.audit.v1alpha2.") + api);
    ASSERT_NE(a, nullptr) << api;
    EXPECT_EQ(a->GetServiceDomain(), "audit.plexum.io") << api;
  }
}

// Which pattern a name text falls under and the id of each of its segments: ids may hold "/",
// and the scope's segment decides where the log's own id begins.
TEST_F(AuditResourcesTest, IdsOfEachNameShape) {
  // In "projects/p1/activityLogs/x/activityLogs/y" the project scope ends at p1 and the first
  // "activityLogs/" starts the log's id, so the id is "x/activityLogs/y". In
  // "activityLogs/projects/p1" there is no scope, and "projects/p1" is the id itself.
  struct Case {
    const char* type;
    const char* text;
    std::map<std::string, std::string> ids;  // the non-empty id parts
  } cases[] = {
      {"ActivityLog", "activityLogs/a/b", {{"activityLogId", "a/b"}}},
      {"ActivityLog",
       "projects/p1/activityLogs/x/activityLogs/y",
       {{"projectId", "p1"}, {"activityLogId", "x/activityLogs/y"}}},
      {"ActivityLog",
       "organizations/o-1/activityLogs/k=1",
       {{"organizationId", "o-1"}, {"activityLogId", "k=1"}}},
      {"ActivityLog", "activityLogs/projects/p1", {{"activityLogId", "projects/p1"}}},
      {"ResourceChangeLog",
       "projects/-/resourceChangeLogs/-",
       {{"projectId", "-"}, {"resourceChangeLogId", "-"}}},
      {"AuditedResourceDescriptor",
       "auditedResourceDescriptors/a/b/c",
       {{"auditedResourceDescriptorId", "a/b/c"}}},
      {"MethodDescriptor", "methodDescriptors/svc/M", {{"methodDescriptorId", "svc/M"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // DescriptorOf takes the full message name, unlike the lookup by domain and version in the
    // test above.
    const auto* d = quarnel::resource::DescriptorOf(std::string("ovex.audit.v1alpha2.") + c.type);
    ASSERT_NE(d, nullptr);
    auto name = d->ParseResourceName(c.text);
    ASSERT_TRUE(name.ok()) << name.error().Text();
    std::map<std::string, std::string> ids;
    // Parts with an empty id are left out, so that a row lists just the ids its name sets.
    for (const auto& [key, id] : name->GetIdParts()) {
      if (!id.empty()) ids[key] = id;
    }
    EXPECT_EQ(ids, c.ids);
    // The parsed name must also give back the very text it came from.
    EXPECT_EQ(name->String(), c.text);
  }
}

// Runs each row against both descriptor types, as they split their ids by the same rule.
TEST_F(AuditResourcesTest, DescriptorIdHalvesAndLabels) {
  struct Case {
    const char* text;  // the descriptors in text format
    // rest is the resource type for the one descriptor and the method name for the other.
    std::string service, rest;
  } cases[] = {
      {"name: '%s/alpha/Device'", "alpha", "Device"},
      {"name: '%s/a/b/c'", "a", "b/c"},
      {"name: '%s/a.io/-'", "a.io", "-"},
      {"name: '%s/-'", "", ""},  // the wildcard has no "/"
      {"name: 'not a name'", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    // Each %s becomes the collection of the type under test: the first row gives
    // "auditedResourceDescriptors/alpha/Device" and "methodDescriptors/alpha/Device". The rows
    // without %s go to both types unchanged, and replacing at npos would throw.
    const auto at = text.find("%s");
    std::string ard_text = text, md_text = text;
    if (at != std::string::npos) {
      ard_text.replace(at, 2, "auditedResourceDescriptors");
      md_text.replace(at, 2, "methodDescriptors");
    }
    const auto ard = Parse<AuditedResourceDescriptor>(ard_text);
    EXPECT_EQ(GetServiceName(&ard), c.service);
    EXPECT_EQ(GetResourceType(&ard), c.rest);
    const auto md = Parse<MethodDescriptor>(md_text);
    EXPECT_EQ(GetServiceName(&md), c.service);
    EXPECT_EQ(GetMethodName(&md), c.rest);
  }
  // The casts choose between the overloads for the two descriptor types.
  EXPECT_EQ(GetServiceName(static_cast<const AuditedResourceDescriptor*>(nullptr)), "");
  EXPECT_EQ(GetMethodName(static_cast<const MethodDescriptor*>(nullptr)), "");

  const auto ard =
      Parse<AuditedResourceDescriptor>("labels {key: 'region'} labels {key: 'project'}");
  const auto md = Parse<MethodDescriptor>("labels {key: 'region'} labels {key: 'project'}");
  // The key must match whole: "Project" differs in case, "proj" is just a prefix, and "" matches
  // no label here.
  for (const auto& [key, has] : std::map<std::string, bool>{
           {"project", true}, {"region", true}, {"Project", false}, {"", false}, {"proj", false}}) {
    EXPECT_EQ(HasLabel(&ard, key), has) << key;
    EXPECT_EQ(HasLabel(&md, key), has) << key;
  }
  EXPECT_FALSE(HasLabel(static_cast<const MethodDescriptor*>(nullptr), "region"));
  // With no labels at all, even the empty key isn't found.
  EXPECT_FALSE(HasLabel(&AuditedResourceDescriptor::default_instance(), ""));
}

// The rows cover the three kinds that give a time, the two regional kinds that give none even
// though theirs is set, a kind whose time is absent, and an event of no kind.
TEST_F(AuditResourcesTest, EventTimeOfEachKind) {
  struct Case {
    const char* event;  // text format
    int64_t seconds;    // -1: no time
  } cases[] = {
      {"client_message {time {seconds: 1}}", 1},
      {"server_message {time {seconds: 2} routed_region_id: 'r'}", 2},
      {"exit {time {seconds: 3} status {code: 5}}", 3},
      {"regional_server_message {time {seconds: 4} region_id: 'r'}", -1},
      {"regional_exit {time {seconds: 5}}", -1},
      {"exit {status {code: 5}}", -1},
      {"client_message {}", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    const auto event = Parse<ActivityLog_Event>(c.event);
    const pb::Timestamp* time = GetTime(&event);
    // A negative value stands for an expected nullptr, so each expected time in the table must be
    // zero or more.
    if (c.seconds < 0) {
      EXPECT_EQ(time, nullptr);
    } else {
      ASSERT_NE(time, nullptr);
      EXPECT_EQ(time->seconds(), c.seconds);
    }
  }
  // The kind's own timestamp, not a copy.
  const auto exit = Parse<ActivityLog_Event>("exit {time {seconds: 3}}");
  EXPECT_EQ(GetTime(&exit), &exit.exit().time());
  EXPECT_EQ(GetTime(nullptr), nullptr);
}

}  // namespace
}  // namespace ovex::audit::v1alpha2
