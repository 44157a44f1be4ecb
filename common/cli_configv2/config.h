// The per-user configuration file: environments, accounts and contexts, found through
// PLX_VANTLE_CONFIG or as ~/.config/quarnel.vantle.json, loaded once per process, handed out as
// copies, repaired when it is not a configuration of this version, and saved owner-only.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "common/platform/files.h"
#include "plexum/common/cli_configv2/configv2.pb.h"
#include "runtime/utils/error.h"

namespace ovex::cli_configv2 {

inline constexpr uint64_t kConfigVersion = 2;

// The file's location; an error when neither PLX_VANTLE_CONFIG nor a home directory is known.
quarnel::utils::Result<std::string> ConfigFileName();

// The built-in configuration: one environment and one context, both "default".
Config DefaultConfig();
// A new environment of the platform's domain and identity provider.
environment::client::ClientEnvironment NewDefaultEnvironment();

// The loaded configuration (loading it on the first call), as a copy.
Config Get();
// Writes the configuration (atomically, owner-only) and makes it the loaded one.
quarnel::utils::MaybeError Save(const Config& config);
// The turn of the file's saves in which a user's access token is refreshed and its new record
// saved. It is taken before the identity provider is asked, since a provider may honour each
// refresh token once: a refresh whose new tokens this run could not save would lose the account.
// A run that waited on another's refresh takes the record that run saved. Released when dropped.
class UserRefresh {
 public:
  // The turn for the account `account_name` holding `user` in `config` (this run's copy), waited
  // for at most `wait` while other runs of this user hold it (refreshing, as this run is about
  // to). An error, so that nothing is refreshed, when the time runs out, or when the new record
  // could go nowhere: the name leads to another user's file, to no file in a folder that is not
  // this user's own, to something other than a file, or to a file that is not this run's
  // configuration (another profile's, another version's, one that does not parse).
  static quarnel::utils::Result<std::unique_ptr<UserRefresh>> Begin(
      const Config& config, const std::string& account_name, const api::User& user,
      std::chrono::steady_clock::duration wait);
  ~UserRefresh();
  UserRefresh(const UserRefresh&) = delete;
  UserRefresh& operator=(const UserRefresh&) = delete;

  // The record to refresh from: `user`, or the file's where another run has refreshed it since this
  // run read or saved the file, in this run's environment.
  const api::User& user() const { return user_; }
  // Saves `refreshed` as the account's user record into the file at the name as it stands now,
  // so that what other runs saved and what was edited by hand are kept, whoever rewrote it: any
  // file of the owner of the file this run read that is still this run's configuration will do.
  // `config` makes a file that is missing. An error says why nothing was saved: a configuration
  // read from a stream, a file that is now another user's or gone from another user's folder,
  // one that is no longer this run's configuration, or one that no longer holds the account.
  quarnel::utils::MaybeError Save(const api::User& refreshed);

 private:
  UserRefresh();
  // What the name leads to now, and what the new record goes into there; or why it cannot go
  // there, said of a refresh about to be made or, when `saving`, of a save.
  struct Target;
  quarnel::utils::Result<Target> Where(bool saving) const;

  std::unique_ptr<vantle::platform::SaveTurn> turn_;
  std::string path_;
  std::string account_name_;
  api::User user_;
  Config copy_;
  bool stream_ = false;
  uint32_t owner_ = 0;
};

// Forgets the loaded configuration and sets where warnings go (tests only).
void ResetForTesting(std::ostream* warnings);

// Operations on a configuration in memory; none saves.
void AddOrUpdateAccount(Config& config, const std::string& name, const api::Account& account);
void AddOrUpdateUser(Config& config, const std::string& name, const api::User& user);
void AddOrUpdateServiceAccount(Config& config, const std::string& name,
                               const api::ServiceAccount& sa);
void RemoveAccount(Config& config, const std::string& name);
api::Account* GetAccount(Config& config, const std::string& name);
std::string GetActiveAccountName(const Config& config);
api::Account* GetActiveAccount(Config& config);
environment::client::ClientEnvironment* GetOrCreateEnvironment(Config& config,
                                                               const std::string& name);
void RemoveEnvironment(Config& config, const std::string& name);
environment::client::ClientEnvironment* GetEnvironment(Config& config, const std::string& name);
std::string GetActiveEnvironmentName(const Config& config);
environment::client::ClientEnvironment* GetActiveEnvironment(Config& config);
Context* GetOrCreateContext(Config& config, const std::string& name);
void RemoveContext(Config& config, const std::string& name);
Context* GetContext(Config& config, const std::string& name);
Context* GetActiveContext(Config& config);

}  // namespace ovex::cli_configv2
