// Field paths and field masks of the metadata records, the multi-region policy and the memo: the
// generated tables, and what the runtime builds, prints, reads, writes, filters, subtracts and
// projects with them.
#include <google/protobuf/field_mask.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plexum/common/types/memo.pb.h"
#include "plexum/common/types/memo.quarnel.h"
#include "plexum/common/types/meta.pb.h"
#include "plexum/common/types/meta.quarnel.h"
#include "plexum/common/types/multi_region_policy.pb.h"
#include "plexum/common/types/multi_region_policy.quarnel.h"
#include "runtime/object/field_mask.h"
#include "runtime/object/field_path.h"
#include "runtime/object/message_info.h"
#include "runtime/object/value.h"
#include "schemas.h"

namespace {

namespace pb = google::protobuf;
namespace qo = quarnel::object;
namespace ot = ovex::types;

using qo::FieldKind;
using qo::FieldMask;
using qo::FieldPath;
using qo::MessageInfo;
using qo::Value;
using qo::ValueType;
using Base = ValueType::Base;
using ParseFn = quarnel::utils::Result<FieldPath> (*)(std::string_view);
using BuildFn = quarnel::utils::Result<FieldPath> (*)(const qo::RawFieldPath&);

// The generated registration runs once, before the first test of the suite, because the tests look
// records up by full name through FindMessageInfo. Beyond that the tests share no mutable state:
// each builds its own records and masks, so they can run alone or in any order.
class MetadataPathsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { quarnel::generated::RegisterAll(); }
};

// Values of the types the records use.

ValueType Scalar(Base base) {
  ValueType t;
  t.base = base;
  return t;
}
// The descriptor is part of the type, so an absent timestamp and an absent SyncingMeta have
// different expected types even though both have the base kMessage.
ValueType MessageOf(const pb::Descriptor* d) {
  ValueType t;
  t.base = Base::kMessage;
  t.message_type = d;
  return t;
}
Value Str(std::string s) { return Value::String(std::move(s)); }
// A typed absence: the value knows which message it would be but holds a null pointer. The tables
// keep it apart from a default-constructed Value(), which stands for no value at all, and from a
// message that is present but empty.
Value Absent(const pb::Descriptor* d) { return Value::Message(MessageOf(d), nullptr); }
Value EmptyList(const ValueType& element) { return Value::OfList(element, {}); }
Value EmptyMap(const ValueType& element) { return Value::OfMap(element, {}); }
Value StrList(std::vector<std::string> items) {
  Value::List list;
  for (auto& s : items) list.push_back(Str(std::move(s)));
  return Value::OfList(Scalar(Base::kString), std::move(list));
}
// Only seconds are set and nanos stay 0, so Stamp(100) is the same instant as the text
// "1970-01-01T00:01:40Z" and as the create_time in kMeta.
Value Stamp(int64_t seconds) {
  auto ts = std::make_shared<pb::Timestamp>();
  ts->set_seconds(seconds);
  return Value::Message(MessageOf(pb::Timestamp::descriptor()), std::move(ts));
}
// Numbers are used so that comparisons can be read off the rows: 1 is ACTIVE, 2 is DELETING, and 0
// is the value an unset state reads as.
Value State(int number) { return Value::Enum(ot::Lifecycle_State_descriptor(), number); }

// Pins the error in three forms: the numeric status code, where 3 is gRPC's InvalidArgument, the
// bare message, and the full text made of the status prefix and that same message. A change of
// wording in either part therefore fails here.
void ExpectInvalidArgument(const quarnel::utils::Error& error, const std::string& message) {
  EXPECT_EQ(error.StatusCode(), std::optional<int>(3));
  EXPECT_EQ(error.Message(), message);
  EXPECT_EQ(error.Text(), "rpc error: code = InvalidArgument desc = " + message);
}

// For paths a test takes for granted. A text that does not parse is reported as a non-fatal
// failure, and a terminal path on field 0 is returned just so that there is something to return;
// later failures in the same test may then be consequences of the first one.
FieldPath MustParse(const MessageInfo& info, std::string_view text) {
  auto path = qo::ParseFieldPath(info, text);
  if (!path.ok()) {
    ADD_FAILURE() << text << ": " << path.error().Text();
    return FieldPath::Terminal(info, 0);
  }
  return *path;
}

// A mask of the texts in order; nullopt gives an absent mask.
FieldMask MaskOf(const MessageInfo& info, const std::optional<std::vector<std::string>>& texts) {
  // An absent mask and a mask without paths are different things: nullopt gives the first, an
  // empty vector falls through to the second. Project, for instance, copies the whole record for
  // the first and nothing for the second.
  if (!texts) return FieldMask::Absent(info);
  FieldMask mask(info);
  for (const std::string& text : *texts) {
    // Appends one path per call, so the mask keeps the order of the texts and their duplicates.
    // Texts may use any accepted spelling; the mask prints the proto names.
    auto error = mask.SetFromCliFlag(text);
    // The error is dereferenced only when the expectation fails, which is exactly when there is
    // one, because gtest evaluates the streamed part on failure alone.
    EXPECT_FALSE(error.has_value()) << text << ": " << error->Text();
  }
  return mask;
}

// Builds a record of the type that `info` describes from protobuf text. The prototype is a shared
// instance owned by the factory, so New() makes the separate, mutable record that the caller owns.
// An empty text gives an empty record, which is not the same as the null record some tests pass.
std::unique_ptr<pb::Message> Record(const MessageInfo& info, const std::string& text) {
  std::unique_ptr<pb::Message> record(
      pb::MessageFactory::generated_factory()->GetPrototype(info.descriptor())->New());
  EXPECT_TRUE(pb::TextFormat::ParseFromString(text, record.get())) << text;
  return record;
}

// Compares field by field with the record the text describes. Presence counts, so `syncing {}` is
// not equal to a record without syncing. The order of list elements counts as well, while map
// entries are matched by key, so the texts may list them in any order.
void ExpectRecord(const pb::Message& got, const MessageInfo& info, const std::string& want_text) {
  const auto want = Record(info, want_text);
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(got, *want))
      << "got {" << got.ShortDebugString() << "}, want {" << want->ShortDebugString() << "}";
}

// Prefixes each path with the name of the record it starts from, which a path's own text doesn't
// show. A split of "syncing.regions" reads "Meta:syncing, SyncingMeta:regions", so a piece
// attributed to the wrong record is caught.
std::string Paths(const std::vector<FieldPath>& paths) {
  std::string out;
  for (const FieldPath& p : paths) {
    // The separator is left out while `out` is empty, which is true for the first path only, since
    // what is appended contains at least the colon.
    out += (out.empty() ? "" : ", ") + std::string(p.message().n_name) + ":" + p.String();
  }
  return out;
}

// The tables of the nine records, one row per field in declaration order.

enum class Takes { kNothing, kMapKey, kSubPath };

// What one field must look like, in the generated table and in the paths parsed for it. The
// position of a row in its record matters: it's compared with the selector, so rows can't be
// reordered or left out.
struct FieldRow {
  int generated_selector;  // the generated selector enumerator
  const char* proto_name;
  int number;
  // The proto name, the lowerCamel name and the dashed name. Where they coincide, as for "uuid",
  // the set holds a single text.
  std::set<std::string> spellings;
  const char* lower_camel;
  FieldKind kind;
  FieldKind element_kind;
  // The full name of the message for timestamps, single records and lists of records, and "" for
  // scalars, lists of scalars and maps. CheckWhatFollows uses it to find the table of the inner
  // record.
  const char* message_type;
  bool output_only;
  // Set for Meta's lifecycle alone. That field is not output-only itself, but both fields of its
  // record are, so filtering for input has nothing of it left to keep.
  bool narrowed;
  // False for single records and lists of records, which have paths below them. Timestamps are
  // leaves although they are messages, and so are whole maps although a key may follow them.
  bool leaf;
  // Serves twice: as the value GetDefault must return and, through its type(), as the type the
  // path must report. Empty lists and maps therefore carry their element type.
  Value default_value;
  Takes takes;
};

// Ties one record's runtime table to its typed entry points, so the same checks can run over the
// nine records without naming their types.
struct MessageRow {
  const char* full_name;
  // The name used in error texts and in what Paths prints. It differs from p_name only for the
  // nested record, where it has an underscore between the outer and the inner name and p_name has
  // none.
  const char* n_name;
  const char* p_name;
  const MessageInfo& (*typed_info)();
  ParseFn parse;
  BuildFn build;
  // A small lambda in each row gives the typed makers one common signature that returns the plain
  // FieldMask.
  std::function<FieldMask()> full_mask;
  std::vector<FieldRow> fields;
  const char* full_text;   // String of the full mask
  const char* input_text;  // String of FilterInputFields of the full mask
};

