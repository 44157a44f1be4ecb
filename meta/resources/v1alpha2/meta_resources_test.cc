// The meta service's resources (Service, Resource, Region with its two nested messages) and their
// change records, as the generic families see them: field tables, paths and their values, masks,
// difference masks, copies and merges, and the change schemas.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meta/resources/v1alpha2/resource/resource.h"
#include "plexum/common/types/meta.pb.h"
#include "plexum/meta/proto/v1alpha2/region.pb.h"
#include "plexum/meta/proto/v1alpha2/region.quarnel.h"
#include "plexum/meta/proto/v1alpha2/region_change.pb.h"
#include "plexum/meta/proto/v1alpha2/resource.pb.h"
#include "plexum/meta/proto/v1alpha2/resource_change.pb.h"
#include "plexum/meta/proto/v1alpha2/service.pb.h"
#include "plexum/meta/proto/v1alpha2/service_change.pb.h"
#include "runtime/object/field_mask.h"
#include "runtime/object/field_path.h"
#include "runtime/object/json.h"
#include "runtime/object/message_info.h"
#include "runtime/object/object_ext.h"
#include "runtime/object/string_backed.h"
#include "runtime/object/value.h"
#include "runtime/object/value_parse.h"
#include "runtime/resource/change.h"
#include "runtime/resource/descriptor.h"
#include "runtime/resource/name.h"
#include "schemas.h"

namespace ovex::meta::v1alpha2 {
namespace {

namespace pb = google::protobuf;
namespace qo = quarnel::object;
using qo::FieldKind;
using qo::FieldMask;
using qo::FieldPath;
using qo::StringKind;
using qo::Value;

// gRPC's numeric codes, kept as int to be compared with what StatusCode() gives. Below, a text
// that cannot be read gives 3, and filling an absent mask gives 13.
constexpr int kInvalidArgument = 3;
constexpr int kInternal = 13;

// Full protobuf name from the name inside the package ("Region.RegionLocation").
std::string Full(std::string_view short_name) {
  // The copy into std::string is needed: a literal and a string_view have no + between them.
  return "ovex.meta.v1alpha2." + std::string(short_name);
}

// Looks the tables up by full name on each call. The registered tables are handed back by
// reference, so tests may compare addresses: two calls with one name give the same object.
const qo::MessageInfo& Info(std::string_view short_name) {
  const qo::MessageInfo* info = qo::FindMessageInfo(Full(short_name));
  if (info == nullptr) {
    ADD_FAILURE() << "no tables for " << short_name;
    // A reference must be returned and there is no table to refer to, so the process ends here;
    // the failure above has already named the message.
    std::abort();
  }
  return *info;
}

// Parses a path that the test takes to be valid. Tests of failing paths call ParseFieldPath
// themselves and look at its error.
FieldPath P(std::string_view message, std::string_view text) {
  auto p = qo::ParseFieldPath(Info(message), text);
  if (!p.ok()) {
    ADD_FAILURE() << message << " " << text << ": " << p.error().Text();
    // The failure is recorded without ending the test, because a path has to be returned; selector
    // 0, the message's first field, fills the place. Results that follow such a failure say
    // nothing.
    return FieldPath::Terminal(Info(message), 0);
  }
  return *p;
}

// A record of the message from its text form; null for a null text.
std::unique_ptr<pb::Message> Record(std::string_view message, const char* text) {
  // Null passes through, so a table row with nullptr hands the code under test a null record,
  // while "" gives a record that exists and has nothing set. Several tests expect different
  // answers for the two.
  if (text == nullptr) return nullptr;
  // New() leaves ownership with the caller, so the pointer goes straight into a unique_ptr. The
  // prototype comes from the generated factory, so the record is of the compiled class.
  std::unique_ptr<pb::Message> m(
      pb::MessageFactory::generated_factory()->GetPrototype(Info(message).descriptor())->New());
  // EXPECT, since ASSERT cannot be used in a function that returns a value; the printed text
  // points at the row.
  EXPECT_TRUE(pb::TextFormat::ParseFromString(text, m.get())) << text;
  return m;
}

// The paths go in through P in the order given, so a row may use any spelling that a path accepts,
// and the order shows in String().
FieldMask Mask(std::string_view message, const std::vector<std::string>& texts) {
  FieldMask mask(Info(message));
  for (const std::string& t : texts) mask.AppendPath(P(message, t));
  return mask;
}

// Joins values as in 5|0|7. The separator is left out while nothing has been written, so one value
// whose text is empty reads the same as no value: both give "".
std::string Texts(const std::vector<Value>& values) {
  std::string out;
  for (const Value& v : values) out += (out.empty() ? "" : "|") + v.DebugString();
  return out;
}

// Equals, unlike Equivalent, tells an unset field from one set to its default where the field has
// presence, so metadata { } and no metadata are different records here. Repeated fields must also
// agree in order. Many expected texts below depend on both.
bool SameRecord(const pb::Message& a, const pb::Message& b) {
  return pb::util::MessageDifferencer::Equals(a, b);
}

// Every Meta field except labels, in Meta's order, under metadata.
constexpr char kMetaAllButLabels[] =
    "metadata.create_time, metadata.update_time, metadata.delete_time, metadata.uuid, "
    "metadata.tags, metadata.annotations, metadata.generation, metadata.resource_version, "
    "metadata.owner_references, metadata.shards, metadata.syncing, metadata.lifecycle";
// The Meta fields a client may set, under metadata.
constexpr char kMetaInputs[] =
    "metadata.tags, metadata.labels, metadata.annotations, metadata.generation, "
    "metadata.owner_references, metadata.shards";

class MetaResourcesTest : public ::testing::Test {
 protected:
  // Info and the descriptor lookups read the registries that this fills, so it runs once before
  // the first test of the suite.
  static void SetUpTestSuite() { quarnel::generated::RegisterAll(); }
};

// ---------------------------------------------------------------------------------------------
// Field tables

TEST_F(MetaResourcesTest, FieldTablesFollowDeclarationOrder) {
  // What one row demands of one field. The place of a row among those of its message is the
  // field's selector, so rows of a message must follow the schema's declaration order; rows of
  // different messages do not affect each other. element is kNone except for lists, target names
  // the resource whose names a string holds, and message_type the nested message; the last two are
  // "" where they do not apply.
  struct Row {
    const char* message;
    const char* name;
    int number;
    const char* json;
    std::vector<std::string> spellings;
    FieldKind kind;
    FieldKind element;
    StringKind string_kind;
    const char* target;
    const char* message_type;
  };
  const FieldKind kScalar = FieldKind::kScalar, kName = FieldKind::kName,
                  kMsg = FieldKind::kMessage, kList = FieldKind::kList, kNone = FieldKind::kNone;
  const StringKind kNo = StringKind::kNone;
  const char* region = "ovex.meta.v1alpha2.Region";
  // Selector and number are checked apart, since neither gives the other: Region's fields have
  // numbers one above their selectors, while dest in RegionConnectivityPreference is selector 0
  // with number 2 and Service's metadata is selector 4 with number 2.
  const std::vector<Row> rows = {
      {"Service",
       "name",
       1,
       "name",
       {"name"},
       kName,
       kNone,
       StringKind::kName,
       "ovex.meta.v1alpha2.Service",
       ""},
      {"Service",
       "display_name",
       3,
       "displayName",
       {"display_name", "displayName", "display-name"},
       kScalar,
       kNone,
       kNo,
       "",
       ""},
      {"Service",
       "current_version",
       4,
       "currentVersion",
       {"current_version", "currentVersion", "current-version"},
       kScalar,
       kNone,
       kNo,
       "",
       ""},
      {"Service",
       "all_versions",
       5,
       "allVersions",
       {"all_versions", "allVersions", "all-versions"},
       kList,
       kScalar,
       kNo,
       "",
       ""},
      {"Service", "metadata", 2, "metadata", {"metadata"}, kMsg, kNone, kNo, "", "ovex.types.Meta"},
      {"Resource",
       "name",
       1,
       "name",
       {"name"},
       kName,
       kNone,
       StringKind::kName,
       "ovex.meta.v1alpha2.Resource",
       ""},
      {"Resource",
       "plural_name",
       2,
       "pluralName",
       {"plural_name", "pluralName", "plural-name"},
       kScalar,
       kNone,
       kNo,
       "",
       ""},
      {"Resource", "fqn", 3, "fqn", {"fqn"}, kScalar, kNone, kNo, "", ""},
      {"Resource",
       "is_regional",
       4,
       "isRegional",
       {"is_regional", "isRegional", "is-regional"},
       kScalar,
       kNone,
       kNo,
       "",
       ""},
      {"Resource",
       "metadata",
       5,
       "metadata",
       {"metadata"},
       kMsg,
       kNone,
       kNo,
       "",
       "ovex.types.Meta"},
      {"Region", "name", 1, "name", {"name"}, kName, kNone, StringKind::kName, region, ""},
      {"Region", "title", 2, "title", {"title"}, kScalar, kNone, kNo, "", ""},
      {"Region", "domain", 3, "domain", {"domain"}, kScalar, kNone, kNo, "", ""},
      {"Region",
       "location",
       4,
       "location",
       {"location"},
       kMsg,
       kNone,
       kNo,
       "",
       "ovex.meta.v1alpha2.Region.RegionLocation"},
      {"Region",
       "is_default",
       5,
       "isDefault",
       {"is_default", "isDefault", "is-default"},
       kScalar,
       kNone,
       kNo,
       "",
       ""},
      {"Region",
       "connectivity_scores",
       6,
       "connectivityScores",
       {"connectivity_scores", "connectivityScores", "connectivity-scores"},
       kList,
       kMsg,
       kNo,
       "",
       "ovex.meta.v1alpha2.Region.RegionConnectivityPreference"},
      {"Region", "metadata", 7, "metadata", {"metadata"}, kMsg, kNone, kNo, "", "ovex.types.Meta"},
      {"Region.RegionLocation",
       "continent",
       1,
       "continent",
       {"continent"},
       kScalar,
       kNone,
       kNo,
       "",
       ""},
      {"Region.RegionLocation", "country", 2, "country", {"country"}, kScalar, kNone, kNo, "", ""},
      {"Region.RegionLocation",
       "agglomeration",
       3,
       "agglomeration",
       {"agglomeration"},
       kScalar,
       kNone,
       kNo,
       "",
       ""},
      {"Region.RegionLocation", "city", 4, "city", {"city"}, kScalar, kNone, kNo, "", ""},
      {"Region.RegionLocation", "cloud", 5, "cloud", {"cloud"}, kScalar, kNone, kNo, "", ""},
      {"Region.RegionConnectivityPreference",
       "dest",
       2,
       "dest",
       {"dest"},
       kName,
       kNone,
       StringKind::kReference,
       region,
       ""},
      {"Region.RegionConnectivityPreference",
       "score",
       3,
       "score",
       {"score"},
       kScalar,
       kNone,
       kNo,
       "",
       ""},
  };
  // Counts rows per message; a message not seen yet starts at 0. Region's fifth row, is_default,
  // thus gets selector 4, which the generated constant must equal at the end of the test.
  std::map<std::string, int> next_selector;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.message) + "." + r.name);
    const qo::MessageInfo& info = Info(r.message);
    const int selector = next_selector[r.message]++;
    // A surplus row would read past the table's end, so the test stops here.
    ASSERT_LT(selector, info.field_count);
    const qo::FieldInfo& f = info.field(selector);
    EXPECT_EQ(f.selector, selector);
    EXPECT_STREQ(f.proto_name, r.name);
    EXPECT_EQ(f.number, r.number);
    EXPECT_STREQ(f.lower_camel, r.json);
    std::vector<std::string> spellings;
    // spellings is an array of C strings ended by a null pointer and carries no length, so the
    // loop relies on that end.
    for (const char* const* s = f.spellings; *s != nullptr; ++s) spellings.emplace_back(*s);
    EXPECT_EQ(spellings, r.spellings);
    EXPECT_EQ(f.kind, r.kind);
    EXPECT_EQ(f.element_kind, r.element);
    EXPECT_EQ(f.string_kind, r.string_kind);
    EXPECT_STREQ(f.string_target, r.target);
    EXPECT_STREQ(f.message_type, r.message_type);
    EXPECT_FALSE(f.output_only);
    // -1 marks a field outside any oneof. The members of the change records, in a later test, have
    // 0.
    EXPECT_EQ(f.oneof_index, -1);
    // The schema agrees: declaration order, number and JSON name.
    const pb::FieldDescriptor* fd = info.descriptor()->field(selector);
    EXPECT_EQ(fd->name(), r.name);
    EXPECT_EQ(fd->number(), r.number);
    EXPECT_EQ(fd->json_name(), r.json);
  }
  // What holds for a message as a whole. n_name joins the names of nested messages with an
  // underscore and is what path errors print; p_name joins them without one and begins the
  // generated selector constants, as in RegionRegionLocation_FieldPathSelectorCloud.
  struct Message {
    const char* message;
    int fields;
    const char* n_name;
    const char* p_name;
  };
  for (const Message& m : std::vector<Message>{
           {"Service", 5, "Service", "Service"},
           {"Resource", 5, "Resource", "Resource"},
           {"Region", 7, "Region", "Region"},
           {"Region.RegionLocation", 5, "Region_RegionLocation", "RegionRegionLocation"},
           {"Region.RegionConnectivityPreference", 2, "Region_RegionConnectivityPreference",
            "RegionRegionConnectivityPreference"}}) {
    const qo::MessageInfo& info = Info(m.message);
    EXPECT_EQ(info.field_count, m.fields) << m.message;
    // Compares the rows used above with the declared count: a field added to the schema without a
    // row here passes the loop and fails at this line.
    EXPECT_EQ(next_selector[m.message], m.fields) << m.message;
    EXPECT_STREQ(info.n_name, m.n_name);
    EXPECT_STREQ(info.p_name, m.p_name);
    EXPECT_TRUE(info.has_families) << m.message;
    // Resources are the top-level messages of this table; a dot marks a nested one. Region must
    // have a resource, Region.RegionLocation must not.
    EXPECT_EQ(info.resource != nullptr, std::string(m.message).find('.') == std::string::npos);
  }
  // The generated selector names match the tables.
  EXPECT_EQ(Region_FieldPathSelectorIsDefault, 4);
  EXPECT_EQ(Region_FieldPathSelectorConnectivityScores, 5);
  EXPECT_EQ(Region_FieldPathSelectorMetadata, 6);
  EXPECT_EQ(RegionRegionConnectivityPreference_FieldPathSelectorDest, 0);
  EXPECT_EQ(RegionRegionLocation_FieldPathSelectorCloud, 4);
}

