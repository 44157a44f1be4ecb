// The program's own protobuf JSON writer.
#include "runtime/object/json.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cmath>

#include "plexum/common/api/credentials.pb.h"
#include "plexum/common/rpc/status.pb.h"
#include "plexum/common/types/meta.pb.h"
#include "quarnel/gentest/fixture.pb.h"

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

TEST(JsonTest, StringsAreEscapedAndKeptValid) {
  EXPECT_EQ(JsonString("a\"b\\c\n\x01"), R"("a\"b\\c\n\u0001")");
  EXPECT_EQ(JsonString("h\xc3\xa9"), "\"h\xc3\xa9\"");
  EXPECT_EQ(JsonString("\xff"), "\"\xef\xbf\xbd\"");
  // A lead byte past U+10FFFF is replaced even when continuation bytes follow it.
  EXPECT_EQ(JsonString("\xf8\x80\x80"), "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace quarnel::object
