// What the program reads from an account record of the configuration.
#pragma once

#include <string>

#include "plexum/common/api/credentials.pb.h"

namespace ovex::api {

// The e-mail address of an account: its user's, else its service account's, else "".
inline std::string GetEmail(const Account* account) {
  if (account == nullptr) return "";
  if (account->has_user()) return account->user().email();
  if (account->has_service_account()) return account->service_account().client_email();
  return "";
}

}  // namespace ovex::api