// Checks the file and position of each schema. index() gives a message's place among its siblings,
// so a message moved to another file or declared in another order is noticed even when its name is
// unchanged.
TEST_F(MetaResourcesTest, SchemasSitAtTheirPathsWithNestedIndexes) {
  struct Row {
    const char* message;
    const char* file;
    std::vector<int> index_path;
  };
  for (const Row& r : std::vector<Row>{
           {"Service", "plexum/meta/proto/v1alpha2/service.proto", {0}},
           {"Resource", "plexum/meta/proto/v1alpha2/resource.proto", {0}},
           {"Region", "plexum/meta/proto/v1alpha2/region.proto", {0}},
           {"Region.RegionLocation", "plexum/meta/proto/v1alpha2/region.proto", {0, 0}},
           {"Region.RegionConnectivityPreference",
            "plexum/meta/proto/v1alpha2/region.proto",
            {0, 1}},
       }) {
    const pb::Descriptor* d = Info(r.message).descriptor();
    EXPECT_EQ(d->file()->name(), r.file);
    std::vector<int> path;
    // Climbs from the message to its outermost parent and puts each index in front, so the result
    // reads from the outside in. RegionConnectivityPreference gives 1, then Region's 0 goes before
    // it: {0, 1}. Appending would give {1, 0}.
    for (const pb::Descriptor* at = d; at != nullptr; at = at->containing_type()) {
      path.insert(path.begin(), at->index());
    }
    EXPECT_EQ(path, r.index_path) << r.message;
  }
  // The JSON form follows declaration order: metadata (number 2) comes last.
  Service s;
  ASSERT_TRUE(pb::TextFormat::ParseFromString(
      R"(name: "services/s" display_name: "S" current_version: "v2" all_versions: "v1"
         metadata { uuid: "u" })",
      &s));
  auto json = qo::MessageToJson(s);
  ASSERT_TRUE(json.ok());
  // A single version is still a JSON list, and names come out in camel case, display_name as
  // displayName.
  EXPECT_EQ(*json,
            R"({"name":"services/s","displayName":"S","currentVersion":"v2","allVersions":["v1"],)"
            R"("metadata":{"uuid":"u"}})");
}

// ---------------------------------------------------------------------------------------------
// Field paths

TEST_F(MetaResourcesTest, PathSpellingsGiveOnePath) {
  // string and json are the path's two printed forms, whatever spelling was read. selector and
  // kind describe the first level only: metadata.labels.env is a sub path with selector 4, the one
  // of metadata. leaf tells whether the path ends in something without fields of its own: location
  // is terminal but no leaf, location.city a sub path and a leaf. A list follows its elements:
  // all_versions is a leaf, connectivity_scores is not.
  struct Case {
    const char* message;
    const char* text;
    const char* string;
    const char* json;
    int selector;
    FieldPath::Kind kind;
    bool leaf;
  };
  const auto kT = FieldPath::Kind::kTerminal, kS = FieldPath::Kind::kSub;
  const std::vector<Case> cases = {
      {"Service", "name", "name", "name", 0, kT, true},
      {"Service", "display_name", "display_name", "displayName", 1, kT, true},
      {"Service", "displayName", "display_name", "displayName", 1, kT, true},
      {"Service", "display-name", "display_name", "displayName", 1, kT, true},
      {"Service", "current-version", "current_version", "currentVersion", 2, kT, true},
      {"Service", "allVersions", "all_versions", "allVersions", 3, kT, true},
      {"Service", "metadata", "metadata", "metadata", 4, kT, false},
      {"Service", "metadata.labels.env", "metadata.labels.env", "metadata.labels.env", 4, kS, true},
      {"Service", "metadata.owner-references.name", "metadata.owner_references.name",
       "metadata.ownerReferences.name", 4, kS, true},
      {"Service", "metadata.lifecycle", "metadata.lifecycle", "metadata.lifecycle", 4, kS, false},
      {"Resource", "plural-name", "plural_name", "pluralName", 1, kT, true},
      {"Resource", "fqn", "fqn", "fqn", 2, kT, true},
      {"Resource", "isRegional", "is_regional", "isRegional", 3, kT, true},
      {"Resource", "metadata", "metadata", "metadata", 4, kT, false},
      {"Resource", "metadata.createTime", "metadata.create_time", "metadata.createTime", 4, kS,
       true},
      {"Region", "is_default", "is_default", "isDefault", 4, kT, true},
      {"Region", "isDefault", "is_default", "isDefault", 4, kT, true},
      {"Region", "is-default", "is_default", "isDefault", 4, kT, true},
      {"Region", "location", "location", "location", 3, kT, false},
      {"Region", "location.city", "location.city", "location.city", 3, kS, true},
      {"Region", "connectivity_scores", "connectivity_scores", "connectivityScores", 5, kT, false},
      {"Region", "connectivity-scores.score", "connectivity_scores.score",
       "connectivityScores.score", 5, kS, true},
      {"Region", "connectivityScores.dest", "connectivity_scores.dest", "connectivityScores.dest",
       5, kS, true},
      {"Region", "metadata", "metadata", "metadata", 6, kT, false},
      {"Region", "metadata.resource-version", "metadata.resource_version",
       "metadata.resourceVersion", 6, kS, true},
      {"Region.RegionLocation", "cloud", "cloud", "cloud", 4, kT, true},
      {"Region.RegionConnectivityPreference", "dest", "dest", "dest", 0, kT, true},
      {"Region.RegionConnectivityPreference", "score", "score", "score", 1, kT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " " + c.text);
    auto p = qo::ParseFieldPath(Info(c.message), c.text);
    // Stops before p is dereferenced, since a failed parse has no path to ask.
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_EQ(p->String(), c.string);
    EXPECT_EQ(p->JSONString(), c.json);
    EXPECT_EQ(p->selector(), c.selector);
    EXPECT_EQ(p->kind(), c.kind);
    EXPECT_EQ(p->IsLeaf(), c.leaf);
    // Compares addresses, not contents: the path must point at the registered table itself.
    EXPECT_EQ(&p->message(), &Info(c.message));
  }
  // A sub path holds the nested message's own path.
  const FieldPath score = P("Region", "connectivity-scores.score");
  // The outer selector is 5 in Region's table; the inner one is 1, counted afresh in the item's
  // table. A selector means nothing without the message it belongs to.
  EXPECT_EQ(&score.sub().message(), &Info("Region.RegionConnectivityPreference"));
  EXPECT_EQ(score.sub().selector(), RegionRegionConnectivityPreference_FieldPathSelectorScore);
  EXPECT_EQ(score.sub().kind(), FieldPath::Kind::kTerminal);
  // Equality is by structure: a path read from text and one built level by level with Sub and
  // Terminal must be the same.
  EXPECT_TRUE(P("Region", "location.city") ==
              FieldPath::Sub(Region_MessageInfo(), Region_FieldPathSelectorLocation,
                             FieldPath::Terminal(Region_RegionLocation_MessageInfo(),
                                                 RegionRegionLocation_FieldPathSelectorCity)));
  // The typed parser for Region takes the text alone, since its message is fixed, and must agree
  // with the generic one.
  auto typed = ParseRegion_FieldPath("isDefault");
  ASSERT_TRUE(typed.ok());
  EXPECT_EQ(typed->selector(), Region_FieldPathSelectorIsDefault);
}

TEST_F(MetaResourcesTest, PathFailuresNameTheSegmentsOfTheBuilderThatFailed) {
  // Each level reads its first segment and hands the rest to the nested message, and the error
  // quotes the segments that the failing level was given. location.town fails in RegionLocation
  // with 'town'; name.x fails in Region with all of 'name.x', since a name has no level below. A
  // trailing dot leaves an empty last segment, so "location." fails with ''. Spellings are exact,
  // so DisplayName and pluralname are unknown.
  struct Case {
    const char* message;
    const char* text;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"Service", "", "field path cannot be empty string"},
      {"Service", "DisplayName", "unknown field path 'DisplayName' for object Service"},
      {"Service", "display_Name", "unknown field path 'display_Name' for object Service"},
      {"Service", "name.x", "unknown field path 'name.x' for object Service"},
      {"Service", "all_versions.x", "unknown field path 'all_versions.x' for object Service"},
      {"Service", "metadata.x", "unknown field path 'x' for object Meta"},
      {"Service", "metadata.labels.env.x",
       "sub path for maps ('labels.env.x') are not supported (object Meta)"},
      {"Service", "a..b", "unknown field path 'a..b' for object Service"},
      {"Service", ".", "unknown field path '.' for object Service"},
      {"Service", "display_name.", "unknown field path 'display_name.' for object Service"},
      {"Resource", "pluralname", "unknown field path 'pluralname' for object Resource"},
      {"Resource", "is_regional.x", "unknown field path 'is_regional.x' for object Resource"},
      {"Region", "Location", "unknown field path 'Location' for object Region"},
      {"Region", "name.x", "unknown field path 'name.x' for object Region"},
      {"Region", "is-default.x", "unknown field path 'is-default.x' for object Region"},
      {"Region", "location.town", "unknown field path 'town' for object Region_RegionLocation"},
      {"Region", "location.city.x", "unknown field path 'city.x' for object Region_RegionLocation"},
      {"Region", "location.", "unknown field path '' for object Region_RegionLocation"},
      {"Region", "connectivity_scores.dest.x",
       "unknown field path 'dest.x' for object Region_RegionConnectivityPreference"},
      {"Region", "connectivityScores.Score",
       "unknown field path 'Score' for object Region_RegionConnectivityPreference"},
      {"Region", "metadata.", "unknown field path '' for object Meta"},
      {"Region.RegionLocation", "city.x",
       "unknown field path 'city.x' for object Region_RegionLocation"},
      {"Region.RegionConnectivityPreference", "destination",
       "unknown field path 'destination' for object Region_RegionConnectivityPreference"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " '" + c.text + "'");
    auto p = qo::ParseFieldPath(Info(c.message), c.text);
    ASSERT_FALSE(p.ok()) << p->String();
    // Message() is the text without the "rpc error: code" part that Text() puts in front of a
    // status error; the code is checked on its own.
    EXPECT_EQ(p.error().Message(), c.error);
    EXPECT_EQ(p.error().StatusCode(), kInvalidArgument);
  }
  // An empty list of segments fails in another way than the empty text in the first row: the
  // builder is already working on a message and names it by its n_name.
  for (const char* m :
       {"Service", "Region", "Region.RegionLocation", "Region.RegionConnectivityPreference"}) {
    auto p = qo::BuildFieldPath(Info(m), {});
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), std::string("empty field path for object ") + Info(m).n_name);
    EXPECT_EQ(p.error().StatusCode(), kInvalidArgument);
  }
}