// clang-format off
std::vector<MessageRow> MessageTable() {
  // Abbreviations for the kind columns below. Timestamps use O and single records M. Lists and
  // maps use L and P in the first kind column and name what they hold in the second, so L, M is a
  // list of records and P, S a map of scalars; N fills the second column elsewhere.
  const FieldKind S = FieldKind::kScalar, O = FieldKind::kOptionalObject, M = FieldKind::kMessage,
                  L = FieldKind::kList, P = FieldKind::kMap, N = FieldKind::kNone;
  const Takes none = Takes::kNothing, key = Takes::kMapKey, sub = Takes::kSubPath;
  const bool y = true, n = false;
  // The element types of list and map defaults. Shards is the one map with int64 values, so a
  // missing shard reads as 0 where a missing label reads as "".
  const ValueType str = Scalar(Base::kString), i64 = Scalar(Base::kInt64);
  const pb::Descriptor* ts = pb::Timestamp::descriptor();
  const char* kTs = "google.protobuf.Timestamp";
  // Each field: generated selector, proto name, number, spellings, lowerCamel;
  //   kind, element kind, message type, output-only, narrowed, leaf, GetDefault, what follows.
  return {
      {"ovex.types.Meta", "Meta", "Meta", &ot::Meta_MessageInfo, &ot::ParseMeta_FieldPath,
       &ot::BuildMeta_FieldPath, [] { return ot::FullMeta_FieldMask(); },
       {
           {ot::Meta_FieldPathSelectorCreateTime, "create_time", 1,
            {"create_time", "createTime", "create-time"}, "createTime",
            O, N, kTs, y, n, y, Absent(ts), none},
           {ot::Meta_FieldPathSelectorUpdateTime, "update_time", 2,
            {"update_time", "updateTime", "update-time"}, "updateTime",
            O, N, kTs, y, n, y, Absent(ts), none},
           {ot::Meta_FieldPathSelectorDeleteTime, "delete_time", 16,
            {"delete_time", "deleteTime", "delete-time"}, "deleteTime",
            O, N, kTs, y, n, y, Absent(ts), none},
           {ot::Meta_FieldPathSelectorUuid, "uuid", 3, {"uuid"}, "uuid",
            S, N, "", y, n, y, Str(""), none},
           {ot::Meta_FieldPathSelectorTags, "tags", 4, {"tags"}, "tags",
            L, S, "", n, n, y, EmptyList(str), none},
           {ot::Meta_FieldPathSelectorLabels, "labels", 5, {"labels"}, "labels",
            P, S, "", n, n, y, EmptyMap(str), key},
           {ot::Meta_FieldPathSelectorAnnotations, "annotations", 6, {"annotations"}, "annotations",
            P, S, "", n, n, y, EmptyMap(str), key},
           {ot::Meta_FieldPathSelectorGeneration, "generation", 7, {"generation"}, "generation",
            S, N, "", n, n, y, Value::Int64(0), none},
           {ot::Meta_FieldPathSelectorResourceVersion, "resource_version", 8,
            {"resource_version", "resourceVersion", "resource-version"}, "resourceVersion",
            S, N, "", y, n, y, Str(""), none},
           {ot::Meta_FieldPathSelectorOwnerReferences, "owner_references", 13,
            {"owner_references", "ownerReferences", "owner-references"}, "ownerReferences",
            L, M, "ovex.types.OwnerReference", n, n, n,
            EmptyList(MessageOf(ot::OwnerReference::descriptor())), sub},
           {ot::Meta_FieldPathSelectorShards, "shards", 14, {"shards"}, "shards",
            P, S, "", n, n, y, EmptyMap(i64), key},
           {ot::Meta_FieldPathSelectorSyncing, "syncing", 15, {"syncing"}, "syncing",
            M, N, "ovex.types.SyncingMeta", y, n, n, Absent(ot::SyncingMeta::descriptor()), sub},
           {ot::Meta_FieldPathSelectorLifecycle, "lifecycle", 17, {"lifecycle"}, "lifecycle",
            M, N, "ovex.types.Lifecycle", n, y, n, Absent(ot::Lifecycle::descriptor()), sub},
       },
       "create_time, update_time, delete_time, uuid, tags, labels, annotations, generation, "
       "resource_version, owner_references, shards, syncing, lifecycle",
       "tags, labels, annotations, generation, owner_references, shards"},
      {"ovex.types.LabelSelector", "LabelSelector", "LabelSelector",
       &ot::LabelSelector_MessageInfo, &ot::ParseLabelSelector_FieldPath,
       &ot::BuildLabelSelector_FieldPath, [] { return ot::FullLabelSelector_FieldMask(); },
       {
           {ot::LabelSelector_FieldPathSelectorMatchLabels, "match_labels", 1,
            {"match_labels", "matchLabels", "match-labels"}, "matchLabels",
            P, S, "", n, n, y, EmptyMap(str), key},
           {ot::LabelSelector_FieldPathSelectorMatchExpressions, "match_expressions", 2,
            {"match_expressions", "matchExpressions", "match-expressions"}, "matchExpressions",
            L, M, "ovex.types.LabelSelectorRequirement", n, n, n,
            EmptyList(MessageOf(ot::LabelSelectorRequirement::descriptor())), sub},
       },
       "match_labels, match_expressions",
       "match_labels, match_expressions"},
      {"ovex.types.LabelSelectorRequirement", "LabelSelectorRequirement",
       "LabelSelectorRequirement", &ot::LabelSelectorRequirement_MessageInfo,
       &ot::ParseLabelSelectorRequirement_FieldPath,
       &ot::BuildLabelSelectorRequirement_FieldPath,
       [] { return ot::FullLabelSelectorRequirement_FieldMask(); },
       {
           {ot::LabelSelectorRequirement_FieldPathSelectorKey, "key", 1, {"key"}, "key",
            S, N, "", n, n, y, Str(""), none},
           {ot::LabelSelectorRequirement_FieldPathSelectorOperator, "operator", 2, {"operator"},
            "operator", S, N, "", n, n, y, Str(""), none},
           {ot::LabelSelectorRequirement_FieldPathSelectorValues, "values", 3, {"values"}, "values",
            L, S, "", n, n, y, EmptyList(str), none},
       },
       "key, operator, values",
       "key, operator, values"},
      {"ovex.types.OwnerReference", "OwnerReference", "OwnerReference",
       &ot::OwnerReference_MessageInfo, &ot::ParseOwnerReference_FieldPath,
       &ot::BuildOwnerReference_FieldPath, [] { return ot::FullOwnerReference_FieldMask(); },
       {
           {ot::OwnerReference_FieldPathSelectorKind, "kind", 2, {"kind"}, "kind",
            S, N, "", n, n, y, Str(""), none},
           {ot::OwnerReference_FieldPathSelectorVersion, "version", 8, {"version"}, "version",
            S, N, "", n, n, y, Str(""), none},
           {ot::OwnerReference_FieldPathSelectorName, "name", 3, {"name"}, "name",
            S, N, "", n, n, y, Str(""), none},
           {ot::OwnerReference_FieldPathSelectorRegion, "region", 9, {"region"}, "region",
            S, N, "", n, n, y, Str(""), none},
           {ot::OwnerReference_FieldPathSelectorController, "controller", 6, {"controller"},
            "controller", S, N, "", n, n, y, Value::Bool(false), none},
           {ot::OwnerReference_FieldPathSelectorBlockOwnerDeletion, "block_owner_deletion", 7,
            {"block_owner_deletion", "blockOwnerDeletion", "block-owner-deletion"},
            "blockOwnerDeletion", S, N, "", n, n, y, Value::Bool(false), none},
           {ot::OwnerReference_FieldPathSelectorRequiresOwnerReference,
            "requires_owner_reference", 10,
            {"requires_owner_reference", "requiresOwnerReference", "requires-owner-reference"},
            "requiresOwnerReference", S, N, "", n, n, y, Value::Bool(false), none},
       },
       "kind, version, name, region, controller, block_owner_deletion, requires_owner_reference",
       "kind, version, name, region, controller, block_owner_deletion, requires_owner_reference"},
      {"ovex.types.SyncingMeta", "SyncingMeta", "SyncingMeta", &ot::SyncingMeta_MessageInfo,
       &ot::ParseSyncingMeta_FieldPath, &ot::BuildSyncingMeta_FieldPath,
       [] { return ot::FullSyncingMeta_FieldMask(); },
       {
           {ot::SyncingMeta_FieldPathSelectorOwningRegion, "owning_region", 1,
            {"owning_region", "owningRegion", "owning-region"}, "owningRegion",
            S, N, "", n, n, y, Str(""), none},
           {ot::SyncingMeta_FieldPathSelectorRegions, "regions", 2, {"regions"}, "regions",
            L, S, "", n, n, y, EmptyList(str), none},
       },
       "owning_region, regions",
       "owning_region, regions"},
      {"ovex.types.Lifecycle", "Lifecycle", "Lifecycle", &ot::Lifecycle_MessageInfo,
       &ot::ParseLifecycle_FieldPath, &ot::BuildLifecycle_FieldPath,
       [] { return ot::FullLifecycle_FieldMask(); },
       {
           {ot::Lifecycle_FieldPathSelectorState, "state", 1, {"state"}, "state",
            S, N, "", y, n, y, State(0), none},
           {ot::Lifecycle_FieldPathSelectorBlockDeletion, "block_deletion", 2,
            {"block_deletion", "blockDeletion", "block-deletion"}, "blockDeletion",
            S, N, "", y, n, y, Value::Bool(false), none},
       },
       "state, block_deletion",
       ""},
      {"ovex.types.MultiRegionPolicy", "MultiRegionPolicy", "MultiRegionPolicy",
       &ot::MultiRegionPolicy_MessageInfo, &ot::ParseMultiRegionPolicy_FieldPath,
       &ot::BuildMultiRegionPolicy_FieldPath, [] { return ot::FullMultiRegionPolicy_FieldMask(); },
       {
           {ot::MultiRegionPolicy_FieldPathSelectorEnabledRegions, "enabled_regions", 1,
            {"enabled_regions", "enabledRegions", "enabled-regions"}, "enabledRegions",
            L, S, "", n, n, y, EmptyList(str), none},
           {ot::MultiRegionPolicy_FieldPathSelectorDefaultControlRegion,
            "default_control_region", 2,
            {"default_control_region", "defaultControlRegion", "default-control-region"},
            "defaultControlRegion", S, N, "", n, n, y, Str(""), none},
           {ot::MultiRegionPolicy_FieldPathSelectorCriteriaForDisabledSync,
            "criteria_for_disabled_sync", 3,
            {"criteria_for_disabled_sync", "criteriaForDisabledSync", "criteria-for-disabled-sync"},
            "criteriaForDisabledSync",
            L, M, "ovex.types.MultiRegionPolicy.CriteriaForDisabledSync", n, n, n,
            EmptyList(MessageOf(ot::MultiRegionPolicy_CriteriaForDisabledSync::descriptor())), sub},
       },
       "enabled_regions, default_control_region, criteria_for_disabled_sync",
       "enabled_regions, default_control_region, criteria_for_disabled_sync"},
      {"ovex.types.MultiRegionPolicy.CriteriaForDisabledSync",
       "MultiRegionPolicy_CriteriaForDisabledSync", "MultiRegionPolicyCriteriaForDisabledSync",
       &ot::MultiRegionPolicy_CriteriaForDisabledSync_MessageInfo,
       &ot::ParseMultiRegionPolicyCriteriaForDisabledSync_FieldPath,
       &ot::BuildMultiRegionPolicyCriteriaForDisabledSync_FieldPath,
       [] { return ot::FullMultiRegionPolicy_CriteriaForDisabledSync_FieldMask(); },
       {
           {ot::MultiRegionPolicyCriteriaForDisabledSync_FieldPathSelectorResourceTypeName,
            "resource_type_name", 1,
            {"resource_type_name", "resourceTypeName", "resource-type-name"}, "resourceTypeName",
            S, N, "", n, n, y, Str(""), none},
           {ot::MultiRegionPolicyCriteriaForDisabledSync_FieldPathSelectorSourceRegion,
            "source_region", 2,
            {"source_region", "sourceRegion", "source-region"}, "sourceRegion",
            S, N, "", n, n, y, Str(""), none},
           {ot::MultiRegionPolicyCriteriaForDisabledSync_FieldPathSelectorDestRegion,
            "dest_region", 3,
            {"dest_region", "destRegion", "dest-region"}, "destRegion",
            S, N, "", n, n, y, Str(""), none},
       },
       "resource_type_name, source_region, dest_region",
       "resource_type_name, source_region, dest_region"},
      {"ovex.types.Memo", "Memo", "Memo", &ot::Memo_MessageInfo, &ot::ParseMemo_FieldPath,
       &ot::BuildMemo_FieldPath, [] { return ot::FullMemo_FieldMask(); },
       {
           {ot::Memo_FieldPathSelectorCreateTime, "create_time", 1,
            {"create_time", "createTime", "create-time"}, "createTime",
            O, N, kTs, y, n, y, Absent(ts), none},
           {ot::Memo_FieldPathSelectorUpdateTime, "update_time", 2,
            {"update_time", "updateTime", "update-time"}, "updateTime",
            O, N, kTs, y, n, y, Absent(ts), none},
           {ot::Memo_FieldPathSelectorMessage, "message", 3, {"message"}, "message",
            S, N, "", n, n, y, Str(""), none},
           {ot::Memo_FieldPathSelectorCreatedBy, "created_by", 4,
            {"created_by", "createdBy", "created-by"}, "createdBy",
            S, N, "", n, n, y, Str(""), none},
       },
       "create_time, update_time, message, created_by",
       "message, created_by"},
  };
}
// clang-format on

