/*
 * Builds a service account's e-mail address from the ids in its resource name, and its member
 * identifier by parsing the account's name text and prefixing that address.
 */
#include "iam/resources/v1alpha2/service_account/service_account.h"

#include "plexum/iam/proto/v1alpha2/service_account.quarnel.h"
#include "runtime/resource/descriptor.h"

namespace ovex::iam::v1alpha2 {

std::string FormatEmail(const quarnel::resource::Name* name) {
  if (name == nullptr || name->is_null()) return "";
  return name->id("serviceAccountId") + "@" + name->id("projectId") + "." + name->id("regionId") +
         ".serviceaccounts." + kIamDomain;
}

std::string FormatEmail(const quarnel::resource::Reference* reference) {
  return reference == nullptr ? "" : FormatEmail(&reference->name());
}

std::string MakeMemberIdentifier(const ServiceAccount* account) {
  std::string email;
  if (account != nullptr && account->has_name()) {
    auto name = quarnel::resource::DescriptorFor(ServiceAccount_MessageInfo())
                    .ParseResourceName(account->name());
    if (name.ok()) email = FormatEmail(&*name);
  }
  return "serviceAccount:" + email;
}

}  // namespace ovex::iam::v1alpha2
