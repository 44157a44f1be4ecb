// The refresh of a user's access token: the turn of the configuration file's saves taken, and the
// plan of its save made, before the identity provider is asked, and the save of the new record;
// the configuration's load, repair and accessors are in config.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/cli_configv2/config.h"
#include "common/platform/files.h"
#include "common/platform/saves.h"
#include "plexum/common/cli_configv2/configv2.pb.h"
#include "runtime/utils/error.h"

namespace ovex::cli_configv2 {

// The turn of the file's saves in which a user's access token is refreshed and its new record
// saved, with the plan of that save. It is taken, and the plan made, before the identity provider
// is asked, since a provider may honour each refresh token once: a refresh whose new tokens this
// run could not save would lose the account. Released when dropped.
class UserRefresh {
 public:
  // The turn for the account `account_name` holding `user` in `config` (this run's copy), waited
  // for at most `wait` while other runs of this user hold it (refreshing, as this run is about
  // to), and the plan of its save: the folder of the file the name leads to (a relative name
  // resolved as the save resolves it) is held (made owner-only where it is gone), the record to
  // refresh from is chosen, and what the save will write is made ready there, looked at again
  // where the file was replaced meanwhile. An error, so that nothing is refreshed, when the time
  // runs out, or when the new record could go nowhere: the name leads to another user's file, to
  // no file in a folder that is not this user's own, or where the working folder was removed, to
  // something other than a file, to a file that is not this run's configuration (another
  // profile's, another version's, one that does not parse) or that no longer holds the run's
  // account, to a file replaced again at every look for a moment, or to a place where no save can
  // be made.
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
  // What a save did with the new record.
  struct Outcome {
    enum class Kind {
      kAtTheName,  // put where the name leads: the run's own file, a link's target, a new file
      kElsewhere,  // put where the user would not look: the folder moved away, the file renamed
      kNowhere,    // kept nowhere
    };
    Kind kind = Kind::kAtTheName;
    // kElsewhere: the warning line that says what happened to the configuration, where the
    // record went and why it did not go where the name leads; kNowhere: why it went nowhere.
    std::string said;
  };
  // Saves `refreshed` where the next run reads it, as the one table in its definition sets out:
  // into the file in the turn's folder while that folder is at its place (the run's own file, a
  // link's target, or the file read under its name now), else where the name leads where that is
  // the run's own file put back, else into the folder it was read from, wherever that is now; so
  // that what other runs saved and what was edited by hand are kept. The record goes where the
  // run's record is, under the name and e-mail the file gives it. Where the file it looked at is no
  // longer there by the time it is written (replaced, or rewritten in place), it looks again and
  // decides again, within a moment. The answer says where the record went, and, where that is not
  // where the name leads (a configuration read from a stream, a file that is now another user's,
  // no longer this run's configuration or no longer holding the account), why.
  Outcome Save(const api::User& refreshed);
  // Where Save put the new record, as a path of this process's: none before a save that did.
  const std::string& SavedIn() const { return saved_in_; }
  // Whether Save will write the file, as far as the plan knows: not for a configuration read from
  // a stream, nor for a file that nobody may write or that sits on a read-only file system.
  bool Saves() const { return !stream_ && !turn_->Refusal(); }

