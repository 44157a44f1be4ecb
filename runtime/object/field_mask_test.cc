// Field masks: printing, fullness, subtraction, input filtering, conversions, projection and
// copying of masked fields; and the boundary walker over string-backed fields and typed masks.
#include "runtime/object/field_mask.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plexum/common/types/meta.pb.h"
#include "quarnel/gentest/fixture.pb.h"
#include "runtime/object/message_info.h"
#include "runtime/object/object_ext.h"
#include "runtime/object/string_backed.h"
#include "schemas.h"

namespace quarnel::generated {
// Declared by hand, so the namespace and signature here have to match the definition for the test
// to link.
void RegisterGeneratorFixtures();
}

namespace quarnel::object {
namespace {

namespace pb = google::protobuf;
using quarnel::gentest::Widget;

// Registers the message descriptions for the suite and builds masks from short path lists, so that
// the tests can state masks as text.
class FieldMaskTest : public ::testing::Test {
 protected:
  // Runs once before the first test. Info dereferences what FindMessageInfo returns, so the
  // messages have to be registered by then.
  static void SetUpTestSuite() {
    quarnel::generated::RegisterAll();
    quarnel::generated::RegisterGeneratorFixtures();
  }
  static const MessageInfo& Info(const char* name) { return *FindMessageInfo(name); }
  // A mask from comma-separated paths; "<nil>" gives an absent mask.
  static FieldMask Mask(const char* message, const std::string& paths) {
    if (paths == "<nil>") return FieldMask::Absent(Info(message));
    FieldMask m(Info(message));
    size_t start = 0;
    // Cuts the list at commas: "uuid,labels.a" gives "uuid" from 0 to 4, then "labels.a" from 5 to
    // the end. An empty text skips the loop and gives an empty mask. Map keys holding a comma
    // cannot be written this way.
    while (start < paths.size()) {
      size_t comma = paths.find(',', start);
      if (comma == std::string::npos) comma = paths.size();
      auto p = ParseFieldPath(Info(message), paths.substr(start, comma - start));
      EXPECT_TRUE(p.ok()) << paths;
      m.AppendPath(*p);
      start = comma + 1;
    }
    return m;
  }
  static FieldMask Meta(const std::string& paths) { return Mask("ovex.types.Meta", paths); }
  static FieldMask W(const std::string& paths) { return Mask("quarnel.gentest.Widget", paths); }
};

TEST_F(FieldMaskTest, PrintsAndCountsAbsentAndEmptyApart) {
  EXPECT_EQ(Meta("").String(), "");
  EXPECT_EQ(Meta("<nil>").String(), "<nil>");
  // Both kinds of mask have no paths, so a caller that looks at the count or the list cannot tell
  // them apart; the text and is_absent() can.
  EXPECT_EQ(Meta("<nil>").PathsCount(), 0);
  EXPECT_TRUE(Meta("<nil>").paths().empty());
  // The list is no set: a repeated path is kept, in its place.
  EXPECT_EQ(Meta("uuid,uuid,labels.env").String(), "uuid, uuid, labels.env");
}

TEST_F(FieldMaskTest, FullMeansEveryTopLevelFieldAsATerminalPath) {
  FieldMask full = FieldMask::Full(Info("ovex.types.Meta"));
  // This number is tied to the fixture and changes when Meta gains or loses a top-level field.
  EXPECT_EQ(full.PathsCount(), 13);
  EXPECT_TRUE(full.IsFull());
  // The next two appends add a duplicate and a path below a field that is already listed; neither
  // may undo fullness.
  full.AppendPath(full.paths()[0]);
  full.AppendPath(*ParseFieldPath(Info("ovex.types.Meta"), "syncing.regions"));
  EXPECT_TRUE(full.IsFull());
  // Taking away uuid leaves twelve terminal paths, one short of full.
  EXPECT_FALSE(FieldMask::Full(Info("ovex.types.Meta")).Subtract(Meta("uuid")).IsFull());
  EXPECT_FALSE(Meta("<nil>").IsFull());
  EXPECT_FALSE(Meta("").IsFull());
  // Every field of a nested message through sub paths is not the field itself.
  FieldMask by_parts = FieldMask::Full(Info("ovex.types.Meta")).Subtract(Meta("syncing"));
  by_parts.AppendPath(*ParseFieldPath(Info("ovex.types.Meta"), "syncing.owning_region"));
  by_parts.AppendPath(*ParseFieldPath(Info("ovex.types.Meta"), "syncing.regions"));
  EXPECT_FALSE(by_parts.IsFull());
}

TEST_F(FieldMaskTest, SubtractLeavesWhatTheOtherMaskDoesNotCover) {
  struct Case {
    std::string mask, other, want;
  };
  // In the first row the whole field is widened to its seven parts and loses kind, which leaves
  // six. The two rows subtracting "labels.env" remove nothing, since a map key in the other mask
  // has no effect, while a plain "labels" does remove a key path. An absent mask on the right
  // takes nothing away, and an empty outcome prints as absent.
  for (const Case& c : std::vector<Case>{
           {"owner_references", "owner_references.kind",
            "owner_references.version, owner_references.name, owner_references.region, "
            "owner_references.controller, owner_references.block_owner_deletion, "
            "owner_references.requires_owner_reference"},
           {"labels.env", "labels.env", "labels.env"},
           {"labels", "labels.env", "labels"},
           {"labels.env", "labels", "<nil>"},
           {"syncing.regions", "syncing", "<nil>"},
           {"syncing.regions", "syncing.regions", "<nil>"},
           {"syncing.regions,syncing.owning_region", "syncing.regions", "syncing.owning_region"},
           {"uuid,tags", "uuid,tags", "<nil>"},
           {"uuid,tags,uuid", "<nil>", "uuid, tags, uuid"},
           {"", "<nil>", "<nil>"},
           {"<nil>", "uuid", "<nil>"},
           {"uuid,syncing,tags", "syncing.regions", "uuid, tags, syncing.owning_region"},
       }) {
    // Names the failing row, since the rows share the same expectation line.
    SCOPED_TRACE(c.mask + " - " + c.other);
    EXPECT_EQ(Meta(c.mask).Subtract(Meta(c.other)).String(), c.want);
  }
}

TEST_F(FieldMaskTest, FilterInputFieldsDropsAndNarrowsOutputOnlyFields) {
  struct Case {
    std::string mask, want;
  };
  // Paths that survive keep their order and repeats. A map key path such as "labels.a" passes
  // unchanged, and an output-only field is found also when a sub path leads to it.
  for (const Case& c : std::vector<Case>{
           {"create_time,uuid,resource_version", ""},
           {"tags,create_time,labels.a,tags", "tags, labels.a, tags"},
           {"lifecycle", ""},  // both of its fields are output-only
           {"lifecycle.state", ""},
           {"syncing.regions", ""},
           {"owner_references.kind", "owner_references.kind"},
       }) {
    SCOPED_TRACE(c.mask);
    const FieldMask filtered = Meta(c.mask).FilterInputFields();
    // Unlike Subtract, filtering down to nothing leaves a present, empty mask. Project would turn
    // an absent one into a copy of the whole record.
    EXPECT_FALSE(filtered.is_absent());
    EXPECT_EQ(filtered.String(), c.want);
  }
  EXPECT_EQ(W("create_time,dhcp4").FilterInputFields().String(), "dhcp4");
}

TEST_F(FieldMaskTest, ProtoAndJsonForms) {
  FieldMask m = Meta("");
  google::protobuf::FieldMask proto;
  proto.add_paths("uuid");
  proto.add_paths("nope");
  proto.add_paths("tags");
  auto err = m.FromProtoFieldMask(proto);
  ASSERT_TRUE(err.has_value());
  // 3 is the gRPC code InvalidArgument.
  EXPECT_EQ(err->StatusCode(), 3);
  EXPECT_EQ(err->Message(), "unknown field path 'nope' for object Meta");
  // The path before the failing one stays, and "tags", which comes after it, is not reached.
  EXPECT_EQ(m.String(), "uuid");

  FieldMask absent = Meta("<nil>");
  // The same proto mask also holds the unknown "nope", yet the error is Internal: absence is
  // checked before a path is parsed.
  auto nil = absent.FromProtoFieldMask(proto);
  ASSERT_TRUE(nil.has_value());
  EXPECT_EQ(nil->Text(), "rpc error: code = Internal desc = target field mask is nil");

  FieldMask flags = Meta("");
  // The flag text is one path and is not split at the comma, so two fields take two calls, as
  // below.
  EXPECT_TRUE(flags.SetFromCliFlag("uuid,tags").has_value());
  EXPECT_EQ(flags.PathsCount(), 0);
  EXPECT_FALSE(flags.SetFromCliFlag("uuid").has_value());
  EXPECT_FALSE(flags.SetFromCliFlag("tags").has_value());
  EXPECT_EQ(flags.String(), "uuid, tags");

  EXPECT_EQ(Meta("").Marshal(), "");
  EXPECT_EQ(Meta("").Size(), 0u);
  EXPECT_EQ(Meta("").MarshalJSON(), "{}");
  EXPECT_EQ(Meta("uuid,labels.a").MarshalJSON(), R"({"paths":["uuid","labels.a"]})");
  FieldMask decoded = Meta("uuid");
  // An unknown member is passed over, and the missing "paths" empties the mask instead of leaving
  // "uuid" in it.
  EXPECT_FALSE(decoded.UnmarshalJSON(R"({"other":1})").has_value());
  EXPECT_EQ(decoded.PathsCount(), 0);
  EXPECT_FALSE(decoded.UnmarshalJSON(R"({"paths":["tags","syncing.regions"]})").has_value());
  EXPECT_EQ(decoded.String(), "tags, syncing.regions");
  EXPECT_TRUE(decoded.UnmarshalJSON("{").has_value());
  // The broken JSON was refused before the paths were cleared, so the earlier ones are still
  // there.
  EXPECT_EQ(decoded.String(), "tags, syncing.regions");
  FieldMask wire = Meta("");
  EXPECT_FALSE(wire.Unmarshal(Meta("generation,labels.x").Marshal()).has_value());
  EXPECT_EQ(wire.String(), "generation, labels.x");
  // The byte 0xff has its continuation bit set and nothing follows, so it is a cut-off tag and the
  // wire parser fails.
  EXPECT_TRUE(wire.Unmarshal("\xff").has_value());
}

TEST_F(FieldMaskTest, StoreForm) {
  EXPECT_TRUE(Meta("<nil>").EncodeFirestore().is_null());
  EXPECT_TRUE(Meta("").EncodeFirestore().array_value()->empty());
  const DocumentValue encoded = Meta("uuid,labels.a").EncodeFirestore();
  ASSERT_EQ(encoded.array_value()->size(), 2u);
  EXPECT_EQ(*(*encoded.array_value())[1].string_value(), "labels.a");

  FieldMask m = Meta("uuid");
  EXPECT_FALSE(m.DecodeFirestore(encoded).has_value());
  // Decoding appends, so the uuid already present is joined by the one from the store.
  EXPECT_EQ(m.String(), "uuid, uuid, labels.a");
  EXPECT_FALSE(m.DecodeFirestore(DocumentValue{std::string("x")}).has_value());  // no array
  DocumentValue bad{DocumentValue::Array{DocumentValue{std::string("tags")}, DocumentValue{}}};
  auto err = m.DecodeFirestore(bad);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "field path cannot be empty string");
  // Three paths were there before; "tags" was appended ahead of the null element that failed,
  // which makes four.
  EXPECT_EQ(m.PathsCount(), 4);  // "tags" stays
}

TEST_F(FieldMaskTest, ProjectKeepsOnlyMaskedFields) {
  Widget w;
  w.set_dhcp4(4);
  w.set_text("t");
  (*w.mutable_labels())["a"] = "1";
  (*w.mutable_labels())["b"] = "2";
  w.add_items()->set_name("x");
  // This item has no name, so it shows whether projection keeps items that end up empty.
  w.add_items();
  w.mutable_inner()->set_on(true);

  // An absent mask copies the whole record, while the empty one on the next line copies nothing.
  auto same = W("<nil>").Project(&w);
  EXPECT_EQ(same->ShortDebugString(), w.ShortDebugString());
  EXPECT_EQ(W("").Project(&w)->ByteSizeLong(), 0u);
  EXPECT_EQ(W("dhcp4").Project(nullptr), nullptr);

  // Mixes the three kinds of path: a whole field, map keys both present and missing, and a sub
  // path through a list.
  auto p = W("dhcp4,labels.a,labels.zz,items.name").Project(&w);
  const auto& got = static_cast<const Widget&>(*p);
  EXPECT_EQ(got.dhcp4(), 4);
  EXPECT_EQ(got.labels().size(), 2u);
  EXPECT_EQ(got.labels().at("a"), "1");
  EXPECT_EQ(got.labels().at("zz"), "");  // a listed key the source lacks gets the default
  ASSERT_EQ(got.items_size(), 2);        // every item, cut down to the sub paths
  EXPECT_EQ(got.items(0).name(), "x");
  EXPECT_FALSE(got.has_inner());

  Widget no_labels;
  // With no labels at all in the source, the listed key is not filled in, unlike "zz" above, where
  // the map had other entries.
  EXPECT_TRUE(static_cast<const Widget&>(*W("labels.a").Project(&no_labels)).labels().empty());
  // Plain auto drops the reference and copies the record, which therefore outlives the temporary
  // pointer freed at the end of the statement.
  auto whole = static_cast<const Widget&>(*W("labels.a,labels").Project(&w));
  EXPECT_EQ(whole.labels().size(), 2u);

  // Both names belong to one oneof, and text is the member set. Listing the unset item must not
  // select it.
  auto oneof = static_cast<const Widget&>(*W("item,text").Project(&w));
  EXPECT_EQ(oneof.choice_case(), Widget::kText);
  // A sub path into an unselected member must not create that message either.
  auto other = static_cast<const Widget&>(*W("item.name").Project(&w));
  EXPECT_EQ(other.choice_case(), Widget::CHOICE_NOT_SET);
}

TEST_F(FieldMaskTest, SetCopiesMaskedFieldsIntoTheTarget) {
  Widget source;
  source.set_dhcp4(7);
  (*source.mutable_labels())["a"] = "1";
  Widget target;
  target.mutable_create_time()->set_seconds(5);
  target.mutable_inner()->set_on(true);
  (*target.mutable_labels())["keep"] = "k";
  // Set returns an optional error, so a false value here means success. The mask mixes a number,
  // an absent message, a present and a missing map key, and a field of an absent message.
  ASSERT_FALSE(W("dhcp4,create_time,labels.a,labels.zz,inner.on").Set(target, &source));
  EXPECT_EQ(target.dhcp4(), 7);
  EXPECT_FALSE(target.has_create_time());  // an absent source field clears the target's
  EXPECT_EQ(target.labels().at("a"), "1");
  EXPECT_EQ(target.labels().at("zz"), "");
  EXPECT_EQ(target.labels().at("keep"), "k");
  EXPECT_TRUE(target.inner().on());  // the source's inner message is absent: untouched

  ASSERT_FALSE(W("dhcp4").Set(target, nullptr));  // an absent source reads as zero values
  EXPECT_EQ(target.dhcp4(), 0);
  // The source has no items, so no value is found and the check for settable paths is not reached.
  ASSERT_FALSE(W("items.name").Set(target, &source));  // an empty list gives nothing to write
}

// A value found through a list of messages cannot be written, at any depth: the call is refused
// and the target keeps what it held.
TEST_F(FieldMaskTest, SetRefusesPathsThroughLists) {
  struct Case {
    const char* message;
    const char* source;
    const char* paths;
  };
  // In both rows the first path can be written by itself, so an empty target afterwards proves
  // that values are held back until the last path is checked. The second row reaches its list one
  // message further down.
  for (const Case& c : std::vector<Case>{
           {"quarnel.gentest.Widget", "dhcp4: 3 items {name: 'x'}", "dhcp4,items.name"},
           {"ovex.devices.v1alpha2.Device.Spec",
            "os_version: 'v' ssh_config {ssh_authorized {from: 'x'}}",
            "os_version,ssh_config.ssh_authorized.from"},
       }) {
    SCOPED_TRACE(c.paths);
    // The rows name their message as text, so empty records are made from the generated prototype
    // found through the descriptor.
    const pb::Message* prototype =
        pb::MessageFactory::generated_factory()->GetPrototype(Info(c.message).descriptor());
    std::unique_ptr<pb::Message> source(prototype->New()), target(prototype->New());
    ASSERT_TRUE(pb::TextFormat::ParseFromString(c.source, source.get()));
    auto refused = Mask(c.message, c.paths).Set(*target, source.get());
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->Text(), "FieldPath setter is unsupported for array subpaths");
    // Zero bytes mean that not even the settable first field was copied.
    EXPECT_EQ(target->ByteSizeLong(), 0u);
  }
}

