// The program's own protobuf JSON writer.
#include "runtime/object/json.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "plexum/common/api/credentials.pb.h"
#include "plexum/common/rpc/status.pb.h"
#include "plexum/common/types/meta.pb.h"
#include "quarnel/gentest/fixture.pb.h"
#include "runtime/object/protobuf_forms.h"

namespace quarnel::object {
namespace {

template <typename M>
std::string Json(const std::string& text) {
  M m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  auto json = MessageToJson(m);
  EXPECT_TRUE(json.ok());
  return *json;
}

TEST(JsonTest, DeclarationOrderSortedMapsAndWellKnownTypes) {
  using quarnel::gentest::Widget;
  EXPECT_EQ(Json<ovex::rpc::Status>(""), "{}");
  EXPECT_EQ(Json<ovex::rpc::Status>("code: 5"), R"({"code":5})");
  // Fields in declaration order (number 2 "wait" is declared after 15), map keys sorted.
  EXPECT_EQ(Json<Widget>("wait {seconds: 1} dhcp4: 3 labels {key: 'b' value: '2'} "
                         "labels {key: 'a' value: '1'}"),
            R"({"dhcp4":3,"labels":{"a":"1","b":"2"},"wait":"1s"})");
  EXPECT_EQ(
      Json<Widget>("create_time {seconds: 1} update_mask {paths: 'items_by_key' paths: 'dhcp4'}"),
      R"({"updateMask":"itemsByKey,dhcp4","createTime":"1970-01-01T00:00:01Z"})");
  // Presence: an empty name and a zero oneof member are written; zero scalars are not.
  EXPECT_EQ(Json<Widget>("name: '' count: 0 dhcp4: 0"), R"({"name":"","count":0})");
  EXPECT_EQ(Json<Widget>("blob: 'hi' ratio: 0.5 items {name: 'x'}"),
            R"({"items":[{"name":"x"}],"blob":"aGk=","ratio":0.5})");
  EXPECT_EQ(Json<ovex::types::Meta>("generation: 7 lifecycle {state: DELETING}"),
            R"({"generation":"7","lifecycle":{"state":"DELETING"}})");
  EXPECT_EQ(Json<ovex::api::User>("access_token: 't'"), R"({"access_token":"t"})");
  EXPECT_EQ(Json<ovex::api::Account>("service_account {client_email: 'a'}"),
            R"({"serviceAccount":{"client_email":"a"}})");
  EXPECT_EQ(Json<quarnel::gentest::Link>("usesProxy: true dhcp4_overrides {use_dns: true}"),
            R"({"usesProxy":true,"dhcp4-overrides":{"use-dns":true}})");
  quarnel::gentest::Widget w;
  w.set_ratio(std::nan(""));
  EXPECT_EQ(*MessageToJson(w), R"({"ratio":"NaN"})");
  w.set_ratio(1e21);
  EXPECT_EQ(*MessageToJson(w), R"({"ratio":1e+21})");
  w.set_ratio(123456789.25);
  EXPECT_EQ(*MessageToJson(w), R"({"ratio":123456789.25})");
}

TEST(JsonTest, MaskPathsMustReadBackAsWritten) {
  using quarnel::gentest::Widget;
  EXPECT_EQ(Json<Widget>("update_mask {paths: 'labels.a_b1' paths: 'items_by_key.k'}"),
            R"({"updateMask":"labels.aB1,itemsByKey.k"})");
  // A path that is no dotted name, or whose lowerCamel form reads back as another path, is
  // refused, not printed changed.
  struct Case {
    const char* path;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{{"labels.Env", "irreversible value"},
                                         {"a_1", "irreversible value"},
                                         {"ab_", "irreversible value"},
                                         {"a__b", "irreversible value"},
                                         {"labels.a b", "invalid path:"},
                                         {"labels.a-b", "invalid path:"},
                                         {"labels.", "invalid path:"},
                                         {"labels.1a", "invalid path:"}}) {
    Widget w;
    w.mutable_update_mask()->add_paths(c.path);
    auto json = MessageToJson(w);
    ASSERT_FALSE(json.ok()) << c.path;
    EXPECT_EQ(json.error().Text(), std::string("google.protobuf.FieldMask.paths contains ") +
                                       c.error + " \"" + c.path + "\"");
  }
}

// A server may put any well-known type in an Any, whether or not a schema of the program names it;
// each is known to the writer however protobuf is linked. The test names none of them in C++, so
// that nothing but the program's own code keeps them linked.
TEST(JsonTest, AnyHoldsEveryWellKnownType) {
  const struct {
    const char* type;
    const char* value;    // the message's encoding, in text-format escapes
    const char* members;  // what the JSON object holds after its "@type"
  } cases[] = {
      {"google.protobuf.Struct", R"(\n\007\n\001a\022\002 \001)", R"(,"value":{"a":true})"},
      {"google.protobuf.Empty", "", ""},
      {"google.protobuf.Api", R"(\n\001a)", R"(,"name":"a")"},
      {"google.protobuf.Type", R"(\n\001t)", R"(,"name":"t")"},
      {"google.protobuf.SourceContext", R"(\n\001f)", R"(,"fileName":"f")"},
      {"google.protobuf.Int32Value", R"(\010\007)", R"(,"value":7)"},
      {"google.protobuf.Duration", R"(\010\001)", R"(,"value":"1s")"},
      // 1 s and -1 ns, which protobuf's writer would write as "1.294967295s": its bytes.
      {"google.protobuf.Duration", R"(\010\001\020\377\377\377\377\377\377\377\377\377\001)",
       R"(,"value":"CAEQ////////////AQ==")"},
      // The same in an Any in the Any.
      {"google.protobuf.Any",
       R"(\n\054type.googleapis.com/google.protobuf.Duration\022\015\010\001\020\377\377\377\377\377\377\377\377\377\001)",
       R"(,"value":"Cix0eXBlLmdvb2dsZWFwaXMuY29tL2dvb2dsZS5wcm90b2J1Zi5EdXJhdGlvbhINCAEQ////////////AQ==")"},
      {"google.protobuf.Timestamp", R"(\010\001)", R"(,"value":"1970-01-01T00:00:01Z")"},
      {"google.protobuf.FieldMask", R"(\n\001a)", R"(,"value":"a")"},
      // Protobuf's writer drops bytes that are not UTF-8, at times with what follows them: what
      // holds any is written as its bytes.
      {"google.protobuf.Any", R"(\n\004a\340\214\214)", R"(,"value":"CgRh4IyM")"},
      {"google.protobuf.StringValue", R"(\n\005a\342\202\"x)", R"(,"value":"CgVh4oIieA==")"},
      {"google.protobuf.Struct",
       R"(\n\011\n\002k\377\022\003\032\001a\n\010\n\001k\022\003\032\001b)",
       R"(,"value":"CgkKAmv/EgMaAWEKCAoBaxIDGgFi")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string url = std::string("type.googleapis.com/") + c.type;
    EXPECT_EQ(Json<ovex::rpc::Status>("details {type_url: '" + url + "' value: '" + c.value + "'}"),
              R"({"details":[{"@type":")" + url + "\"" + c.members + "}]}");
  }
}

// Logs carry Anys of types the program has no schema of; those, and bytes that do not decode as
// their type, are written as the type URL and the bytes in base64 so that the output goes on. A
// type of the schemas is written like its own messages, members in declaration order. The JSON
// reader takes the same form back.
TEST(JsonTest, AnyOfATypeTheProgramDoesNotKnow) {
  const struct {
    const char* any;   // the Any, in text format
    const char* json;  // the JSON of a Status holding it in its details
    bool read_back = true;
  } cases[] = {
      {"type_url: 'type.googleapis.com/acme.v1.Unknown' value: '\\010\\001'",
       R"({"@type":"type.googleapis.com/acme.v1.Unknown","value":"CAE="})"},
      {"type_url: 'acme.v1.Unknown' value: 'x'", R"({"@type":"acme.v1.Unknown","value":"eA=="})"},
      {"type_url: 'type.googleapis.com/acme.v1.Unknown'",
       R"({"@type":"type.googleapis.com/acme.v1.Unknown","value":""})"},
      {"type_url: 'type.googleapis.com/quarnel.gentest.Widget' value: '\\022\\002\\010\\001"
       "\\060\\003'",
       R"({"@type":"type.googleapis.com/quarnel.gentest.Widget","dhcp4":3,"wait":"1s"})"},
      {"type_url: 'type.googleapis.com/quarnel.gentest.Widget' value: '\\377'",
       R"({"@type":"type.googleapis.com/quarnel.gentest.Widget","value":"/w=="})", false},
      {"type_url: 'type.googleapis.com/google.protobuf.Nothing' value: 'x'",
       R"({"@type":"type.googleapis.com/google.protobuf.Nothing","value":"eA=="})"},
      {"value: 'x'", R"({"@type":"","value":"eA=="})", false},
      {"", "{}"},
      // An Any inside a known type is written by the same rules.
      {"type_url: 'type.googleapis.com/ovex.rpc.Status' value: '\\010\\007\\032\\007\\n\\001u"
       "\\022\\002hi'",
       R"({"@type":"type.googleapis.com/ovex.rpc.Status","code":7,"details":[{"@type":"u","value":"aGk="}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.any);
    const std::string text = std::string("details {") + c.any + "}";
    const std::string json = std::string(R"({"details":[)") + c.json + "]}";
    EXPECT_EQ(Json<ovex::rpc::Status>(text), json);
    // Bytes that do not decode as the known type they claim, and bytes of no type, stay written
    // only.
    if (!c.read_back) continue;
    ovex::rpc::Status written, read;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &written));
    auto err = ReadProtobufJson(json, read);
    ASSERT_FALSE(err) << err->Text();
    // Bytes of an unknown type as they were, a known type as the same message.
    EXPECT_TRUE(MessagesEqual(&read, &written)) << read.ShortDebugString();
  }
}

TEST(JsonTest, StringsAreEscapedAndKeptValid) {
  for (const auto& [text, json] : std::vector<std::pair<std::string, std::string>>{
           {"a\"b\\c\n\x01", R"("a\"b\\c\n\u0001")"},
           {"h\xc3\xa9", "\"h\xc3\xa9\""},
           {"\xff", "\"\xef\xbf\xbd\""},
           {"plain \"quoted\"\x7f tail", R"("plain \"quoted\"\u007f tail")"},
           {std::string("\b\f\r\t\0\x1f \U0001F600", 11), R"("\b\f\r\t\u0000\u001f )"
                                                          "\U0001F600\""},
           // A lead byte past U+10FFFF is replaced even when continuation bytes follow it.
           {"\xf8\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
       }) {
    EXPECT_EQ(JsonString(text), json);
    EXPECT_EQ(JsonStringSize(text), json.size()) << json;
  }
}

// Timestamps are written as protobuf's converter writes them, and refused where it refuses them.
TEST(JsonTest, TimestampsAsTheConverterWritesThem) {
  using google::protobuf::util::TimeUtil;
  const std::vector<std::pair<int64_t, int32_t>> cases{
      {0, 0},
      {1, 500'000'000},
      {1, 1'000},
      {1, 1},
      {-1, 999'999'999},
      {TimeUtil::kTimestampMinSeconds, 0},
      {TimeUtil::kTimestampMaxSeconds, 999'999'999},
      {TimeUtil::kTimestampMinSeconds - 1, 0},
      {TimeUtil::kTimestampMaxSeconds + 1, 0},
      {0, -1},
      {0, 1'000'000'000},
  };
  for (const auto& [seconds, nanos] : cases) {
    SCOPED_TRACE(std::to_string(seconds) + "s " + std::to_string(nanos) + "ns");
    quarnel::gentest::Widget w;
    w.mutable_create_time()->set_seconds(seconds);
    w.mutable_create_time()->set_nanos(nanos);
    std::string expected;
    const bool valid = google::protobuf::util::MessageToJsonString(w.create_time(), &expected).ok();
    auto json = MessageToJson(w);
    ASSERT_EQ(json.ok(), valid);
    if (valid) {
      EXPECT_EQ(*json, R"({"createTime":)" + expected + "}");
    }
  }
}

// Durations are written as protobuf's converter writes them, but for one whose seconds and nanos
// disagree in sign, which it refuses only one way round.
TEST(JsonTest, DurationsOfOneSign) {
  for (const auto& [seconds, nanos, json] : std::vector<std::tuple<int64_t, int32_t, std::string>>{
           {1, 1, R"({"wait":"1.000000001s"})"},
           {0, -1, R"({"wait":"-0.000000001s"})"},
           {-1, -1, R"({"wait":"-1.000000001s"})"},
           {1, -1, "Duration nanos is negative, but seconds is positive for field: "},
           {-1, 1, "Duration nanos is non-negative, but seconds is negative for field: "},
       }) {
    SCOPED_TRACE(std::to_string(seconds) + "s " + std::to_string(nanos) + "ns");
    quarnel::gentest::Widget w;
    w.mutable_wait()->set_seconds(seconds);
    w.mutable_wait()->set_nanos(nanos);
    auto written = MessageToJson(w);
    EXPECT_EQ(written.ok() ? *written : written.error().Text(), json);
  }
}

}  // namespace
}  // namespace quarnel::object
