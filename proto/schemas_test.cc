// The program's first schemas: their registration, their generated tables and the protobuf
// behaviour the rest of the program relies on (JSON names, enum names).
#include "schemas.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plexum/common/api/credentials.pb.h"
#include "plexum/common/api/launch_stage.pb.h"
#include "plexum/common/rpc/status.pb.h"
#include "quarnel/runtime/api/view.pb.h"
#include "quarnel/runtime/api/watch_type.pb.h"
#include "runtime/object/message_info.h"
#include "runtime/utils/text.h"

namespace {

using quarnel::object::FieldInfo;
using quarnel::object::FieldKind;
using quarnel::object::FindMessageInfo;
using quarnel::object::MessageInfo;
using quarnel::object::StringKind;

// Gives the tests a program whose schemas are registered, as they would be after the start of
// main.
class SchemasTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, so each lookup below finds the tables already
  // in place.
  static void SetUpTestSuite() { quarnel::generated::RegisterAll(); }
};

// Copies the spellings into strings so that they compare by text; comparing the raw arrays would
// compare pointers.
std::vector<std::string> Spellings(const FieldInfo& f) {
  std::vector<std::string> out;
  // The list carries no length and ends at a null pointer.
  for (const char* const* s = f.spellings; *s != nullptr; ++s) out.emplace_back(*s);
  return out;
}

// The expected table entry of one field. Its position in MessageRow::fields counts as well, since
// it is compared with the selector.
struct FieldRow {
  const char* proto_name;
  // The number from the schema, which need not follow the position: Account's user comes first but
  // has number 2.
  int number;
  // Compared in order: the schema's name, then the camel-case and hyphenated ones. A name of one
  // word has a single spelling.
  std::vector<std::string> spellings;
  const char* lower_camel;
  FieldKind kind;
  // Differs from kNone only for a list, where it gives the kind of the elements: details is a
  // kList of kOptionalObject.
  FieldKind element_kind;
  // -1 for a field outside any oneof; the two fields of Account share oneof 0.
  int oneof_index;
  // Empty for scalars; for a list it names the type of the elements, as with google.protobuf.Any
  // in details.
  const char* message_type;
};

struct MessageRow {
  const char* full_name;
  // Expected for both n_name and p_name, which are equal for these messages.
  const char* n_name;
  bool has_families;
  std::vector<FieldRow> fields;
};

TEST_F(SchemasTest, TablesMatchTheSchemas) {
  // Short names keep the rows readable. A field that holds a message can be of either kind: in
  // Account, user is kOptionalObject and service_account is kMessage.
  const FieldKind S = FieldKind::kScalar, O = FieldKind::kOptionalObject, M = FieldKind::kMessage,
                  L = FieldKind::kList, N = FieldKind::kNone;
  const std::vector<MessageRow> rows = {
      {"ovex.rpc.Status",
       "Status",
       true,
       {{"code", 1, {"code"}, "code", S, N, -1, ""},
        {"message", 2, {"message"}, "message", S, N, -1, ""},
        {"details", 3, {"details"}, "details", L, O, -1, "google.protobuf.Any"}}},
      {"ovex.api.Account",
       "Account",
       false,
       {{"user", 2, {"user"}, "user", O, N, 0, "ovex.api.User"},
        {"service_account",
         3,
         {"service_account", "serviceAccount", "service-account"},
         "serviceAccount",
         M,
         N,
         0,
         "ovex.api.ServiceAccount"}}},
      {"ovex.api.User",
       "User",
       false,
       {{"email", 1, {"email"}, "email", S, N, -1, ""},
        {"access_token",
         2,
         {"access_token", "accessToken", "access-token"},
         "accessToken",
         S,
         N,
         -1,
         ""},
        {"token_type", 3, {"token_type", "tokenType", "token-type"}, "tokenType", S, N, -1, ""},
        {"refresh_token",
         4,
         {"refresh_token", "refreshToken", "refresh-token"},
         "refreshToken",
         S,
         N,
         -1,
         ""},
        {"expiry", 5, {"expiry"}, "expiry", O, N, -1, "google.protobuf.Timestamp"}}},
      {"ovex.api.ServiceAccount",
       "ServiceAccount",
       true,
       {{"type", 1, {"type"}, "type", S, N, -1, ""},
        {"client_email",
         2,
         {"client_email", "clientEmail", "client-email"},
         "clientEmail",
         S,
         N,
         -1,
         ""},
        {"private_key_id",
         3,
         {"private_key_id", "privateKeyId", "private-key-id"},
         "privateKeyId",
         S,
         N,
         -1,
         ""},
        {"private_key",
         4,
         {"private_key", "privateKey", "private-key"},
         "privateKey",
         S,
         N,
         -1,
         ""}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.full_name);
    const MessageInfo* info = FindMessageInfo(row.full_name);
    // Has to stop the test, because the lines below read through the pointer.
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->n_name, row.n_name);
    EXPECT_STREQ(info->p_name, row.n_name);
    EXPECT_EQ(info->has_families, row.has_families);
    EXPECT_EQ(info->descriptor()->full_name(), row.full_name);
    // Also a guard for the loop, which runs to the table's count and indexes the expected row with
    // it; a longer table would read past the row's end.
    ASSERT_EQ(info->field_count, static_cast<int>(row.fields.size()));
    for (int i = 0; i < info->field_count; ++i) {
      const FieldInfo& f = info->field(i);
      const FieldRow& want = row.fields[i];
      SCOPED_TRACE(want.proto_name);
      // The selector is the field's index in the table, not its schema number: for Account's user
      // it is 0 while the number is 2.
      EXPECT_EQ(f.selector, i);
      EXPECT_EQ(f.number, want.number);
      EXPECT_STREQ(f.proto_name, want.proto_name);
      EXPECT_EQ(Spellings(f), want.spellings);
      EXPECT_STREQ(f.lower_camel, want.lower_camel);
      EXPECT_EQ(f.kind, want.kind);
      EXPECT_EQ(f.element_kind, want.element_kind);
      EXPECT_EQ(f.oneof_index, want.oneof_index);
      EXPECT_STREQ(f.message_type, want.message_type);
      // The same for every field listed here, so these four have no column in the rows.
      EXPECT_EQ(f.string_kind, StringKind::kNone);
      EXPECT_FALSE(f.output_only);
      EXPECT_FALSE(f.merge.present);
      EXPECT_TRUE(f.validation.empty());
    }
  }
}

