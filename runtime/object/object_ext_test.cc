// Difference masks, copies and the framework's merge, over the fixture and the metadata records.
#include "runtime/object/object_ext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "plexum/common/rpc/status.pb.h"
#include "plexum/common/types/meta.pb.h"
#include "plexum/common/types/multi_region_policy.pb.h"
#include "quarnel/gentest/fixture.pb.h"
#include "schemas.h"
#include "testing/messages.h"

namespace quarnel::generated {
// Checks difference masks, merging and cloning by writing records as protobuf text, running one
// operation and comparing the printed result. Two templates do the parsing and printing, so most
// cases are pairs of input texts with the expected text. They pass two present records, so cases
// with an absent record call the functions directly. The fixture makes both registration calls
// before the test bodies run, and the tests share no other state.
void RegisterGeneratorFixtures();
}

namespace quarnel::object {
namespace {

namespace pb = google::protobuf;
using quarnel::gentest::Widget;
using vantle::testing::Parse;

// An empty text parses to a present record with nothing set, not to an absent one. The result is
// the mask's paths as text, empty when no difference is found.
template <typename M>
std::string Diff(const std::string& a, const std::string& b) {
  const M ma = Parse<M>(a), mb = Parse<M>(b);
  return MakeDiffFieldMask(FamilyInfo(M::descriptor()), &ma, &mb).String();
}

// Merge changes the receiver in place, so the returned text is the receiver afterwards. A field
// that ends at its zero value without presence is not printed, which is how the cases below show
// that it was cleared. Map entries print in key order, whatever order they were merged in.
template <typename M>
std::string Merged(const std::string& receiver, const std::string& source) {
  M r = Parse<M>(receiver);
  const M s = Parse<M>(source);
  Merge(r, &s);
  return r.ShortDebugString();
}

class ObjectExtTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once per suite, and the death test suite below uses the same class under
  // another name. A full run therefore makes both calls twice in one process, and they must bear
  // repeating.
  static void SetUpTestSuite() {
    quarnel::generated::RegisterAll();
    quarnel::generated::RegisterGeneratorFixtures();
  }
};

TEST_F(ObjectExtTest, DiffMasksOfAbsentAndEqualRecords) {
  const MessageInfo& w = FamilyInfo(Widget::descriptor());
  Widget empty;
  EXPECT_EQ(MakeDiffFieldMask(w, nullptr, nullptr).String(), "");
  EXPECT_FALSE(MakeDiffFieldMask(w, nullptr, nullptr).is_absent());
  // One absent side gives the full mask even though the other record has no field set: absent and
  // empty are different here.
  EXPECT_TRUE(MakeDiffFieldMask(w, nullptr, &empty).IsFull());
  EXPECT_TRUE(MakeDiffFieldMask(w, &empty, nullptr).IsFull());
  EXPECT_EQ(MakeDiffFieldMask(w, &empty, &empty).String(), "");
  Widget nan;
  // NaN is unequal to itself, so the field is reported even when both arguments are the same
  // object. A shortcut that compares the two addresses first would break this.
  nan.set_ratio(std::nan(""));
  EXPECT_EQ(MakeDiffFieldMask(w, &nan, &nan).String(), "ratio");
}

TEST_F(ObjectExtTest, DiffMasksFieldByField) {
  struct Case {
    std::string a, b, want;
  };
  // The first case has different label keys but no difference, as both values are empty; the map
  // with message values does report different keys. An empty text against a zero count is no
  // difference either, while an empty name against no name is one. Lists compare in order, so the
  // same two tags swapped count as different.
  for (const Case& c : std::vector<Case>{
           {"labels {key: 'a' value: ''}", "labels {key: 'b' value: ''}", ""},
           {"labels {key: 'a' value: 'x'}", "", "labels"},
           {"inner {on: true}", "", "inner"},
           {"items {name: 'x' kind: 'k'}", "items {name: 'x'}", "items"},
           {"items_by_key {key: 'k' value {name: 'x'}}", "items_by_key {key: 'k' value {}}",
            "items_by_key"},
           {"text: ''", "count: 0", ""},
           // A message of a type without fields differs only by being there.
           {"marker {}", "marker {}", ""},
           {"marker {}", "", "marker"},
           {"items_by_key {key: 'k' value {}}", "items_by_key {key: 'j' value {}}", "items_by_key"},
           {"text: 'a'", "count: 0", "text"},
           {"name: ''", "", "name"},
           {"update_mask {paths: 'dhcp4'}", "update_mask {}", "update_mask"},
           {"blob: 'x'", "blob: 'y'", "blob"},
           {"tags: 'a' tags: 'b'", "tags: 'b' tags: 'a'", "tags"},
       }) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(Diff<Widget>(c.a, c.b), c.want);
  }
  EXPECT_EQ(Diff<ovex::types::Meta>("labels {key: 'a' value: 'x'}", "labels {key: 'a' value: 'y'}"),
            "labels");
  // Only one field inside the nested message differs, so the path goes down to it; the equal
  // regions are left out.
  EXPECT_EQ(Diff<ovex::types::Meta>("syncing {owning_region: 'a' regions: 'r'}",
                                    "syncing {owning_region: 'b' regions: 'r'}"),
            "syncing.owning_region");
  // Both fields set on the left differ from the empty message, and the mask names the parent once
  // instead of listing two paths.
  EXPECT_EQ(
      Diff<ovex::types::Meta>("lifecycle {state: ACTIVE block_deletion: true}", "lifecycle {}"),
      "lifecycle");
  // Presence alone counts: an empty nested message against none yields the parent's path.
  EXPECT_EQ(Diff<ovex::types::Meta>("syncing {}", ""), "syncing");
  EXPECT_EQ(Diff<ovex::rpc::Status>("code: 1", "code: 2"), "code");
}

