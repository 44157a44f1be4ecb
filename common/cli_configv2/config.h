// The per-user configuration file: environments, accounts and contexts, found through
// PLX_VANTLE_CONFIG or as ~/.config/quarnel.vantle.json, loaded once per process, handed out as
// copies, repaired when it is not a configuration of this version, and saved owner-only.
#pragma once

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
// refresh token once: a refresh whose new tokens this run could not save, waiting on a run stopped
// inside its save, would lose the account; and a run that waited on another's refresh takes the
// record that run saved. Released when dropped.
class UserRefresh {
 public:
  // The turn for the account `account_name` holding `user` in `config` (this run's copy); an error
  // when other runs of this user have held it all through the bound of the wait.
  static quarnel::utils::Result<std::unique_ptr<UserRefresh>> Begin(const Config& config,
                                                                    const std::string& account_name,
                                                                    const api::User& user);
  ~UserRefresh();
  UserRefresh(const UserRefresh&) = delete;
  UserRefresh& operator=(const UserRefresh&) = delete;

  // The record to refresh from: `user`, or the file's where another run has refreshed it since this
  // run read or saved the file.
  const api::User& user() const { return user_; }
  // Saves `refreshed` as the account's user record into the file as it stood when the turn began,
  // so that what other runs saved and what was edited by hand are kept; `config` is saved where the
  // file was not read as a configuration of this version. Nothing is saved where the file is gone
  // or is no longer the one this run read (another user's, put in its place), nor where it no
  // longer holds the account as a user of the same e-mail (removed or replaced by hand).
  quarnel::utils::MaybeError Save(const api::User& refreshed);

 private:
  UserRefresh();

  std::unique_ptr<vantle::platform::SaveTurn> turn_;
  std::string account_name_;
  api::User user_;
  Config saved_;
  std::optional<vantle::platform::FileId> into_;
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
