// The e-mail address and member identifier of service accounts, and the one identity domain.
#include "iam/resources/v1alpha2/service_account/service_account.h"

#include <gtest/gtest.h>

#include <string>

#include "plexum/iam/proto/v1alpha2/service_account.quarnel.h"
#include "runtime/resource/descriptor.h"
#include "schemas.h"

namespace ovex::iam::v1alpha2 {
namespace {

// Registers the schemas before the lookup, so a test can start here without a set-up of its own.
const quarnel::resource::Descriptor& Accounts() {
  quarnel::generated::RegisterAll();
  return *quarnel::resource::DescriptorOf(ServiceAccount_MessageInfo());
}

// The constant is written by hand in the header; this ties it to the domain that each of the five
// schemas declares.
TEST(ServiceAccountTest, TheDomainConstantIsTheSchemasDomain) {
  for (const char* type :
       {"ovex.iam.v1alpha2.Organization", "ovex.iam.v1alpha2.Project",
        "ovex.iam.v1alpha2.ServiceAccount", "ovex.iam.v1alpha2.ServiceAccountKey",
        "ovex.iam.v1alpha2.AttestationDomain"}) {
    // Called for the registration alone; the descriptor is looked up by type name below.
    Accounts();
    const auto* d = quarnel::resource::DescriptorOf(type);
    ASSERT_NE(d, nullptr) << type;
    EXPECT_EQ(d->GetResourceTypeName().domain, kIamDomain) << type;
  }
}

TEST(ServiceAccountTest, EmailAndMemberIdentifier) {
  const std::string suffix = std::string(".serviceaccounts.") + kIamDomain;
  struct Case {
    const char* name;  // nullptr: the account has no name
    std::string email;
  } cases[] = {
      {"projects/p1/regions/eu-1/serviceAccounts/sa1", "sa1@p1.eu-1" + suffix},
      {"projects/p_1/regions/-/serviceAccounts/-", "-@p_1.-" + suffix},
      {nullptr, ""},
      {"not a name", ""},
  };
  for (const Case& c : cases) {
    ServiceAccount account;
    if (c.name != nullptr) account.set_name(c.name);
    EXPECT_EQ(MakeMemberIdentifier(&account), "serviceAccount:" + c.email) << c.name;
    // The nameless and the unparsable account have no Name to pass to FormatEmail, so they end
    // here.
    if (c.name == nullptr || c.email.empty()) continue;
    auto name = Accounts().ParseResourceName(c.name);
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(FormatEmail(&*name), c.email);
    // The same address must come out through the Reference overload.
    const quarnel::resource::Reference reference(*name);
    EXPECT_EQ(FormatEmail(&reference), c.email);
  }
  EXPECT_EQ(MakeMemberIdentifier(nullptr), "serviceAccount:");
  // The casts choose the overload; a bare nullptr would be ambiguous between the two.
  EXPECT_EQ(FormatEmail(static_cast<const quarnel::resource::Name*>(nullptr)), "");
  EXPECT_EQ(FormatEmail(static_cast<const quarnel::resource::Reference*>(nullptr)), "");
  // A null Name is an existing object and takes the is_null branch, not the pointer check.
  const auto null_name = quarnel::resource::Name::Null(Accounts());
  EXPECT_EQ(FormatEmail(&null_name), "");
  // The ids are written as stored, empty ones included.
  const quarnel::resource::Name unset(Accounts());
  // Three empty ids leave just the separators: "@" and "." and then the suffix, which starts with
  // its own dot.
  EXPECT_EQ(FormatEmail(&unset), "@." + suffix);
}

}  // namespace
}  // namespace ovex::iam::v1alpha2