TEST_F(ObjectExtTest, MergeScalarsMessagesAndAbsentSources) {
  // The source's zero overwrites the 5, where protobuf's own merge would skip a zero. The nested
  // message, absent from the source, stays.
  EXPECT_EQ(Merged<Widget>("dhcp4: 5 inner {on: true}", "dhcp4: 0"), "inner { on: true }");
  EXPECT_EQ(Merged<Widget>("name: 'a'", ""), "");  // an absent name is taken over
  EXPECT_EQ(Merged<Widget>("create_time {seconds: 5 nanos: 1}", "create_time {seconds: 7}"),
            "create_time { seconds: 7 nanos: 1 }");  // protobuf merge of plain messages

  Widget w = Parse<Widget>(
      "dhcp4: 3 name: 'n' blob: 'b' aliases: 'x' tags: 't' labels {key: 'k' value: 'v'} "
      "inner {on: true} text: 'z' update_mask {paths: 'dhcp4'}");
  // An absent source clears the number, the name, the bytes and the aliases, as a source of zero
  // values would. The mask, tags, labels, oneof member and nested message survive, because nothing
  // in the source replaces or adds to them.
  Merge(w, nullptr);
  EXPECT_EQ(w.ShortDebugString(),
            "update_mask { paths: \"dhcp4\" } tags: \"t\" labels { key: \"k\" value: \"v\" } "
            "text: \"z\" inner { on: true }");
}

TEST_F(ObjectExtTest, MergeListsByTheirRules) {
  // Tags merge as a set: the receiver's order stays, b is already there, and c is appended once
  // although the source holds it twice.
  EXPECT_EQ(Merged<Widget>("tags: 'a' tags: 'b'", "tags: 'b' tags: 'c' tags: 'c'"),
            R"(tags: "a" tags: "b" tags: "c")");
  // Aliases are replaced as a whole: a is gone, and the source's repeated c is kept twice.
  EXPECT_EQ(Merged<Widget>("aliases: 'a' aliases: 'b'", "aliases: 'b' aliases: 'c' aliases: 'c'"),
            R"(aliases: "b" aliases: "c" aliases: "c")");
  // Replacement holds for an empty source list too, so the receiver's aliases are cleared.
  EXPECT_EQ(Merged<Widget>("aliases: 'a'", ""), "");
  // This list is also a union, but the result is sorted: c, a merged with b, a gives a, b, c.
  EXPECT_EQ(
      Merged<Widget>("sorted_refs: 'c' sorted_refs: 'a'", "sorted_refs: 'b' sorted_refs: 'a'"),
      R"(sorted_refs: "a" sorted_refs: "b" sorted_refs: "c")");
  // Keyed by name (and sorted by it): the matched item takes every field of the source item.
  EXPECT_EQ(Merged<Widget>("items {name: 'y'} items {name: 'x' kind: 'K'}",
                           "items {name: 'x' region: 'R'} items {name: 'z'} items {name: 'w'}"),
            R"(items { name: "w" } items { name: "x" region: "R" } items { name: "y" } )"
            R"(items { name: "z" })");
  // A later source item with the same key replaces an earlier one.
  EXPECT_EQ(Merged<Widget>("", "items {name: 'x' kind: '1'} items {name: 'x' kind: '2'}"),
            R"(items { name: "x" kind: "2" })");
  // Entries equal to one already present are not added again, whether it came from the receiver
  // (a) or from earlier in the source (the second b).
  EXPECT_EQ(Merged<ovex::rpc::Status>(
                "details {type_url: 'a'}",
                "details {type_url: 'b'} details {type_url: 'b'} details {type_url: 'a'}"),
            R"(details { type_url: "a" } details { type_url: "b" })");
}

