// The e-mail address and the member identifier that a service account's name stands for.
#pragma once

#include <string>

#include "plexum/iam/proto/v1alpha2/service_account.pb.h"
#include "runtime/resource/name.h"

namespace ovex::iam::v1alpha2 {

// The identity service's domain: the domain of its schemas' resource types, the end of every
// service-account e-mail address and the audience of API-key tokens.
inline constexpr char kIamDomain[] = "iam.plexum.io";

// "<account id>@<project id>.<region id>.serviceaccounts.<domain>", the ids as stored (a wildcard
// or an empty id is written unchanged); "" for an absent name. `name` is a ServiceAccount name.
std::string FormatEmail(const quarnel::resource::Name* name);
std::string FormatEmail(const quarnel::resource::Reference* reference);

// "serviceAccount:" and the e-mail address of the account's name; nothing follows the colon for
// an absent account or one without a name (or whose name text does not parse).
std::string MakeMemberIdentifier(const ServiceAccount* account);

}  // namespace ovex::iam::v1alpha2
