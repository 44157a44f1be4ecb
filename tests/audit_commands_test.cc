// The audit tree as users run it: the program itself against the scripted peer standing in for
// the audit service. The descriptor commands run as resource commands do; the log commands make
// one call and print the whole response.
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "plexum/audit/proto/v1alpha2/activity_log_custom.pb.h"
#include "plexum/audit/proto/v1alpha2/resource_change_log_custom.pb.h"
#include "runtime/utils/text.h"
#include "testing/nested_any.h"
#include "testing/tree_test.h"

namespace {

using nlohmann::json;
using vantle::testing::At;
using vantle::testing::ProgramRun;

const std::string kMethods = "/ovex.audit.v1alpha2.MethodDescriptorService/";
const std::string kActivityLogs = "/ovex.audit.v1alpha2.ActivityLogService/";
const std::string kChangeLogs = "/ovex.audit.v1alpha2.ResourceChangeLogService/";

class AuditCommandsTest : public vantle::testing::TreeTest {
 protected:
  AuditCommandsTest() : TreeTest(VANTLE_PATH, {"audit"}, "audit") {}
};

TEST_F(AuditCommandsTest, DescriptorCommandsCompleteTheirTwoPartIdsAndPage) {
  std::string pages;
  for (const std::string page : {"1", "2"}) {
    pages += "call " + kMethods + "ListMethodDescriptors\nitem {\"methodDescriptors\": [";
    for (const std::string id : {"a", "b", "c"}) {
      pages += std::string(id == "a" ? "" : ", ") + "{\"name\": \"methodDescriptors/s" + page +
               "/" + id + "\"}";
    }
    pages += "], \"nextPageToken\": \"r.e.O." + page + "\", \"prevPageToken\": \"l.e.O." + page +
             "\"}\n";
  }
  Start("call " + kMethods + "GetMethodDescriptor\n" +
            R"(item {"name": "methodDescriptors/svc/M", "displayName": "M"}
call )" + kMethods +
            "UpdateMethodDescriptor\nitem {}\n" + pages,
        {{"methodDescriptor", "svc/D"}});

  ProgramRun get = Run({"get", "method-descriptor", "svc/M", "-o", "json"});
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "{\"name\":\"methodDescriptors/svc/M\",\"displayName\":\"M\"}\n");
  // The context default supplies a missing id; an id of one part is refused before dialling.
  EXPECT_EQ(Run({"get", "method-descriptor", "-o", "json"}).status, 0);
  ProgramRun one_part = Run({"get", "method-descriptor", "M"});
  EXPECT_EQ(one_part.status, 1);
  EXPECT_EQ(one_part.err, "unable to parse 'M' as MethodDescriptor name or id\n");

  ProgramRun update = Run({"update", "method-descriptor", "svc/M", "--description", "D"});
  ASSERT_EQ(update.status, 0) << update.err;

  // JSON output follows the pages until the requested size is reached, then prints the last
  // page's next token and the first page's previous token.
  ProgramRun list = Run({"list", "method-descriptors", "--page-size", "5", "-o", "json"});
  ASSERT_EQ(list.status, 0) << list.err;
  std::string lines;
  for (const char* name : {"s1/a", "s1/b", "s1/c", "s2/a", "s2/b", "s2/c"}) {
    lines += "{\"name\":\"methodDescriptors/" + std::string(name) + "\"}\n";
  }
  EXPECT_EQ(list.out, lines + "{\"nextPageToken\":\"r.e.O.2\",\"prevPageToken\":\"l.e.O.1\"}\n");

  auto calls = Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].second, json({{"name", "methodDescriptors/svc/M"}, {"view", "BASIC"}}));
  EXPECT_EQ(calls[1].second, json({{"name", "methodDescriptors/svc/D"}, {"view", "BASIC"}}));
  EXPECT_EQ(calls[2].first, "UpdateMethodDescriptor");
  EXPECT_EQ(calls[2].second,
            json({{"methodDescriptor", {{"name", "methodDescriptors/svc/M"}, {"description", "D"}}},
                  {"updateMask", "name,description"}}));
  EXPECT_EQ(calls[3].second, json({{"pageSize", 5}, {"view", "BASIC"}}));
  EXPECT_EQ(At(calls[4].second, "page_token"), "r.e.O.1");
}