TEST_F(FieldMaskTest, AMissingKeyOfAMapOfMessagesGetsAnEmptyMessage) {
  Widget source;
  (*source.mutable_items_by_key())["k"].set_name("n");
  Widget target;
  // The key "k" exists in the source and "zz" does not; Set has to create the second with an empty
  // message as its value.
  ASSERT_FALSE(W("items_by_key.k,items_by_key.zz").Set(target, &source));
  auto projected = W("items_by_key.zz").Project(&source);
  const Widget* projected_widget = static_cast<const Widget*>(projected.get());
  // The same checks run on the record written by Set and the one made by Project, as each builds
  // the missing entry in its own way. The second pointer is owned by projected, which has to
  // outlive the loop.
  for (const Widget* w : {static_cast<const Widget*>(&target), projected_widget}) {
    ASSERT_EQ(w->items_by_key().count("zz"), 1u);
    EXPECT_EQ(w->items_by_key().at("zz").ByteSizeLong(), 0u);
    // Such records merge and compare like any other.
    Widget merged = source;
    // merged starts as a copy of the source, so "k" has to survive while "zz" is added from the
    // other record.
    Merge(merged, w);
    EXPECT_EQ(merged.items_by_key().at("k").name(), "n");
    EXPECT_EQ(merged.items_by_key().count("zz"), 1u);
    // The difference is reported as the whole map field, not as a key path, whichever of the two
    // records comes first.
    EXPECT_EQ(MakeDiffFieldMask(Info("quarnel.gentest.Widget"), &source, w).String(),
              "items_by_key");
    EXPECT_EQ(MakeDiffFieldMask(Info("quarnel.gentest.Widget"), w, &source).String(),
              "items_by_key");
  }
  EXPECT_EQ(target.items_by_key().at("k").name(), "n");
}