TEST_F(MetaResourcesTest, DefaultsAndTypesPerPath) {
  // type is the name that a path's type prints, zero the text of its default value. A resource's
  // own name ends in #1 and a reference in #2, so name and dest differ although both hold Region
  // names. Names and messages default to null, lists and maps to empty ones, scalars to zero. A
  // path through a list has the type of the field at its end: connectivity_scores.score is int32,
  // not a list.
  struct Case {
    const char* message;
    const char* path;
    const char* type;
    const char* zero;  // DebugString of GetDefault
  };
  const std::vector<Case> cases = {
      {"Service", "name", "*ovex.meta.v1alpha2.Service#1", "<nil>"},
      {"Service", "display_name", "string", ""},
      {"Service", "all_versions", "[]string", "[]"},
      {"Service", "metadata", "*ovex.types.Meta", "<nil>"},
      {"Service", "metadata.labels", "map[string]string", "map[]"},
      {"Service", "metadata.labels.env", "string", ""},
      {"Service", "metadata.generation", "int64", "0"},
      {"Resource", "name", "*ovex.meta.v1alpha2.Resource#1", "<nil>"},
      {"Resource", "is_regional", "bool", "false"},
      {"Region", "name", "*ovex.meta.v1alpha2.Region#1", "<nil>"},
      {"Region", "title", "string", ""},
      {"Region", "location", "*ovex.meta.v1alpha2.Region.RegionLocation", "<nil>"},
      {"Region", "location.city", "string", ""},
      {"Region", "is_default", "bool", "false"},
      {"Region", "connectivity_scores", "[]*ovex.meta.v1alpha2.Region.RegionConnectivityPreference",
       "[]"},
      {"Region", "connectivity_scores.dest", "*ovex.meta.v1alpha2.Region#2", "<nil>"},
      {"Region", "connectivity_scores.score", "int32", "0"},
      {"Region", "metadata", "*ovex.types.Meta", "<nil>"},
      {"Region.RegionConnectivityPreference", "dest", "*ovex.meta.v1alpha2.Region#2", "<nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " " + c.path);
    const FieldPath p = P(c.message, c.path);
    EXPECT_EQ(p.Type().Name(), c.type);
    const Value zero = p.GetDefault();
    // Even a null default carries the full type, so a null name can be told from a null message or
    // from the name of another resource.
    EXPECT_TRUE(zero.type() == p.Type());
    EXPECT_EQ(zero.DebugString(), c.zero);
  }
}

TEST_F(MetaResourcesTest, GetReadsEveryValueAndGetSingleOne) {
  // Three items that differ in what they leave unset: the first and third have no dest, the second
  // no score. This is what separates values that are skipped from values that read as zero in the
  // rows below.
  auto three = Record("Region", R"(
      title: ""
      connectivity_scores { score: 5 }
      connectivity_scores { dest: "regions/b" }
      connectivity_scores { score: 7 })");
  auto two = Record("Region", "connectivity_scores { score: 5 } connectivity_scores { score: 7 }");
  auto bare = Record("Region", "");
  // single is checked even where found is false. When a message on the way is absent, or a list on
  // the way is empty, there is nothing to print but <no value>; a name or message that is reached
  // and unset prints <nil>.
  struct Case {
    const char* message;
    const char* path;
    const pb::Message* record;
    const char* get;     // values joined with "|"
    const char* single;  // DebugString of GetSingle's value
    bool found;
  };
  auto service = Record("Service", R"(all_versions: "v1" all_versions: "v2")");
  // Reading scores from three gives 5|0|7: a scalar left unset counts as its zero. Reading dest
  // gives the second item's name alone, as null names are left out. GetSingle looks at the first
  // item and goes no further: its dest is null, so found is false although another item has one.
  // An existing record answers for its scalars, so title is found and empty on bare; on a null
  // record it is not found.
  const std::vector<Case> cases = {
      {"Region", "connectivity_scores.score", three.get(), "5|0|7", "5", true},
      {"Region", "connectivity_scores.dest", three.get(), "regions/b", "<nil>", false},
      {"Region", "connectivity_scores.score", two.get(), "5|7", "5", true},
      {"Region", "connectivity_scores.score", bare.get(), "", "<no value>", false},
      {"Region", "connectivity_scores", bare.get(), "", "[]", false},
      {"Region", "connectivity_scores", two.get(), "score: 5|score: 7", "[score: 5 score: 7]",
       true},
      {"Region", "title", bare.get(), "", "", true},
      {"Region", "title", nullptr, "", "", false},
      {"Region", "is_default", bare.get(), "false", "false", true},
      {"Region", "name", bare.get(), "", "<nil>", false},
      {"Region", "location", bare.get(), "", "<nil>", false},
      {"Region", "location.city", bare.get(), "", "<no value>", false},
      {"Region", "location.city", nullptr, "", "<no value>", false},
      {"Region", "metadata.labels.env", bare.get(), "", "<no value>", false},
      {"Service", "display_name", service.get(), "", "", true},
      {"Service", "name", service.get(), "", "<nil>", false},
      {"Service", "all_versions", service.get(), "v1|v2", "[v1 v2]", true},
      {"Service", "all_versions", nullptr, "", "[]", false},
      {"Service", "metadata", nullptr, "", "<nil>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " " + c.path + (c.record ? "" : " on null"));
    const FieldPath p = P(c.message, c.path);
    EXPECT_EQ(Texts(p.Get(c.record)), c.get);
    auto [value, found] = p.GetSingle(c.record);
    EXPECT_EQ(value.DebugString(), c.single);
    EXPECT_EQ(found, c.found);
  }
  // The values read through connectivity_scores.dest are Region references.
  const auto dests = P("Region", "connectivity_scores.dest").Get(three.get());
  ASSERT_EQ(dests.size(), 1u);
  EXPECT_EQ(dests[0].type().string_kind, StringKind::kReference);
}

// ClearValue reaches each item of a list but keeps the items: clearing score in two preferences
// leaves two, the second now empty. A map path removes the one entry, env, and leaves k. A path
// that ends at location removes the message itself, while one that ends at its city leaves cloud
// in place.
TEST_F(MetaResourcesTest, ClearValueThroughNestedMessagesAndLists) {
  struct Case {
    const char* path;
    const char* before;
    const char* after;
  };
  const std::vector<Case> cases = {
      {"connectivity_scores.score",
       R"(connectivity_scores { dest: "regions/a" score: 5 } connectivity_scores { score: 7 })",
       R"(connectivity_scores { dest: "regions/a" } connectivity_scores { })"},
      {"connectivity_scores.dest",
       R"(connectivity_scores { dest: "regions/a" score: 5 } connectivity_scores { })",
       R"(connectivity_scores { score: 5 } connectivity_scores { })"},
      {"connectivity_scores", R"(title: "t" connectivity_scores { score: 5 })", R"(title: "t")"},
      {"location.city", R"(title: "t")", R"(title: "t")"},
      {"location.city", R"(location { city: "c" cloud: "k" })", R"(location { cloud: "k" })"},
      {"location", R"(location { city: "c" })", ""},
      {"name", R"(name: "regions/a" title: "t")", R"(title: "t")"},
      {"is_default", R"(is_default: true)", ""},
      {"metadata.labels.env",
       R"(metadata { labels { key: "env" value: "p" } labels { key: "k" value: "v" } })",
       R"(metadata { labels { key: "k" value: "v" } })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " on " + c.before);
    // The record is changed in place, so each row parses a new one.
    auto record = Record("Region", c.before);
    P("Region", c.path).ClearValue(record.get());
    auto want = Record("Region", c.after);
    EXPECT_TRUE(SameRecord(*record, *want)) << record->ShortDebugString();
    P("Region", c.path).ClearValue(nullptr);  // a null record is left alone
  }
  // A location cleared through a sub path stays absent.
  Region r;
  // Clearing must not create the message on its way, as a call of mutable_location would; the
  // presence check below shows it.
  P("Region", "location.city").ClearValue(&r);
  EXPECT_FALSE(r.has_location());
}

// Splitting gives one terminal path per message passed, each in the table of its own message. A
// map and its key count as one step: metadata.labels.env gives metadata and labels.env, not three
// parts, whereas metadata.owner_references.name goes through Meta and OwnerReference and gives
// three.
TEST_F(MetaResourcesTest, SplitIntoTerminalPathsOnePerLevel) {
  struct Case {
    const char* message;
    const char* path;
    std::vector<std::pair<const char*, const char*>> parts;  // (message n_name, String)
  };
  const std::vector<Case> cases = {
      {"Region", "location.city", {{"Region", "location"}, {"Region_RegionLocation", "city"}}},
      {"Region",
       "connectivity_scores.dest",
       {{"Region", "connectivity_scores"}, {"Region_RegionConnectivityPreference", "dest"}}},
      {"Service", "metadata.labels.env", {{"Service", "metadata"}, {"Meta", "labels.env"}}},
      {"Service",
       "metadata.owner_references.name",
       {{"Service", "metadata"}, {"Meta", "owner_references"}, {"OwnerReference", "name"}}},
      {"Region", "title", {{"Region", "title"}}},
      {"Region", "metadata", {{"Region", "metadata"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto parts = P(c.message, c.path).SplitIntoTerminalIPaths();
    // Fatal, because the loop indexes both lists by the same i.
    ASSERT_EQ(parts.size(), c.parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_STREQ(parts[i].message().n_name, c.parts[i].first);
      EXPECT_EQ(parts[i].String(), c.parts[i].second);
      EXPECT_NE(parts[i].kind(), FieldPath::Kind::kSub);
    }
  }
}

TEST_F(MetaResourcesTest, SetToCreatesNestedMessagesOnTheWay) {
  // before and after show what else a write touches: city is replaced beside an unchanged cloud, a
  // list is replaced as a whole rather than extended (items with scores 1 and 9 give way to one
  // item), and metadata and its labels are created when a map entry is set in a record that has
  // none.
  struct Case {
    const char* message;
    const char* path;
    const char* value;
    const char* before;
    const char* after;
  };
  const std::vector<Case> cases = {
      {"Region", "location.city", R"("Paris")", "", R"(location { city: "Paris" })"},
      {"Region", "location.city", R"("Lyon")", R"(location { city: "Paris" cloud: "k" })",
       R"(location { city: "Lyon" cloud: "k" })"},
      {"Region", "name", R"("regions/eu")", "", R"(name: "regions/eu")"},
      {"Region", "connectivity_scores", R"([{"dest":"regions/a","score":2}])",
       R"(connectivity_scores { score: 1 } connectivity_scores { score: 9 })",
       R"(connectivity_scores { dest: "regions/a" score: 2 })"},
      {"Region", "metadata.labels.env", R"("prod")", R"(title: "t")",
       R"(title: "t" metadata { labels { key: "env" value: "prod" } })"},
      {"Service", "metadata.labels.env", R"("prod")", "",
       R"(metadata { labels { key: "env" value: "prod" } })"},
      {"Service", "all_versions", R"(["b","a"])", R"(all_versions: "x")",
       R"(all_versions: "b" all_versions: "a")"},
      {"Resource", "is_regional", "true", "", "is_regional: true"},
      {"Region.RegionConnectivityPreference", "dest", R"("regions/x")", "score: 3",
       R"(dest: "regions/x" score: 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " " + c.path + " = " + c.value);
    auto v = qo::ParseMessageFieldPathValue(Info(c.message), c.path, c.value);
    ASSERT_TRUE(v.ok()) << v.error().Text();
    auto record = Record(c.message, c.before);
    // SetTo ends the process when it refuses a path, as the next test shows, so the rows here hold
    // no path that goes on past a list.
    v->SetTo(*record);
    auto want = Record(c.message, c.after);
    EXPECT_TRUE(SameRecord(*record, *want)) << record->ShortDebugString();
  }
}

// A path through a list names no single item, so there is no one place to write. Parsing the path
// and the value still works; the refusal comes with the write.
TEST_F(MetaResourcesTest, SetToThroughTheListOfPreferencesIsRefused) {
  auto v = qo::ParseMessageFieldPathValue(Info("Region"), "connectivity_scores.score", "4");
  ASSERT_TRUE(v.ok());
  Region r;
  r.add_connectivity_scores()->set_score(1);
  // EXPECT_EXIT runs the call in a child process and wants exit code 2 with this text on its
  // standard error; the test's own r stays as it is. The mask's Set, tested below, returns the
  // same refusal as an error instead.
  EXPECT_EXIT(v->SetTo(r), ::testing::ExitedWithCode(2),
              "FieldPath setter is unsupported for array subpaths");
}

TEST_F(MetaResourcesTest, CompareWithOrdersByValueAndNamesByText) {
  // order sets the value against the record's: -1 when the value is the lesser. Null names sort
  // first: null against null is 0, null against services/a is -1. A null record reads as zeros, so
  // "" against it is 0 and "b" is 1. Lists, messages and paths through a list have no order:
  // comparable is false, and the 0 beside it does not mean equal, as score 5 against a record
  // without preferences shows.
  struct Case {
    const char* message;
    const char* path;
    const char* value;   // JSON; nullptr: the path's default (a null name)
    const char* record;  // nullptr: a null record
    int order;
    bool comparable;
  };
  // The first differing byte decides: regions/a-b comes before regions/a.b because '-' is the byte
  // before '.', and regions/a before regions/ab because it ends first. The row with 2147483647
  // against -2147483648 calls for a true comparison, since their difference does not fit in int32.
  const std::vector<Case> cases = {
      {"Service", "name", R"("services/a")", R"(name: "services/b")", -1, true},
      {"Service", "name", R"("services/b")", R"(name: "services/b")", 0, true},
      {"Service", "name", nullptr, "", 0, true},
      {"Service", "name", nullptr, R"(name: "services/a")", -1, true},
      {"Service", "name", R"("services/a")", nullptr, 1, true},
      {"Service", "name", R"("services/a")", "", 1, true},
      // Text order, not id order: "a/" sorts after "a." byte-wise.
      {"Resource", "name", R"("services/a/resources/B")", R"(name: "services/a.b/resources/A")", 1,
       true},
      {"Region", "name", R"("regions/a")", R"(name: "regions/ab")", -1, true},
      {"Region", "name", R"("regions/a-b")", R"(name: "regions/a.b")", -1, true},
      {"Service", "display_name", R"("b")", nullptr, 1, true},
      {"Service", "display_name", R"("")", nullptr, 0, true},
      {"Service", "all_versions", R"(["a"])", R"(all_versions: "a")", 0, false},
      {"Service", "all_versions", R"([])", nullptr, 0, false},
      {"Service", "metadata", R"({})", R"(metadata {})", 0, false},
      {"Service", "metadata.labels.env", R"("b")",
       R"(metadata { labels { key: "env" value: "a" } })", 1, true},
      {"Resource", "is_regional", "true", "is_regional: false", 1, true},
      {"Resource", "is_regional", "true", nullptr, 1, true},
      {"Resource", "is_regional", "false", "is_regional: true", -1, true},
      {"Region", "title", R"("b")", nullptr, 1, true},
      {"Region", "is_default", "false", "is_default: true", -1, true},
      {"Region", "location", R"({"city":"a"})", R"(location { city: "a" })", 0, false},
      {"Region", "location.city", R"("a")", "", 1, true},
      {"Region", "location.city", R"("a")", nullptr, 1, true},
      {"Region", "location.city", R"("a")", R"(location { city: "b" })", -1, true},
      {"Region", "connectivity_scores", R"([])", "", 0, false},
      {"Region", "connectivity_scores.score", "5", R"(connectivity_scores { score: 5 })", 0, false},
      {"Region", "connectivity_scores.score", "5", "", 0, false},
      {"Region.RegionConnectivityPreference", "dest", R"("regions/a")", R"(dest: "regions/b")", -1,
       true},
      {"Region.RegionConnectivityPreference", "dest", nullptr, "score: 1", 0, true},
      {"Region.RegionConnectivityPreference", "dest", R"("regions/a")", "", 1, true},
      {"Region.RegionConnectivityPreference", "score", "-1", "score: 5", -1, true},
      {"Region.RegionConnectivityPreference", "score", "2147483647", "score: -2147483648", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " " + c.path + " " + (c.value ? c.value : "null") +
                 " vs " + (c.record ? c.record : "null record"));
    const FieldPath p = P(c.message, c.path);
    // Filled by exactly one of the branches below and read after them.
    std::optional<qo::FieldPathValue> v;
    if (c.value == nullptr) {
      // A null name is made from the path's own default, so it carries the path's type and
      // CompareWith is given a typed null.
      v.emplace(p.WithIValue(p.GetDefault()));
    } else {
      auto parsed = qo::ParseFieldPathValue(p, c.value);
      ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
      v.emplace(*parsed);
    }
    auto record = Record(c.message, c.record);
    const auto [order, comparable] = v->CompareWith(record.get());
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(comparable, c.comparable);
  }
}

// ---------------------------------------------------------------------------------------------
// Values from text

TEST_F(MetaResourcesTest, PathValuesParseAsJsonOfThePathType) {
  // want is the whole text of a value but only the start of an error. Rows that stop after "from
  // regions/abc: " leave the JSON parser's wording open; rows that go on with "rpc error" fix the
  // name parser's text as well.
  struct Case {
    const char* message;
    const char* path;
    const char* text;
    const char* want;  // DebugString of the value, or the start of the error message
    bool ok;
  };
  // The text is JSON for the path's type, so a name or string needs quotes and a bool must not
  // have them. Scores stop at int32: -2147483648 passes and 2147483648, one above the largest,
  // fails. In the row whose name ends in a newline the error holds both forms: the input as given,
  // with a backslash and an n, then the decoded name with a real newline. Names inside a list item
  // are checked too, as the row with nowhere shows.
  const std::vector<Case> cases = {
      {"Region", "name", R"("regions/abc")", "regions/abc", true},
      {"Region", "name", R"("regions/eu_west.1-a")", "regions/eu_west.1-a", true},
      {"Region", "name", R"("regions/-")", "regions/-", true},
      {"Region", "name", "regions/abc",
       "error parsing Region field path value from regions/abc: ", false},
      {"Region", "name", R"("places/x")",
       "error parsing Region field path value from \"places/x\": rpc error: code = "
       "InvalidArgument desc = unable to parse 'places/x' as Region name",
       false},
      {"Region", "name", R"("regions/.eu")",
       "error parsing Region field path value from \"regions/.eu\": rpc error: code = "
       "InvalidArgument desc = unable to parse 'regions/.eu' as Region name",
       false},
      {"Region", "name", R"("regions/a/b")",
       "error parsing Region field path value from \"regions/a/b\": rpc error: code = "
       "InvalidArgument desc = unable to parse 'regions/a/b' as Region name",
       false},
      {"Region", "name", R"("regions/a\n")",
       "error parsing Region field path value from \"regions/a\\n\": rpc error: code = "
       "InvalidArgument desc = unable to parse 'regions/a\n' as Region name",
       false},
      {"Region", "connectivity_scores.dest", R"("regions/b")", "regions/b", true},
      {"Region", "connectivity_scores.dest", R"("services/b")",
       "error parsing Region field path value from \"services/b\": rpc error: code = "
       "InvalidArgument desc = unable to parse 'services/b' as Region name",
       false},
      {"Region", "is_default", "true", "true", true},
      {"Region", "is_default", R"("true")",
       "error parsing Region field path value from \"true\": ", false},
      {"Region", "is_default", "yes", "error parsing Region field path value from yes: ", false},
      {"Region", "title", R"("Europe")", "Europe", true},
      {"Region", "title", "Europe", "error parsing Region field path value from Europe: ", false},
      {"Region", "connectivity_scores.score", "-2147483648", "-2147483648", true},
      {"Region", "connectivity_scores.score", "2147483648",
       "error parsing Region field path value from 2147483648: ", false},
      {"Region", "location", R"({"city":"Paris"})", R"(city: "Paris")", true},
      {"Region", "location", R"({"town":"Paris"})",
       R"(error parsing Region field path value from {"town":"Paris"}: )", false},
      {"Region", "location.city", R"("Paris")", "Paris", true},
      {"Region", "connectivity_scores", R"([{"dest":"regions/a","score":1}])",
       R"([dest: "regions/a" score: 1])", true},
      {"Region", "connectivity_scores", R"([{"dest":"nowhere"}])",
       "error parsing Region field path value from [{\"dest\":\"nowhere\"}]: could not construct "
       "nowhere from *region.Reference: rpc error: code = InvalidArgument desc = unable to parse "
       "'nowhere' as Region name",
       false},
      {"Region", "Location", "{}", "unknown field path 'Location' for object Region", false},
      {"Region", "metadata.x", "1", "unknown field path 'x' for object Meta", false},
      {"Service", "name", R"("services/a-b.c")", "services/a-b.c", true},
      {"Service", "name", R"("services/a_b")",
       "error parsing Service field path value from \"services/a_b\": rpc error: code = "
       "InvalidArgument desc = unable to parse 'services/a_b' as Service name",
       false},
      {"Service", "all_versions", R"(["v1","v2"])", "[v1 v2]", true},
      {"Service", "metadata.labels.env", R"("prod")", "prod", true},
      {"Resource", "name", R"("services/s1/resources/Probe")", "services/s1/resources/Probe", true},
      {"Resource", "name", R"("services/s1/resources/Probe1")",
       "error parsing Resource field path value from \"services/s1/resources/Probe1\": rpc error: "
       "code = InvalidArgument desc = unable to parse 'services/s1/resources/Probe1' as Resource "
       "name",
       false},
      {"Resource", "is_regional", "1", "error parsing Resource field path value from 1: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " " + c.path + " = " + c.text);
    auto v = qo::ParseMessageFieldPathValue(Info(c.message), c.path, c.text);
    if (c.ok) {
      ASSERT_TRUE(v.ok()) << v.error().Text();
      EXPECT_EQ(v->GetRawValue().DebugString(), c.want);
      // A value is typed by its path, not by what its JSON text looks like.
      EXPECT_TRUE(v->GetRawValue().type() == v->path().Type());
      EXPECT_EQ(v->path().String(), P(c.message, c.path).String());
    } else {
      ASSERT_FALSE(v.ok()) << v->GetRawValue().DebugString();
      // Compares just as many characters as want has; a message shorter than want differs and
      // fails.
      EXPECT_EQ(v.error().Message().substr(0, std::string_view(c.want).size()), c.want)
          << v.error().Message();
      EXPECT_EQ(v.error().StatusCode(), kInvalidArgument);
    }
  }
  // A value through connectivity_scores.dest is a sub-path value holding a Region reference.
  auto dest = ParseRegion_FieldPathValue("connectivity_scores.dest", R"("regions/b")");
  ASSERT_TRUE(dest.ok());
  EXPECT_EQ(dest->path().kind(), FieldPath::Kind::kSub);
  EXPECT_EQ(dest->GetRawValue().type().string_kind, StringKind::kReference);
  EXPECT_EQ(dest->GetRawValue().type().string_target, "ovex.meta.v1alpha2.Region");
}

TEST_F(MetaResourcesTest, ArraysOfValuesAndArrayItems) {
  // Two readings of a text for one path. An array of values holds whole values of the path's type,
  // so for the list connectivity_scores it is a list of lists: [[{"score":1}],[]] gives two
  // values, and [{"score":1}] is refused. An array item is one element, so it needs a path that
  // ends in a list: title is refused, and so is connectivity_scores.score, whose type is int32
  // even though it passes through a list.
  struct Case {
    bool items;  // array item (true) or array of values (false)
    const char* message;
    const char* path;
    const char* text;
    const char* want;  // values joined with "|", or the start of the error message
    bool ok;
  };
  const std::vector<Case> cases = {
      {false, "Service", "display_name", R"(["b","a"])", "b|a", true},
      {false, "Region", "connectivity_scores.score", "[1,2]", "1|2", true},
      {false, "Region", "connectivity_scores", R"([[{"score":1}],[]])", "[score: 1]|[]", true},
      {false, "Region", "connectivity_scores", R"([{"score":1}])",
       R"(error parsing Region field path array of values from [{"score":1}]: )", false},
      {false, "Region", "name", R"(["regions/a","nope"])",
       "error parsing Region field path array of values from [\"regions/a\",\"nope\"]: rpc error: "
       "code = InvalidArgument desc = unable to parse 'nope' as Region name",
       false},
      {false, "Service", "all_versions", R"([["a"],["b","c"]])", "[a]|[b c]", true},
      {true, "Region", "connectivity_scores", R"({"dest":"regions/a","score":3})",
       R"(dest: "regions/a" score: 3)", true},
      {true, "Service", "all_versions", R"("v2")", "v2", true},
      {true, "Region", "metadata.tags", R"("t")", "t", true},
      {true, "Region", "title", R"("x")",
       R"(error parsing Region field path array item value from "x": )", false},
      {true, "Region", "connectivity_scores.score", "1",
       "error parsing Region field path array item value from 1: ", false},
      {true, "Resource", "is_regional", "true",
       "error parsing Resource field path array item value from true: ", false},
      {true, "Service", "all_versions", "2",
       "error parsing Service field path array item value from 2: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.items ? "item " : "values ") + c.message + " " + c.path + " = " +
                 c.text);
    std::string got;
    // The two branches get results of different types; got and error bring them to one form for
    // the checks below. A row that parses leaves error without a value.
    std::optional<quarnel::utils::Error> error;
    if (c.items) {
      auto v = qo::ParseMessageFieldPathArrayItemValue(Info(c.message), c.path, c.text);
      if (v.ok())
        got = v->GetRawItemValue().DebugString();
      else
        error = v.error();
    } else {
      auto v = qo::ParseMessageFieldPathArrayOfValues(Info(c.message), c.path, c.text);
      if (v.ok())
        got = Texts(v->GetRawValues());
      else
        error = v.error();
    }
    if (c.ok) {
      ASSERT_FALSE(error.has_value()) << error->Text();
      EXPECT_EQ(got, c.want);
    } else {
      ASSERT_TRUE(error.has_value()) << got;
      EXPECT_EQ(error->Message().substr(0, std::string_view(c.want).size()), c.want)
          << error->Message();
      EXPECT_EQ(error->StatusCode(), kInvalidArgument);
    }
  }
  auto typed = ParseRegion_FieldPathArrayOfValues("connectivity_scores.score", "[1,2]");
  ASSERT_TRUE(typed.ok());
  EXPECT_EQ(typed->path().kind(), FieldPath::Kind::kSub);
  ASSERT_EQ(typed->GetRawValues().size(), 2u);
  // Each element has the scalar's type, as if it had been parsed on its own.
  EXPECT_EQ(typed->GetRawValues()[1].type().base, qo::ValueType::Base::kInt32);
}

TEST_F(MetaResourcesTest, ContainsValueMatchesWholeItems) {
  // An item matches when all its fields do: the stored preference for regions/b has score 1, so
  // {"dest":"regions/b"} without a score does not match it. The item is no filter on just the
  // fields it gives.
  struct Case {
    const char* message;
    const char* path;
    const char* item;
    const char* record;  // nullptr: a null record
    bool contains;
  };
  // The item that one row must find, regions/b with score 1, stands second, so a look at the first
  // item alone would miss it.
  const char* prefs = R"(connectivity_scores { dest: "regions/a" score: 3 }
                         connectivity_scores { dest: "regions/b" score: 1 })";
  const std::vector<Case> cases = {
      {"Region", "connectivity_scores", R"({"dest":"regions/b","score":1})", prefs, true},
      {"Region", "connectivity_scores", R"({"dest":"regions/b","score":2})", prefs, false},
      {"Region", "connectivity_scores", R"({"dest":"regions/b"})", prefs, false},
      {"Region", "connectivity_scores", R"({"score":1})", "", false},
      {"Region", "connectivity_scores", R"({"score":1})", nullptr, false},
      {"Region", "metadata.tags", R"("t")", R"(metadata { tags: "t" })", true},
      {"Region", "metadata.tags", R"("t")", "", false},
      {"Service", "all_versions", R"("v2")", R"(all_versions: "v1" all_versions: "v2")", true},
      {"Service", "all_versions", R"("v2")", R"(all_versions: "v3")", false},
      {"Service", "all_versions", R"("v2")", "", false},
      {"Service", "all_versions", R"("v2")", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.item + " in " + (c.record ? c.record : "null"));
    auto item = qo::ParseMessageFieldPathArrayItemValue(Info(c.message), c.path, c.item);
    ASSERT_TRUE(item.ok()) << item.error().Text();
    // A null row stays null here, and a null record contains nothing.
    auto record = Record(c.message, c.record);
    EXPECT_EQ(item->ContainsValue(record.get()), c.contains);
  }
}

// ---------------------------------------------------------------------------------------------
// Field masks

TEST_F(MetaResourcesTest, FullMasksListEveryFieldInSelectorOrder) {
  struct Case {
    const char* message;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"Service", "name, display_name, current_version, all_versions, metadata"},
           {"Resource", "name, plural_name, fqn, is_regional, metadata"},
           {"Region", "name, title, domain, location, is_default, connectivity_scores, metadata"},
           {"Region.RegionLocation", "continent, country, agglomeration, city, cloud"},
           {"Region.RegionConnectivityPreference", "dest, score"},
       }) {
    const FieldMask full = FieldMask::Full(Info(c.message));
    EXPECT_EQ(full.String(), c.text);
    EXPECT_TRUE(full.IsFull()) << c.message;
    // A full mask is made of whole fields: location appears once, not as its five strings.
    for (const FieldPath& p : full.paths()) EXPECT_EQ(p.kind(), FieldPath::Kind::kTerminal);
    // The difference of a record and a null one is the same mask.
    auto empty = Record(c.message, "");
    // The record is empty, yet each of its fields is named: against null, the difference rests on
    // the record's existence, not on its contents.
    EXPECT_EQ(qo::MakeDiffFieldMask(Info(c.message), empty.get(), nullptr).String(), c.text);
  }
  // The generated helpers must agree with the generic mask, for Region and for its nested
  // messages.
  EXPECT_EQ(FullRegion_FieldMask().String(), FieldMask::Full(Info("Region")).String());
  EXPECT_EQ(FullRegion_RegionConnectivityPreference_FieldMask().String(), "dest, score");
  EXPECT_EQ(FullRegion_RegionLocation_FieldMask().PathsCount(), 5);
}

// To be full, a mask needs each field of the message by a terminal path. Naming dest and score one
// by one does not stand for connectivity_scores, although they are all it holds. Order and
// repetition make no difference: the second row runs backwards and has name twice. Twice score is
// two paths for a message of two fields and still not full, so the number of paths alone does not
// decide.
TEST_F(MetaResourcesTest, IsFullCountsTerminalPathsOnly) {
  struct Case {
    const char* message;
    std::vector<std::string> paths;
    bool full;
  };
  const std::vector<Case> cases = {
      {"Region",
       {"name", "title", "domain", "location", "is_default", "connectivity_scores.dest",
        "connectivity_scores.score", "metadata"},
       false},
      {"Region",
       {"metadata", "connectivity_scores", "is_default", "location", "domain", "title", "name",
        "name"},
       true},
      {"Region.RegionConnectivityPreference", {"score", "dest"}, true},
      {"Region.RegionConnectivityPreference", {"score", "score"}, false},
      {"Service", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Mask(c.message, c.paths).IsFull(), c.full) << Mask(c.message, c.paths).String();
  }
  // Absent and empty are two states: an absent mask prints <nil>, one without paths prints
  // nothing. Neither is full.
  EXPECT_FALSE(FieldMask::Absent(Info("Service")).IsFull());
  EXPECT_EQ(FieldMask::Absent(Info("Service")).String(), "<nil>");
  EXPECT_EQ(FieldMask(Info("Service")).String(), "");
}

TEST_F(MetaResourcesTest, SubtractRemovesWhatTheOtherMaskCovers) {
  struct Case {
    const char* message;
    std::vector<std::string> mask;
    std::vector<std::string> other;  // {"*"}: the full mask
    std::string want;
  };
  // A path in the other mask that covers one here removes it, as location removes location.city.
  // One that goes deeper breaks the whole field up: location minus location.city leaves the four
  // other strings in selector order, and the full Service mask minus metadata.labels leaves Meta's
  // twelve other fields. One that does not meet it changes nothing. Repeated paths go together:
  // city, cloud, city minus city is cloud.
  const std::vector<Case> cases = {
      {"Service",
       {"*"},
       {"metadata.labels"},
       "name, display_name, current_version, all_versions, " + std::string(kMetaAllButLabels)},
      {"Service", {"metadata.labels", "name"}, {"metadata"}, "name"},
      {"Service", {"metadata.labels", "metadata.tags"}, {"metadata.tags"}, "metadata.labels"},
      {"Region",
       {"connectivity_scores"},
       {"connectivity_scores.dest"},
       "connectivity_scores.score"},
      {"Region",
       {"location"},
       {"location.city"},
       "location.continent, location.country, location.agglomeration, location.cloud"},
      {"Region", {"title", "location.city"}, {"location"}, "title"},
      {"Region", {"title", "domain"}, {"location.city"}, "title, domain"},
      {"Region", {"location.city", "title"}, {"location.city"}, "title"},
      {"Region", {"*"}, {"*"}, "<nil>"},
      {"Region", {"title"}, {}, "title"},
      {"Region.RegionLocation", {"city", "cloud", "city"}, {"city"}, "cloud"},
      {"Region.RegionLocation", {"city"}, {"city"}, "<nil>"},
  };
  // A lone "*" is this test's mark for the full mask; it does not reach the path parser.
  auto build = [](const char* message, const std::vector<std::string>& paths) {
    if (paths.size() == 1 && paths[0] == "*") return FieldMask::Full(Info(message));
    return Mask(message, paths);
  };
  for (const Case& c : cases) {
    const FieldMask mask = build(c.message, c.mask), other = build(c.message, c.other);
    const FieldMask left = mask.Subtract(other);
    EXPECT_EQ(left.String(), c.want) << mask.String() << " minus " << other.String();
    // A subtraction that leaves nothing gives an absent mask rather than an empty one. The
    // difference matters to whoever uses the result next: Project keeps nothing under an empty
    // mask and everything under an absent one.
    EXPECT_EQ(left.is_absent(), c.want == "<nil>");
  }
  // Absent masks count as empty.
  EXPECT_TRUE(FieldMask::Absent(Info("Region")).Subtract(Mask("Region", {"title"})).is_absent());
  EXPECT_EQ(Mask("Region", {"title"}).Subtract(FieldMask::Absent(Info("Region"))).String(),
            "title");
}

TEST_F(MetaResourcesTest, FilterInputFieldsNarrowsMetadataOnly) {
  struct Case {
    const char* message;
    std::vector<std::string> mask;  // {"*"}: the full mask
    std::string want;
  };
  const std::string inputs = kMetaInputs;
  // metadata as a whole gives way, in its own place, to the six fields a client may set: the mask
  // title, metadata, domain keeps title before them and domain after. Paths already inside
  // metadata are kept or dropped one by one: labels and owner_references.name stay, while uuid,
  // syncing.regions and lifecycle.state go. The nested Region messages, which have no metadata,
  // come back unchanged.
  const std::vector<Case> cases = {
      {"Service", {"*"}, "name, display_name, current_version, all_versions, " + inputs},
      {"Resource", {"*"}, "name, plural_name, fqn, is_regional, " + inputs},
      {"Region",
       {"*"},
       "name, title, domain, location, is_default, connectivity_scores, " + inputs},
      {"Region", {}, ""},
      {"Region",
       {"location.city", "connectivity_scores.score"},
       "location.city, connectivity_scores.score"},
      {"Region", {"title", "metadata", "domain"}, "title, " + inputs + ", domain"},
      {"Service",
       {"metadata.labels", "metadata.create_time", "metadata.owner_references.name",
        "metadata.syncing.regions", "metadata.lifecycle", "metadata.lifecycle.state",
        "metadata.uuid"},
       "metadata.labels, metadata.owner_references.name"},
      {"Region.RegionLocation", {"*"}, "continent, country, agglomeration, city, cloud"},
      {"Region.RegionConnectivityPreference", {"dest"}, "dest"},
  };
  for (const Case& c : cases) {
    const FieldMask mask = c.mask.size() == 1 && c.mask[0] == "*" ? FieldMask::Full(Info(c.message))
                                                                  : Mask(c.message, c.mask);
    const FieldMask filtered = mask.FilterInputFields();
    EXPECT_EQ(filtered.String(), c.want) << c.message << ": " << mask.String();
    // Unlike a subtraction, filtering leaves an empty mask empty and does not turn it absent.
    EXPECT_FALSE(filtered.is_absent());
  }
  // Why: Meta holds output-only fields; the nested Region messages hold none.
  EXPECT_TRUE(qo::IsNarrowedOnInput(Info("Region").field(Region_FieldPathSelectorMetadata)));
  EXPECT_FALSE(qo::IsNarrowedOnInput(Info("Region").field(Region_FieldPathSelectorLocation)));
  EXPECT_FALSE(
      qo::IsNarrowedOnInput(Info("Region").field(Region_FieldPathSelectorConnectivityScores)));
}

TEST_F(MetaResourcesTest, ProjectKeepsOnlyMaskedFields) {
  struct Case {
    const char* message;
    std::vector<std::string> mask;
    const char* source;
    const char* want;
  };
  const char* region = R"(
      name: "regions/eu" title: "Europe" domain: "eu.example"
      location { continent: "EU" city: "Paris" }
      connectivity_scores { dest: "regions/a" score: 3 }
      connectivity_scores { }
      connectivity_scores { dest: "regions/b" score: 5 }
      metadata { uuid: "u" labels { key: "k" value: "v" } })";
  // A projection through a list keeps the number of items: of three preferences, the second
  // without fields, the scores give 3, an empty item and 5. A parent beside its child wins, so
  // location.city with location keeps continent too. Where the source lacks the message or the
  // list, nothing is made for it: location.city from a record with only a title gives an empty
  // record, not an empty location.
  const std::vector<Case> cases = {
      {"Region",
       {"connectivity_scores.score"},
       region,
       "connectivity_scores { score: 3 } connectivity_scores { } connectivity_scores { score: 5 }"},
      {"Region",
       {"location.city", "name"},
       region,
       R"(name: "regions/eu" location { city: "Paris" })"},
      {"Region", {"location.city"}, R"(title: "t")", ""},
      {"Region",
       {"location.city", "location"},
       region,
       R"(location { continent: "EU" city: "Paris" })"},
      {"Region", {"metadata.labels"}, region, R"(metadata { labels { key: "k" value: "v" } })"},
      {"Region", {"connectivity_scores.dest"}, R"(title: "t")", ""},
      {"Region", {}, region, ""},
      {"Service",
       {"all_versions", "metadata.uuid"},
       R"(display_name: "d" all_versions: "v1" metadata { uuid: "u" tags: "t" })",
       R"(all_versions: "v1" metadata { uuid: "u" })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Mask(c.message, c.mask).String());
    auto source = Record(c.message, c.source);
    auto got = Mask(c.message, c.mask).Project(source.get());
    // Fatal, since got is dereferenced below. An empty mask must give an empty record, not null.
    ASSERT_NE(got, nullptr);
    auto want = Record(c.message, c.want);
    EXPECT_TRUE(SameRecord(*got, *want)) << got->ShortDebugString();
  }
  EXPECT_EQ(Mask("Region", {"title"}).Project(nullptr), nullptr);
  auto source = Record("Region", region);
  // An absent mask restricts nothing and copies the whole source, where the empty mask in the rows
  // gives an empty record.
  auto whole = FieldMask::Absent(Info("Region")).Project(source.get());
  EXPECT_TRUE(SameRecord(*whole, *source));
}

TEST_F(MetaResourcesTest, SetCopiesMaskedFieldsEmptinessIncluded) {
  struct Case {
    const char* message;
    std::vector<std::string> mask;
    const char* target;
    const char* source;  // nullptr: a null source
    const char* want;
    // False by default, so only the one row that is refused states it.
    bool refused = false;
  };
  // An unset source field is copied like any other: display_name is cleared from an empty source
  // and from a null one alike. A sub path goes only as far as the source does: metadata.labels
  // leaves the target's labels alone when the source has no metadata, but clears them when it has
  // metadata without labels, and metadata { } remains.
  const std::vector<Case> cases = {
      {"Service",
       {"display_name"},
       R"(display_name: "old" current_version: "1")",
       "",
       R"(current_version: "1")"},
      {"Service", {"display_name"}, R"(display_name: "old")", nullptr, ""},
      {"Service",
       {"metadata.labels"},
       R"(metadata { uuid: "u" labels { key: "k" value: "v" } })",
       R"(display_name: "d")",
       R"(metadata { uuid: "u" labels { key: "k" value: "v" } })"},
      {"Service",
       {"metadata.labels"},
       R"(metadata { uuid: "u" labels { key: "k" value: "v" } })",
       R"(metadata { labels { key: "x" value: "y" } })",
       R"(metadata { uuid: "u" labels { key: "x" value: "y" } })"},
      {"Region",
       {"location.city"},
       "",
       R"(location { city: "Paris" cloud: "k" })",
       R"(location { city: "Paris" })"},
      {"Region",
       {"location.city"},
       R"(location { city: "Lyon" })",
       "",
       R"(location { city: "Lyon" })"},
      {"Region", {"connectivity_scores"}, R"(connectivity_scores { score: 1 })", "", ""},
      {"Region",
       {"name", "location"},
       R"(name: "regions/a" location { city: "c" } title: "t")",
       "",
       R"(title: "t")"},
      {"Region",
       {"metadata.labels"},
       R"(metadata { labels { key: "k" value: "v" } })",
       R"(metadata { uuid: "u" })",
       R"(metadata { })"},
      // A value found through the list of preferences cannot be written: the call is refused and
      // the target keeps what it held; an empty list gives nothing to write.
      {"Region",
       {"title", "connectivity_scores.score"},
       R"(connectivity_scores { score: 1 })",
       R"(title: "t" connectivity_scores { score: 9 })",
       R"(connectivity_scores { score: 1 })",
       true},
      {"Region",
       {"connectivity_scores.score"},
       R"(connectivity_scores { score: 1 })",
       "",
       R"(connectivity_scores { score: 1 })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Mask(c.message, c.mask).String() + " from " + (c.source ? c.source : "null"));
    auto target = Record(c.message, c.target);
    auto source = Record(c.message, c.source);
    auto refused = Mask(c.message, c.mask).Set(*target, source.get());
    EXPECT_EQ(refused.has_value(), c.refused);
    if (refused) {
      EXPECT_EQ(refused->Text(), "FieldPath setter is unsupported for array subpaths");
    }
    // Compared in the refused row too: title stands first in that mask, and its absence from the
    // target shows that nothing was written before the refusal.
    auto want = Record(c.message, c.want);
    EXPECT_TRUE(SameRecord(*target, *want)) << target->ShortDebugString();
  }
}

TEST_F(MetaResourcesTest, MaskExchangeForms) {
  // At the first text that does not parse the error comes back and the paths before it stay.
  Region_FieldMask mask;
  // title goes in first so that the last check of this block can show it gone: reading a proto
  // mask replaces the old paths. The reading stops at nowhere, so name is in and domain is not.
  mask.AppendPath(P("Region", "title"));
  pb::FieldMask proto;
  proto.add_paths("name");
  proto.add_paths("nowhere");
  proto.add_paths("domain");
  auto err = mask.FromProtoFieldMask(proto);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "unknown field path 'nowhere' for object Region");
  EXPECT_EQ(err->StatusCode(), kInvalidArgument);
  EXPECT_EQ(mask.String(), "name");

  // An absent mask has nowhere to put paths. The proto still holds the bad path nowhere, yet the
  // error is about the target, so the target is checked before the paths are read.
  auto absent = FieldMask::Absent(Info("Region"));
  err = absent.FromProtoFieldMask(proto);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "target field mask is nil");
  EXPECT_EQ(err->StatusCode(), kInternal);

  const FieldMask empty(Info("Region"));
  // Without paths there are no bytes to write, and the JSON has no "paths" key.
  EXPECT_EQ(empty.MarshalJSON(), "{}");
  EXPECT_EQ(empty.Marshal(), "");
  EXPECT_EQ(empty.Size(), 0u);
  // The two states differ in the store's form too: absent is a null value, empty an array with
  // nothing in it.
  EXPECT_TRUE(FieldMask::Absent(Info("Region")).EncodeFirestore().is_null());
  ASSERT_NE(empty.EncodeFirestore().array_value(), nullptr);
  EXPECT_TRUE(empty.EncodeFirestore().array_value()->empty());

  // Read in kebab and camel spelling, written in the schema's snake case. That holds for the JSON
  // as well, which is an object with a list and not the single camelCase string of protobuf's own
  // JSON mapping.
  const FieldMask two = Mask("Region", {"connectivity-scores.score", "isDefault"});
  EXPECT_EQ(two.ToProtoFieldMask().ShortDebugString(),
            R"(paths: "connectivity_scores.score" paths: "is_default")");
  EXPECT_EQ(two.MarshalJSON(), R"({"paths":["connectivity_scores.score","is_default"]})");

  // Store form: appended, not replaced; a value that is not a string reads as "".
  FieldMask stored = Mask("Region", {"name"});
  qo::DocumentValue names{qo::DocumentValue::Array{qo::DocumentValue{std::string("name")}}};
  // Decoding name into a mask that already has name leaves it there twice.
  EXPECT_FALSE(stored.DecodeFirestore(names).has_value());
  EXPECT_EQ(stored.String(), "name, name");
  // The second element is a default value, not a string. It is taken for an empty path, which
  // fails, but title before it has already been appended and stays.
  qo::DocumentValue odd{
      qo::DocumentValue::Array{qo::DocumentValue{std::string("title")}, qo::DocumentValue{}}};
  err = stored.DecodeFirestore(odd);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "field path cannot be empty string");
  EXPECT_EQ(err->StatusCode(), kInvalidArgument);
  EXPECT_EQ(stored.String(), "name, name, title");

  // One flag occurrence adds one path; a bad one adds nothing.
  Region_FieldMask flags;
  // SetFromCliFlag returns an optional error, so no value here means that the flag was accepted.
  EXPECT_FALSE(flags.SetFromCliFlag("location.city").has_value());
  EXPECT_TRUE(flags.SetFromCliFlag("location.town").has_value());
  EXPECT_EQ(flags.String(), "location.city");
}

TEST_F(MetaResourcesTest, MaskJsonWithoutPathsEmptiesTheMask) {
  // A JSON null reads as a mask record without paths, as an object without "paths" does.
  for (const char* json : {"{}", R"({"paths":null})", "null"}) {
    // Starts with title in the mask, so that an empty result shows the old paths were dropped, not
    // merely that none were added.
    FieldMask mask = Mask("Region", {"title"});
    auto err = mask.UnmarshalJSON(json);
    EXPECT_FALSE(err.has_value()) << json << ": " << err->Text();
    EXPECT_EQ(mask.String(), "") << json;
  }
  // Even well-formed JSON with a known path is refused when there is no mask to fill.
  FieldMask absent = FieldMask::Absent(Info("Region"));
  auto err = absent.UnmarshalJSON(R"({"paths":["title"]})");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "target field mask is nil");
  EXPECT_EQ(err->StatusCode(), kInternal);
}

TEST_F(MetaResourcesTest, ResetLeavesAnAbsentMaskAbsent) {
  FieldMask absent = FieldMask::Absent(Info("Region"));
  // Must not turn the mask into an empty one: a later Project would then go from copying
  // everything to keeping nothing.
  absent.Reset();
  EXPECT_TRUE(absent.is_absent());
  EXPECT_EQ(absent.String(), "<nil>");
  FieldMask present = Mask("Region", {"title"});
  present.Reset();
  EXPECT_EQ(present.String(), "");
}

TEST_F(MetaResourcesTest, BoundaryWalkerChecksNamesReferencesAndMasks) {
  struct Case {
    const char* message;
    const char* text;
    const char* want;   // the record after the walk; nullptr: the walk fails
    const char* error;  // the failure's message
  };
  // The walk goes through nested messages, list items and the members of a change record, and
  // checks each name against the resource of its own field: regions/eu passes as a Region name but
  // fails in ServiceChange. Good names are left as they are; mask paths are rewritten to the
  // schema's spelling, isDefault to is_default. They are read against the changed resource, so
  // location.town fails in Region's location.
  const std::vector<Case> cases = {
      {"Region", R"(name: "regions/eu" connectivity_scores { dest: "regions/us" })",
       R"(name: "regions/eu" connectivity_scores { dest: "regions/us" })", ""},
      {"Region",
       R"(connectivity_scores { dest: "regions/us" } connectivity_scores { dest: "x/y" })", nullptr,
       "unable to parse 'x/y' as Region name"},
      {"Region", R"(name: "services/x")", nullptr, "unable to parse 'services/x' as Region name"},
      {"Region", R"(name: "regions/a\n")", nullptr, "unable to parse 'regions/a\n' as Region name"},
      {"Service", R"(name: "services/a_b")", nullptr,
       "unable to parse 'services/a_b' as Service name"},
      {"Resource", R"(name: "services/s")", nullptr,
       "unable to parse 'services/s' as Resource name"},
      {"RegionChange",
       R"(modified { name: "regions/eu"
                     field_mask { paths: "isDefault" paths: "connectivity-scores.dest" } })",
       R"(modified { name: "regions/eu"
                     field_mask { paths: "is_default" paths: "connectivity_scores.dest" } })",
       ""},
      {"RegionChange", R"(modified { field_mask { paths: "location.town" } })", nullptr,
       "unknown field path 'town' for object Region_RegionLocation"},
      {"ServiceChange", R"(removed { name: "regions/eu" })", nullptr,
       "unable to parse 'regions/eu' as Service name"},
      {"ResourceChange", R"(added { resource { name: "services/s/resources/Probe" } })",
       R"(added { resource { name: "services/s/resources/Probe" } })", ""},
      {"ResourceChange", R"(current { resource { name: "services/s/resources/P1" } })", nullptr,
       "unable to parse 'services/s/resources/P1' as Resource name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + ": " + c.text);
    auto record = Record(c.message, c.text);
    auto err = qo::NormalizeStringBackedFields(*record);
    // After a failure the record's contents are not compared, so the test promises nothing about
    // them.
    if (c.want == nullptr) {
      ASSERT_TRUE(err.has_value()) << record->ShortDebugString();
      // The message is the name or path parser's own and does not say where in the record the text
      // stood.
      EXPECT_EQ(err->Message(), c.error);
      EXPECT_EQ(err->StatusCode(), kInvalidArgument);
    } else {
      ASSERT_FALSE(err.has_value()) << err->Text();
      auto want = Record(c.message, c.want);
      EXPECT_TRUE(SameRecord(*record, *want)) << record->ShortDebugString();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Difference masks, copies and merges

TEST_F(MetaResourcesTest, DiffMasksVisitFieldsInSelectorOrder) {
  struct Case {
    const char* message;
    const char* a;  // nullptr: a null record
    const char* b;
    const char* want;
  };
  const char* service = R"(name: "services/s" display_name: "S" all_versions: "v1"
                           metadata { labels { key: "k" value: "v" } })";
  // How deep a path goes depends on presence. With metadata on both sides the difference is taken
  // inside it and gives metadata.labels; with it on one side only, the whole field is named, even
  // for an empty location against none. When all five strings of location differ, their paths fold
  // into location; three of five stay apart. Lists are compared whole and in order, so a, b
  // against b, a gives all_versions. Null against a present record names all fields, null against
  // null none.
  const std::vector<Case> cases = {
      {"Service", service, service, ""},
      {"Service", service, nullptr, "name, display_name, current_version, all_versions, metadata"},
      {"Service", nullptr, service, "name, display_name, current_version, all_versions, metadata"},
      {"Service", nullptr, nullptr, ""},
      {"Service", R"(metadata { labels { key: "k" value: "v" } })",
       R"(metadata { labels { key: "k" value: "w" } })", "metadata.labels"},
      {"Service", R"(metadata { labels { key: "k" value: "v" } })", "", "metadata"},
      {"Service", R"(metadata { })", R"(metadata { uuid: "u" tags: "t" })",
       "metadata.uuid, metadata.tags"},
      {"Service", R"(all_versions: "a" all_versions: "b")",
       R"(all_versions: "b" all_versions: "a")", "all_versions"},
      {"Service", R"(all_versions: "a")", R"(all_versions: "a" all_versions: "a")", "all_versions"},
      {"Service", R"(name: "services/a")", "", "name"},
      {"Service", R"(name: "services/a")", R"(name: "services/a")", ""},
      {"Resource", R"(fqn: "x" is_regional: true metadata { })", R"(fqn: "y" metadata { })",
       "fqn, is_regional"},
      {"Region", R"(connectivity_scores { dest: "regions/a" score: 1 })",
       R"(connectivity_scores { dest: "regions/a" score: 2 })", "connectivity_scores"},
      {"Region", R"(connectivity_scores { score: 1 })",
       R"(connectivity_scores { score: 1 } connectivity_scores { score: 1 })",
       "connectivity_scores"},
      {"Region", R"(connectivity_scores { dest: "regions/a" })",
       R"(connectivity_scores { dest: "regions/a" })", ""},
      {"Region", R"(location { continent: "EU" city: "Paris" })",
       R"(location { continent: "EU" city: "Lyon" })", "location.city"},
      {"Region", R"(location { city: "Paris" cloud: "x" })",
       R"(location { city: "Lyon" country: "FR" })",
       "location.country, location.city, location.cloud"},
      {"Region",
       R"(location { continent: "a" country: "a" agglomeration: "a" city: "a" cloud: "a" })",
       R"(location { continent: "b" country: "b" agglomeration: "b" city: "b" cloud: "b" })",
       "location"},
      {"Region", R"(location { city: "Paris" })", R"(title: "t")", "title, location"},
      {"Region", R"(location { })", "", "location"},
      {"Region", R"(title: "t")", R"(title: "t")", ""},
      {"Region",
       R"(name: "regions/a" title: "a" domain: "a" location { city: "a" } is_default: true
          connectivity_scores { score: 1 } metadata { uuid: "a" })",
       R"(name: "regions/b" title: "b" domain: "b" location { } metadata { })",
       "name, title, domain, location.city, is_default, connectivity_scores, metadata.uuid"},
      {"Region.RegionConnectivityPreference", "score: 1", R"(dest: "regions/a" score: 1)", "dest"},
      {"Region.RegionConnectivityPreference", R"(dest: "regions/a")",
       R"(dest: "regions/b" score: 2)", "dest, score"},
      {"Region.RegionLocation", R"(city: "a")", R"(city: "a")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + ": " + (c.a ? c.a : "null") + " vs " +
                 (c.b ? c.b : "null"));
    auto a = Record(c.message, c.a);
    auto b = Record(c.message, c.b);
    const FieldMask diff = qo::MakeDiffFieldMask(Info(c.message), a.get(), b.get());
    EXPECT_EQ(diff.String(), c.want);
    // No difference is an empty mask, not an absent one, which Project would take for no
    // restriction.
    EXPECT_FALSE(diff.is_absent());
  }
}

