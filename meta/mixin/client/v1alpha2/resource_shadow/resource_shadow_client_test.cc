// The resource-shadow service's client: its eight standard methods and the three of its own, as
// the client registry describes them, each called once on the scripted peer.
#include <gtest/gtest.h>

#include "schemas.h"
#include "testing/client_table.h"

namespace {

TEST(ResourceShadowClientTest, EveryMethod) {
  quarnel::generated::RegisterAll();
  const std::string m = "ovex.meta.mixin.v1alpha2.";
  // The reply of the delete and of the service's three own methods.
  const std::string empty = "google.protobuf.Empty";
  // A whole JSON object, braces included, so it is spliced in without quotes. Two rows use it as
  // requesterService and one as ownerShadowLocation; a change here reaches all three requests.
  const std::string pair = R"({"service": "services/s1", "region": "regions/eu1"})";
  // Each row gives the method, its verb, four flags, the response type and a request in JSON. The
  // first flag is set for the two watches, the second for list, plural watch and create, the third
  // for batch get, list, plural watch and the two own methods that carry a list of shadows
  // (referencedShadows, blockedShadows), the fourth for create and update.
  // RemoveMetaOwnerReference names one owner and one ownee and has no flag set.
  vantle::testing::CheckServiceClient(
      "/ovex.meta.mixin.v1alpha2.ResourceShadowService",
      {
          {"GetResourceShadow", "get", false, false, false, false, m + "ResourceShadow",
           R"({"name": "resourceShadows/projects/p1/probes/x", "view": "BASIC"})"},
          {"BatchGetResourceShadows", "batchGet", false, false, true, false,
           m + "BatchGetResourceShadowsResponse",
           R"({"names": ["resourceShadows/a", "resourceShadows/b/c"]})"},
          {"ListResourceShadows", "list", false, true, true, false,
           m + "ListResourceShadowsResponse", R"({"pageSize": 10, "fieldMask": "version"})"},
          {"WatchResourceShadow", "watch", true, false, false, false,
           m + "WatchResourceShadowResponse", R"({"name": "resourceShadows/a"})"},
          {"WatchResourceShadows", "watch", true, true, true, false,
           m + "WatchResourceShadowsResponse", R"({"type": "STATELESS", "maxChunkSize": 5})"},
          {"CreateResourceShadow", "create", false, true, false, true, m + "ResourceShadow",
           R"({"resourceShadow": {"name": "resourceShadows/a", "lifecycle": {"state": "ACTIVE"}}})"},
          {"UpdateResourceShadow", "update", false, false, false, true, m + "ResourceShadow",
           R"({"resourceShadow": {"name": "resourceShadows/a"}, "updateMask": "lifecycle.state"})"},
          {"DeleteResourceShadow", "delete", false, false, false, false, empty,
           R"({"name": "resourceShadows/a"})"},
          {"EstablishReferences", "establishReferences", false, false, true, false, empty,
           R"({"requesterService": )" + pair +
               R"(, "referencingShadow": "resourceShadows/x",
                  "referencedShadows": ["resourceShadows/y"], "txId": "t1", "txAttempt": 2})"},
          {"ConfirmBlockades", "confirmBlockades", false, false, true, false, empty,
           R"({"requesterService": )" + pair +
               R"(, "referencingShadow": "resourceShadows/x",
                  "blockedShadows": ["resourceShadows/y"]})"},
          {"RemoveMetaOwnerReference", "removeMetaOwnerReference", false, false, false, false,
           empty,
           R"({"ownerShadowLocation": )" + pair +
               R"(, "ownerShadow": "resourceShadows/o", "owneeShadow": "resourceShadows/e"})"},
      });
}

}  // namespace
