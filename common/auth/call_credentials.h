// What a call carries to prove who makes it: the metadata that per-call credentials give each call
// before it goes out. The credentials of a user account, which refresh its token, are in auth.h.
#pragma once

#include <map>
#include <string>

#include "runtime/utils/error.h"

namespace vantle::auth {

// Per-call credentials: the metadata of one call.
class CallCredentials {
 public:
  virtual ~CallCredentials() = default;
  // Asked before every call; only connections with TLS carry credentials.
  virtual quarnel::utils::Result<std::map<std::string, std::string>> RequestMetadata() = 0;
  // On a plain-text connection: true when the call goes out without them, false when it fails.
  virtual bool LeftOffWithoutTls() const { return false; }
};

}  // namespace vantle::auth