TEST_F(ObjectExtTest, MergeMapsOneofsAndMasks) {
  // Maps merge key by key: a takes the source's value, and b, which the source lacks, stays.
  EXPECT_EQ(Merged<Widget>("labels {key: 'a' value: 'y'} labels {key: 'b' value: 'z'}",
                           "labels {key: 'a' value: 'x'}"),
            R"(labels { key: "a" value: "x" } labels { key: "b" value: "z" })");
  // A matched key takes the source's whole value: name and kind are lost, not merged with region.
  EXPECT_EQ(
      Merged<Widget>(
          "items_by_key {key: 'k' value {name: 'n' kind: 'K'}}",
          "items_by_key {key: 'k' value {region: 'R'}} items_by_key {key: 'j' value {}}"),
      R"(items_by_key { key: "j" value { } } items_by_key { key: "k" value { region: "R" } })");
  // A oneof member set in the source displaces the one the receiver holds.
  EXPECT_EQ(Merged<Widget>("text: 'a'", "item {name: 'i'}"), R"(item { name: "i" })");
  // Even when both sides hold the same member, its message is replaced, not merged, so name and
  // kind disappear.
  EXPECT_EQ(Merged<Widget>("item {name: 'i' kind: 'k'}", "item {region: 'r'}"),
            R"(item { region: "r" })");
  // With no member set in the source, the receiver's choice remains.
  EXPECT_EQ(Merged<Widget>("text: 'a'", "dhcp4: 1"), R"(dhcp4: 1 text: "a")");
  // The union drops a path covered by its parent: inner already includes inner.on.
  EXPECT_EQ(Merged<Widget>("update_mask {paths: 'inner.on'}",
                           "update_mask {paths: 'inner' paths: 'dhcp4'}"),
            R"(update_mask { paths: "dhcp4" paths: "inner" })");
  // The union orders its paths byte by byte with the dot before every other byte; the others keep
  // their order, those below the dot ("-") included.
  EXPECT_EQ(Merged<Widget>("update_mask {paths: 'labels.a-b' paths: 'item.name'}",
                           "update_mask {paths: 'labels.ab' paths: 'items' paths: 'labels.a-b'}"),
            R"(update_mask { paths: "item.name" paths: "items" paths: "labels.a-b" )"
            R"(paths: "labels.ab" })");
}

TEST_F(ObjectExtTest, MetadataMerges) {
  using ovex::types::Meta;
  // Both a zero written in the source and a field it leaves out reset the receiver, so nothing is
  // left to print.
  EXPECT_EQ(Merged<Meta>("generation: 5 uuid: 'u'", "generation: 0"), "");
  EXPECT_EQ(Merged<Meta>("tags: 'a' tags: 'b'", "tags: 'b' tags: 'c'"),
            R"(tags: "a" tags: "b" tags: "c")");
  // The reference with the same name is replaced as a whole, so kind and region do not survive.
  EXPECT_EQ(Merged<Meta>("owner_references {name: 'n' kind: 'K' region: 'R'}",
                         "owner_references {name: 'n' controller: true}"),
            R"(owner_references { name: "n" controller: true })");
  EXPECT_EQ(Merged<Meta>("labels {key: 'a' value: 'y'}", ""), R"(labels { key: "a" value: "y" })");
  // The expressions match by key, and the source's item wins entirely: the operator is cleared and
  // the two old values are not joined with x.
  EXPECT_EQ(Merged<ovex::types::LabelSelector>(
                "match_expressions {key: 'a' operator: 'O' values: 'y' values: 'z'}",
                "match_expressions {key: 'a' values: 'x'}"),
            R"(match_expressions { key: "a" values: "x" })");
  const std::string criterion = "criteria_for_disabled_sync {source_region: 's'}";
  // Merging an equal criterion adds nothing; the next case shows that differing ones are both
  // kept.
  EXPECT_EQ(Merged<ovex::types::MultiRegionPolicy>(criterion, criterion),
            R"(criteria_for_disabled_sync { source_region: "s" })");
  EXPECT_EQ(
      Merged<ovex::types::MultiRegionPolicy>(criterion,
                                             "criteria_for_disabled_sync {dest_region: 'd'}"),
      R"(criteria_for_disabled_sync { source_region: "s" } criteria_for_disabled_sync { dest_region: "d" })");
}