TEST_F(FieldMaskTest, TypedMasksTravelAsTextAndAreCheckedAtTheBoundary) {
  Widget w;
  ASSERT_TRUE(
      google::protobuf::util::JsonStringToMessage(R"({"updateMask":"dhcp4,createTime"})", &w).ok());
  // The JSON reader has already turned "createTime" into "create_time", so these paths are valid
  // as they stand.
  EXPECT_FALSE(NormalizeStringBackedFields(w).has_value());
  ASSERT_EQ(w.update_mask().paths_size(), 2);
  EXPECT_EQ(w.update_mask().paths(1), "create_time");
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(w, &json).ok());
  EXPECT_EQ(json, R"({"updateMask":"dhcp4,createTime"})");

  // Spelled with dashes on purpose of the check below: a path that parses is rewritten in place,
  // so the record ends up holding "items_by_key.k".
  w.mutable_update_mask()->add_paths("items-by-key.k");
  EXPECT_FALSE(NormalizeStringBackedFields(w).has_value());
  EXPECT_EQ(w.update_mask().paths(2), "items_by_key.k");
  w.mutable_update_mask()->add_paths("nope");
  auto err = NormalizeStringBackedFields(w);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "unknown field path 'nope' for object Widget");

  Widget empty_mask;
  // Calling the mutable accessor marks the field as set although it holds no paths.
  empty_mask.mutable_update_mask();
  Widget back;
  ASSERT_TRUE(back.ParseFromString(empty_mask.SerializeAsString()));
  EXPECT_TRUE(back.has_update_mask());  // present and empty survives the wire
}

TEST_F(FieldMaskTest, StringBackedFieldsAreCheckedByTheirResourceType) {
  Widget w;
  w.add_parts("regions/eu-1");  // references to a resource of another package
  // A dash in place of the region's identifier is accepted as well.
  w.add_parts("regions/-");
  w.set_parent("projects/p/regions/eu-1");
  EXPECT_FALSE(NormalizeStringBackedFields(w).has_value());
  // This text lacks the "regions/" part of the two accepted above, so the whole record is refused
  // with the type named in the error.
  w.add_parts("x");
  auto err = NormalizeStringBackedFields(w);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(),
            "rpc error: code = InvalidArgument desc = unable to parse 'x' as Region name");
  // Clearing the bad part leaves parent as the sole possible cause of the next error.
  w.clear_parts();
  // Differs from the accepted parent just in the underscore, which the region's identifier does
  // not allow.
  w.set_parent("projects/p/regions/eu_1");
  err = NormalizeStringBackedFields(w);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(),
            "rpc error: code = InvalidArgument desc = unable to parse "
            "'projects/p/regions/eu_1' as Probe parent name");
}

}  // namespace
}  // namespace quarnel::object