// What may follow a field in a path: a map key, a path of the field's record, or nothing.
void CheckWhatFollows(const MessageRow& m, const FieldRow& want, const std::string& spelling) {
  // A fatal assertion in this helper returns from the helper only, so the calling test goes on
  // with the next spelling. The helper is called once per spelling, since the errors quote the
  // text as typed while a parsed path prints its standard names.
  const std::string n_name = m.n_name;
  switch (want.takes) {
    // What follows the dot is a key and not a field name, so its case, underscore and dash survive
    // in both printed forms. "match-labels.Some_Key-1" prints as "match_labels.Some_Key-1" and as
    // "matchLabels.Some_Key-1" in JSON form: only the field part is normalised.
    case Takes::kMapKey: {
      auto keyed = m.parse(spelling + ".Some_Key-1");
      ASSERT_TRUE(keyed.ok()) << keyed.error().Text();
      EXPECT_EQ(keyed->kind(), FieldPath::Kind::kMapKey);
      EXPECT_EQ(keyed->key(), "Some_Key-1");
      EXPECT_EQ(keyed->String(), std::string(want.proto_name) + ".Some_Key-1");
      EXPECT_EQ(keyed->JSONString(), std::string(want.lower_camel) + ".Some_Key-1");
      EXPECT_TRUE(keyed->IsLeaf());
      // With a key the path leads to one entry, so its default is the zero value of the element
      // and no longer an empty map: "" for labels, 0 for shards.
      EXPECT_TRUE(keyed->GetDefault().Equals(Value::Zero(want.default_value.type().Element())));
      // A key doesn't add a step to the split; the path stays in one piece, unlike a path into a
      // record, which is cut in two.
      EXPECT_EQ(Paths(keyed->SplitIntoTerminalIPaths()),
                n_name + ":" + want.proto_name + ".Some_Key-1");
      // A second dot is refused and isn't taken as part of the key. The message quotes the whole
      // text in the caller's spelling, so "matchLabels.a.b" is not rewritten to its proto name.
      auto deeper = m.parse(spelling + ".a.b");
      ASSERT_FALSE(deeper.ok());
      ExpectInvalidArgument(deeper.error(), "sub path for maps ('" + spelling +
                                                ".a.b') are not supported (object " + n_name + ")");
      return;
    }
    // Walks the inner record's own table, so a field added there is covered without a new row
    // here. For "syncing" the loop builds "syncing.owning_region" and "syncing.regions".
    case Takes::kSubPath: {
      const MessageInfo* inner = qo::FindMessageInfo(want.message_type);
      // Fatal, because the loop below reads through the pointer.
      ASSERT_NE(inner, nullptr);
      for (int j = 0; j < inner->field_count; ++j) {
        const qo::FieldInfo& g = inner->field(j);
        // The first spelling is the proto name, as FieldTablesMatchTheRecords checks, so this
        // mixes the outer spelling under test with the standard inner one.
        auto path = m.parse(spelling + "." + g.spellings[0]);
        ASSERT_TRUE(path.ok()) << path.error().Text();
        EXPECT_EQ(path->kind(), FieldPath::Kind::kSub);
        // Compared by address: the sub path must refer to the very table that the lookup by name
        // returns, not to an equal one.
        EXPECT_EQ(&path->sub().message(), inner);
        EXPECT_EQ(path->sub().selector(), j);
        EXPECT_EQ(path->String(), std::string(want.proto_name) + "." + g.proto_name);
        EXPECT_EQ(path->JSONString(), std::string(want.lower_camel) + "." + g.lower_camel);
        const FieldPath inner_terminal = FieldPath::Terminal(*inner, j);
        // Leafness and default come from the last step of the path. "owner_references.kind" is a
        // leaf with default "" although "owner_references" is neither a leaf nor a string.
        EXPECT_EQ(path->IsLeaf(), inner_terminal.IsLeaf());
        EXPECT_TRUE(path->GetDefault().Equals(inner_terminal.GetDefault()));
        // The split lists the outer field first as a path of its own record, then the inner field
        // as a path of the inner record.
        EXPECT_EQ(Paths(path->SplitIntoTerminalIPaths()),
                  n_name + ":" + want.proto_name + ", " + inner->n_name + ":" + g.proto_name);
      }
      return;
    }
    // Scalars, lists of scalars and timestamps end a path. The lookup fails on the whole text, so
    // the error quotes "uuid.x" and names the outer record, not just the part after the dot.
    case Takes::kNothing: {
      auto deeper = m.parse(spelling + ".x");
      ASSERT_FALSE(deeper.ok());
      ExpectInvalidArgument(deeper.error(),
                            "unknown field path '" + spelling + ".x' for object " + n_name);
      return;
    }
  }
}

// Checks three descriptions of a record against each other: the generated table, the rows written
// out above, and protobuf's own descriptor. A field that is added, moved or renamed in the schema
// shows up here first.
TEST_F(MetadataPathsTest, FieldTablesMatchTheRecords) {
  for (const MessageRow& m : MessageTable()) {
    SCOPED_TRACE(m.full_name);
    const MessageInfo* info = qo::FindMessageInfo(m.full_name);
    ASSERT_NE(info, nullptr);
    // The same address, not just equal contents: paths are later compared by the table they point
    // to, so the registry and the typed accessor must hand out one instance.
    EXPECT_EQ(info, &m.typed_info());
    EXPECT_STREQ(info->n_name, m.n_name);
    EXPECT_STREQ(info->p_name, m.p_name);
    EXPECT_TRUE(info->has_families);
    EXPECT_EQ(info->descriptor()->full_name(), m.full_name);
    // Fatal, since the loop uses one index for the table, the rows and the descriptor and would
    // run past the end of the shorter one.
    ASSERT_EQ(info->field_count, static_cast<int>(m.fields.size()));
    for (int i = 0; i < info->field_count; ++i) {
      const qo::FieldInfo& f = info->field(i);
      const FieldRow& want = m.fields[i];
      SCOPED_TRACE(want.proto_name);
      // Selectors count from 0 in declaration order and are unrelated to field numbers: Meta's
      // delete_time has number 16 but selector 2.
      EXPECT_EQ(want.generated_selector, i);
      EXPECT_EQ(f.selector, i);
      EXPECT_EQ(f.number, want.number);
      EXPECT_STREQ(f.proto_name, want.proto_name);
      ASSERT_NE(f.spellings[0], nullptr);
      // The proto name has to come first, because other checks build paths from spellings[0]. The
      // set comparison below ignores order and could not notice a swap.
      EXPECT_STREQ(f.spellings[0], want.proto_name);
      std::set<std::string> spellings;
      // The spellings end with a null pointer instead of carrying a count.
      for (const char* const* s = f.spellings; *s != nullptr; ++s) spellings.insert(*s);
      EXPECT_EQ(spellings, want.spellings);
      EXPECT_STREQ(f.lower_camel, want.lower_camel);
      EXPECT_EQ(f.kind, want.kind);
      EXPECT_EQ(f.element_kind, want.element_kind);
      // None of the nine records has a field in a oneof, nor a string of a special kind, so both
      // columns are fixed here rather than given in the rows.
      EXPECT_EQ(f.oneof_index, -1);
      EXPECT_EQ(f.string_kind, qo::StringKind::kNone);
      EXPECT_STREQ(f.message_type, want.message_type);
      EXPECT_EQ(f.output_only, want.output_only);
      EXPECT_EQ(qo::IsNarrowedOnInput(f), want.narrowed);
      // The selector is the position in the schema, and the lowerCamel form its JSON name.
      const pb::FieldDescriptor* fd = info->descriptor()->field(i);
      EXPECT_EQ(fd->name(), want.proto_name);
      EXPECT_EQ(fd->number(), want.number);
      EXPECT_EQ(fd->json_name(), want.lower_camel);
    }
  }
}

// Each accepted spelling must lead to the same path, so everything after the parse is compared
// with the same row. "create-time" and "createTime" both print "create_time" from String and
// "createTime" from JSONString.
TEST_F(MetadataPathsTest, EveryFieldParsesUnderItsSpellingsAndOnlyThose) {
  for (const MessageRow& m : MessageTable()) {
    SCOPED_TRACE(m.full_name);
    for (int i = 0; i < static_cast<int>(m.fields.size()); ++i) {
      const FieldRow& want = m.fields[i];
      SCOPED_TRACE(want.proto_name);
      for (const std::string& spelling : want.spellings) {
        SCOPED_TRACE(spelling);
        auto path = m.parse(spelling);
        ASSERT_TRUE(path.ok()) << path.error().Text();
        EXPECT_EQ(path->kind(), FieldPath::Kind::kTerminal);
        EXPECT_EQ(path->selector(), i);
        EXPECT_EQ(path->String(), want.proto_name);
        EXPECT_EQ(path->JSONString(), want.lower_camel);
        EXPECT_EQ(path->IsLeaf(), want.leaf);
        EXPECT_TRUE(path->GetDefault().Equals(want.default_value))
            << path->GetDefault().type().Name() << " " << path->GetDefault().DebugString();
        // The type is checked apart from the default, since the type of an empty list or map is
        // what tells a list of strings from a list of records.
        EXPECT_TRUE(path->Type() == want.default_value.type()) << path->Type().Name();
        EXPECT_EQ(Paths(path->SplitIntoTerminalIPaths()),
                  std::string(m.n_name) + ":" + want.proto_name);
        // An absent record: nothing to get, and the zero value not present.
        EXPECT_TRUE(path->Get(nullptr).empty());
        // Even without a record the first part of the pair is usable: it's the typed default, and
        // only the flag tells that nothing was there.
        auto [single, present] = path->GetSingle(nullptr);
        EXPECT_FALSE(present);
        EXPECT_TRUE(single.Equals(want.default_value));
        CheckWhatFollows(m, want, spelling);
      }
      // Matching is case-sensitive: an upper-case first letter is refused.
      std::string upper = want.lower_camel;
      // Shifts a lower-case ASCII letter to upper case, so "createTime" becomes "CreateTime". This
      // relies on the lowerCamel names starting with a letter from a to z, which they do in the
      // table.
      upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
      auto refused = m.parse(upper);
      ASSERT_FALSE(refused.ok());
      ExpectInvalidArgument(refused.error(),
                            "unknown field path '" + upper + "' for object " + m.n_name);
    }
    // A path without parts and an empty text are refused with different messages: the first names
    // the record, the second does not.
    auto empty = m.build({});
    ASSERT_FALSE(empty.ok());
    ExpectInvalidArgument(empty.error(), std::string("empty field path for object ") + m.n_name);
    auto empty_text = m.parse("");
    ASSERT_FALSE(empty_text.ok());
    ExpectInvalidArgument(empty_text.error(), "field path cannot be empty string");
  }
}

