// Change records of a watch and maps keyed by name.
#include "runtime/resource/change.h"

#include <gtest/gtest.h>

#include <memory>

#include "plexum/meta/proto/v1alpha2/region.pb.h"
#include "plexum/meta/proto/v1alpha2/region_change.pb.h"
#include "runtime/resource/collections.h"
#include "schemas.h"

namespace quarnel::resource {
namespace {

using ovex::meta::v1alpha2::Region;
using ovex::meta::v1alpha2::RegionChange;

// Registration has to come before D(), which dereferences the looked-up descriptor. N()
// dereferences its parse result too, so it needs text that is a well-formed region name.
class ChangeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { quarnel::generated::RegisterAll(); }
  static const Descriptor& D() { return *DescriptorOf("ovex.meta.v1alpha2.Region"); }
  static Name N(const char* text) { return *D().ParseResourceName(text); }
};

// One record goes through all four cases in turn, so each step also shows that the setter dropped
// the case before it.
TEST_F(ChangeTest, CasesAndViewIndices) {
  RegionChange change;
  EXPECT_EQ(KindOf(&change), ChangeKind::kNone);
  EXPECT_EQ(KindOf(nullptr), ChangeKind::kNone);
  EXPECT_EQ(GetCurrentViewIndex(change), 0);
  EXPECT_EQ(GetPreviousViewIndex(change), 0);
  EXPECT_EQ(GetChangedResource(&change), nullptr);
  EXPECT_FALSE(GetChangedName(&change).has_value());
  // Compared by address: the registry keeps one descriptor per message type.
  EXPECT_EQ(ChangedResourceType(RegionChange::descriptor()), &D());

  Region region;
  region.set_name("regions/eu");
  SetAdded(change, region, 7);
  EXPECT_TRUE(IsAdd(&change));
  EXPECT_EQ(GetCurrentViewIndex(change), 7);
  EXPECT_EQ(GetPreviousViewIndex(change), 0);
  EXPECT_EQ(GetChangedName(&change)->String(), "regions/eu");

  SetModified(change, N("regions/other"), region, 1, (int64_t{1} << 32) + 3);
  EXPECT_TRUE(IsModify(&change));
  EXPECT_EQ(GetCurrentViewIndex(change), 3);  // low 32 bits
  EXPECT_EQ(GetPreviousViewIndex(change), 1);
  EXPECT_EQ(GetChangedName(&change)->String(),
            "regions/other");  // its own name, not the snapshot's
  EXPECT_EQ(change.modified().field_mask().paths_size(), 0);

  SetCurrent(change, region);
  EXPECT_TRUE(IsCurrent(&change));
  EXPECT_EQ(GetCurrentViewIndex(change), 0);
  // A removed record reports its index as the previous one, and -1 passes through the narrowing to
  // 32 bits unchanged.
  SetDeleted(change, N("regions/eu"), -1);
  EXPECT_TRUE(IsDelete(&change));
  EXPECT_EQ(GetPreviousViewIndex(change), -1);
  EXPECT_EQ(GetChangedResource(&change), nullptr);
  EXPECT_EQ(GetChangedName(&change)->String(), "regions/eu");

  // The case is set but its snapshot is not, so there is nothing to take a name from.
  RegionChange no_snapshot;
  no_snapshot.mutable_current();
  EXPECT_FALSE(GetChangedName(&no_snapshot).has_value());
}

// eu2 is another object with the same name as eu, so it replaces that entry and the length stays
// 2.
TEST_F(ChangeTest, MapsKeyByNameValue) {
  ResourceMap map(D());
  auto eu = std::make_shared<Region>();
  eu->set_name("regions/eu");
  auto us = std::make_shared<Region>();
  us->set_name("regions/us");
  map.Set(eu);
  map.Set(us);
  auto eu2 = std::make_shared<Region>(*eu);
  eu2->set_title("again");
  map.Set(eu2);
  EXPECT_EQ(map.Length(), 2u);
  EXPECT_EQ(map.Get(N("regions/eu")), eu2);
  map.Delete(N("regions/eu"));
  EXPECT_EQ(map.Get(N("regions/eu")), nullptr);
  int seen = 0;
  // Only regions/us is left, so the visitor runs once and answers false.
  map.ForEach([&](const Name&, const ResourceMap::Item&) { return ++seen < 1; });
  EXPECT_EQ(seen, 1);

  // A map for Region takes its change records as well. A removed record has no snapshot, so its
  // key comes from its own name field.
  ResourceMap changes(D());
  auto change = std::make_shared<RegionChange>();
  SetDeleted(*change, N("regions/us"), 2);
  changes.Set(change);
  EXPECT_EQ(changes.Get(N("regions/us")), change);
}

}  // namespace
}  // namespace quarnel::resource
