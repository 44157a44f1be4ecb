// Owner-reference lookups, label matching and the region rules of the multi-region policy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/types/meta/meta.h"
#include "common/types/multi_region_policy/multi_region_policy.h"
#include "schemas.h"
#include "testing/messages.h"

namespace ovex::types {
namespace {

using vantle::testing::Parse;

TEST(MetaTest, OwnerLookups) {
  const Meta meta = Parse<Meta>(
      "owner_references {name: 'a' kind: 'd/K' version: 'v1'} "
      "owner_references {name: 'b' kind: 'd/K' version: 'v1' controller: true} "
      "owner_references {name: 'c' controller: true}");
  // b and c both have the controller flag; the first in list order is returned.
  ASSERT_NE(GetController(meta), nullptr);
  EXPECT_EQ(GetController(meta)->name(), "b");
  EXPECT_EQ(GetController(Meta()), nullptr);
  // a and b share kind and version, so list order decides again, controller or not. The kind is
  // compared with case, so "d/k" below finds nothing.
  EXPECT_EQ(FindOwnerByType(&meta, "v1", "d/K")->name(), "a");
  EXPECT_EQ(FindOwnerByType(&meta, "v1", "d/k"), nullptr);
  EXPECT_EQ(FindOwnerByType(nullptr, "v1", "d/K"), nullptr);
}

TEST(MetaTest, FindOwnerByDescriptorUsesTheFullyQualifiedKind) {
  quarnel::generated::RegisterAll();
  const auto* service = quarnel::resource::DescriptorOf("ovex.meta.v1alpha2.Service");
  ASSERT_NE(service, nullptr);
  const Meta meta = Parse<Meta>(
      "owner_references {name: 'a' kind: 'Service' version: 'v1alpha2'} "
      "owner_references {name: 'b' kind: 'meta.plexum.io/Service' version: 'v1alpha2'}");
  ASSERT_NE(FindOwnerByDescriptor(&meta, *service), nullptr);
  // Owner a is listed first with the same version, but its bare kind "Service" lacks the
  // "meta.plexum.io/" prefix, so b is found.
  EXPECT_EQ(FindOwnerByDescriptor(&meta, *service)->name(), "b");
  EXPECT_EQ(FindOwnerByDescriptor(nullptr, *service), nullptr);
  const auto policy = Parse<MultiRegionPolicy>(
      "enabled_regions: 'a' enabled_regions: 'b' "
      "criteria_for_disabled_sync {resource_type_name: 'meta.plexum.io/Service'}");
  // The descriptor resolves to the same "meta.plexum.io/Service" that the policy's criterion
  // names, so a cannot read from b, and a syncs to itself alone.
  EXPECT_FALSE(CanReadFromRegion(&policy, "a", "b", *service));
  EXPECT_EQ(ComputeSyncingRegions(&policy, *service, "a"), (std::vector<std::string>{"a"}));
}

TEST(MetaTest, AddUniqueOwnerReferenceMergesByName) {
  Meta meta = Parse<Meta>("owner_references {name: 'n' region: 'R' kind: 'K'}");
  // False means that no entry was added: the name n exists, so the new flag is merged into it
  // while region R stays. The name m is new, so it is appended and the result is true.
  EXPECT_FALSE(AddUniqueOwnerReference(meta, Parse<OwnerReference>("name: 'n' controller: true")));
  ASSERT_EQ(meta.owner_references_size(), 1);
  EXPECT_EQ(meta.owner_references(0).region(), "R");
  EXPECT_TRUE(meta.owner_references(0).controller());
  EXPECT_TRUE(AddUniqueOwnerReference(meta, Parse<OwnerReference>("name: 'm'")));
  EXPECT_EQ(meta.owner_references(1).name(), "m");
}

TEST(MetaTest, SelectorsMatchRequiredLabels) {
  struct Case {
    std::string selector, meta;
    bool match;
  };
  // An extra label does no harm, while a different or absent value does. A required empty value
  // matches without labels, as an absent label counts as empty.
  for (const Case& c : std::vector<Case>{
           {"match_labels {key: 'a' value: 'x'}",
            "labels {key: 'a' value: 'x'} labels {key: 'b' value: 'y'}", true},
           {"match_labels {key: 'a' value: 'x'}", "labels {key: 'a' value: 'z'}", false},
           {"match_labels {key: 'a' value: 'x'}", "", false},
           {"match_labels {key: 'a' value: ''}", "", true},
           {"match_expressions {key: 'a' operator: 'In' values: 'q'}", "", true},
       }) {
    SCOPED_TRACE(c.selector + " / " + c.meta);
    const LabelSelector s = Parse<LabelSelector>(c.selector);
    const Meta m = Parse<Meta>(c.meta);
    EXPECT_EQ(Matches(&s, &m), c.match);
  }
  // No selector means no requirement, so even a null meta matches; one required label is enough to
  // fail it.
  EXPECT_TRUE(Matches(nullptr, nullptr));
  const LabelSelector needs = Parse<LabelSelector>("match_labels {key: 'a' value: 'x'}");
  EXPECT_FALSE(Matches(&needs, nullptr));
}

TEST(MultiRegionPolicyTest, RegionRules) {
  const auto open =
      Parse<MultiRegionPolicy>("enabled_regions: 'c' enabled_regions: 'a' enabled_regions: 'b'");
  // A criterion with no field set narrows nothing, so it blocks a reading from b below whatever
  // the type.
  const auto closed = Parse<MultiRegionPolicy>(
      "enabled_regions: 'a' enabled_regions: 'b' criteria_for_disabled_sync {}");
  const auto a_to_b = Parse<MultiRegionPolicy>(
      "enabled_regions: 'a' enabled_regions: 'b' "
      "criteria_for_disabled_sync {source_region: 'a' dest_region: 'b'}");
  const auto typed = Parse<MultiRegionPolicy>(
      "enabled_regions: 'a' enabled_regions: 'b' criteria_for_disabled_sync {resource_type_name: "
      "'d/T'}");

  EXPECT_TRUE(RegionsEnabled(nullptr, {}));
  EXPECT_TRUE(CanAccessDataFromRegion(nullptr, "a", {}, "d/T"));
  // Without a policy an empty request passes, yet a single named region does not count as enabled.
  EXPECT_FALSE(RegionEnabled(nullptr, "a"));
  EXPECT_FALSE(CanCreateInRegion(nullptr, "a"));
  EXPECT_TRUE(RegionsEnabled(&open, {"a", "c"}));
  EXPECT_FALSE(RegionsEnabled(&open, {"a", "d"}));

  // Reading within one region is allowed even when the policy disables syncing, or when there is
  // no policy.
  EXPECT_TRUE(CanReadFromRegion(&closed, "a", "a", "d/T"));
  EXPECT_TRUE(CanReadFromRegion(nullptr, "z", "z", "d/T"));
  EXPECT_FALSE(CanReadFromRegion(&closed, "a", "b", "d/T"));
  // The second argument is the reading region and the third the source: b reading from a is the
  // disabled direction, and the reverse stays open.
  EXPECT_FALSE(CanReadFromRegion(&a_to_b, "b", "a", "d/T"));
  EXPECT_TRUE(CanReadFromRegion(&a_to_b, "a", "b", "d/T"));
  EXPECT_FALSE(CanReadFromRegion(&typed, "a", "b", "d/T"));
  EXPECT_TRUE(CanReadFromRegion(&typed, "a", "b", "d/Other"));
  EXPECT_FALSE(CanReadFromRegion(&open, "z", "a", "d/T"));  // the reader's region is not enabled
  // One unreadable region fails the whole list: b may read itself but not a.
  EXPECT_FALSE(CanAccessDataFromRegion(&a_to_b, "b", {"b", "a"}, "d/T"));

  // The result is sorted, though the policy lists c, a, b. Asking for d, which is not enabled,
  // gives the same full list.
  EXPECT_EQ(ComputeSyncingRegions(&open, "d/T", "b"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ComputeSyncingRegions(&open, "d/T", "d"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ComputeSyncingRegions(&closed, "d/T", "b"), (std::vector<std::string>{"b"}));
  // Data from a may not go to b, so a is left alone.
  EXPECT_EQ(ComputeSyncingRegions(&a_to_b, "d/T", "a"), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace ovex::types
