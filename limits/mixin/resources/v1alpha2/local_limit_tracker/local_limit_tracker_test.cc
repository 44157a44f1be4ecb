// The sharding key of local limit trackers.
#include "limits/mixin/resources/v1alpha2/local_limit_tracker/local_limit_tracker.h"

#include <gtest/gtest.h>

#include "schemas.h"

namespace ovex::limits::mixin::v1alpha2 {
namespace {

TEST(LocalLimitTrackerTest, ProjectIdForSharding) {
  quarnel::generated::RegisterAll();
  EXPECT_EQ(GetProjectIdForSharding(nullptr), "");
  LocalLimitTracker tracker;
  tracker.set_name("regions/eu-1/localLimitTrackers/p1/s1/Device");
  EXPECT_EQ(GetProjectIdForSharding(&tracker), "");
  tracker.set_project("projects/p7");
  EXPECT_EQ(GetProjectIdForSharding(&tracker), "p7");
  // The project is read as held, apart from the name: it need not match the tracker's id.
  tracker.set_project("projects/-");
  EXPECT_EQ(GetProjectIdForSharding(&tracker), "-");
  tracker.set_project("organizations/o1");
  EXPECT_EQ(GetProjectIdForSharding(&tracker), "");
}

}  // namespace
}  // namespace ovex::limits::mixin::v1alpha2
