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
#include "common/platform/saves.h"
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
// saved, with the plan of that save. It is taken, and the plan made, before the identity provider
// is asked, since a provider may honour each refresh token once: a refresh whose new tokens this
// run could not save would lose the account. Released when dropped.
class UserRefresh {
 public:
  // The turn for the account `account_name` holding `user` in `config` (this run's copy), waited
  // for at most `wait` while other runs of this user hold it (refreshing, as this run is about
  // to), and the plan of its save: the folder of the file the name leads to is held (made
  // owner-only where it is gone), the record to refresh from is chosen, and what the save will
  // write is made ready there. An error, so that nothing is refreshed, when the time runs out, or
  // when the new record could go nowhere: the name leads to another user's file, to no file in a
  // folder that is not this user's own, to something other than a file, to a file that is not
  // this run's configuration (another profile's, another version's, one that does not parse) or
  // that no longer holds the run's account, or to a place where no save can be made.
  static quarnel::utils::Result<std::unique_ptr<UserRefresh>> Begin(
      const Config& config, const std::string& account_name, const api::User& user,
      std::chrono::steady_clock::duration wait);
  ~UserRefresh();
  UserRefresh(const UserRefresh&) = delete;
  UserRefresh& operator=(const UserRefresh&) = delete;

  // The record to refresh from: `user`, the newest this run holds, or the file's where it is a
  // record this run never held (another run's refresh) and the file pairs the account with this
  // run's identity provider alone. A record whose tokens this run has held (the one it loaded,
  // one it took, one it was given) is this run's own, older or current, wherever the file puts it.
  const api::User& user() const { return user_; }
  // Saves `refreshed` into the file at the name in the turn's folder as it stands now, so that
  // what other runs saved and what was edited by hand are kept, whoever rewrote it: any file of
  // the owner of the file this run read that is still this run's configuration will do. The
  // record goes where the run's record is, under the name and e-mail the file gives it. `config`
  // makes a file that is missing. An error says why nothing was saved: a configuration read from
  // a stream, a file that is now another user's or gone from another user's folder, one that is
  // no longer this run's configuration, or one that no longer holds the account.
  quarnel::utils::MaybeError Save(const api::User& refreshed);
  // Whether Save will write the file, as far as the plan knows: not for a configuration read from
  // a stream, nor for a file that nobody may write or that sits on a read-only file system.
  bool Saves() const { return !stream_ && !turn_->Refusal(); }

 private:
  UserRefresh();
  struct Target;
  struct Record;
  // Why the new record cannot go where the name leads, judged of what stands there: nothing when
  // it can.
  std::optional<std::string> Judge(const vantle::platform::NameNow& now) const;
  // What the file in `turn`'s folder holds now, and what the new record goes into; or why it
  // cannot go there, said of a refresh about to be made or, when `saving`, of a save.
  quarnel::utils::Result<Target> Look(const vantle::platform::SaveTurn& turn, bool saving) const;
  // The turn of the saves of `path`, its name judged as Judge does (refusals start with `shown`),
  // waited for as long as the refresh's own; `after_exchange`, once the provider has answered.
  // Where the name leads into the folder that turn_ holds, `*held` is set and no turn is taken.
  quarnel::utils::Result<std::unique_ptr<vantle::platform::SaveTurn>> TakeTurn(
      const std::string& path, const std::string& shown, bool* timed_out, bool after_exchange,
      bool* held = nullptr) const;
  // Saves `refreshed` into the file of `turn`'s folder as Save says; with `put_back_only`, only
  // into a file that holds a record this run has held, or where there is none.
  quarnel::utils::MaybeError SaveInto(vantle::platform::SaveTurn& turn, const api::User& refreshed,
                                      bool put_back_only) const;
  // Whether `file` pairs the run's account with no identity provider but that of the run's
  // environment.
  bool PairedWithThisRunsProviderOnly(const Config& file) const;
  // Where the run's record is in `file`, a configuration of this run's; or why it holds none, for
  // a login of `email`.
  std::optional<std::string> Choose(const Config& file, const std::string& email,
                                    Record* record) const;

  std::unique_ptr<vantle::platform::SaveTurn> turn_;
  std::chrono::steady_clock::duration wait_{};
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