// Protobuf represents a map field as a list of hidden entry messages with their own descriptors.
// These may be unknown to the registry or known without families; either passes, as long as no
// path or mask types are claimed for them.
TEST_F(MetadataPathsTest, MapEntriesHaveNoFamilies) {
  for (const char* entry :
       {"ovex.types.Meta.LabelsEntry", "ovex.types.Meta.AnnotationsEntry",
        "ovex.types.Meta.ShardsEntry", "ovex.types.LabelSelector.MatchLabelsEntry"}) {
    const MessageInfo* info = qo::FindMessageInfo(entry);
    EXPECT_TRUE(info == nullptr || !info->has_families) << entry;
  }
}

// Spells out full results for chosen paths with two steps, including mixed spellings, where the
// check of the single fields derives its expectations from the tables.
TEST_F(MetadataPathsTest, PathsBelowTheTopLevel) {
  const ValueType str = Scalar(Base::kString);
  struct Row {
    ParseFn parse;
    const char* text;
    FieldPath::Kind kind;
    const char* string;
    const char* json;
    bool leaf;
    Value default_value;
    // The split as Paths prints it, with the record in front of each piece.
    const char* split;
  };
  // K rows end in a map key and stay in one piece when split; U rows step into another record and
  // split in two.
  const FieldPath::Kind K = FieldPath::Kind::kMapKey, U = FieldPath::Kind::kSub;
  // Two key rows are easy to misread. "labels." is valid and has the empty key, so it prints with
  // its trailing dot. "annotations.create_time" has a key that looks like a field name, and it
  // stays "create_time" in the JSON form, where a field would turn into "createTime". In the U
  // rows both steps are normalised: "owner-references.requires_owner_reference" becomes
  // "ownerReferences.requiresOwnerReference".
  const std::vector<Row> rows = {
      {&ot::ParseMeta_FieldPath, "labels.env", K, "labels.env", "labels.env", true, Str(""),
       "Meta:labels.env"},
      {&ot::ParseMeta_FieldPath, "labels.", K, "labels.", "labels.", true, Str(""), "Meta:labels."},
      {&ot::ParseMeta_FieldPath, "annotations.create_time", K, "annotations.create_time",
       "annotations.create_time", true, Str(""), "Meta:annotations.create_time"},
      {&ot::ParseMeta_FieldPath, "shards.eu", K, "shards.eu", "shards.eu", true, Value::Int64(0),
       "Meta:shards.eu"},
      {&ot::ParseLabelSelector_FieldPath, "matchLabels.env", K, "match_labels.env",
       "matchLabels.env", true, Str(""), "LabelSelector:match_labels.env"},
      {&ot::ParseMeta_FieldPath, "ownerReferences.blockOwnerDeletion", U,
       "owner_references.block_owner_deletion", "ownerReferences.blockOwnerDeletion", true,
       Value::Bool(false), "Meta:owner_references, OwnerReference:block_owner_deletion"},
      {&ot::ParseMeta_FieldPath, "owner-references.requires_owner_reference", U,
       "owner_references.requires_owner_reference", "ownerReferences.requiresOwnerReference", true,
       Value::Bool(false), "Meta:owner_references, OwnerReference:requires_owner_reference"},
      {&ot::ParseMeta_FieldPath, "syncing.regions", U, "syncing.regions", "syncing.regions", true,
       EmptyList(str), "Meta:syncing, SyncingMeta:regions"},
      {&ot::ParseMeta_FieldPath, "syncing.owning-region", U, "syncing.owning_region",
       "syncing.owningRegion", true, Str(""), "Meta:syncing, SyncingMeta:owning_region"},
      {&ot::ParseMeta_FieldPath, "lifecycle.state", U, "lifecycle.state", "lifecycle.state", true,
       State(0), "Meta:lifecycle, Lifecycle:state"},
      {&ot::ParseMeta_FieldPath, "lifecycle.blockDeletion", U, "lifecycle.block_deletion",
       "lifecycle.blockDeletion", true, Value::Bool(false),
       "Meta:lifecycle, Lifecycle:block_deletion"},
      {&ot::ParseLabelSelector_FieldPath, "match_expressions.values", U, "match_expressions.values",
       "matchExpressions.values", true, EmptyList(str),
       "LabelSelector:match_expressions, LabelSelectorRequirement:values"},
      {&ot::ParseMultiRegionPolicy_FieldPath, "criteriaForDisabledSync.dest-region", U,
       "criteria_for_disabled_sync.dest_region", "criteriaForDisabledSync.destRegion", true,
       Str(""),
       "MultiRegionPolicy:criteria_for_disabled_sync, "
       "MultiRegionPolicy_CriteriaForDisabledSync:dest_region"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto path = row.parse(row.text);
    ASSERT_TRUE(path.ok()) << path.error().Text();
    EXPECT_EQ(path->kind(), row.kind);
    EXPECT_EQ(path->String(), row.string);
    EXPECT_EQ(path->JSONString(), row.json);
    EXPECT_EQ(path->IsLeaf(), row.leaf);
    EXPECT_TRUE(path->GetDefault().Equals(row.default_value)) << path->GetDefault().DebugString();
    EXPECT_EQ(Paths(path->SplitIntoTerminalIPaths()), row.split);
  }
}

// The exact wording matters here, because the text tells the caller which record rejected which
// part of the path.
TEST_F(MetadataPathsTest, BadPathsFailWithTheTextsOfTheirRecord) {
  struct Row {
    ParseFn parse;
    const char* text;
    const char* message;
  };
  // An unknown step is reported by the record that was searching, with the text still left at that
  // point: "lifecycle.state.x" gives 'state.x' for Lifecycle, and "syncing..regions" gives
  // '.regions' for SyncingMeta. A trailing dot after a record leaves '', which names no field.
  // Maps differ: the refusal quotes the whole text, and "shards.." fails since its second dot
  // would start a path below the empty key.
  const std::vector<Row> rows = {
      {&ot::ParseMeta_FieldPath, "CreateTime", "unknown field path 'CreateTime' for object Meta"},
      {&ot::ParseMeta_FieldPath, "createtime", "unknown field path 'createtime' for object Meta"},
      {&ot::ParseMeta_FieldPath, "uuid.x", "unknown field path 'uuid.x' for object Meta"},
      {&ot::ParseMeta_FieldPath, "create_time.seconds",
       "unknown field path 'create_time.seconds' for object Meta"},
      {&ot::ParseMeta_FieldPath, "tags.0", "unknown field path 'tags.0' for object Meta"},
      {&ot::ParseMeta_FieldPath, "uuid..x", "unknown field path 'uuid..x' for object Meta"},
      {&ot::ParseMeta_FieldPath, ".uuid", "unknown field path '.uuid' for object Meta"},
      {&ot::ParseMeta_FieldPath, "labels.a.b",
       "sub path for maps ('labels.a.b') are not supported (object Meta)"},
      {&ot::ParseMeta_FieldPath, "shards..",
       "sub path for maps ('shards..') are not supported (object Meta)"},
      {&ot::ParseMeta_FieldPath, "lifecycle.colour",
       "unknown field path 'colour' for object Lifecycle"},
      {&ot::ParseMeta_FieldPath, "lifecycle.state.x",
       "unknown field path 'state.x' for object Lifecycle"},
      {&ot::ParseMeta_FieldPath, "syncing.regions.x",
       "unknown field path 'regions.x' for object SyncingMeta"},
      {&ot::ParseMeta_FieldPath, "syncing..regions",
       "unknown field path '.regions' for object SyncingMeta"},
      {&ot::ParseMeta_FieldPath, "owner_references.",
       "unknown field path '' for object OwnerReference"},
      {&ot::ParseMeta_FieldPath, "ownerReferences.Kind",
       "unknown field path 'Kind' for object OwnerReference"},
      {&ot::ParseMeta_FieldPath, "owner_references.kind.x",
       "unknown field path 'kind.x' for object OwnerReference"},
      {&ot::ParseMeta_FieldPath, "uuid,tags", "unknown field path 'uuid,tags' for object Meta"},
      {&ot::ParseLabelSelector_FieldPath, "match-labels.a.b",
       "sub path for maps ('match-labels.a.b') are not supported (object LabelSelector)"},
      {&ot::ParseLabelSelector_FieldPath, "matchExpressions.op",
       "unknown field path 'op' for object LabelSelectorRequirement"},
      {&ot::ParseLabelSelectorRequirement_FieldPath, "values.x",
       "unknown field path 'values.x' for object LabelSelectorRequirement"},
      {&ot::ParseOwnerReference_FieldPath, "controller.x",
       "unknown field path 'controller.x' for object OwnerReference"},
      {&ot::ParseSyncingMeta_FieldPath, "owning_region.x",
       "unknown field path 'owning_region.x' for object SyncingMeta"},
      {&ot::ParseLifecycle_FieldPath, "state.x",
       "unknown field path 'state.x' for object Lifecycle"},
      {&ot::ParseMultiRegionPolicy_FieldPath, "enabledRegions.eu",
       "unknown field path 'enabledRegions.eu' for object MultiRegionPolicy"},
      {&ot::ParseMultiRegionPolicy_FieldPath, "criteria_for_disabled_sync.region",
       "unknown field path 'region' for object MultiRegionPolicy_CriteriaForDisabledSync"},
      {&ot::ParseMultiRegionPolicyCriteriaForDisabledSync_FieldPath, "dest_region.x",
       "unknown field path 'dest_region.x' for object MultiRegionPolicy_CriteriaForDisabledSync"},
      {&ot::ParseMemo_FieldPath, "createdBy.x", "unknown field path 'createdBy.x' for object Memo"},
      {&ot::ParseMemo_FieldPath, "create_time.nanos",
       "unknown field path 'create_time.nanos' for object Memo"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto path = row.parse(row.text);
    // The path is printed only if parsing succeeded by mistake, so it is there to be read whenever
    // this message is built.
    ASSERT_FALSE(path.ok()) << path->String();
    ExpectInvalidArgument(path.error(), row.message);
  }
}

// Meta with labels env=prod, generation 7, uuid "m", created at second 100, three owners, and a
// lifecycle.
constexpr const char* kMeta = R"(
  uuid: "m"
  generation: 7
  create_time { seconds: 100 }
  labels { key: "env" value: "prod" }
  owner_references { kind: "a/A" name: "one" region: "eu" controller: true }
  owner_references { kind: "b/B" name: "two" }
  owner_references { kind: "c/C" name: "three" }
  lifecycle { state: ACTIVE }
)";

// The sign tells where the given value stands relative to the record's value, not the other way
// round: "dev" against the record's "prod" gives -1, and generation 8 against 7 gives 1.
TEST_F(MetadataPathsTest, CompareWithOrdersScalarsKeysAndTimes) {
  // The rows keep plain pointers to these three records, so the records have to stay alive until
  // the loop is done.
  const auto meta = Record(ot::Meta_MessageInfo(), kMeta);
  const auto owner = Record(ot::OwnerReference_MessageInfo(), "controller: false");
  const auto controller = Record(ot::OwnerReference_MessageInfo(), "controller: true");
  const ValueType str = Scalar(Base::kString);
  struct Row {
    const MessageInfo& info;
    const pb::Message* record;
    const char* path;
    Value value;
    // Stays 0 when the values can't be compared, so it means equality only together with
    // `comparable`.
    int order;
    bool comparable;
  };
  const MessageInfo& M = ot::Meta_MessageInfo();
  const MessageInfo& O = ot::OwnerReference_MessageInfo();
  // Unset fields compare as their zero value: a missing label equals "", a missing shard lies
  // between -5 and 5, and a null record has generation 0. For times, an absent one comes before a
  // present one, so Stamp(1) is after the unset delete_time and two absent times are equal. Enums
  // go by number, DELETING (2) after ACTIVE (1). Lists, maps, records and fields reached through a
  // list have no order and answer 0 and false.
  const std::vector<Row> rows = {
      {M, meta.get(), "labels.env", Str("dev"), -1, true},
      {M, meta.get(), "labels.env", Str("prod"), 0, true},
      {M, meta.get(), "labels.team", Str("x"), 1, true},
      {M, meta.get(), "labels.team", Str(""), 0, true},
      {M, meta.get(), "shards.eu", Value::Int64(5), 1, true},
      {M, meta.get(), "shards.eu", Value::Int64(-5), -1, true},
      {M, meta.get(), "generation", Value::Int64(6), -1, true},
      {M, meta.get(), "generation", Value::Int64(7), 0, true},
      {M, meta.get(), "generation", Value::Int64(8), 1, true},
      {M, nullptr, "generation", Value::Int64(1), 1, true},
      {M, meta.get(), "uuid", Str("a"), -1, true},
      {M, meta.get(), "create_time", Stamp(50), -1, true},
      {M, meta.get(), "create_time", Stamp(100), 0, true},
      {M, meta.get(), "create_time", Absent(pb::Timestamp::descriptor()), -1, true},
      {M, meta.get(), "delete_time", Stamp(1), 1, true},
      {M, meta.get(), "delete_time", Absent(pb::Timestamp::descriptor()), 0, true},
      {M, meta.get(), "lifecycle.state", State(2), 1, true},
      {M, meta.get(), "lifecycle.state", State(1), 0, true},
      {M, meta.get(), "syncing.owning_region", Str("eu"), 1, true},
      {M, meta.get(), "tags", EmptyList(str), 0, false},
      {M, meta.get(), "labels", EmptyMap(str), 0, false},
      {M, meta.get(), "syncing", Absent(ot::SyncingMeta::descriptor()), 0, false},
      {M, meta.get(), "owner_references.kind", Str("a/A"), 0, false},
      {O, owner.get(), "controller", Value::Bool(true), 1, true},
      {O, controller.get(), "controller", Value::Bool(false), -1, true},
      {O, controller.get(), "controller", Value::Bool(true), 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.path) + " " + row.value.DebugString());
    // The value is attached to the path first; the record is then read through that same path for
    // the comparison.
    const auto [order, comparable] =
        MustParse(row.info, row.path).WithIValue(row.value).CompareWith(row.record);
    EXPECT_EQ(order, row.order);
    EXPECT_EQ(comparable, row.comparable);
  }
}

