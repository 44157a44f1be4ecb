// The refresh of a user's token: the plan of its save made before the identity provider is asked,
// and the save's decision; the configuration's load, repair and accessors are in config.cc.
#include "common/cli_configv2/refresh.h"

#include <fcntl.h>
#include <google/protobuf/util/message_differencer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "common/cli_configv2/config_internal.h"
#include "common/clientenv/environment.h"
#include "common/platform/files.h"
#include "common/platform/saves.h"
#include "common/platform/signals.h"
#include "runtime/utils/text.h"

namespace ovex::cli_configv2 {

namespace pb = google::protobuf;
using internal::kStreamWait;
using internal::NotThisRuns;
using internal::SaveIn;
using internal::State;
using internal::TheState;
using internal::ThisRun;
using internal::TokenPair;
using internal::Tokens;
using quarnel::utils::Error;

struct UserRefresh::Target {
  Config content;                                // what the new record goes into
  std::optional<vantle::platform::FileId> into;  // the file it was read from; none: a new file
  std::string text;                              // what that file held
};

// Where in a file the run's record is: under which account name, and whether it is a record this
// run never held.
struct UserRefresh::Record {
  std::string name;
  const api::User* user = nullptr;
  bool theirs = false;
};

UserRefresh::UserRefresh() = default;
UserRefresh::~UserRefresh() = default;

namespace {

constexpr std::string_view kNotRefreshed = "access token not refreshed: ";

}  // namespace

namespace {

// How long a file being written or moved for a moment (an editor's save in place, a folder moved
// away and back) is waited for, and how often it is looked at meanwhile: an editor's or a move's
// moment, far shorter than a turn's wait.
constexpr auto kMoment = std::chrono::seconds(1);
constexpr auto kMomentLook = std::chrono::milliseconds(50);

std::chrono::steady_clock::time_point MomentFromNow() {
  return std::min(std::chrono::steady_clock::now() + kMoment, vantle::platform::StopBound());
}

void LookAgainSoon() { std::this_thread::sleep_for(kMomentLook); }

// Whether a look begun at `begun` that found the file changed under it is followed by another: one
// begun within the moment that ends at `until` always is, so that a single edit landing just
// before the moment ends is still looked past, and none is begun once a stop's bound has passed.
bool LookAgain(std::chrono::steady_clock::time_point begun,
               std::chrono::steady_clock::time_point until) {
  return begun < until && std::chrono::steady_clock::now() < vantle::platform::StopBound();
}

// Why a plan or a save gives up looking again.
constexpr std::string_view kKeptChanging =
    "the file was replaced or rewritten again at every look for a second";

// What a save says of a record kept nowhere.
UserRefresh::Outcome Nowhere(std::string why) {
  return {UserRefresh::Outcome::Kind::kNowhere, std::move(why)};
}

// Whether `text` is what a file being written holds for a moment: nothing yet, or a start of JSON.
bool Unfinished(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos || !nlohmann::json::accept(text);
}

// The configured name as the system resolves it now: a relative name against the working
// folder, or, where that folder was removed (`*working_removed`), against the path it had when the
// run started.
quarnel::utils::Result<std::string> ConfigNameNow(bool* working_removed) {
  *working_removed = false;
  auto name = ConfigFileName();
  if (!name.ok() || std::filesystem::path(*name).is_absolute()) return name;
  struct stat here {};
  const std::string& start = TheState().start_folder;
  if (stat(".", &here) == 0 && here.st_nlink == 0 && !start.empty()) {
    *working_removed = true;
    return (std::filesystem::path(start) / *name).string();
  }
  return name;
}

}  // namespace

std::optional<std::string> UserRefresh::Judge(const vantle::platform::NameNow& now,
                                              bool after_exchange) const {
  const uint32_t me = vantle::platform::RunningUser();
  if (!now.file) {
    // Gone: made anew as any save makes a missing file, with the folders that are gone too, but
    // only in a folder of both the running user and the owner of the file the run read: in
    // another user's folder it would be theirs to read or to take away, and root, working with a
    // user's configuration, would make it wherever the user's links lead.
    if (now.folder_owner == me && now.folder_owner == owner_) return std::nullopt;
    const std::string whose = now.folder_owner != me
                                  ? std::string("another user's")
                                  : vantle::platform::UserName(now.folder_owner) + "'s, not " +
                                        vantle::platform::UserName(owner_) +
                                        "'s, whose configuration this run read";
    return now.folder ? "the file is gone, and its folder is " + whose
                      : "the file and its folder are gone, and the nearest folder left is " + whose;
  }
  if (!vantle::platform::IsRegular(*now.file)) return "not a regular file";
  if (now.file->owner != owner_) return "the file is another user's";
  // Root, led to a file by a name it looks at again once the token is spent, writes only a file
  // whose folder is its owner's too, as the file read was: one that the user's link leads into
  // a folder of root's is not the user's configuration.
  if (after_exchange && me == 0 && now.folder_owner != owner_) {
    return "the file's folder is " + vantle::platform::UserName(now.folder_owner) + "'s, not " +
           vantle::platform::UserName(owner_) + "'s, whose configuration this run read";
  }
  return std::nullopt;
}

quarnel::utils::Result<UserRefresh::Target> UserRefresh::Look(
    vantle::platform::SaveTurn& turn, bool saving, std::chrono::steady_clock::time_point until,
    bool none_waits, bool hold) const {
  while (true) {
    bool moment = false;
    auto target = LookOnce(turn, saving, none_waits, hold, &moment);
    if (!moment || std::chrono::steady_clock::now() >= until) return target;
    LookAgainSoon();
  }
}

quarnel::utils::Result<UserRefresh::Target> UserRefresh::LookOnce(vantle::platform::SaveTurn& turn,
                                                                  bool saving, bool none_waits,
                                                                  bool hold, bool* moment) const {
  // Said of a refresh about to be made (none is), or of one that was made (it is not saved).
  auto fail = [&](const Error& why) { return saving ? why : why.Wrap(std::string(kNotRefreshed)); };
  auto refuse = [&](const std::string& why) {
    return fail(Error::Plain((saving ? "write " : "") + path_ + ": " + why));
  };
  vantle::platform::FileId read;
  bool still_saving = false;
  auto text = turn.Read(&read, &still_saving, std::chrono::system_clock::now() + kStreamWait, hold);
  if (!text.ok()) return fail(text.error());
  vantle::platform::NameNow now;
  Target target;
  if (!*text) {
    auto here = turn.Now();
    if (!here.ok()) return fail(here.error());
    now.folder = here->folder;
    now.folder_owner = here->folder_owner;
    *moment = none_waits;
  } else {
    now.file = read;
    target.text = **text;
  }
  if (auto why = Judge(now, /*after_exchange=*/false)) return refuse(*why);
  if (!*text) {
    target.content = copy_;
    return target;
  }
  // Where the folder takes no lock file, a run stopped inside its save in place holds the file's
  // own: a save of this run's would wait as long again and be given up.
  if (still_saving) return fail(vantle::platform::StillSaving(path_));
  if (auto why = NotThisRuns(**text, ThisRun{nullptr, &copy_}, &target.content)) {
    // The file this run read (at its first look, or as it loaded) being written in place, by an
    // editor say: looked at until it is whole.
    const auto& loaded = TheState().loaded_from;
    const std::optional<vantle::platform::FileId> runs =
        saving && turn_ ? turn_->ReadNow() : loaded;
    *moment =
        runs && runs->device == read.device && runs->inode == read.inode && Unfinished(**text);
    return refuse(*why);
  }
  target.into = read;
  return target;
}

bool UserRefresh::PairedWithThisRunsProviderOnly(const Config& file) const {
  const auto mine = copy_.environments().find(GetActiveEnvironmentName(copy_));
  const environment::client::AuthConfig provider = environment::client::IdentityProvider(
      mine == copy_.environments().end() ? nullptr : &mine->second);
  for (const auto& [name, context] : file.contexts()) {
    if (context.selected_account_name() != account_name_) continue;
    const auto env = file.environments().find(context.selected_env_name());
    if (env != file.environments().end() &&
        !pb::util::MessageDifferencer::Equals(environment::client::IdentityProvider(&env->second),
                                              provider)) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> UserRefresh::Choose(const Config& file, const std::string& email,
                                               Record* record) const {
  const std::set<TokenPair>& held = TheState().held;
  auto user_of = [](const api::Account& account) {
    return account.has_user() ? &account.user() : nullptr;
  };
  const auto named = file.accounts().find(account_name_);
  const api::User* under_name = named == file.accounts().end() ? nullptr : user_of(named->second);
  if (under_name != nullptr && held.count(Tokens(*under_name)) > 0) {
    *record = Record{account_name_, under_name, false};
    return std::nullopt;
  }
  // Another run's refresh, or tokens the user put there: taken only where the file pairs the
  // account with no other identity provider, which could have issued them.
  const bool same_login = under_name != nullptr && under_name->email() == email;
  if (same_login && PairedWithThisRunsProviderOnly(file)) {
    *record = Record{account_name_, under_name, true};
    return std::nullopt;
  }
  // This run's record, put under another name or given another e-mail since.
  std::optional<std::string> own;
  for (const auto& [name, account] : file.accounts()) {
    const api::User* user = user_of(account);
    if (user != nullptr && held.count(Tokens(*user)) > 0 && (!own || name < *own)) own = name;
  }
  if (own) {
    *record = Record{*own, &file.accounts().at(*own).user(), false};
    return std::nullopt;
  }
  if (same_login) {
    return "the file pairs the account " + quarnel::utils::GoQuote(account_name_) +
           " with another identity provider";
  }
  return "the file no longer holds the account " + quarnel::utils::GoQuote(account_name_) + " of " +
         email;
}

bool UserRefresh::HoldsOwnRecord(const std::string& text) const {
  Config file;
  Record record;
  return !NotThisRuns(text, ThisRun{nullptr, &copy_}, &file) &&
         !Choose(file, user_.email(), &record) && !record.theirs;
}

UserRefresh::NameSeen UserRefresh::WaitForTheName(
    const std::string& path, std::chrono::steady_clock::time_point until) const {
  const State& s = TheState();
  struct stat last {};
  const bool has_last = s.last_folder >= 0 && fstat(s.last_folder, &last) == 0;
  while (true) {
    NameSeen seen;
    bool moment = false;
    auto followed = vantle::platform::LinksFollowed(path);
    struct stat st {
    }, folder{};
    if (!followed.ok()) {
      // Said by the turn, where it is looked at.
      seen.this_runs = true;
    } else if (stat(followed->c_str(), &st) != 0) {
      seen.nothing = errno == ENOENT || errno == ENOTDIR;
      moment = seen.nothing;
    } else if (!S_ISREG(st.st_mode) || st.st_uid != owner_) {
      // Judged in the turn, or refused there.
      seen.this_runs = !has_last;
    } else {
      // The file this run loaded or saved, being written in place (an editor's save), is looked at
      // until it is whole; a file in another folder than the last save's, for whether it is this
      // run's configuration.
      const bool runs =
          s.loaded_from && s.loaded_from->device == st.st_dev && s.loaded_from->inode == st.st_ino;
      seen.this_runs = !has_last || (stat(std::filesystem::path(*followed).parent_path().c_str(),
                                          &folder) == 0 &&
                                     folder.st_dev == last.st_dev && folder.st_ino == last.st_ino);
      if (runs || !seen.this_runs) {
        auto text = vantle::platform::ReadNamedFile(
            *followed, std::chrono::system_clock::now() + std::chrono::seconds(1));
        Config file;
        Record record;
        moment = runs && text.ok() && Unfinished(*text);
        seen.this_runs =
            seen.this_runs || (text.ok() && !NotThisRuns(*text, ThisRun{nullptr, &copy_}, &file) &&
                               !Choose(file, user_.email(), &record));
      }
    }
    if (!moment || std::chrono::steady_clock::now() >= until) return seen;
    LookAgainSoon();
  }
}

quarnel::utils::Result<std::unique_ptr<UserRefresh>> UserRefresh::Begin(
    const Config& config, const std::string& account_name, const api::User& user,
    std::chrono::steady_clock::duration wait) {
  auto path = ConfigFileName();
  if (!path.ok()) return path.error().Wrap(std::string(kNotRefreshed));
  State& s = TheState();
  s.held.insert(Tokens(user));
  std::unique_ptr<UserRefresh> refresh(new UserRefresh());
  refresh->path_ = *path;
  refresh->account_name_ = account_name;
  const auto newest = s.newest.find(account_name);
  refresh->user_ = newest == s.newest.end() ? user : newest->second;
  refresh->copy_ = config;
  // A configuration read from a pipe or a device has nowhere to go back to: the refresh serves
  // this run, and its save says so.
  if (s.loaded_from && vantle::platform::IsStream(*s.loaded_from)) {
    refresh->stream_ = true;
    return refresh;
  }
  // Whoever rewrote the file since, the new record may go into a file of the same owner.
  refresh->owner_ = s.loaded_from ? s.loaded_from->owner : vantle::platform::RunningUser();
  refresh->wait_ = wait;
  // The name is looked at before anything is made or locked for it. A file that this run read or
  // saved, now being written (an editor's save in place) or moved for a moment, is waited for. A
  // relative name is resolved as the save resolves it, against the working folder, or, where that
  // was removed, against the path it had when the run started: where nothing is there, nothing is
  // made, and the refresh is not asked for.
  const auto until = MomentFromNow();
  bool working_removed = false;
  auto resolved = ConfigNameNow(&working_removed);
  if (!resolved.ok()) return resolved.error().Wrap(std::string(kNotRefreshed));
  const std::string nothing_there =
      "the working folder " + s.start_folder + " was removed, and nothing is at " + *resolved;
  const bool had_file = s.loaded_from.has_value() || s.last_folder >= 0;
  NameSeen seen;
  if (had_file) seen = refresh->WaitForTheName(*resolved, until);
  // Where the name leads to nothing, or to no configuration of this run's, while the folder the
  // last save wrote into still holds the run's own record (moved away since), the refresh takes
  // its turn there, and nothing is made at the name.
  std::unique_ptr<vantle::platform::SaveTurn> turn;
  const auto turn_asked = std::chrono::steady_clock::now();
  if (!seen.this_runs && s.last_folder >= 0 && refresh->LastFolderHoldsOwn()) {
    vantle::platform::TurnRules rules;
    rules.wait = wait;
    rules.follow_links = false;
    rules.admit = [&](const vantle::platform::NameNow& now) -> quarnel::utils::MaybeError {
      if (auto why = refresh->Judge(now, false)) return Error::Plain(*why);
      return std::nullopt;
    };
    auto there = vantle::platform::SaveTurn::TakeIn(s.last_folder, s.last_base, rules);
    if (there.ok()) {
      turn = std::move(there).value();
      *s.warnings << "WARNING: the configuration is no longer at " << *path
                  << ": the access token is refreshed in " << refresh->Where(*turn)
                  << ", where this run last saved it\n";
    }
  }
  // The plan of the save, made before the identity provider is asked: the name's links are
  // followed once, and what they lead to is judged before anything is made or locked for it;
  // then, in the turn, the file is read and its record chosen, and what the save will write is
  // made ready in the folder the turn holds.
  if (!turn) {
    bool timed_out = false;
    auto taken = refresh->TakeTurn(*resolved, "", &timed_out, /*after_exchange=*/false, nullptr,
                                   working_removed ? &nothing_there : nullptr);
    if (!taken.ok() && timed_out) {
      return Error::Plain(std::string(kNotRefreshed) +
                          "another run of this user has been refreshing it in " + *path +
                          " for the whole --timeout");
    }
    if (!taken.ok()) return taken.error().Wrap(std::string(kNotRefreshed));
    turn = std::move(taken).value();
  }
  refresh->turn_ = std::move(turn);
  // The file read is kept open until the save has ended, so that it is still known by its inode.
  // Where the name no longer holds it once the save is made ready there (the user's `jq ... > t &&
  // mv t` landing in between), the file there now is looked at, held and judged instead, within
  // the moment. The time the turn was waited for (another run of this user refreshing meanwhile)
  // is not of the moment: that wait was no edit of the user's, and a change that the first look in
  // the turn finds is looked past as ever.
  const auto looks_until = std::min(until + (std::chrono::steady_clock::now() - turn_asked),
                                    vantle::platform::StopBound());
  while (true) {
    const auto begun = std::chrono::steady_clock::now();
    auto target =
        refresh->Look(*refresh->turn_, /*saving=*/false, looks_until, had_file, /*hold=*/true);
    if (!target.ok()) return target.error();
    vantle::platform::SaveOptions options;
    options.reserve = true;
    bool changed = false;
    options.changed = &changed;
    Record record;
    if (target->into) {
      if (auto why = refresh->Choose(target->content, user.email(), &record)) {
        return Error::Plain(std::string(kNotRefreshed) + *path + ": " + *why);
      }
      options.only_into = &*target->into;
    } else {
      options.only_new = true;
    }
    auto err = refresh->turn_->Prepare(options);
    if (!err) {
      // Another run's refresh is the record in force: its refresh token may be the only one the
      // identity provider still honours.
      if (target->into && record.theirs) {
        refresh->user_ = *record.user;
        s.held.insert(Tokens(*record.user));
        s.newest[account_name] = *record.user;
      }
      return refresh;
    }
    if (!changed) return err->Wrap(std::string(kNotRefreshed));
    if (!LookAgain(begun, looks_until)) {
      return Error::Plain(std::string(kNotRefreshed) + *path + ": " + std::string(kKeptChanging));
    }
  }
}

bool UserRefresh::LastFolderHoldsOwn() const {
  const State& s = TheState();
  struct stat folder {};
  if (s.last_folder < 0 || fstat(s.last_folder, &folder) != 0 || folder.st_nlink == 0) return false;
  const int fd = openat(s.last_folder, s.last_base.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  std::string text;
  const bool read = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    static_cast<uintmax_t>(st.st_size) <= vantle::platform::kSavedFileBound &&
                    vantle::platform::ReadToEnd(fd, text, vantle::platform::kSavedFileBound) == 0;
  close(fd);
  return read && HoldsOwnRecord(text);
}

std::string UserRefresh::Where(const vantle::platform::SaveTurn& turn) const {
  if (auto folder = turn.Reachable()) {
    return (std::filesystem::path(*folder) / turn.base()).string();
  }
  return "";
}

quarnel::utils::Result<std::unique_ptr<vantle::platform::SaveTurn>> UserRefresh::TakeTurn(
    const std::string& path, const std::string& shown, bool* timed_out, bool after_exchange,
    bool* held, const std::string* refuse_nothing) const {
  vantle::platform::TurnRules rules;
  // Once the token is spent, another run's turn is waited for no longer than a stop allows.
  rules.wait = wait_;
  if (after_exchange) {
    const auto bound = vantle::platform::StopBound() - std::chrono::steady_clock::now();
    rules.wait = std::max(std::chrono::steady_clock::duration::zero(), std::min(rules.wait, bound));
  }
  rules.timed_out = timed_out;
  // The token is spent once the provider has answered: a folder link whose target is gone is
  // then made where it leads, as a missing folder is, for refusing it would lose the token.
  rules.through_dangling_links = after_exchange;
  rules.admit = [this, &shown, held, after_exchange, refuse_nothing](
                    const vantle::platform::NameNow& now) -> quarnel::utils::MaybeError {
    // This run's own turn is had already: another would wait for it.
    if (held != nullptr && now.folder && turn_ && turn_->Holds(*now.folder)) {
      *held = true;
      return Error::Plain("held");
    }
    if (auto why = Judge(now, after_exchange)) return Error::Plain(shown + path_ + ": " + *why);
    if (refuse_nothing != nullptr && !now.file) {
      return Error::Plain(shown + path_ + ": " + *refuse_nothing);
    }
    return std::nullopt;
  };
  return vantle::platform::SaveTurn::Take(path, rules);
}

// Where the new record goes once the provider has answered, decided from what stands where now.
// The folder that the plan holds is at its place (its path, links resolved, still leads to it, or
// the name leads into it another way), moved (it is elsewhere, or no path leads to it: unmounted,
// covered by a mount), or removed; the name is looked at again only where the folder is not at its
// place. "The run's own" is a file that holds a record whose tokens this run has held, or the very
// file it read.
//
//   folder    what stands there, or at the name             the new record goes into
//   --------  --------------------------------------------  -------------------------------------
//   at place  the run's own file at its name, or nothing    that file, or a new one there
//   at place  a link at its name to the run's own file      the file the link leads to
//   at place  anything else                                 the file read, by its name there now
//                                                           (said); where it has none, nowhere
//   moved     the name: the run's own file put back         that file
//   moved     the name: anything else                       the folder's file, the run's own or
//                                                           the file read (said, with where)
//   removed   the name: the run's own file put back, or     that file, or a new one with its
//             nothing (not for a working folder removed)    folders
//   removed   the name: a record of the same login          that file
//   removed   the name: anything else                       nowhere (said)
//
// A file being written or moved for a moment is waited for first, and nothing but the record is
// written: a run that is stopping waits for nothing longer than its stop allows. Where the file
// the record goes into is not the one looked at by the time it is written (a `jq ... > t && mv t`
// of the user's landing in between, an editor's save in place), everything is looked at, and
// decided, again, within one moment: the edit is kept, and so is the record.
UserRefresh::Outcome UserRefresh::Save(const api::User& refreshed) {
  TheState().held.insert(Tokens(refreshed));
  TheState().newest[account_name_] = refreshed;
  saved_in_.clear();
  if (stream_) {
    return Nowhere("write " + path_ +
                   ": the configuration was read from a stream, which cannot be written back");
  }
  const auto until = MomentFromNow();
  while (true) {
    const auto begun = std::chrono::steady_clock::now();
    bool changed = false;
    Outcome outcome = SaveOnce(refreshed, until, &changed);
    if (!changed) return outcome;
    if (!LookAgain(begun, until)) {
      return Nowhere("write " + path_ + ": " + std::string(kKeptChanging));
    }
  }
}

UserRefresh::Outcome UserRefresh::SaveOnce(const api::User& refreshed, TimePoint until,
                                           bool* changed) {
  const std::string write = "write " + path_ + ": ";
  const bool removed = turn_->FolderRemoved();
  bool at_place = !removed && turn_->AtPlace();
  // The name, where the folder is not at its place: the turn of the file it leads to, or why the
  // record does not go there.
  std::unique_ptr<vantle::platform::SaveTurn> named;
  std::optional<Error> refused;
  bool working_removed = false;
  if (!at_place) {
    auto name = ConfigNameNow(&working_removed);
    if (!name.ok()) {
      refused = name.error();
    } else {
      WaitForTheName(*name, until);
      // Made anew only where the folder it was read from is gone, and then not in place of a
      // working folder that was removed.
      const std::string nothing =
          working_removed ? "the working folder " + TheState().start_folder + " was removed"
          : removed       ? "the file is gone"
                          : "the folder the file was read from was moved";
      bool timed_out = false, held = false;
      auto turn = TakeTurn(*name, "write ", &timed_out, /*after_exchange=*/true, &held,
                           removed && !working_removed ? nullptr : &nothing);
      if (held) {
        // The name leads into the folder by another way (a parent renamed, a link re-pointed
        // to follow it).
        auto base = vantle::platform::LinksFollowed(*name);
        const std::string file =
            base.ok() ? std::filesystem::path(*base).filename().string() : std::string();
        if (file == turn_->base()) {
          at_place = true;
        } else if (!file.empty()) {
          auto sibling = turn_->Sibling(file, Rules());
          if (sibling.ok()) named = std::move(sibling).value();
        }
      } else if (turn.ok()) {
        named = std::move(turn).value();
      } else if (timed_out) {
        refused = Error::Plain(write + (vantle::platform::StopRequested()
                                            ? "its turn could not be had before the run stopped"
                                            : "another run of this user has been saving it for "
                                              "the whole --timeout"));
      } else {
        refused = turn.error();
      }
    }
  }
  const Accept own{/*none=*/false, /*theirs=*/false, /*theirs_if_read=*/true};
  if (at_place) {
    const bool plan_refused = turn_->Refusal().has_value();
    // The run's own file at its name in the folder, or nothing there.
    auto err = SaveInto(*turn_, refreshed, {true, false, true}, until,
                        /*none_waits=*/turn_->ReadNow().has_value(), changed);
    if (!err) return Saved(*turn_);
    if (*changed) return {};
    // The file could not take the new record and the plan knew it (a file nobody may write, a
    // read-only mount): the run still had to be served. Where the identity provider rotated the
    // refresh token, the one the file keeps may be spent.
    if (plan_refused) {
      if (refreshed.refresh_token() == user_.refresh_token()) return Nowhere(err->Text());
      return Nowhere(err->Text() +
                     "; the identity provider gave a new refresh token, so the one the file keeps "
                     "may no longer be honoured");
    }
    // A link at its name, followed once: what it leads to says why, where it is not taken.
    Error why = *err;
    if (auto linked = LinkedFrom(*turn_)) {
      if (!linked->ok()) {
        why = linked->error();
      } else if (auto refused_there = SaveInto(***linked, refreshed, own, until, false, changed)) {
        if (*changed) return {};
        why = *refused_there;
      } else {
        return Saved(***linked);
      }
    }
    // The file read, under its name there now.
    return IntoTheFileRead(refreshed, why, /*moved=*/false, until, changed);
  }
  if (!removed) {
    if (named) {
      auto err = SaveInto(*named, refreshed, own, until, false, changed);
      if (!err) return Saved(*named);
      if (*changed) return {};
      refused = *err;
    }
    const Error why =
        refused ? *refused : Error::Plain(write + "the folder the file was read from was moved");
    if (!SaveInto(*turn_, refreshed, own, until, false, changed)) {
      return Said(why, *turn_, /*moved=*/true);
    }
    if (*changed) return {};
    return IntoTheFileRead(refreshed, why, /*moved=*/true, until, changed);
  }
  Error there = refused ? *refused : Error::Plain(write + "the file is gone");
  if (named) {
    auto err = SaveInto(*named, refreshed, {!working_removed, false, true}, until, false, changed);
    if (!err) return Saved(*named);
    if (*changed) return {};
    there = *err;
    // Nowhere else to keep them: a record of the account's name and e-mail at this run's
    // identity provider alone (an older backup of the file put back) takes them, rather than none.
    if (!working_removed) {
      if (!SaveInto(*named, refreshed, {false, true, true}, until, false, changed)) {
        return Saved(*named);
      }
      if (*changed) return {};
    }
  }
  if (working_removed) return Nowhere(there.Text());
  return Nowhere(there.Text() + "; and the folder the file was read from, " +
                 (turn_->place().empty()
                      ? std::filesystem::path(turn_->path()).parent_path().string()
                      : turn_->place()) +
                 ", was removed");
}

vantle::platform::TurnRules UserRefresh::Rules() const {
  vantle::platform::TurnRules rules;
  rules.follow_links = false;
  const auto bound = vantle::platform::StopBound() - std::chrono::steady_clock::now();
  rules.wait = std::max(std::chrono::steady_clock::duration::zero(), std::min(wait_, bound));
  return rules;
}

UserRefresh::Outcome UserRefresh::Saved(const vantle::platform::SaveTurn& turn) {
  // The file's name as the turn found it while its folder is still at its place; else where it
  // is now.
  const std::string where = Where(turn);
  saved_in_ = turn.AtPlace() || where.empty() ? turn.path() : where;
  return {};
}

UserRefresh::Outcome UserRefresh::Said(const Error& why, const vantle::platform::SaveTurn& turn,
                                       bool moved) {
  // What happened, where the tokens went, and why they did not go where the name leads.
  const std::string where = Where(turn);
  const std::string because = " (" + why.Text() + ")";
  std::string line;
  if (where.empty()) {
    saved_in_ = turn.path();
    line =
        "the configuration's folder can no longer be reached from here: the new tokens were "
        "saved in the folder the file was read from";
  } else if (moved) {
    saved_in_ = where;
    line = "the configuration's folder was moved: the new tokens were saved in " + where +
           ", where the file was read";
  } else {
    saved_in_ = where;
    line = "the configuration file was renamed: the new tokens were saved in " + where +
           ", the file that was read";
  }
  return {Outcome::Kind::kElsewhere, "WARNING: " + line + because};
}

std::optional<quarnel::utils::Result<std::unique_ptr<vantle::platform::SaveTurn>>>
UserRefresh::LinkedFrom(const vantle::platform::SaveTurn& turn) const {
  struct stat st {};
  if (fstatat(turn.folder(), turn.base().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISLNK(st.st_mode)) {
    return std::nullopt;
  }
  std::string text(PATH_MAX, '\0');
  const ssize_t n = readlinkat(turn.folder(), turn.base().c_str(), text.data(), text.size());
  if (n <= 0 || static_cast<size_t>(n) >= text.size()) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  std::filesystem::path target(text);
  if (target.is_relative()) {
    const auto folder = turn.Reachable();
    if (!folder) return std::nullopt;
    target = std::filesystem::path(*folder) / target;
  }
  const std::string nothing = "the link leads to no file";
  bool timed_out = false, held = false;
  auto linked =
      TakeTurn(target.string(), "write ", &timed_out, /*after_exchange=*/true, &held, &nothing);
  if (held) {
    auto followed = vantle::platform::LinksFollowed(target.string());
    if (!followed.ok()) return followed.error();
    const std::string file = std::filesystem::path(*followed).filename().string();
    if (file == turn.base()) return std::nullopt;
    linked = turn_->Sibling(file, Rules());
  }
  return linked;
}

UserRefresh::Outcome UserRefresh::IntoTheFileRead(const api::User& refreshed, const Error& why,
                                                  bool moved, TimePoint until, bool* changed) {
  bool unlisted = false;
  const auto name = turn_->NameOfRead(&unlisted);
  // The file read is the file at the name, and was refused there; or none was read (the file was
  // made anew), or it has no name left in the folder: removed, replaced by a `mv` over it, moved
  // out of the folder. Where the file at the name is gone too, there is nothing more to say.
  if (!name || (*name == turn_->base() && !moved)) {
    struct stat st {};
    const bool something =
        fstatat(turn_->folder(), turn_->base().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const auto read = turn_->ReadNow();
    if (!name && read && something) {
      // Gone only where it has no name left anywhere.
      return Nowhere(why.Text() +
                     (read->links == 0 ? "; and the file that was read is gone"
                      : unlisted       ? "; and the file that was read could not be found in its "
                                         "folder, which cannot be listed"
                                 : "; and the file that was read is no longer in the folder it "
                                   "was read from"));
    }
    return Nowhere(why.Text());
  }
  std::unique_ptr<vantle::platform::SaveTurn> sibling;
  vantle::platform::SaveTurn* into = turn_.get();
  if (*name != turn_->base()) {
    auto taken = turn_->Sibling(*name, Rules());
    if (!taken.ok()) {
      return Nowhere(why.Text() +
                     "; nor could it be saved where the file was read: " + taken.error().Text());
    }
    sibling = std::move(taken).value();
    into = sibling.get();
  }
  // Only where it still holds the run's own record.
  if (auto err = SaveInto(*into, refreshed, {false, false, false}, until, false, changed)) {
    if (*changed) return {};
    return Nowhere(why.Text() + "; nor could it be saved where the file was read: " + err->Text());
  }
  return Said(why, *into, moved);
}

quarnel::utils::MaybeError UserRefresh::SaveInto(vantle::platform::SaveTurn& turn,
                                                 const api::User& refreshed, const Accept& accept,
                                                 TimePoint until, bool none_waits, bool* changed) {
  const std::string write = "write " + path_ + ": ";
  auto target = Look(turn, /*saving=*/true, until, none_waits, /*hold=*/false);
  if (!target.ok()) return target.error();
  std::string name = account_name_;
  api::User record = refreshed;
  vantle::platform::SaveOptions options;
  // Written only where the name still holds what was looked at: that file with those bytes, or
  // nothing.
  options.changed = changed;
  if (target->into) {
    // The run's record keeps the name and e-mail the file gives it; an account removed by hand
    // since, or given to another login, stays so.
    Record found;
    if (auto why = Choose(target->content, refreshed.email(), &found)) {
      return Error::Plain(write + *why);
    }
    // A record this run never held is another profile's, whatever it is called, unless it is in
    // the very file the run read (the user's own edit of it).
    const auto read = turn_->ReadNow();
    const bool the_file_read =
        read && read->device == target->into->device && read->inode == target->into->inode;
    if (found.theirs && !accept.theirs && !(accept.theirs_if_read && the_file_read)) {
      return Error::Plain(write + "the file holds a record of the account " +
                          quarnel::utils::GoQuote(account_name_) +
                          " that this run never held: it is another profile's");
    }
    name = found.name;
    record.set_email(found.user->email());
    options.only_into = &*target->into;
    options.as_read = &target->text;
  } else if (!accept.none) {
    return Error::Plain(write + "the file is gone");
  } else {
    options.only_new = true;
  }
  AddOrUpdateUser(target->content, name, record);
  if (auto err = SaveIn(target->content, &turn, options)) return err;
  // The folder written into is kept, for a later refresh whose name leads nowhere.
  State& s = TheState();
  if (s.last_folder >= 0) close(s.last_folder);
  s.last_folder = fcntl(turn.folder(), F_DUPFD_CLOEXEC, 0);
  s.last_base = turn.base();
  return std::nullopt;
}

}  // namespace ovex::cli_configv2
