// The local-limit-tracker service's client: its eight methods as the client registry describes
// them, each called once on the scripted peer.
#include <gtest/gtest.h>

#include "schemas.h"
#include "testing/client_table.h"

namespace {

TEST(LocalLimitTrackerClientTest, EveryMethod) {
  quarnel::generated::RegisterAll();
  // A std::string, so that m + "LocalLimitTracker" joins; two literals could not be added.
  const std::string m = "ovex.limits.mixin.v1alpha2.";
  // Holds its own JSON quotes, so the rows splice it in bare between their pieces of text. Quotes
  // added in a row as well would break the JSON of the request.
  const std::string name = R"("regions/r1/localLimitTrackers/p1/s1/Device")";
  // Each row gives method, verb, four flags, response type and request. The first flag is set for
  // the two watches, the second for list, plural watch and create, the third for batch get, list
  // and plural watch, the fourth for create and update.
  vantle::testing::CheckServiceClient(
      "/ovex.limits.mixin.v1alpha2.LocalLimitTrackerService",
      {
          {"GetLocalLimitTracker", "get", false, false, false, false, m + "LocalLimitTracker",
           R"({"name": )" + name + R"(, "view": "BASIC"})"},
          {"BatchGetLocalLimitTrackers", "batchGet", false, false, true, false,
           m + "BatchGetLocalLimitTrackersResponse", R"({"names": [)" + name + "]}"},
          {"ListLocalLimitTrackers", "list", false, true, true, false,
           m + "ListLocalLimitTrackersResponse", R"({"parent": "regions/r1", "pageSize": 10})"},
          {"WatchLocalLimitTracker", "watch", true, false, false, false,
           m + "WatchLocalLimitTrackerResponse", R"({"name": )" + name + "}"},
          {"WatchLocalLimitTrackers", "watch", true, true, true, false,
           m + "WatchLocalLimitTrackersResponse",
           R"({"type": "STATELESS", "parent": "regions/-"})"},
          {"CreateLocalLimitTracker", "create", false, true, false, true, m + "LocalLimitTracker",
           R"({"parent": "regions/r1", "localLimitTracker": {"name": )" + name +
               R"(, "project": "projects/p1", "limit": "7"}})"},
          {"UpdateLocalLimitTracker", "update", false, false, false, true, m + "LocalLimitTracker",
           R"({"localLimitTracker": {"name": )" + name +
               R"(, "limit": "7"}, "updateMask": "name,limit"})"},
          {"DeleteLocalLimitTracker", "delete", false, false, false, false, "google.protobuf.Empty",
           R"({"name": )" + name + "}"},
      });
}

}  // namespace