// Get returns the values found along the path, one element per value, while GetSingle returns one
// value and says whether it was there. The two can disagree in form, so both are pinned for the
// same record.
TEST_F(MetadataPathsTest, GetAndGetSingleReadThroughKeysAndSubPaths) {
  const ValueType str = Scalar(Base::kString);
  struct Row {
    const char* record;
    const char* path;
    std::vector<Value> get;
    // Either a value or a typed zero comes back for most paths; a field below an absent record or
    // an empty list of records gives no value.
    Value single;  // Value() for no value at all
    bool present;
  };
  // With tags x and y, Get gives two values and GetSingle one list. Through the three owners Get
  // gives three kinds and GetSingle the first, "a/A". On an empty record, "labels" yields one
  // empty map from Get but "tags" yields nothing, and both are not present in GetSingle. Plain
  // scalars such as uuid have no presence to track, so they count as present with "" or 0, and
  // `syncing {}` is enough to make owning_region present.
  const std::vector<Row> rows = {
      {kMeta, "owner_references.kind", {Str("a/A"), Str("b/B"), Str("c/C")}, Str("a/A"), true},
      {"", "owner_references.kind", {}, Value(), false},
      {"", "labels", {EmptyMap(str)}, EmptyMap(str), false},
      {"", "syncing", {}, Absent(ot::SyncingMeta::descriptor()), false},
      {"", "syncing.regions", {}, Value(), false},
      {"", "labels.env", {}, Str(""), false},
      {kMeta, "labels.env", {Str("prod")}, Str("prod"), true},
      {"", "shards.eu", {}, Value::Int64(0), false},
      {"", "uuid", {Str("")}, Str(""), true},
      {"", "tags", {}, EmptyList(str), false},
      {"", "generation", {Value::Int64(0)}, Value::Int64(0), true},
      {"", "create_time", {}, Absent(pb::Timestamp::descriptor()), false},
      {"tags: ['x', 'y']", "tags", {Str("x"), Str("y")}, StrList({"x", "y"}), true},
      {"syncing { regions: ['eu', 'us'] }",
       "syncing.regions",
       {Str("eu"), Str("us")},
       StrList({"eu", "us"}),
       true},
      {"syncing {}", "syncing.owning_region", {Str("")}, Str(""), true},
      {kMeta, "lifecycle.state", {State(1)}, State(1), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.path) + " on {" + row.record + "}");
    const auto meta = Record(ot::Meta_MessageInfo(), row.record);
    const FieldPath path = MustParse(ot::Meta_MessageInfo(), row.path);
    const std::vector<Value> got = path.Get(meta.get());
    // Fatal, because the loop indexes the expected values by the position of the actual ones.
    ASSERT_EQ(got.size(), row.get.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(got[i].Equals(row.get[i])) << i << ": " << got[i].DebugString();
    }
    const auto [single, present] = path.GetSingle(meta.get());
    EXPECT_TRUE(single.Equals(row.single)) << single.DebugString();
    EXPECT_EQ(present, row.present);
  }
}

// One record is changed step by step, so later expectations depend on the earlier calls and the
// order of the statements matters.
TEST_F(MetadataPathsTest, ClearValueAndSetToThroughKeysAndSubPaths) {
  const MessageInfo& M = ot::Meta_MessageInfo();
  ot::Meta meta;
  // Clearing below a record that isn't there must not create that record as a side effect.
  MustParse(M, "syncing.owning_region").ClearValue(&meta);
  EXPECT_FALSE(meta.has_syncing());
  // Setting is the opposite: the missing syncing record is created on the way to its field.
  MustParse(M, "syncing.owning_region").WithIValue(Str("eu")).SetTo(meta);
  ASSERT_TRUE(meta.has_syncing());
  EXPECT_EQ(meta.syncing().owning_region(), "eu");

  MustParse(M, "lifecycle.state").WithIValue(State(2)).SetTo(meta);
  ASSERT_TRUE(meta.has_lifecycle());
  EXPECT_EQ(meta.lifecycle().state(), ot::Lifecycle::DELETING);

  // The third call writes the key env again and replaces "prod" by "dev", while team, written in
  // between, is kept. The map ends with two labels, not three.
  MustParse(M, "labels.env").WithIValue(Str("prod")).SetTo(meta);
  MustParse(M, "labels.team").WithIValue(Str("core")).SetTo(meta);
  MustParse(M, "labels.env").WithIValue(Str("dev")).SetTo(meta);
  MustParse(M, "shards.eu").WithIValue(Value::Int64(3)).SetTo(meta);
  ExpectRecord(meta, M, R"(
    syncing { owning_region: "eu" }
    lifecycle { state: DELETING }
    labels { key: "env" value: "dev" }
    labels { key: "team" value: "core" }
    shards { key: "eu" value: 3 }
  )");

  // The record's own accessors see what the paths wrote, and the paths see what they write.
  EXPECT_EQ(meta.labels().at("env"), "dev");
  EXPECT_EQ(meta.shards().at("eu"), 3);
  (*meta.mutable_labels())["zone"] = "z1";
  EXPECT_TRUE(MustParse(M, "labels.zone").GetSingle(&meta).first.Equals(Str("z1")));
  // Clearing a keyed path removes the entry. Writing "" instead would leave the key in the map,
  // which the count of 0 rules out.
  MustParse(M, "labels.zone").ClearValue(&meta);
  EXPECT_EQ(meta.labels().count("zone"), 0u);
  MustParse(M, "labels.env").ClearValue(&meta);
  EXPECT_EQ(meta.labels().count("env"), 0u);
  EXPECT_EQ(meta.labels().size(), 1u);
  // A key that isn't in the map is no error and leaves the map alone. The next two calls clear a
  // whole record and a whole map, after which the comparison finds neither, while the owning
  // region and the label team are still there.
  MustParse(M, "labels.missing").ClearValue(&meta);
  MustParse(M, "lifecycle").ClearValue(&meta);
  MustParse(M, "shards").ClearValue(&meta);
  ExpectRecord(meta, M, R"(
    syncing { owning_region: "eu" }
    labels { key: "team" value: "core" }
  )");

  // Clearing through a list reaches its elements without removing them. Owner "one" loses its
  // region and its controller flag; "two" and "three" had neither and come out unchanged, and the
  // list still has three elements.
  auto owners = Record(M, kMeta);
  MustParse(M, "owner_references.region").ClearValue(owners.get());
  MustParse(M, "owner_references.controller").ClearValue(owners.get());
  ExpectRecord(*owners, M, R"(
    uuid: "m"
    generation: 7
    create_time { seconds: 100 }
    labels { key: "env" value: "prod" }
    owner_references { kind: "a/A" name: "one" }
    owner_references { kind: "b/B" name: "two" }
    owner_references { kind: "c/C" name: "three" }
    lifecycle { state: ACTIVE }
  )");
}

// Asks whether a list contains an item, and where the list may sit for the answer to be found.
TEST_F(MetadataPathsTest, ArrayItemsOfListsThroughSubPaths) {
  const MessageInfo& L = ot::LabelSelector_MessageInfo();
  const auto selector = Record(L, R"(
    match_expressions { key: "a" values: "x" }
    match_expressions { key: "b" values: "y" }
  )");
  // A list reached through a list of records: its items are not looked up.
  EXPECT_FALSE(MustParse(L, "match_expressions.values")
                   .WithIArrayItemValue(Str("x"))
                   .ContainsValue(selector.get()));
  // Here the list is reached through a single record, so its items are looked up: "us" is among
  // the regions and "ap" is not.
  const MessageInfo& M = ot::Meta_MessageInfo();
  const auto meta = Record(M, R"(syncing { regions: [ "eu", "us" ] }
                                   tags: "t")");
  EXPECT_TRUE(
      MustParse(M, "syncing.regions").WithIArrayItemValue(Str("us")).ContainsValue(meta.get()));
  EXPECT_FALSE(
      MustParse(M, "syncing.regions").WithIArrayItemValue(Str("ap")).ContainsValue(meta.get()));
  EXPECT_TRUE(MustParse(M, "tags").WithIArrayItemValue(Str("t")).ContainsValue(meta.get()));
  // A null record has no list to search, which gives false and not a failure.
  EXPECT_FALSE(MustParse(M, "tags").WithIArrayItemValue(Str("t")).ContainsValue(nullptr));
}