TEST_F(MetaResourcesTest, CloneSharesNothingWithItsSource) {
  Region source;
  ASSERT_TRUE(pb::TextFormat::ParseFromString(
      R"(name: "regions/eu" title: "Europe" location { city: "Paris" } is_default: true
         connectivity_scores { dest: "regions/us" score: 3 }
         connectivity_scores { }
         metadata { labels { key: "k" value: "v" } tags: "t" })",
      &source));
  // A copy by value, taken before the clone is changed, to compare the source with at the end.
  const Region before = source;
  auto copy = qo::Clone(&source);
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(SameRecord(*copy, source));
  // The generic difference must find the two equal as well, apart from protobuf's own comparison.
  EXPECT_TRUE(qo::MakeDiffFieldMask(Info("Region"), copy.get(), &source).paths().empty());

  // The clone has the class of its source, so the cast down to Region holds.
  auto* c = static_cast<Region*>(copy.get());
  // The changes below reach different kinds of storage: a string, a nested message, a list item,
  // the list itself, a map and a list inside Meta. If the clone shared one of them with its
  // source, the comparison with before would fail.
  c->set_name("regions/other");
  c->mutable_location()->set_city("Lyon");
  c->mutable_connectivity_scores(0)->set_dest("regions/other");
  c->add_connectivity_scores()->set_score(9);
  (*c->mutable_metadata()->mutable_labels())["k"] = "changed";
  c->mutable_metadata()->add_tags("u");
  EXPECT_TRUE(SameRecord(source, before)) << source.ShortDebugString();

  EXPECT_EQ(qo::Clone(nullptr), nullptr);
  // A nested message, which is no resource, is cloned by the same call.
  Region_RegionConnectivityPreference pref;
  pref.set_dest("regions/us");
  auto pref_copy = qo::Clone(&pref);
  EXPECT_EQ(static_cast<Region_RegionConnectivityPreference*>(pref_copy.get())->dest(),
            "regions/us");
}

