// Name texts of the identity resources and the devices Project that only a name built in code
// shows: a name without a pattern, and the descriptors' new names.
#include <gtest/gtest.h>

#include "runtime/resource/descriptor.h"
#include "runtime/resource/name.h"
#include "schemas.h"

namespace {

TEST(IdentityNamesTest, UnsetAndNewNames) {
  quarnel::generated::RegisterAll();
  struct Case {
    const char* type;
    const char* unset;     // a name without a pattern prints its own collection and id
    const char* new_name;  // the descriptor's new name
  } cases[] = {
      {"ovex.iam.v1alpha2.Organization", "organizations/", "organizations/-"},
      {"ovex.iam.v1alpha2.Project", "projects/", "projects/-"},
      {"ovex.iam.v1alpha2.ServiceAccount", "serviceAccounts/",
       "projects//regions/-/serviceAccounts/-"},
      {"ovex.iam.v1alpha2.ServiceAccountKey", "serviceAccountKeys/",
       "projects//regions//serviceAccounts//serviceAccountKeys/-"},
      {"ovex.iam.v1alpha2.AttestationDomain", "attestationDomains/",
       "projects//attestationDomains/-"},
      {"ovex.devices.v1alpha2.Project", "projects/", "projects/-"},
  };
  for (const Case& c : cases) {
    const auto* d = quarnel::resource::DescriptorOf(c.type);
    ASSERT_NE(d, nullptr) << c.type;
    const quarnel::resource::Name unset(*d);
    EXPECT_EQ(unset.String(), c.unset) << c.type;
    EXPECT_FALSE(unset.IsSpecified()) << c.type;
    const quarnel::resource::Name made = d->NewResourceName();
    EXPECT_EQ(made.String(), c.new_name) << c.type;
    EXPECT_FALSE(made.IsFullyQualified()) << c.type;
  }
}

}  // namespace