// Values are written as JSON, and the type at the end of the path decides how the text is read.
// The same "x" in quotes would be a string for a label and no valid value for a number.
TEST_F(MetadataPathsTest, ValuesFromTextFollowThePathsType) {
  const MessageInfo& M = ot::Meta_MessageInfo();
  // Copies the message into a new one of the same type, held by a shared pointer, so the value
  // owns its data and does not depend on the local records below.
  auto message = [](const pb::Message& m) {
    std::shared_ptr<pb::Message> copy(m.New());
    copy->CopyFrom(m);
    return Value::Message(MessageOf(m.GetDescriptor()), std::move(copy));
  };
  ot::SyncingMeta syncing;
  syncing.set_owning_region("eu");
  syncing.add_regions("us");
  ot::Lifecycle lifecycle;
  lifecycle.set_state(ot::Lifecycle::ACTIVE);
  ot::OwnerReference owner;
  owner.set_kind("a/A");
  owner.set_block_owner_deletion(true);
  Value::Map labels = {{"a", Str("x")}};
  Value::Map shards = {{"eu", Value::Int64(3)}};
  struct Row {
    const char* path;
    const char* text;
    Value want;
  };
  // An enum may be given by name or by number. A timestamp is text in the usual JSON form, where
  // one minute and 40 seconds past the epoch makes 100. Records use the lowerCamel field names, as
  // in "owningRegion". A path with a key reads one element, so "shards.eu" takes 5 where "shards"
  // takes an object.
  const std::vector<Row> rows = {
      {"uuid", R"("u")", Str("u")},
      {"generation", "-7", Value::Int64(-7)},
      {"owner_references.controller", "true", Value::Bool(true)},
      {"lifecycle.state", R"("DELETING")", State(2)},
      {"lifecycle.state", "1", State(1)},
      {"create_time", R"("1970-01-01T00:01:40Z")", Stamp(100)},
      {"tags", R"(["a","b"])", StrList({"a", "b"})},
      {"labels", R"({"a":"x"})", Value::OfMap(Scalar(Base::kString), labels)},
      {"shards", R"({"eu":3})", Value::OfMap(Scalar(Base::kInt64), shards)},
      {"labels.env", R"("x")", Str("x")},
      {"shards.eu", "5", Value::Int64(5)},
      {"syncing", R"({"owningRegion":"eu","regions":["us"]})", message(syncing)},
      {"lifecycle", R"({"state":"ACTIVE"})", message(lifecycle)},
      {"owner_references", R"([{"kind":"a/A","blockOwnerDeletion":true}])",
       Value::OfList(MessageOf(ot::OwnerReference::descriptor()), {message(owner)})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.path) + " from " + row.text);
    auto value = qo::ParseFieldPathValue(MustParse(M, row.path), row.text);
    ASSERT_TRUE(value.ok()) << value.error().Text();
    EXPECT_TRUE(value->GetRawValue().Equals(row.want)) << value->GetRawValue().DebugString();
  }
  // An enum text is not accepted just for having the right form: this name and this number are
  // both refused.
  for (const char* bad : {R"("UNKNOWN")", "7"}) {
    auto value = qo::ParseFieldPathValue(MustParse(M, "lifecycle.state"), bad);
    EXPECT_FALSE(value.ok()) << bad;
  }

  // Array items: one element of a list, also through a single record; any other path is refused
  // with an error instead of stopping the program.
  auto region = qo::ParseFieldPathArrayItemValue(MustParse(M, "syncing.regions"), R"("eu")");
  ASSERT_TRUE(region.ok()) << region.error().Text();
  EXPECT_TRUE(region->GetRawItemValue().Equals(Str("eu")));
  auto item = qo::ParseFieldPathArrayItemValue(MustParse(M, "owner_references"),
                                               R"({"kind":"a/A","blockOwnerDeletion":true})");
  ASSERT_TRUE(item.ok()) << item.error().Text();
  EXPECT_TRUE(item->GetRawItemValue().Equals(message(owner)));
  const auto record = Record(M, kMeta);
  // An item matches only as a whole record. This one shares the kind "a/A" with the first owner
  // but lacks its name and region and blocks deletion, so it isn't found.
  EXPECT_FALSE(item->ContainsValue(record.get()));
  auto present = qo::ParseFieldPathArrayItemValue(MustParse(M, "owner_references"),
                                                  R"({"kind":"b/B","name":"two"})");
  ASSERT_TRUE(present.ok()) << present.error().Text();
  // Kind "b/B" and name "two" are everything the second owner has, so this item equals it and is
  // found.
  EXPECT_TRUE(present->ContainsValue(record.get()));
  // Covers a map, a map key, a timestamp, a single record, a scalar, a field reached through a
  // list and an enum. None of them ends in a list of its own, so there is no element type to read
  // the text as.
  for (const char* path : {"labels", "labels.env", "create_time", "syncing", "uuid",
                           "owner_references.kind", "lifecycle.state"}) {
    auto refused = qo::ParseFieldPathArrayItemValue(MustParse(M, path), R"("x")");
    ASSERT_FALSE(refused.ok()) << path;
    EXPECT_EQ(refused.error().StatusCode(), std::optional<int>(3)) << path;
  }
}

// Masks.

TEST_F(MetadataPathsTest, FullMasksHoldEveryFieldInDeclarationOrder) {
  // For a full mask, position, selector and declaration order coincide, so path i must be the
  // terminal path with selector i.
  for (const MessageRow& m : MessageTable()) {
    SCOPED_TRACE(m.full_name);
    const FieldMask full = m.full_mask();
    EXPECT_FALSE(full.is_absent());
    EXPECT_EQ(full.String(), m.full_text);
    ASSERT_EQ(full.PathsCount(), static_cast<int>(m.fields.size()));
    for (int i = 0; i < full.PathsCount(); ++i) {
      EXPECT_EQ(full.paths()[i].kind(), FieldPath::Kind::kTerminal);
      EXPECT_EQ(full.paths()[i].selector(), i);
    }
    EXPECT_TRUE(full.IsFull());
    // Leaves out one field at a time, so that no field is overlooked by IsFull. For Meta this
    // builds 13 masks of 12 paths, none of them full.
    for (int drop = 0; drop < full.PathsCount(); ++drop) {
      FieldMask partial(full.message());
      for (int i = 0; i < full.PathsCount(); ++i) {
        if (i != drop) partial.AppendPath(full.paths()[i]);
      }
      EXPECT_FALSE(partial.IsFull()) << "without " << full.paths()[drop].String();
    }
    // A repeated path changes the count but not the coverage: the mask still holds every field
    // once at least.
    FieldMask more = m.full_mask();
    more.AppendPath(full.paths()[0]);
    EXPECT_TRUE(more.IsFull());

    // Filtering drops what callers may not write. Of Meta's 13 fields 6 remain. Lifecycle has only
    // output-only fields, so nothing remains, but the result is still a present, empty mask and
    // not an absent one.
    const FieldMask input = full.FilterInputFields();
    EXPECT_FALSE(input.is_absent());
    EXPECT_EQ(input.String(), m.input_text);
    // The wire forms print the same texts in the same order.
    const pb::FieldMask proto = full.ToProtoFieldMask();
    ASSERT_EQ(proto.paths_size(), full.PathsCount());
    // The protobuf form carries the proto names, not the lowerCamel ones, whatever spelling a path
    // was parsed from.
    for (int i = 0; i < proto.paths_size(); ++i) EXPECT_EQ(proto.paths(i), m.fields[i].proto_name);
  }
}

// Fullness asks for a terminal path per field, not for a number of paths.
TEST_F(MetadataPathsTest, IsFullCountsTerminalPathsOnly) {
  const MessageInfo& M = ot::Meta_MessageInfo();
  // Has 13 paths for Meta's 13 fields, but "owner_references.kind" covers just a part of its
  // field, so the count alone would mislead.
  FieldMask mask = MaskOf(
      M, std::vector<std::string>{"create_time", "update_time", "delete_time", "uuid", "tags",
                                  "labels", "annotations", "generation", "resource_version",
                                  "owner_references.kind", "shards", "syncing", "lifecycle"});
  EXPECT_FALSE(mask.IsFull());
  // Adding the whole field completes the mask; the narrower path may stay beside it.
  mask.AppendPath(MustParse(M, "owner_references"));
  EXPECT_TRUE(mask.IsFull());
  // Keys, sub paths and duplicates on top of a full mask take nothing away from it.
  FieldMask with_extras = ot::FullMeta_FieldMask();
  with_extras.AppendPath(MustParse(M, "labels.env"));
  with_extras.AppendPath(MustParse(M, "syncing.regions"));
  with_extras.AppendPath(MustParse(M, "uuid"));
  EXPECT_TRUE(with_extras.IsFull());
  // An absent mask is not full, although Project treats it as a request for the whole record;
  // neither is a mask without paths.
  EXPECT_FALSE(FieldMask::Absent(M).IsFull());
  EXPECT_FALSE(ot::Meta_FieldMask().IsFull());
}

// Filtering looks at the first step of a path as well as at the last one, so a path below an
// output-only field goes even if its own field could be written.
TEST_F(MetadataPathsTest, FilterInputFieldsDropsOutputOnlyAndNarrowsLifecycle) {
  struct Row {
    const MessageInfo& info;
    std::vector<std::string> paths;
    const char* want;
  };
  const MessageInfo& M = ot::Meta_MessageInfo();
  // "syncing.regions" is dropped because syncing is output-only, although regions is not.
  // "lifecycle" is dropped because it narrows to its writable fields and has none. What is kept
  // keeps its order and its duplicates, as the two "labels.env" show, and a whole field doesn't
  // absorb a narrower path beside it.
  const std::vector<Row> rows = {
      {M, {"lifecycle", "lifecycle.state", "labels.env"}, "labels.env"},
      {M, {"syncing.regions"}, ""},
      {M, {"lifecycle.block_deletion"}, ""},
      {M, {"create_time", "update_time", "delete_time", "uuid", "resource_version", "syncing"}, ""},
      {M,
       {"labels.env", "uuid", "labels.env", "owner_references.kind", "tags", "shards.a",
        "annotations", "owner_references", "generation"},
       "labels.env, labels.env, owner_references.kind, tags, shards.a, annotations, "
       "owner_references, generation"},
      {M, {}, ""},
      {ot::Lifecycle_MessageInfo(), {"state", "block_deletion", "state"}, ""},
      {ot::Memo_MessageInfo(),
       {"created_by", "update_time", "message", "created_by"},
       "created_by, message, created_by"},
      {ot::LabelSelector_MessageInfo(),
       {"match_expressions.values", "match_labels.a", "match_expressions"},
       "match_expressions.values, match_labels.a, match_expressions"},
      {ot::MultiRegionPolicy_MessageInfo(),
       {"criteria_for_disabled_sync.dest_region", "enabled_regions"},
       "criteria_for_disabled_sync.dest_region, enabled_regions"},
  };
  for (const Row& row : rows) {
    const FieldMask mask = MaskOf(row.info, row.paths);
    SCOPED_TRACE(std::string(row.info.n_name) + ": " + mask.String());
    const FieldMask input = mask.FilterInputFields();
    // An empty result stays a present mask. Were it absent, Project would copy the whole record
    // for it.
    EXPECT_FALSE(input.is_absent());
    EXPECT_EQ(input.String(), row.want);
  }
}