TEST_F(MetaResourcesTest, MergeFollowsTheRuleOfEachFieldKind) {
  // want is the receiver after the merge. Presence in the source decides for nested messages:
  // location { } counts as given and overwrites all five strings with nothing, whereas a source
  // without location leaves the receiver's as it is. Lists and maps grow: tags x and y both
  // remain, and so do the labels a and b.
  struct Case {
    const char* message;
    const char* receiver;
    const char* source;  // nullptr: a null source
    const char* want;
  };
  const std::vector<Case> cases = {
      // Scalars and names are always overwritten, emptiness included.
      {"Service", R"(name: "services/a" display_name: "A")", R"(current_version: "2")",
       R"(current_version: "2")"},
      {"Service", R"(name: "services/a")", R"(name: "services/b")", R"(name: "services/b")"},
      // Versions are appended when missing; duplicates in the source are added once.
      {"Service", R"(all_versions: "a")",
       R"(all_versions: "a" all_versions: "b" all_versions: "b")",
       R"(all_versions: "a" all_versions: "b")"},
      {"Service", R"(all_versions: "c" all_versions: "a")",
       R"(all_versions: "a" all_versions: "b")",
       R"(all_versions: "c" all_versions: "a" all_versions: "b")"},
      // A null source clears names, strings and flags; lists and messages stay.
      {"Service",
       R"(name: "services/a" display_name: "A" current_version: "1" all_versions: "v1"
          metadata { uuid: "u" })",
       nullptr, R"(all_versions: "v1" metadata { uuid: "u" })"},
      {"Resource",
       R"(name: "services/s/resources/R" plural_name: "Rs" fqn: "f" is_regional: true
          metadata { tags: "t" })",
       nullptr, R"(metadata { tags: "t" })"},
      {"Region",
       R"(name: "regions/a" title: "t" domain: "d" location { city: "c" } is_default: true
          connectivity_scores { score: 1 } metadata { uuid: "u" })",
       nullptr,
       R"(location { city: "c" } connectivity_scores { score: 1 } metadata { uuid: "u" })"},
      // Preferences are whole items: another score makes another item, the receiver's first.
      {"Region", R"(connectivity_scores { dest: "regions/a" score: 1 })",
       R"(connectivity_scores { dest: "regions/a" score: 2 })",
       R"(connectivity_scores { dest: "regions/a" score: 1 }
          connectivity_scores { dest: "regions/a" score: 2 })"},
      {"Region", R"(connectivity_scores { dest: "regions/a" score: 1 } connectivity_scores { })",
       R"(connectivity_scores { } connectivity_scores { dest: "regions/a" score: 1 })",
       R"(connectivity_scores { dest: "regions/a" score: 1 } connectivity_scores { })"},
      // The location is merged field by field, which overwrites all five strings.
      {"Region", R"(location { continent: "EU" city: "Paris" })", R"(location { city: "Lyon" })",
       R"(location { city: "Lyon" })"},
      {"Region", R"(location { city: "Paris" })", R"(title: "t")",
       R"(title: "t" location { city: "Paris" })"},
      {"Region", "", R"(location { })", R"(location { })"},
      {"Region", R"(location { city: "Paris" cloud: "k" })", R"(location { })", R"(location { })"},
      {"Region", R"(metadata { labels { key: "a" value: "1" } tags: "x" })",
       R"(metadata { labels { key: "b" value: "2" } tags: "y" })",
       R"(metadata { labels { key: "a" value: "1" } labels { key: "b" value: "2" } tags: "x"
                     tags: "y" })"},
      // The reference of a preference is cleared when the source has none.
      {"Region.RegionConnectivityPreference", R"(dest: "regions/a" score: 3)", "score: 4",
       "score: 4"},
      {"Region.RegionConnectivityPreference", "score: 3", R"(dest: "regions/b")",
       R"(dest: "regions/b")"},
      {"Region.RegionLocation", R"(continent: "EU" cloud: "k")", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + ": " + (c.source ? c.source : "null") + " into " +
                 c.receiver);
    auto receiver = Record(c.message, c.receiver);
    auto source = Record(c.message, c.source);
    // The receiver is a reference and must exist; the source is a pointer, since null is a case of
    // its own.
    qo::Merge(*receiver, source.get());
    auto want = Record(c.message, c.want);
    EXPECT_TRUE(SameRecord(*receiver, *want)) << receiver->ShortDebugString();
  }

  // Metadata merged into a receiver without one equals a merge into an empty Meta.
  Service source;
  // The source repeats the tag t, so both merges below have a duplicate to deal with.
  ASSERT_TRUE(pb::TextFormat::ParseFromString(
      R"(metadata { tags: "t" tags: "t" labels { key: "k" value: "v" }
                    owner_references { name: "o" kind: "K" } generation: 4 })",
      &source));
  Service receiver;
  qo::Merge(receiver, &source);
  ovex::types::Meta into_empty;
  // Merges the Meta alone into one that starts empty. The result is the measure for the receiver
  // above, which had no metadata field at all.
  qo::Merge(into_empty, &source.metadata());
  EXPECT_TRUE(receiver.has_metadata());
  EXPECT_TRUE(SameRecord(receiver.metadata(), into_empty)) << receiver.ShortDebugString();

  // The merged source is left as it was and shares nothing with the receiver.
  Region r, s;
  s.add_connectivity_scores()->set_dest("regions/x");
  qo::Merge(r, &s);
  // Changes the merged item, not the source's; if the item were shared, regions/y would appear in
  // s.
  r.mutable_connectivity_scores(0)->set_dest("regions/y");
  EXPECT_EQ(s.connectivity_scores(0).dest(), "regions/x");
}