TEST_F(ObjectExtTest, ClonesShareNothing) {
  const ovex::types::Meta original = Parse<ovex::types::Meta>(
      "tags: 'a' labels {key: 'k' value: 'v'} owner_references {name: 'n'} syncing {regions: 'r'} "
      "create_time {seconds: 1}");
  auto copy = Clone(&original);
  auto& meta = static_cast<ovex::types::Meta&>(*copy);
  EXPECT_EQ(meta.ShortDebugString(), original.ShortDebugString());
  // The edits touch a list, a map, a message in a list, a nested message and a timestamp, since
  // each could be shared separately. The original must still show its old values afterwards.
  meta.add_tags("b");
  (*meta.mutable_labels())["k"] = "w";
  meta.mutable_owner_references(0)->set_name("m");
  meta.mutable_syncing()->add_regions("q");
  meta.mutable_create_time()->set_seconds(2);
  EXPECT_EQ(original.tags_size(), 1);
  EXPECT_EQ(original.labels().at("k"), "v");
  EXPECT_EQ(original.owner_references(0).name(), "n");
  EXPECT_EQ(original.syncing().regions_size(), 1);
  EXPECT_EQ(original.create_time().seconds(), 1);
  EXPECT_EQ(Clone(nullptr), nullptr);
}

TEST_F(ObjectExtTest, ClonesCarryOnlyTheSchemasFields) {
  // Field 99 is no field of Widget, Item or Timestamp: each keeps it as an unknown field.
  const std::string unknown = "\xf8\x06\x07";  // field 99, varint 7
  Widget w;
  // The first three bytes are field 1 with a one-byte text, x, so the item holds a known field
  // beside the unknown one. The copy must keep the first and drop the second.
  ASSERT_TRUE(w.mutable_item()->ParseFromString("\x0a\x01x" + unknown));
  ASSERT_TRUE(w.mutable_create_time()->ParseFromString(unknown));
  // Merging is needed here: parsing would first clear the record, and with it the item and the
  // time set above.
  ASSERT_TRUE(w.MergeFromString(unknown));
  auto copy = Clone(&w);
  const auto& c = static_cast<const Widget&>(*copy);
  EXPECT_TRUE(c.GetReflection()->GetUnknownFields(c).empty());
  EXPECT_TRUE(c.item().GetReflection()->GetUnknownFields(c.item()).empty());
  EXPECT_EQ(c.item().name(), "x");
  // A plain message is copied by protobuf, unknown fields included.
  EXPECT_FALSE(c.create_time().GetReflection()->GetUnknownFields(c.create_time()).empty());
}

// Names and references are copied as the texts they hold, never printed and parsed again: a text
// that the name parser refuses (the printed form of a name made from a bare id) is carried as it
// is instead of stopping the program.
TEST_F(ObjectExtTest, NamesAreCopiedAsTheirTexts) {
  const std::string source = "name: 'widgets/a/b' parts: 'regions/' parent: 'probes/x'";
  const Widget original = Parse<Widget>(source);
  auto copy = Clone(&original);
  EXPECT_EQ(static_cast<const Widget&>(*copy).ShortDebugString(), original.ShortDebugString());
  // The name is replaced, the parts are joined as a union with the receiver's first, and the
  // parent is taken over, all without the texts being checked.
  EXPECT_EQ(Merged<Widget>("name: 'widgets/w' parts: 'regions/r'", source),
            R"(name: "widgets/a/b" parts: "regions/r" parts: "regions/" parent: "probes/x")");
}

using ObjectExtDeathTest = ObjectExtTest;

TEST_F(ObjectExtDeathTest, MergingAnotherTypeStops) {
  Widget w;
  ovex::rpc::Status s;
  // Merge has no error result, so a source of another type ends the program. The macro runs the
  // call in a child process and checks its exit code and error output, which must name the
  // source's type.
  EXPECT_EXIT(Merge(w, &s), ::testing::ExitedWithCode(2), "cannot merge ovex.rpc.Status");
}

}  // namespace
}  // namespace quarnel::object