// Removes from the receiver what the other mask covers. A whole field covers the paths below it,
// and a path below a whole field breaks that field up into what is left.
TEST_F(MetadataPathsTest, SubtractRemovesCoveredPaths) {
  using Texts = std::optional<std::vector<std::string>>;
  struct Row {
    const MessageInfo& info;
    Texts receiver;
    Texts other;
    const char* want;  // "<nil>": an absent result
  };
  const MessageInfo& M = ot::Meta_MessageInfo();
  // The seven fields of an owner reference. Subtracting them together must come to the same as
  // subtracting the whole field, which the row with "uuid" checks.
  const std::vector<std::string> all_owner_fields = {"owner_references.kind",
                                                     "owner_references.version",
                                                     "owner_references.name",
                                                     "owner_references.region",
                                                     "owner_references.controller",
                                                     "owner_references.block_owner_deletion",
                                                     "owner_references.requires_owner_reference"};
  std::vector<std::string> uuid_and_owners = {"uuid", "owner_references"};
  // "lifecycle" minus "lifecycle.state" leaves "lifecycle.block_deletion", the one other field of
  // that record. Map keys are not broken up this way: "labels" minus "labels.env" stays "labels",
  // and "labels.env" goes away only when the whole map is subtracted. An absent other mask removes
  // nothing. With no path left the result is absent, and that holds for an empty receiver too.
  const std::vector<Row> rows = {
      {M, Texts({"owner_references"}), Texts({"owner_references.kind"}),
       "owner_references.version, owner_references.name, owner_references.region, "
       "owner_references.controller, owner_references.block_owner_deletion, "
       "owner_references.requires_owner_reference"},
      {M, uuid_and_owners, all_owner_fields, "uuid"},
      // Kept paths first, then what is left of the fields set aside.
      {M, Texts({"owner_references", "uuid"}),
       Texts({"owner_references.kind", "owner_references.version", "owner_references.name",
              "owner_references.region", "owner_references.controller"}),
       "uuid, owner_references.block_owner_deletion, owner_references.requires_owner_reference"},
      {M, Texts({"owner_references.kind", "owner_references.name"}),
       Texts({"owner_references.kind"}), "owner_references.name"},
      {M, Texts({"owner_references.kind"}), Texts({"owner_references.name"}),
       "owner_references.kind"},
      // The whole field set aside replaces the sub paths set aside before it; later ones add up.
      {M, Texts({"owner_references.kind", "owner_references"}), Texts({"owner_references.name"}),
       "owner_references.kind, owner_references.version, owner_references.region, "
       "owner_references.controller, owner_references.block_owner_deletion, "
       "owner_references.requires_owner_reference"},
      {M, Texts({"owner_references", "owner_references.kind"}), Texts({"owner_references.name"}),
       "owner_references.kind, owner_references.version, owner_references.region, "
       "owner_references.controller, owner_references.block_owner_deletion, "
       "owner_references.requires_owner_reference, owner_references.kind"},
      {M, Texts({"labels.env"}), Texts({"labels.env"}), "labels.env"},
      {M, Texts({"labels"}), Texts({"labels.env"}), "labels"},
      {M, Texts({"labels.env", "shards.a"}), Texts({"labels"}), "shards.a"},
      {M, Texts({"syncing.regions"}), Texts({"syncing"}), "<nil>"},
      {M, Texts({"syncing.regions"}), Texts({"syncing.regions"}), "<nil>"},
      {M, Texts({"lifecycle"}), Texts({"lifecycle.state"}), "lifecycle.block_deletion"},
      {M, Texts({"lifecycle.state"}), Texts({"lifecycle"}), "<nil>"},
      {M, Texts({"uuid", "tags", "uuid"}), Texts({"tags"}), "uuid, uuid"},
      {M, Texts({"uuid", "tags"}), std::nullopt, "uuid, tags"},
      {M, Texts(std::vector<std::string>{}), std::nullopt, "<nil>"},
      {M, std::nullopt, Texts({"uuid"}), "<nil>"},
      {M, std::nullopt, std::nullopt, "<nil>"},
      {ot::LabelSelector_MessageInfo(), Texts({"match_expressions"}),
       Texts({"match_expressions.key"}), "match_expressions.operator, match_expressions.values"},
      {ot::MultiRegionPolicy_MessageInfo(), Texts({"criteria_for_disabled_sync"}),
       Texts({"criteria_for_disabled_sync.dest_region"}),
       "criteria_for_disabled_sync.resource_type_name, criteria_for_disabled_sync.source_region"},
      {ot::Memo_MessageInfo(), Texts({"create_time", "update_time", "message", "created_by"}),
       Texts({"create_time", "update_time"}), "message, created_by"},
      {ot::OwnerReference_MessageInfo(), Texts({"kind", "controller", "name"}),
       Texts({"controller"}), "kind, name"},
  };
  for (const Row& row : rows) {
    const FieldMask receiver = MaskOf(row.info, row.receiver);
    const FieldMask other = MaskOf(row.info, row.other);
    SCOPED_TRACE(std::string(row.info.n_name) + ": {" + receiver.String() + "} - {" +
                 other.String() + "}");
    const FieldMask left = receiver.Subtract(other);
    EXPECT_EQ(left.String(), row.want);
    // Checked besides the text, so that "<nil>" goes with an absent mask and a printed path list
    // with a present one.
    EXPECT_EQ(left.is_absent(), std::string(row.want) == "<nil>");
  }
  // Every full mask minus itself leaves nothing.
  for (const MessageRow& m : MessageTable()) {
    // Covers the nine records, including the fields that are lists of records or single records
    // and would otherwise be split.
    EXPECT_TRUE(m.full_mask().Subtract(m.full_mask()).is_absent()) << m.full_name;
  }
}

// Decoding replaces the contents path by path, so a failure in the middle leaves a partly filled
// mask. Callers must look at the error before they use the mask.
TEST_F(MetadataPathsTest, ProtoFormsKeepEarlierPathsOnAFailure) {
  const MessageInfo& M = ot::Meta_MessageInfo();
  ot::Meta_FieldMask mask;
  mask.AppendPath(MustParse(M, "tags"));
  pb::FieldMask proto;
  for (const char* text : {"uuid", "colour", "tags"}) proto.add_paths(text);
  // The earlier "tags" is discarded, "uuid" is read, and "colour" stops the decoding before the
  // second "tags" is reached. That leaves "uuid" alone.
  auto error = mask.FromProtoFieldMask(proto);
  ASSERT_TRUE(error.has_value());
  ExpectInvalidArgument(*error, "unknown field path 'colour' for object Meta");
  EXPECT_EQ(mask.String(), "uuid");

  // An absent mask can't be filled. The code is 13, gRPC's Internal, and not 3, since the fault
  // lies with the target and not with the paths in the input.
  FieldMask absent = FieldMask::Absent(M);
  error = absent.FromProtoFieldMask(proto);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->StatusCode(), std::optional<int>(13));
  EXPECT_EQ(error->Message(), "target field mask is nil");
  EXPECT_TRUE(absent.is_absent());
  EXPECT_EQ(absent.String(), "<nil>");
  EXPECT_EQ(absent.PathsCount(), 0);
  // The unary plus turns each lambda into a plain function pointer. Two lambdas have two different
  // types, and the braced list of the loop needs one.
  for (auto decode :
       {+[](FieldMask& m) { return m.Unmarshal(FieldMask::Full(m.message()).Marshal()); },
        +[](FieldMask& m) { return m.UnmarshalJSON(R"({"paths":["uuid"]})"); }}) {
    error = decode(absent);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->StatusCode(), std::optional<int>(13));
    EXPECT_TRUE(absent.is_absent());
  }

  // Duplicates and spellings: the texts are the proto names, duplicates kept.
  const FieldMask dup = MaskOf(
      M,
      std::vector<std::string>{"labels.env", "ownerReferences.blockOwnerDeletion", "labels.env"});
  // The second path was given as "ownerReferences.blockOwnerDeletion" and comes out with the proto
  // names.
  const pb::FieldMask out = dup.ToProtoFieldMask();
  ASSERT_EQ(out.paths_size(), 3);
  EXPECT_EQ(out.paths(0), "labels.env");
  EXPECT_EQ(out.paths(1), "owner_references.block_owner_deletion");
  EXPECT_EQ(out.paths(2), "labels.env");
  EXPECT_EQ(dup.String(), "labels.env, owner_references.block_owner_deletion, labels.env");
}

// Unlike a decode, this call adds to the mask, so repeated flags build it up one by one.
TEST_F(MetadataPathsTest, SetFromCliFlagTakesOnePathPerCall) {
  ot::Meta_FieldMask mask;
  // A comma does not separate paths. The text is looked up as one name, fails, and adds nothing,
  // although both halves are valid fields.
  auto error = mask.SetFromCliFlag("uuid,tags");
  ASSERT_TRUE(error.has_value());
  ExpectInvalidArgument(*error, "unknown field path 'uuid,tags' for object Meta");
  EXPECT_EQ(mask.PathsCount(), 0);
  EXPECT_FALSE(mask.SetFromCliFlag("uuid").has_value());
  EXPECT_FALSE(mask.SetFromCliFlag("tags").has_value());
  EXPECT_EQ(mask.String(), "uuid, tags");
  error = mask.SetFromCliFlag("labels.a.b");
  ASSERT_TRUE(error.has_value());
  // A failed call keeps what earlier calls added.
  EXPECT_EQ(mask.String(), "uuid, tags");
}