// ---------------------------------------------------------------------------------------------
// Change records

TEST_F(MetaResourcesTest, AResourceNameFormsItsFullyQualifiedTypeName) {
  const auto* d = quarnel::resource::DescriptorOf("ovex.meta.v1alpha2.Resource");
  // d is dereferenced in the loop, so a missing descriptor ends the test here.
  ASSERT_NE(d, nullptr);
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"services/svc1/resources/Probe", "svc1/Probe"},
           {"services/-/resources/Foo", "-/Foo"},  // a wildcard is copied like any id
       }) {
    auto name = d->ParseResourceName(text);
    ASSERT_TRUE(name.ok()) << text;
    // The service id and the resource id joined by a slash; the fixed segments services and
    // resources are dropped.
    EXPECT_EQ(FormResourceFullyQualifiedTypeName(*name), want);
  }
}

TEST_F(MetaResourcesTest, ChangeRecordSchemas) {
  // singular is the message's name, field the spelling of the resource inside the variants and in
  // the file name: Region is carried as region and declared in region_change.proto. One set of
  // tables thus describes all three change records.
  struct Res {
    const char* singular;
    const char* field;  // the resource's field in the variants
  };
  struct Member {
    const char* name;
    int number;
    const char* variant;
  };
  struct VariantField {
    const char* variant;
    const char* name;  // "<r>": the resource's field
    int number;
    const char* json;
    const char* type;  // "<R>": the resource message
  };
  // Compared by position with both the fields and the nested types, so the order of these rows is
  // part of what is tested.
  const std::vector<Member> members = {{"added", 1, "Added"},
                                       {"modified", 2, "Modified"},
                                       {"current", 4, "Current"},
                                       {"removed", 3, "Removed"}};
  // Rows of one variant stand in its declaration order, as in the field tables at the top.
  // Modified and Removed have a name field of their own; Added and Current do not, but carry the
  // resource, which has one.
  const std::vector<VariantField> fields = {
      {"Added", "<r>", 1, "<r>", "<R>"},
      {"Added", "view_index", 2, "viewIndex", "int32"},
      {"Modified", "name", 1, "name", "string"},
      {"Modified", "<r>", 2, "<r>", "<R>"},
      {"Modified", "field_mask", 3, "fieldMask", "google.protobuf.FieldMask"},
      {"Modified", "previous_view_index", 4, "previousViewIndex", "int32"},
      {"Modified", "view_index", 5, "viewIndex", "int32"},
      {"Current", "<r>", 1, "<r>", "<R>"},
      {"Removed", "name", 1, "name", "string"},
      {"Removed", "view_index", 2, "viewIndex", "int32"},
  };
  for (const Res& res :
       std::vector<Res>{{"Service", "service"}, {"Resource", "resource"}, {"Region", "region"}}) {
    SCOPED_TRACE(res.singular);
    const std::string resource_full = Full(res.singular);
    const std::string change_full = resource_full + "Change";
    const qo::MessageInfo& info = Info(std::string(res.singular) + "Change");
    const pb::Descriptor* d = info.descriptor();
    EXPECT_EQ(d->file()->name(),
              std::string("plexum/meta/proto/v1alpha2/") + res.field + "_change.proto");
    EXPECT_EQ(d->index(), 0);
    EXPECT_EQ(info.change_of, resource_full);
    // These counts are fatal checks, because the loop below indexes the oneof, the fields and the
    // nested types without testing.
    ASSERT_EQ(d->oneof_decl_count(), 1);
    EXPECT_EQ(d->oneof_decl(0)->name(), "change_type");
    ASSERT_EQ(d->field_count(), 4);
    ASSERT_EQ(info.field_count, 4);
    ASSERT_EQ(d->nested_type_count(), 4);
    for (int i = 0; i < 4; ++i) {
      const pb::FieldDescriptor* fd = d->field(i);
      EXPECT_EQ(fd->name(), members[i].name);
      EXPECT_EQ(fd->number(), members[i].number) << fd->name();
      EXPECT_EQ(fd->json_name(), members[i].name);
      // The four belong to one oneof, so a change record holds at most one of them, and setting
      // one clears the one before.
      EXPECT_EQ(fd->containing_oneof(), d->oneof_decl(0));
      EXPECT_EQ(fd->message_type()->full_name(), change_full + "." + members[i].variant);
      EXPECT_EQ(d->nested_type(i)->name(), members[i].variant);
      EXPECT_STREQ(info.field(i).proto_name, members[i].name);
      EXPECT_EQ(info.field(i).number, members[i].number);
      // The index of the oneof within the message; plain fields have -1 there.
      EXPECT_EQ(info.field(i).oneof_index, 0);
    }
    std::map<std::string, int> next;
    for (const VariantField& vf : fields) {
      const std::string name = std::string(vf.name) == "<r>" ? res.field : vf.name;
      const std::string json = std::string(vf.json) == "<r>" ? res.field : vf.json;
      const std::string type = std::string(vf.type) == "<R>" ? resource_full : vf.type;
      SCOPED_TRACE(std::string(vf.variant) + "." + name);
      const pb::Descriptor* variant = d->FindNestedTypeByName(vf.variant);
      ASSERT_NE(variant, nullptr);
      const int at = next[vf.variant]++;
      ASSERT_LT(at, variant->field_count());
      const pb::FieldDescriptor* fd = variant->field(at);
      EXPECT_EQ(fd->name(), name);
      EXPECT_EQ(fd->number(), vf.number);
      EXPECT_EQ(fd->json_name(), json);
      // message_type() is null for scalars; those are compared by type name, such as int32 or
      // string.
      EXPECT_EQ(fd->message_type() != nullptr ? fd->message_type()->full_name()
                                              : std::string(fd->type_name()),
                type);
      // Names are the resource's own names; the mask is a mask of the resource.
      const qo::MessageInfo* vi = qo::FindMessageInfo(variant);
      // vi is read only for name and field_mask, but each variant must have tables.
      ASSERT_NE(vi, nullptr);
      if (name == "name") {
        EXPECT_EQ(vi->field(at).string_kind, StringKind::kName);
        EXPECT_EQ(vi->field(at).string_target, resource_full);
      }
      if (name == "field_mask") {
        EXPECT_EQ(vi->field(at).string_kind, StringKind::kFieldMask);
        EXPECT_EQ(vi->field(at).string_target, resource_full);
      }
    }
    // Catches a field without a row: Modified must have used five rows and Current one.
    for (const auto& [variant, count] : next) {
      EXPECT_EQ(d->FindNestedTypeByName(variant)->field_count(), count) << variant;
    }
    const quarnel::resource::Descriptor* rd = quarnel::resource::DescriptorOf(resource_full);
    ASSERT_NE(rd, nullptr);
    // Checks both directions of the link by address: from the resource to its change tables, and
    // from the change message back to the resource's descriptor.
    EXPECT_EQ(rd->ChangeMessage(), &info);
    EXPECT_EQ(quarnel::resource::ChangedResourceType(d), rd);
  }
}

