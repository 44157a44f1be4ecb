// The printed form of agent logs: payload bytes as text, whatever bytes the agent sent.
#include "client/v1alpha2/agent_log/agent_log.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runtime/object/json.h"
#include "schemas.h"

namespace ovex::sentrel::v1alpha2 {
namespace {

TEST(AgentLogTest, PayloadsAsText) {
  quarnel::generated::RegisterAll();
  struct Case {
    std::string name;
    std::string payload;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"ascii", "probe started\n", "probe started\n"},
      {"empty", "", ""},
      {"utf8", "latency 5\xc2\xb5s \xe2\x82\xac", "latency 5\xc2\xb5s \xe2\x82\xac"},
      // Each byte that starts no valid character is replaced on its own.
      {"stray bytes",
       "a\xff\xfe"
       "b",
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "b"},
      {"cut character", "x\xe2\x82", "x\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"nul", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  GetAgentLogsResponse response;
  for (const Case& c : cases) response.add_log_entries()->set_payload(c.payload);
  const GetAgentLogsResponseStringFormat out = AsStringFormat(response);
  ASSERT_EQ(out.log_entries_size(), static_cast<int>(cases.size()));
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(out.log_entries(static_cast<int>(i)).payload(), cases[i].text) << cases[i].name;
  }

  // The converted response travels and prints: its text is valid UTF-8 everywhere.
  std::string wire;
  EXPECT_TRUE(out.SerializeToString(&wire));
  GetAgentLogsResponseStringFormat back;
  EXPECT_TRUE(back.ParseFromString(wire));
  auto json = quarnel::object::MessageToJson(out);
  ASSERT_TRUE(json.ok());
  const auto doc = nlohmann::json::parse(*json);
  EXPECT_EQ(doc["logEntries"][3]["payload"],
            "a\xef\xbf\xbd\xef\xbf\xbd"
            "b");
}

TEST(AgentLogTest, EntriesKeepTheirOrderTimeAndLevel) {
  quarnel::generated::RegisterAll();
  // The same text reads as a page and as its printed form: only the payload's type differs.
  constexpr char kPage[] = R"pb(
    log_entries {
      Time { seconds: 10 nanos: 5 }
      level: ErrorLevel
      payload: "disk full"
    }
    log_entries { payload: "no time, no level" }
    next_page_token: "p2"
  )pb";
  GetAgentLogsResponse response;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(kPage, &response));
  GetAgentLogsResponseStringFormat want;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(kPage, &want));
  const GetAgentLogsResponseStringFormat out = AsStringFormat(response);
  EXPECT_EQ(out.SerializeAsString(), want.SerializeAsString());
  EXPECT_FALSE(out.log_entries(1).has_time());
  EXPECT_EQ(AsStringFormat(GetAgentLogsResponse()).log_entries_size(), 0);
}

}  // namespace
}  // namespace ovex::sentrel::v1alpha2