 private:
  UserRefresh();
  struct Target;
  struct Record;
  using TimePoint = std::chrono::steady_clock::time_point;
  // What the name leads to, looked at before a turn is taken there.
  struct NameSeen {
    bool nothing = false;    // no file, or no folder
    bool this_runs = false;  // this run's configuration holding its account, or the last folder
  };
  // Which files a save may write the record into, beside the run's own file: none at the name (a
  // new file is made), or a record of the account this run never held, anywhere or only in the
  // very file the run read.
  struct Accept {
    bool none;
    bool theirs;
    bool theirs_if_read;
  };
  // Why the new record cannot go where the name leads, judged of what stands there: nothing when
  // it can. `after_exchange`: of a name looked at again once the provider has answered.
  std::optional<std::string> Judge(const vantle::platform::NameNow& now, bool after_exchange) const;
  // What the file in `turn`'s folder holds now, and what the new record goes into; or why it
  // cannot go there, said of a refresh about to be made or, when `saving`, of a save. A file that
  // is being written (empty, or text that is not yet JSON), or nothing where `none_waits`, is
  // looked at again until `until`. With `hold`, the turn keeps the file read open.
  quarnel::utils::Result<Target> Look(vantle::platform::SaveTurn& turn, bool saving,
                                      std::chrono::steady_clock::time_point until, bool none_waits,
                                      bool hold) const;
  quarnel::utils::Result<Target> LookOnce(vantle::platform::SaveTurn& turn, bool saving,
                                          bool none_waits, bool hold, bool* moment) const;
  // What `path` leads to, looked at again until `until` while it leads to nothing (a file or a
  // folder moved away and back), or to the file this run loaded being written.
  NameSeen WaitForTheName(const std::string& path,
                          std::chrono::steady_clock::time_point until) const;
  // Whether `text` is this run's configuration with a record whose tokens this run has held.
  bool HoldsOwnRecord(const std::string& text) const;
  // Whether the folder the last save wrote into is still there, holding the run's own record.
  bool LastFolderHoldsOwn() const;
  // The turn of the saves of `path`, its name judged as Judge does (refusals start with `shown`),
  // waited for as long as the refresh's own (after the exchange, no longer than a stop allows);
  // `after_exchange`, once the provider has answered. Where the name leads into the folder that
  // turn_ holds, `*held` is set and no turn is taken. With `refuse_nothing`, a name that leads to
  // nothing is refused for that reason, and nothing is made.
  quarnel::utils::Result<std::unique_ptr<vantle::platform::SaveTurn>> TakeTurn(
      const std::string& path, const std::string& shown, bool* timed_out, bool after_exchange,
      bool* held = nullptr, const std::string* refuse_nothing = nullptr) const;
  // How a turn beside turn_'s is taken after the exchange.
  vantle::platform::TurnRules Rules() const;
  // The turn of the file a link at `turn`'s name leads to, followed once, or why it is not had;
  // none where there is no link that can be followed.
  std::optional<quarnel::utils::Result<std::unique_ptr<vantle::platform::SaveTurn>>> LinkedFrom(
      const vantle::platform::SaveTurn& turn) const;
  // One look at where the new record goes, and its save, as Save's table says; `*changed` is set,
  // and nothing is saved, where the file it goes into is not the one looked at by the time it is
  // written.
  Outcome SaveOnce(const api::User& refreshed, TimePoint until, bool* changed);
  // Saves `refreshed` into the file of `turn`'s folder as Save says, where `accept` lets it; where
  // that file is not the one looked at by the time it is written, `*changed` is set.
  quarnel::utils::MaybeError SaveInto(vantle::platform::SaveTurn& turn, const api::User& refreshed,
                                      const Accept& accept, TimePoint until, bool none_waits,
                                      bool* changed);
  // Saves `refreshed` into the file that the first look read, under its name in turn_'s folder
  // now, where it still holds the run's own record; `why` says why it did not go where the name
  // leads, and the answer where it went instead (`moved`: the folder was moved), or why it went
  // nowhere: the file read is gone, is in the folder no longer, or could not be found there.
  Outcome IntoTheFileRead(const api::User& refreshed, const quarnel::utils::Error& why, bool moved,
                          TimePoint until, bool* changed);
  // The save was made in `turn`: SavedIn says where.
  Outcome Saved(const vantle::platform::SaveTurn& turn);
  // The save was made in `turn`, not where the name leads, for `why`: what is said of it.
  Outcome Said(const quarnel::utils::Error& why, const vantle::platform::SaveTurn& turn,
               bool moved);
  // The path that leads to `turn`'s file from this process now; empty where none does.
  std::string Where(const vantle::platform::SaveTurn& turn) const;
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
  std::string saved_in_;
};

}  // namespace ovex::cli_configv2
