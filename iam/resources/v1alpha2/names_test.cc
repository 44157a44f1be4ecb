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

// Service accounts and attestation domains live in identity projects, not in devices projects.
TEST(IdentityNamesTest, UnderlyingParents) {
  quarnel::generated::RegisterAll();
  struct Case {
    const char* type;
    const char* name;
    const char* parent_type;
    const char* parent;
  } cases[] = {
      {"ovex.iam.v1alpha2.ServiceAccount", "projects/p1/regions/r/serviceAccounts/s",
       "ovex.iam.v1alpha2.Project", "projects/p1"},
      {"ovex.iam.v1alpha2.ServiceAccountKey",
       "projects/p1/regions/r/serviceAccounts/s/serviceAccountKeys/k",
       "ovex.iam.v1alpha2.ServiceAccount", "projects/p1/regions/r/serviceAccounts/s"},
      {"ovex.iam.v1alpha2.AttestationDomain", "projects/p1/attestationDomains/d",
       "ovex.iam.v1alpha2.Project", "projects/p1"},
  };
  for (const Case& c : cases) {
    auto name = quarnel::resource::DescriptorOf(c.type)->ParseResourceName(c.name);
    ASSERT_TRUE(name.ok()) << c.name;
    auto parent = name->GetIUnderlyingParentName();
    ASSERT_TRUE(parent.has_value()) << c.name;
    EXPECT_EQ(parent->descriptor().full_name(), c.parent_type) << c.name;
    EXPECT_EQ(parent->String(), c.parent) << c.name;
  }
}

}  // namespace