// Follows a mask through the binary and the JSON form and back, and pins what is left in it when
// the input is bad.
TEST_F(MetadataPathsTest, WireAndJsonForms) {
  // A default-constructed typed mask is present and empty. It takes no bytes on the wire, and its
  // JSON form leaves out the "paths" member.
  const ot::Meta_FieldMask empty;
  EXPECT_EQ(empty.String(), "");
  EXPECT_EQ(empty.Marshal(), "");
  EXPECT_EQ(empty.Size(), 0u);
  EXPECT_EQ(empty.MarshalJSON(), "{}");
  ot::Meta_FieldMask read;
  EXPECT_FALSE(read.UnmarshalJSON("{}").has_value());
  EXPECT_EQ(read.PathsCount(), 0);
  // Reading "{}" must not turn the mask into an absent one, or empty and absent could not be told
  // apart after a round trip.
  EXPECT_FALSE(read.is_absent());

  const FieldMask mask = MaskOf(ot::Meta_MessageInfo(),
                                std::vector<std::string>{"uuid", "labels.env", "syncing.regions"});
  EXPECT_EQ(mask.MarshalJSON(), R"({"paths":["uuid","labels.env","syncing.regions"]})");
  ot::Meta_FieldMask from_wire;
  EXPECT_FALSE(from_wire.Unmarshal(mask.Marshal()).has_value());
  EXPECT_EQ(from_wire.String(), "uuid, labels.env, syncing.regions");
  // Size has to agree with the bytes Marshal really writes, as a caller may reserve space by it.
  EXPECT_EQ(mask.Size(), mask.Marshal().size());
  ot::Meta_FieldMask from_json;
  EXPECT_FALSE(from_json.UnmarshalJSON(mask.MarshalJSON()).has_value());
  EXPECT_EQ(from_json.String(), "uuid, labels.env, syncing.regions");

  ot::Meta_FieldMask bad;
  // The JSON itself is well formed, so decoding starts and stops at the second path. "uuid" has
  // been stored by then and "tags" is never read.
  auto error = bad.UnmarshalJSON(R"({"paths":["uuid","lifecycle.colour","tags"]})");
  ASSERT_TRUE(error.has_value());
  ExpectInvalidArgument(*error, "unknown field path 'colour' for object Lifecycle");
  EXPECT_EQ(bad.String(), "uuid");

  // Text that does not decode leaves the mask as it was; members besides "paths" are ignored.
  for (const char* text : {R"({"paths":)", R"({"paths":"uuid"})", R"({"paths":[1]})", "[]"}) {
    ot::Meta_FieldMask kept;
    kept.AppendPath(MustParse(ot::Meta_MessageInfo(), "tags"));
    EXPECT_TRUE(kept.UnmarshalJSON(text).has_value()) << text;
    EXPECT_EQ(kept.String(), "tags") << text;
  }
  const std::string kTruncated = {'\x0a', '\x05', 'a', 'b'};  // paths: 5 bytes announced, 2 given
  ot::Meta_FieldMask kept;
  kept.AppendPath(MustParse(ot::Meta_MessageInfo(), "tags"));
  EXPECT_TRUE(kept.Unmarshal(kTruncated).has_value());
  EXPECT_EQ(kept.String(), "tags");
  // A successful decode replaces the old contents, so "tags" is gone and is not joined by
  // "shards.eu".
  EXPECT_FALSE(kept.UnmarshalJSON(R"({"other":1,"paths":["shards.eu"]})").has_value());
  EXPECT_EQ(kept.String(), "shards.eu");
}

// Projecting builds a second record with just the masked parts. The rows concentrate on keys, on
// lists of records and on whole fields combined with parts of themselves.
TEST_F(MetadataPathsTest, ProjectKeepsOnlyTheMaskedFields) {
  using Texts = std::optional<std::vector<std::string>>;
  struct Row {
    const MessageInfo& info;
    Texts mask;
    const char* source;
    const char* want;
  };
  const MessageInfo& M = ot::Meta_MessageInfo();
  // Has shards b and c but no a, no syncing at all and no generation, so the rows can ask for
  // things that are missing.
  const char* sharded = R"(
    uuid: "u"
    shards { key: "b" value: 2 }
    shards { key: "c" value: 3 }
    labels { key: "env" value: "prod" }
    owner_references { kind: "a/A" name: "one" region: "eu" }
    owner_references { kind: "b/B" name: "two" }
    lifecycle { state: ACTIVE block_deletion: true }
  )";
  // A missing key gives an entry with the zero value if the map has other entries, so "shards.a"
  // yields a: 0, but an empty map yields nothing. A whole field wins over its parts in either
  // order, and then no zero entry is added. Through a list the elements stay and are trimmed; one
  // without the masked field remains as an empty element, so the list keeps its length. An empty
  // mask gives an empty record, an absent mask a full copy.
  const std::vector<Row> rows = {
      {M, Texts({"shards.a"}), sharded, R"(shards { key: "a" value: 0 })"},
      {M, Texts({"shards.a"}), R"(uuid: "u")", ""},
      {M, Texts({"shards", "shards.a"}), sharded, R"(shards { key: "b" value: 2 }
                                                       shards { key: "c" value: 3 })"},
      {M, Texts({"shards.a", "shards"}), sharded, R"(shards { key: "b" value: 2 }
                                                       shards { key: "c" value: 3 })"},
      {M, Texts({"labels.team", "labels.env"}), sharded,
       R"(labels { key: "env" value: "prod" }
            labels { key: "team" value: "" })"},
      {M, Texts({"owner_references.kind"}), sharded, R"(owner_references { kind: "a/A" }
                                                          owner_references { kind: "b/B" })"},
      {M, Texts({"owner_references.kind", "owner_references"}), sharded,
       R"(owner_references { kind: "a/A" name: "one" region: "eu" }
            owner_references { kind: "b/B" name: "two" })"},
      {M, Texts({"syncing.regions"}), sharded, ""},
      {M, Texts({"lifecycle.state"}), sharded, R"(lifecycle { state: ACTIVE })"},
      {M, Texts({"uuid", "generation"}), sharded, R"(uuid: "u")"},
      {M, Texts(std::vector<std::string>{}), sharded, ""},
      {M, std::nullopt, sharded, sharded},
      {ot::LabelSelector_MessageInfo(), Texts({"match_labels.x", "match_expressions.key"}),
       R"(match_labels { key: "y" value: "1" }
            match_expressions { key: "k" operator: "In" values: "v" })",
       R"(match_labels { key: "x" value: "" }
            match_expressions { key: "k" })"},
      {ot::MultiRegionPolicy_MessageInfo(), Texts({"criteria_for_disabled_sync.source_region"}),
       R"(enabled_regions: "eu"
            criteria_for_disabled_sync { resource_type_name: "t" source_region: "eu" }
            criteria_for_disabled_sync { dest_region: "us" })",
       R"(criteria_for_disabled_sync { source_region: "eu" }
            criteria_for_disabled_sync {})"},
      {ot::Memo_MessageInfo(), Texts({"message"}), R"(message: "m" created_by: "c")",
       R"(message: "m")"},
  };
  for (const Row& row : rows) {
    const FieldMask mask = MaskOf(row.info, row.mask);
    SCOPED_TRACE(std::string(row.info.n_name) + " by {" + mask.String() + "}");
    const auto source = Record(row.info, row.source);
    const auto projected = mask.Project(source.get());
    ASSERT_NE(projected, nullptr);
    ExpectRecord(*projected, row.info, row.want);
  }
  // Without a source there is nothing to project, and null comes back instead of an empty record.
  EXPECT_EQ(MaskOf(M, Texts({"uuid"})).Project(nullptr), nullptr);
}

// Writes the masked fields of a source into an existing target. What the mask doesn't name has to
// stay as it was, so the expected texts repeat the untouched fields.
TEST_F(MetadataPathsTest, SetWritesTheMaskedFieldsOfTheSource) {
  struct Row {
    std::vector<std::string> mask;
    const char* target;
    const char* source;  // nullptr: an absent source
    const char* want;
  };
  // Holds fields the masks name and others they don't. It also serves as the expected text in the
  // rows where nothing may change.
  const char* target = R"(
    uuid: "x"
    generation: 4
    labels { key: "team" value: "t" }
    labels { key: "a" value: "1" }
    syncing { owning_region: "eu" regions: "ap" }
    owner_references { kind: "k" }
  )";
  // A masked field that the source leaves unset is cleared in the target, as with uuid, generation
  // and the whole of syncing. A masked key is written even if the source lacks it, so team becomes
  // "" and a null source gives shard a the value 0. Below a record, an absent parent in the source
  // means no change: the owning region stays "eu". "owner_references" replaces the list, so the
  // element with kind "k" gives way to the one named "n", and "owner_references.kind" from an
  // empty source changes nothing.
  const std::vector<Row> rows = {
      {{"labels.team"},
       target,
       R"(labels { key: "env" value: "prod" })",
       R"(uuid: "x"
            generation: 4
            labels { key: "team" value: "" }
            labels { key: "a" value: "1" }
            syncing { owning_region: "eu" regions: "ap" }
            owner_references { kind: "k" })"},
      {{"labels.env"}, "", R"(labels { key: "env" value: "prod" })", R"(labels {
                                                                                key: "env"
                                                                                value: "prod"
                                                                              })"},
      {{"shards.a"}, "", nullptr, R"(shards { key: "a" value: 0 })"},
      {{"uuid", "generation"},
       target,
       "",
       R"(labels { key: "team" value: "t" }
            labels { key: "a" value: "1" }
            syncing { owning_region: "eu" regions: "ap" }
            owner_references { kind: "k" })"},
      {{"syncing"},
       target,
       R"(uuid: "y")",
       R"(uuid: "x"
            generation: 4
            labels { key: "team" value: "t" }
            labels { key: "a" value: "1" }
            owner_references { kind: "k" })"},
      {{"syncing.owning_region"}, target, R"(uuid: "y")", target},
      {{"syncing.owning_region", "lifecycle.state"}, target, nullptr, target},
      {{"syncing.owning_region"},
       "",
       R"(syncing { owning_region: "us" regions: "x" })",
       R"(syncing { owning_region: "us" })"},
      {{"lifecycle.state"},
       "",
       R"(lifecycle { state: DELETING block_deletion: true })",
       R"(lifecycle { state: DELETING })"},
      {{"owner_references.kind"}, target, "", target},
      {{"owner_references"},
       target,
       R"(owner_references { name: "n" })",
       R"(uuid: "x"
            generation: 4
            labels { key: "team" value: "t" }
            labels { key: "a" value: "1" }
            syncing { owning_region: "eu" regions: "ap" }
            owner_references { name: "n" })"},
  };
  const MessageInfo& M = ot::Meta_MessageInfo();
  for (const Row& row : rows) {
    const FieldMask mask = MaskOf(M, row.mask);
    // The null test is needed because a null char pointer must not reach std::string; the label
    // "<nil>" also keeps the absent source apart from the empty one in the output.
    SCOPED_TRACE(mask.String() + " from {" + (row.source ? row.source : "<nil>") + "}");
    auto into = Record(M, row.target);
    std::unique_ptr<pb::Message> source;
    // The pointer stays null for an absent source, while "" still builds an empty record, so Set
    // sees both cases.
    if (row.source != nullptr) source = Record(M, row.source);
    mask.Set(*into, source.get());
    ExpectRecord(*into, M, row.want);
  }
}

}  // namespace