TEST_F(MetaResourcesTest, ChangeRecordForms) {
  // An empty variant is still written: an empty JSON object, field 1 with an empty body.
  ServiceChange added;
  // Touching the member is enough to choose it; nothing inside is set.
  added.mutable_added();
  auto json = qo::MessageToJson(added);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"added":{}})");
  // The length 2 is needed, since the second byte is zero and a plain literal would end before it.
  EXPECT_EQ(added.SerializeAsString(), std::string("\x0a\x00", 2));

  // The member numbered 4 is declared before the one numbered 3.
  RegionChange current;
  current.mutable_current()->mutable_region()->set_title("t");
  // The first byte is the tag of field 4 with a length-delimited body: 4 << 3 | 2 = 0x22. A body
  // of five bytes follows, with region as field 1 and in it title as field 2.
  EXPECT_EQ(current.SerializeAsString(), std::string("\x22\x05\x0a\x03\x12\x01t", 7));
  json = qo::MessageToJson(current);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"current":{"region":{"title":"t"}}})");

  // The name of each case, for each meta record; a modified change names itself.
  struct Case {
    // Pointers to the base class, so one loop serves both record types; the objects live outside
    // the table and outlast it.
    pb::Message* change;
    const pb::Message* snapshot;
    const char* name;
    const char* other;
  };
  Service service;
  service.set_name("services/s");
  Resource resource;
  resource.set_name("services/s/resources/Probe");
  ServiceChange sc;
  ResourceChange rc;
  for (const Case& c : std::vector<Case>{
           {&sc, &service, "services/s", "services/t"},
           {&rc, &resource, "services/s/resources/Probe", "services/s/resources/Other"}}) {
    SCOPED_TRACE(c.change->GetDescriptor()->full_name());
    const quarnel::resource::Descriptor* type =
        quarnel::resource::ChangedResourceType(c.change->GetDescriptor());
    ASSERT_NE(type, nullptr);
    // The same change object goes through three states. Each setter chooses another member of the
    // oneof, so what the one before it left is gone.
    quarnel::resource::SetAdded(*c.change, *c.snapshot, 5);
    // An added change has no name field of its own; the name comes from the snapshot.
    EXPECT_EQ(quarnel::resource::GetChangedName(c.change)->String(), c.name);
    EXPECT_EQ(quarnel::resource::GetCurrentViewIndex(*c.change), 5);
    auto other = type->ParseResourceName(c.other);
    ASSERT_TRUE(other.ok());
    // The name passed here differs from the snapshot's, so the check after it can tell which of
    // the two counts.
    quarnel::resource::SetModified(*c.change, *other, *c.snapshot, 2, 7);
    EXPECT_EQ(quarnel::resource::GetChangedName(c.change)->String(), c.other);
    EXPECT_EQ(quarnel::resource::GetPreviousViewIndex(*c.change), 2);
    EXPECT_EQ(quarnel::resource::GetCurrentViewIndex(*c.change), 7);
    // The shift gives 2147483648, one more than int32 holds. The record's index is an int32, so it
    // wraps to -2147483648, which the previous index below must show. int64_t{1} keeps the shift
    // itself in range.
    quarnel::resource::SetDeleted(*c.change, *other, int64_t{1} << 31);
    EXPECT_TRUE(quarnel::resource::IsDelete(c.change));
    // A removed change has a single view_index, and it is read as the previous one.
    EXPECT_EQ(quarnel::resource::GetPreviousViewIndex(*c.change), INT32_MIN);
    // Removed carries a name and an index but no resource, so there is none to return.
    EXPECT_EQ(quarnel::resource::GetChangedResource(c.change), nullptr);
  }
}

}  // namespace
}  // namespace ovex::meta::v1alpha2