TEST_F(AuditCommandsTest, LogQueriesMakeOneCallAndPrintTheWholeResponse) {
  // A log whose event packs a type no schema of the program knows, which JSON cannot carry into
  // the scenario.
  ovex::audit::v1alpha2::ListActivityLogsResponse unknown;
  auto* log = unknown.add_activity_logs();
  log->set_name("activityLogs/a/c");
  auto* data = log->add_events()->mutable_client_message()->mutable_data();
  data->set_type_url("type.googleapis.com/elsewhere.v1.Payload");
  data->set_value(std::string("\x01\x02", 2));
  const std::string page =
      R"(item {"activityLogs": [{"name": "activityLogs/a/b", "scope": "projects/p1"}], )"
      R"("nextPageToken": "t2"})";
  Start("call " + kActivityLogs + "ListActivityLogs\n" + page + "\ncall " + kActivityLogs +
        "ListActivityLogs\n" + page + "\ncall " + kActivityLogs + "ListActivityLogs\nraw " +
        quarnel::utils::Base64Encode(unknown.SerializeAsString()) + "\ncall " + kActivityLogs +
        "CreateActivityLogs\nitem {}\n");

  ProgramRun json_run = Run({"query", "activity-logs", "--parents", "projects/p1", "--parents", "",
                             "--page-size", "1", "-o", "json"});
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  EXPECT_EQ(json_run.out,
            "{\"activityLogs\":[{\"name\":\"activityLogs/a/b\",\"scope\":\"projects/p1\"}],"
            "\"nextPageToken\":\"t2\"}\n");

  // The table shows the token as a column and no footer; the positional argument is ignored.
  ProgramRun table = Run({"query", "activity-logs", "x"});
  ASSERT_EQ(table.status, 0) << table.err;
  // Each log in the list shows in its protobuf text form.
  EXPECT_EQ(table.out,
            "+---------------------------+-----------------+------------------+\n"
            "|       ACTIVITY LOGS       | NEXT PAGE TOKEN | EXECUTION ERRORS |\n"
            "+---------------------------+-----------------+------------------+\n"
            "| [name: \"activityLogs/a/b\" | t2              |                  |\n"
            "| scope: \"projects/p1\"]     |                 |                  |\n"
            "+---------------------------+-----------------+------------------+\n");

  ProgramRun packed = Run({"query", "activity-logs", "-o", "json"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(packed.out,
            "{\"activityLogs\":[{\"name\":\"activityLogs/a/c\",\"events\":[{\"clientMessage\":"
            "{\"data\":{\"@type\":\"type.googleapis.com/elsewhere.v1.Payload\",\"value\":\"AQI=\"}"
            "}}]}]}\n");
  EXPECT_EQ(Run({"query", "activity-logs"}).status, 0);
  // What JSON output writes, a request document reads back.
  ProgramRun written_back = Run({"batch-create", "activity-logs", "-f", "-"}, packed.out);
  EXPECT_EQ(written_back.status, 0) << written_back.err;

  auto calls = Calls();
  ASSERT_EQ(calls.size(), 5u);
  // The peer has no JSON for the packed type either, and records the request's bytes.
  ovex::audit::v1alpha2::CreateActivityLogsRequest sent;
  *sent.mutable_activity_logs() = unknown.activity_logs();
  EXPECT_EQ(calls[4].second, quarnel::utils::Base64Encode(sent.SerializeAsString()));
  EXPECT_EQ(calls[0].second, json({{"parents", {"projects/p1", ""}}, {"pageSize", 1}}));
  EXPECT_EQ(calls[1].second, json::object());
}

// A type of the program's schemas packed in an Any is found by its type URL, in a document given
// with -f and in an answer, although nothing else in the run uses it. What Anys hold is followed
// as deep as protobuf's reader reads messages, and no further.
TEST_F(AuditCommandsTest, PackedTypesAreReadAndWrittenWithTheirMembersToABoundedDepth) {
  const std::string log = R"({"name": "activityLogs/a/b", "events": [{"clientMessage": {"data": )"
                          R"({"@type": "type.googleapis.com/ovex.sentrel.v1alpha2.ProbeGroup", )"
                          R"("name": "projects/p/probeGroups/g"}}}]})";
  Start("call " + kActivityLogs + "CreateActivityLogs\nitem {}\ncall " + kActivityLogs +
        "ListActivityLogs\nitem {\"activityLogs\": [" + log + "]}\n");
  const std::string doc = File("logs.json", "{\"activityLogs\": [" + log + "]}");
  ProgramRun created = Run({"batch-create", "activity-logs", "-f", doc, "-o", "json"});
  ASSERT_EQ(created.status, 0) << created.err;
  ProgramRun listed = Run({"query", "activity-logs", "-o", "json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::string packed =
      "{\"@type\":\"type.googleapis.com/ovex.sentrel.v1alpha2.ProbeGroup\","
      "\"name\":\"projects/p/probeGroups/g\"}";
  EXPECT_NE(listed.out.find("{\"clientMessage\":{\"data\":" + packed + "}}"), std::string::npos)
      << listed.out;

  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].second, json({{"activityLogs", {json::parse(log)}}}));

  // An Any packing an Any, 20 000 levels deep (900 KB), decodes: an Any's content is bytes to
  // protobuf's reader. A log that holds one is refused, in a table as in JSON, rather than
  // followed until the stack runs out.
  // Within that depth every level unpacks its content again, about the whole log: what the Anys
  // of an answer unpack to is bounded by ten times its size, so 12 levels of 1 MiB are refused.
  struct Answer {
    int levels;
    std::string leaf, refusal;
  };
  for (const Answer& a :
       {Answer{20000, "x", "message nesting exceeds 100 levels"},
        Answer{12, std::string(1 << 20, 'x'), "the Any values of a message of "}}) {
    SCOPED_TRACE(a.levels);
    google::protobuf::StringValue leaf;
    leaf.set_value(a.leaf);
    const std::string deep = vantle::testing::NestedAny(a.levels, leaf);
    ovex::audit::v1alpha2::ListActivityLogsResponse activity;
    ASSERT_TRUE(activity.add_activity_logs()
                    ->add_events()
                    ->mutable_client_message()
                    ->mutable_data()
                    ->ParseFromString(deep));
    ovex::audit::v1alpha2::ListResourceChangeLogsResponse changes;
    ASSERT_TRUE(
        changes.add_resource_change_logs()->mutable_resource()->mutable_current()->ParseFromString(
            deep));
    Start("call " + kActivityLogs + "ListActivityLogs\nraw " +
          quarnel::utils::Base64Encode(activity.SerializeAsString()) + "\ncall " + kChangeLogs +
          "ListResourceChangeLogs\nraw " +
          quarnel::utils::Base64Encode(changes.SerializeAsString()) + "\n");
    for (const std::string logs : {"activity-logs", "resource-change-logs"}) {
      for (const std::string format : {"json", "table"}) {
        SCOPED_TRACE(logs + " -o " + format);
        ProgramRun run = Run({"query", logs, "-o", format});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("failed to add response: " + a.refusal, 0), 0u) << run.err;
      }
    }
  }
}

TEST_F(AuditCommandsTest, ChangeLogKeysGoOutAsBase64AndStatesByExactName) {
  Start("call " + kChangeLogs + "CreatePreCommittedResourceChangeLogs\n" +
        R"(item {"logKeys": ["AAEC"]}
call )" +
        kChangeLogs + "SetResourceChangeLogsCommitState\nitem {}\n");
  ProgramRun created = Run({"batch-create", "resource-change-logs"});
  ASSERT_EQ(created.status, 0) << created.err;
  // A packed type the program has no schema of, in the form JSON output writes it.
  ProgramRun unknown_packed =
      Run({"batch-create", "resource-change-logs", "--changes",
           R"({"current": {"@type": "type.googleapis.com/elsewhere.v1.Payload", "value": "AQI="}})",
           "-o", "json"});
  EXPECT_EQ(unknown_packed.status, 0) << unknown_packed.err;
  EXPECT_NE(created.out.find("| LOG KEYS  |\n"), std::string::npos) << created.out;
  EXPECT_NE(created.out.find("| [[0 1 2]] |\n"), std::string::npos) << created.out;
  EXPECT_EQ(Run({"batch-create", "resource-change-logs", "-o", "json"}).out,
            "{\"logKeys\":[\"AAEC\"]}\n");

  // The response has no fields: a table has no columns and prints nothing.
  const std::vector<std::string> commit = {"batch-update", "resource-change-logs", "--log-keys",
                                           "AAEC",         "--tx-result",          "COMMITTED"};
  ProgramRun table = Run(commit);
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out, "");
  auto json_args = commit;
  json_args.insert(json_args.end(), {"-o", "json"});
  EXPECT_EQ(Run(json_args).out, "{}\n");

  // Refused before anything is dialled.
  for (const auto& [args, err] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--tx-result", "committed"},
            "Error: invalid argument \"committed\" for \"--tx-result\" flag: rpc error: code = "
            "InvalidArgument desc = Enum value committed not found in State\n"},
           {{"--tx-result", "2"},
            "Error: invalid argument \"2\" for \"--tx-result\" flag: rpc error: code = "
            "InvalidArgument desc = Enum value 2 not found in State\n"},
           {{"--log-keys", "AAE"}, "Error: invalid argument \"AAE\" for \"--log-keys\" flag: "},
           {{"-o", "xml"},
            "failed to create response encoder: unknown or unsupported encoder format: xml\n"},
       }) {
    std::vector<std::string> refused = {"batch-update", "resource-change-logs"};
    refused.insert(refused.end(), args.begin(), args.end());
    ProgramRun run = Run(refused);
    EXPECT_EQ(run.status, 1) << args[1];
    EXPECT_EQ(run.err.rfind(err, 0), 0u) << run.err;
  }

  auto calls = Calls();
  ASSERT_EQ(calls.size(), 5u);
  ovex::audit::v1alpha2::CreatePreCommittedResourceChangeLogsRequest packed;
  auto* current = packed.add_changes()->mutable_current();
  current->set_type_url("type.googleapis.com/elsewhere.v1.Payload");
  current->set_value(std::string("\x01\x02", 2));
  EXPECT_EQ(calls[1].second, quarnel::utils::Base64Encode(packed.SerializeAsString()));
  for (size_t i : {3u, 4u}) {
    EXPECT_EQ(calls[i].second, json({{"logKeys", {"AAEC"}}, {"txResult", "COMMITTED"}}));
  }
}

}  // namespace
