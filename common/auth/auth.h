// The identity provider of user accounts: refreshing a user's OAuth 2.0 token, the device-code
// login and the revocation of a refresh token; and the per-call credentials of a user account,
// which refresh the token when it runs out.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/auth/call_credentials.h"
#include "plexum/common/api/credentials.pb.h"
#include "plexum/common/clientenv/config.pb.h"
#include "runtime/utils/error.h"

namespace vantle::auth {

// An OAuth 2.0 token; an absent expiry means the token does not run out.
struct Token {
  std::string access_token;
  std::string token_type;
  std::string refresh_token;
  std::optional<int64_t> expiry_unix_seconds;
  int32_t expiry_nanos = 0;
};

class AuthClient {
 public:
  virtual ~AuthClient() = default;
  // The user's token, refreshed when it has run out; the flag tells whether it changed.
  virtual quarnel::utils::Result<std::pair<Token, bool>> GetToken(const ovex::api::User& user) = 0;
  virtual quarnel::utils::MaybeError RevokeUser(const ovex::api::User& user) = 0;
  // Device-code login; prompts on `out`.
  virtual quarnel::utils::Result<ovex::api::User> UserLogin(std::ostream& out) = 0;
};

struct TokenAnswer {
  Token token;
  std::string id_token;
};

class Auth0Client final : public AuthClient {
 public:
  std::string plx_client_id;
  std::string plx_audience;
  std::string device_code_url;
  std::string device_grant_type = "urn:ietf:params:oauth:grant-type:device_code";
  std::string token_url;
  std::string revoke_url;
  std::vector<std::string> scopes{"api:plexum", "openid", "email", "offline_access"};
  // Extra trusted certificates for the provider's TLS (PEM file): added to the system's store
  // where SSL_CERT_FILE or SSL_CERT_DIR names it, else the HTTP library's bundle in place of its
  // own. Empty: the store alone.
  std::string ca_file;

  quarnel::utils::Result<std::pair<Token, bool>> GetToken(const ovex::api::User& user) override;
  quarnel::utils::MaybeError RevokeUser(const ovex::api::User& user) override;
  quarnel::utils::Result<ovex::api::User> UserLogin(std::ostream& out) override;
  // Polls the token endpoint every `interval_seconds` until the login succeeds or fails.
  quarnel::utils::Result<TokenAnswer> AwaitAuthorization(const std::string& device_code,
                                                         int64_t interval_seconds);
};

std::shared_ptr<Auth0Client> NewAuth0Client(const ovex::environment::client::AuthConfig& config);
// The client of the configured provider; only "auth0" is known.
quarnel::utils::Result<std::shared_ptr<AuthClient>> GetAuthClient(
    const ovex::environment::client::AuthConfig* config);

// Trusts the certificates of `ca_file` for the identity provider too (tests only), as
// Auth0Client::ca_file says.
void SetIdentityProviderCaFileForTesting(std::string ca_file);

// The "email" claim of an ID token, read without verifying its signature.
quarnel::utils::Result<std::string> ExtractEmailFromIDToken(const std::string& id_token);

// Whether the user's stored token has to be refreshed before a call: it has no access token, or
// it runs out within 10 seconds.
bool NeedsRefresh(const ovex::api::User& user);

// Where a user's refreshed record is kept, held from before a refresh is asked for until its new
// record is kept: an identity provider may honour each refresh token once, so a refresh whose
// record could not be kept is better not made at all.
class RefreshTurn {
 public:
  virtual ~RefreshTurn() = default;
  // The record to refresh from: the one the credentials hold, or the keeper's where another run
  // refreshed it meanwhile.
  virtual const ovex::api::User& user() const = 0;
  // Keeps the new record of a refresh; a failure to keep it is the keeper's to report.
  virtual void Keep(const ovex::api::User& refreshed) = 0;
  // Whether Keep will save the new record where the next run finds it, as far as is known before
  // the identity provider is asked.
  virtual bool Saves() const { return true; }
};
// Begins the turn of a refresh of `user`; an error fails the call, and nothing is refreshed.
using BeginRefresh = std::function<quarnel::utils::Result<std::unique_ptr<RefreshTurn>>(
    const ovex::api::User& user)>;

// Per-call credentials of a user account: the token of `user`, refreshed through `client` when
// it runs out, in a turn that `begin` gives; every refresh replaces the record and is kept by the
// turn.
std::shared_ptr<CallCredentials> NewAutoRotatingCredentials(std::shared_ptr<AuthClient> client,
                                                            ovex::api::User user,
                                                            BeginRefresh begin);

// "Bearer", "MAC" and "Basic" in their own case; any other type as given; empty is "Bearer".
std::string AuthorizationType(const std::string& token_type);

}  // namespace vantle::auth