TEST_F(SchemasTest, FilesAreRegisteredWithTheProtobufRuntime) {
  // Called before the pool is searched, since the lookups below expect the files to be known to
  // protobuf by then.
  quarnel::object::MakeEveryFileKnownToProtobuf();
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // Files are found by the path they were registered under. No header generated from
  // query_result.proto is included here, so that file is found through registration alone.
  for (const char* path : {"plexum/common/rpc/status.proto", "plexum/common/api/credentials.proto",
                           "plexum/common/api/launch_stage.proto", "quarnel/runtime/api/view.proto",
                           "quarnel/runtime/api/watch_type.proto",
                           "quarnel/runtime/resource/query_result/query_result.proto"}) {
    EXPECT_NE(pool->FindFileByName(path), nullptr) << path;
  }
  EXPECT_NE(FindMessageInfo("quarnel.query_result.QueryResult"), nullptr);
  // An unknown name gives null instead of failing, so callers have to check the result.
  EXPECT_EQ(FindMessageInfo("ovex.rpc.Nothing"), nullptr);
}

TEST_F(SchemasTest, JsonNamesAreTheSchemas) {
  ovex::api::User user;
  // The parser accepts a field's JSON name and its schema name. Here both are access_token, so the
  // camel-case spelling below is an unknown field and is refused, although the table lists it in
  // lower_camel.
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(R"({"access_token":"t"})", &user).ok());
  EXPECT_EQ(user.access_token(), "t");
  EXPECT_FALSE(google::protobuf::util::JsonStringToMessage(R"({"accessToken":"t"})", &user).ok());

  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(ovex::rpc::Status(), &json).ok());
  // Fields at their default are left out, so an empty status prints as an empty object.
  EXPECT_EQ(json, "{}");
  ovex::rpc::Status status;
  status.set_code(5);
  // MessageToJsonString is documented to append to its output, so the text of the previous call
  // has to go first.
  json.clear();
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(status, &json).ok());
  EXPECT_EQ(json, R"({"code":5})");

  ovex::api::Account account;
  account.mutable_service_account()->set_client_email("a@b");
  json.clear();
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(account, &json).ok());
  // JSON names are set field by field: the outer one is camel case while the inner one keeps its
  // underscore.
  EXPECT_EQ(json, R"({"serviceAccount":{"client_email":"a@b"}})");
}

TEST_F(SchemasTest, EnumValuesPrintByNameElseByNumber) {
  using quarnel::utils::EnumValueName;
  EXPECT_EQ(EnumValueName(ovex::api::LaunchStage_descriptor(), 2), "ALPHA");
  EXPECT_EQ(EnumValueName(ovex::api::LaunchStage_descriptor(), 4), "GA");
  // 9 is not a value of the enum, so the number itself is printed in decimal; the same holds for 7
  // in View below.
  EXPECT_EQ(EnumValueName(ovex::api::LaunchStage_descriptor(), 9), "9");
  EXPECT_EQ(EnumValueName(quarnel::view::View_descriptor(), 7), "7");
  EXPECT_EQ(EnumValueName(quarnel::watch_type::WatchType_descriptor(), 1), "STATELESS");
}

}  // namespace
