#include "common/cli_configv2/config.h"

#include <fcntl.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "common/clientenv/environment.h"
#include "common/platform/files.h"
#include "common/platform/saves.h"
#include "common/platform/signals.h"
#include "common/settings.h"
#include "runtime/object/json.h"
#include "runtime/utils/text.h"

namespace ovex::cli_configv2 {

namespace pb = google::protobuf;
using environment::client::ClientEnvironment;
using quarnel::utils::Error;

namespace {

// A user record's tokens: the refresh token and the access token it came with.
using TokenPair = std::pair<std::string, std::string>;
TokenPair Tokens(const api::User& user) { return {user.refresh_token(), user.access_token()}; }

struct State {
  std::once_flag once;
  std::optional<Config> loaded;
  // The file the loaded configuration was read from, or last saved to; none for the defaults.
  std::optional<vantle::platform::FileId> loaded_from;
  // The token pairs of every user record this run has held for its account: the one it loaded,
  // those it took from another run's save, and those the identity provider gave it; and the
  // newest of those records by account, which every refresh of the run starts from, whichever of
  // its connections asks.
  std::set<TokenPair> held;
  std::map<std::string, api::User> newest;
  std::ostream* warnings = &std::cerr;
  // The folder that the last refresh's save wrote into, held open, and the file's name there: a
  // later refresh whose name leads nowhere, or to no configuration of this run's, takes its turn
  // there while it still holds the run's own record.
  int last_folder = -1;
  std::string last_base;
  // The working folder's path when the run started, which a relative name is resolved against
  // once that folder is removed.
  std::string start_folder;
};

State& TheState() {
  static auto* state = new State();
  return *state;
}

// Save, in `turn` (taken by the save when null), with what `options` allow.
quarnel::utils::MaybeError SaveIn(const Config& config, vantle::platform::SaveTurn* turn,
                                  vantle::platform::SaveOptions options = {}) {
  auto text = quarnel::object::MessageToJson(config);
  if (!text.ok()) return text.error();
  auto path = ConfigFileName();
  if (!path.ok()) return path.error();
  vantle::platform::FileId written;
  options.written = &written;
  // Not cut in two by a user who insists on stopping a refresh: the write is over first.
  vantle::platform::UncutWrite uncut;
  if (auto err = turn != nullptr ? turn->Write(*text, options)
                                 : vantle::platform::WriteWholeFile(*path, *text, options)) {
    return err;
  }
  uncut.Succeeded();
  TheState().loaded = config;
  TheState().loaded_from = written;
  return std::nullopt;
}

// What a load read: the file's content and which file it was.
struct Read {
  std::string content;
  vantle::platform::FileId id;
  bool still_saving = false;  // a save in place of another run was under way all through the wait
};

// How long a configuration given as a stream (PLX_VANTLE_CONFIG=<(...)) may keep the load waiting
// for its end. It is read at the program's start, before the command line that could say how long
// a run may wait: it is given what a connection is by default.
constexpr std::chrono::seconds kStreamWait{10};

std::optional<Read> ReadConfigFile(const std::string& path) {
  Read read;
  auto content = vantle::platform::ReadSavedFile(path, &read.id, &read.still_saving,
                                                 std::chrono::system_clock::now() + kStreamWait);
  if (!content.ok()) return std::nullopt;
  read.content = *std::move(content);
  return read;
}

// What this run took from the configuration's name: the text it read (the repair, before
// anything is loaded), or the configuration it works with (a refresh).
struct ThisRun {
  const std::string* text = nullptr;
  const Config* config = nullptr;
};

// Whether `now` still gives the environment that `run` works in, under its name, the identity
// provider that `run` gives it: what a user record belongs to, beside the account it is paired
// with (UserRefresh::Choose). Only that provider honours the record's refresh token and issues its
// access tokens, so only another provider (another profile linked or copied in, `auth` edited)
// makes a record in the file another account's, and a file where this run's record could not be
// refreshed again. The provider is compared as the credentials take it (IdentityProvider): its
// kind, domain, tenant and client id, a field written with its default value being one left out.
// The rest of the environment (endpoints, TLS, gRPC options, the CA's path) says where and how its
// services are reached: the run keeps the copy it loaded, and the user may edit it at any time.
bool SameIdentityProvider(const Config& run, const Config& now) {
  const std::string name = GetActiveEnvironmentName(run);
  const auto mine = run.environments().find(name);
  const auto theirs = now.environments().find(name);
  return mine != run.environments().end() && theirs != now.environments().end() &&
         pb::util::MessageDifferencer::Equals(
             environment::client::IdentityProvider(&mine->second),
             environment::client::IdentityProvider(&theirs->second));
}

// Whether the text `now`, read from the configuration's name now, is still the configuration this
// run read: the one rule by which the repair decides whether it may set the file aside, a refresh
// whether it may take another run's record from the file, and its save whether it may write into
// it. It is when it is the very text read, or, for a run that works with a configuration, a
// configuration of this version that gives that configuration's environment the same identity
// provider (another run's save, the user's own edit or rewrite of any other setting). Anything
// else (another profile linked or copied in its place, `auth` edited, another version, text that
// does not parse, a file that is no configuration) is another's, to be left as it is: why, or
// nothing when it is this run's. `parsed` takes what parses.
std::optional<std::string> NotThisRuns(const std::string& now, const ThisRun& run, Config* parsed) {
  if (run.text != nullptr && now == *run.text) return std::nullopt;
  if (run.config == nullptr) return "the file no longer holds what was read";
  if (!pb::util::JsonStringToMessage(now, parsed).ok()) {
    return "the file does not parse as a configuration";
  }
  if (parsed->config_version() != kConfigVersion) {
    return "the file is not a configuration of version " + std::to_string(kConfigVersion);
  }
  if (!SameIdentityProvider(*run.config, *parsed)) {
    return "the file now holds another configuration";
  }
  return std::nullopt;
}

// Sets a file that is not a configuration of this version aside and writes the defaults in its
// place, in the turn of the name's saves and only while the file still holds `content`, so that the
// backup holds what was read. The name itself moves, a link as a link, and the defaults take it as
// a new file: nothing is written into what a link leads to. When another run has saved the file
// meanwhile (a repair of its own, say), what it saved is answered, to be loaded instead. A stream
// (a pipe, a FIFO, a device) is neither set aside nor replaced: the defaults serve in memory.
std::optional<Read> Repair(const std::string& path, const Read& read, std::ostream& warnings) {
  const std::string& content = read.content;
  // A byte-order mark makes the content something other than JSON.
  if (content.rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(content);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (doc.is_null()) doc = nlohmann::json::object();
  if (!doc.is_object()) return std::nullopt;
  // A whole number from 0 up; a fraction, a negative number or one past 64 bits is none.
  std::optional<uint64_t> stored;
  if (auto it = doc.find("config_version"); it != doc.end() && it->is_number()) {
    if (it->is_number_unsigned()) {
      stored = it->get<uint64_t>();
    } else if (it->is_number_integer()) {
      if (it->get<int64_t>() >= 0) stored = static_cast<uint64_t>(it->get<int64_t>());
    } else if (const double d = it->get<double>();
               d >= 0 && d < 18446744073709551616.0 && d == std::floor(d)) {
      stored = static_cast<uint64_t>(d);
    }
  }
  if (stored == kConfigVersion) return std::nullopt;
  if (vantle::platform::IsStream(read.id)) {
    warnings << "WARNING: Could not read config file " << path
             << ": not a configuration of version " << kConfigVersion
             << ", and a stream is not set aside\n";
    return std::nullopt;
  }
  // A file gone meanwhile, its folder with it, leaves nothing to set aside: the defaults serve in
  // memory, and no folder is made for them.
  bool gone = false;
  vantle::platform::TurnRules rules;
  rules.follow_links = false;
  rules.admit = [&gone](const vantle::platform::NameNow& now) -> quarnel::utils::MaybeError {
    if (now.file) return std::nullopt;
    gone = true;
    return Error::Plain("gone");
  };
  auto turn = vantle::platform::SaveTurn::Take(path, rules);
  if (gone) return std::nullopt;
  if (!turn.ok()) {
    warnings << "WARNING: Could not set aside the old configuration: " << turn.error().Text()
             << "\n";
    return std::nullopt;
  }
  std::optional<Read> now = ReadConfigFile(path);
  if (!now) return std::nullopt;  // gone meanwhile: the defaults serve in memory
  if (vantle::platform::IsStream(now->id)) return std::nullopt;
  Config unused;
  if (NotThisRuns(now->content, ThisRun{&content, nullptr}, &unused)) return now;
  const std::string backup = stored ? path + "." + std::to_string(*stored) : path + ".old";
  auto moved = vantle::platform::MoveOwnerOnly(path, backup);
  if (!moved.ok()) {
    warnings << "WARNING: Could not set aside the old configuration: " << moved.error().Text()
             << "\n";
    return std::nullopt;
  }
  if (!stored) {
    warnings << "WARNING: Could not read config file. Your old configuration was saved in "
             << backup << "\n";
  } else if (*stored > kConfigVersion) {
    warnings << "WARNING: Your configuration version (" << *stored
             << ") is newer that the version this tool supports (" << kConfigVersion
             << ").Your old configuration was saved in " << backup << "\n";
  } else {
    warnings << "WARNING: This tool supports config version (" << kConfigVersion
             << ") newer than your current configuration's version (" << *stored
             << "). Your old configuration was saved in " << backup << "\n";
  }
  vantle::platform::SaveOptions options;
  options.new_file = true;
  options.replaces = &*moved;
  if (SaveIn(DefaultConfig(), turn->get(), options)) {
    warnings << "WARNING: Could not set new configuration\n";
  }
  return std::nullopt;
}

// The reader's error without the file's content: the reader quotes the text around the fault on
// the lines below its message and names a value it could not convert, and the file holds tokens
// and keys.
std::string WithoutContent(std::string_view message) {
  message = message.substr(0, message.find('\n'));
  constexpr std::string_view kValue = "invalid value";
  const size_t value = message.find(kValue);
  const size_t type = message.rfind(" for type ");
  if (value == std::string_view::npos || type == std::string_view::npos || type < value) {
    return std::string(message);
  }
  return std::string(message.substr(0, value + kValue.size())) + std::string(message.substr(type));
}

void Load() {
  State& s = TheState();
  std::ostream& warnings = *s.warnings;
  std::error_code ec;
  s.start_folder = std::filesystem::current_path(ec).string();
  auto path = ConfigFileName();
  std::optional<Read> read;
  if (path.ok()) read = ReadConfigFile(*path);
  // A file that another run saved while this one went to repair it is read anew, a few times at
  // most.
  for (int reads = 0; read && reads < 3; ++reads) {
    Config parsed;
    auto status = pb::util::JsonStringToMessage(read->content, &parsed);
    if (status.ok() && parsed.config_version() == kConfigVersion) {
      s.loaded = std::move(parsed);
      s.loaded_from = read->id;
      break;
    }
    if (!status.ok()) {
      warnings << "ERR IS " << WithoutContent(status.message().as_string()) << "\n";
    }
    read = Repair(*path, *read, warnings);
  }
  if (!s.loaded) s.loaded = DefaultConfig();
}

}  // namespace

quarnel::utils::Result<std::string> ConfigFileName() {
  if (auto v = std::getenv("PLX_VANTLE_CONFIG"); v != nullptr && *v != '\0') return std::string(v);
  auto home = vantle::platform::HomeDirectory();
  if (!home)
    return Error::Plain(
        "cannot find the configuration file: neither PLX_VANTLE_CONFIG nor HOME is set");
  return *home + "/.config/quarnel.vantle.json";
}

ClientEnvironment NewDefaultEnvironment() {
  ClientEnvironment env;
  env.set_default_domain(vantle::settings::kPlatformApiDomain);
  *env.mutable_auth() = environment::client::MakeDefaultAuthProvider();
  return env;
}

Config DefaultConfig() {
  Config c;
  c.set_config_version(kConfigVersion);
  (*c.mutable_environments())["default"] = NewDefaultEnvironment();
  (*c.mutable_contexts())["default"].set_selected_env_name("default");
  c.set_active_context_name("default");
  return c;
}

Config Get() {
  State& s = TheState();
  std::call_once(s.once, Load);
  return *s.loaded;
}

quarnel::utils::MaybeError Save(const Config& config) { return SaveIn(config, nullptr); }

struct UserRefresh::Target {
  Config content;                                // what the new record goes into
  std::optional<vantle::platform::FileId> into;  // the file it was read from; none: a new file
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
  // saved, now being written (an editor's save in place) or moved for a moment, is waited for.
  const auto until = MomentFromNow();
  const bool had_file = s.loaded_from.has_value() || s.last_folder >= 0;
  NameSeen seen;
  if (had_file) seen = refresh->WaitForTheName(*path, until);
  // Where the name leads to nothing, or to no configuration of this run's, while the folder the
  // last save wrote into still holds the run's own record (moved away since), the refresh takes
  // its turn there, and nothing is made at the name.
  std::unique_ptr<vantle::platform::SaveTurn> turn;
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
    auto taken = refresh->TakeTurn(*path, "", &timed_out, /*after_exchange=*/false);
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
  auto target = refresh->Look(*refresh->turn_, /*saving=*/false, until, had_file, /*hold=*/true);
  if (!target.ok()) return target.error();
  vantle::platform::SaveOptions options;
  options.reserve = true;
  if (target->into) {
    Record record;
    if (auto why = refresh->Choose(target->content, user.email(), &record)) {
      return Error::Plain(std::string(kNotRefreshed) + *path + ": " + *why);
    }
    // Another run's refresh is the record in force: its refresh token may be the only one the
    // identity provider still honours.
    if (record.theirs) {
      refresh->user_ = *record.user;
      s.held.insert(Tokens(*record.user));
      s.newest[account_name] = *record.user;
    }
    options.only_into = &*target->into;
  }
  if (auto err = refresh->turn_->Prepare(options)) return err->Wrap(std::string(kNotRefreshed));
  return refresh;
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

// Where the new record goes once the provider has answered, decided here once, from what stands
// where now. The folder that the plan holds is at its place (its path, links resolved, still
// leads to it, or the name leads into it another way), moved (it is elsewhere, or no path leads
// to it: unmounted, covered by a mount), or removed; the name is looked at again only where the
// folder is not at its place. "The run's own" is a file that holds a record whose tokens this run
// has held, or the very file it read.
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
// written: a run that is stopping waits for nothing longer than its stop allows.
quarnel::utils::MaybeError UserRefresh::Save(const api::User& refreshed) {
  TheState().held.insert(Tokens(refreshed));
  TheState().newest[account_name_] = refreshed;
  saved_in_.clear();
  const std::string write = "write " + path_ + ": ";
  if (stream_) {
    return Error::Plain(write +
                        "the configuration was read from a stream, which cannot be written back");
  }
  const auto until = MomentFromNow();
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
                        /*none_waits=*/turn_->ReadNow().has_value());
    if (!err) return Saved(*turn_);
    // The file could not take the new record and the plan knew it (a file nobody may write, a
    // read-only mount): the run still had to be served. Where the identity provider rotated the
    // refresh token, the one the file keeps may be spent.
    if (plan_refused) {
      if (refreshed.refresh_token() == user_.refresh_token()) return err;
      return Error::Plain(err->Text() +
                          "; the identity provider gave a new refresh token, so the one the file "
                          "keeps may no longer be honoured");
    }
    // A link at its name, followed once: what it leads to says why, where it is not taken.
    Error why = *err;
    if (auto linked = LinkedFrom(*turn_)) {
      if (!linked->ok()) {
        why = linked->error();
      } else if (auto refused_there = SaveInto(***linked, refreshed, own, until, false)) {
        why = *refused_there;
      } else {
        return Saved(***linked);
      }
    }
    // The file read, under its name there now.
    return IntoTheFileRead(refreshed, why, /*moved=*/false, until);
  }
  if (!removed) {
    if (named) {
      auto err = SaveInto(*named, refreshed, own, until, false);
      if (!err) return Saved(*named);
      refused = *err;
    }
    const Error why =
        refused ? *refused : Error::Plain(write + "the folder the file was read from was moved");
    if (!SaveInto(*turn_, refreshed, own, until, false)) {
      Saved(*turn_);
      return Said(why, *turn_, /*moved=*/true);
    }
    return IntoTheFileRead(refreshed, why, /*moved=*/true, until);
  }
  Error there = refused ? *refused : Error::Plain(write + "the file is gone");
  if (named) {
    auto err = SaveInto(*named, refreshed, {!working_removed, false, true}, until, false);
    if (!err) return Saved(*named);
    there = *err;
    // Nowhere else to keep them: a record of the account's name and e-mail at this run's
    // identity provider alone (an older backup of the file put back) takes them, rather than none.
    if (!working_removed && !SaveInto(*named, refreshed, {false, true, true}, until, false)) {
      return Saved(*named);
    }
  }
  if (working_removed) return there;
  return Error::Plain(there.Text() + "; and the folder the file was read from, " +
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

quarnel::utils::MaybeError UserRefresh::Saved(const vantle::platform::SaveTurn& turn) {
  // The file's name as the turn found it while its folder is still at its place; else where it
  // is now.
  const std::string where = Where(turn);
  saved_in_ = turn.AtPlace() || where.empty() ? turn.path() : where;
  return std::nullopt;
}

quarnel::utils::MaybeError UserRefresh::Said(const Error& why,
                                             const vantle::platform::SaveTurn& turn, bool moved) {
  const std::string where = Where(turn);
  if (where.empty()) {
    saved_in_ = turn.path();
    return Error::Plain(why.Text() +
                        "; the new tokens were saved in the folder the file was read from, which "
                        "can no longer be reached from here");
  }
  saved_in_ = where;
  return Error::Plain(why.Text() + "; the new tokens were saved in " + where +
                      (moved ? ", where the file was read, since moved"
                             : ", the file that was read, since renamed"));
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

quarnel::utils::MaybeError UserRefresh::IntoTheFileRead(
    const api::User& refreshed, const Error& why, bool moved,
    std::chrono::steady_clock::time_point until) {
  const auto name = turn_->NameOfRead();
  // The file read is the file at the name, and was refused there; or none was read (the file was
  // made anew), or it has no name left in the folder: removed, replaced by a `mv` over it, moved
  // out of the folder. Where the file at the name is gone too, there is nothing more to say.
  if (!name || (*name == turn_->base() && !moved)) {
    struct stat st {};
    const bool something =
        fstatat(turn_->folder(), turn_->base().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!name && turn_->ReadNow() && something) {
      return Error::Plain(why.Text() + "; and the file that was read is gone");
    }
    return why;
  }
  std::unique_ptr<vantle::platform::SaveTurn> sibling;
  vantle::platform::SaveTurn* into = turn_.get();
  if (*name != turn_->base()) {
    auto taken = turn_->Sibling(*name, Rules());
    if (!taken.ok())
      return Error::Plain(
          why.Text() + "; nor could it be saved where the file was read: " + taken.error().Text());
    sibling = std::move(taken).value();
    into = sibling.get();
  }
  // Only where it still holds the run's own record.
  if (auto err = SaveInto(*into, refreshed, {false, false, false}, until, false)) {
    return Error::Plain(why.Text() +
                        "; nor could it be saved where the file was read: " + err->Text());
  }
  return Said(why, *into, moved);
}

quarnel::utils::MaybeError UserRefresh::SaveInto(vantle::platform::SaveTurn& turn,
                                                 const api::User& refreshed, const Accept& accept,
                                                 std::chrono::steady_clock::time_point until,
                                                 bool none_waits) {
  const std::string write = "write " + path_ + ": ";
  auto target = Look(turn, /*saving=*/true, until, none_waits, /*hold=*/false);
  if (!target.ok()) return target.error();
  std::string name = account_name_;
  api::User record = refreshed;
  vantle::platform::SaveOptions options;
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
  } else if (!accept.none) {
    return Error::Plain(write + "the file is gone");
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

void ResetForTesting(std::ostream* warnings) {
  State& s = TheState();
  if (s.last_folder >= 0) close(s.last_folder);
  s.~State();
  new (&s) State();
  if (warnings != nullptr) s.warnings = warnings;
}

void AddOrUpdateAccount(Config& config, const std::string& name, const api::Account& account) {
  (*config.mutable_accounts())[name] = account;
}

void AddOrUpdateUser(Config& config, const std::string& name, const api::User& user) {
  api::Account account;
  *account.mutable_user() = user;
  AddOrUpdateAccount(config, name, account);
}

void AddOrUpdateServiceAccount(Config& config, const std::string& name,
                               const api::ServiceAccount& sa) {
  api::Account account;
  *account.mutable_service_account() = sa;
  AddOrUpdateAccount(config, name, account);
}

void RemoveAccount(Config& config, const std::string& name) {
  for (auto& [key, context] : *config.mutable_contexts()) {
    if (context.selected_account_name() == name) context.clear_selected_account_name();
  }
  config.mutable_accounts()->erase(name);
}

api::Account* GetAccount(Config& config, const std::string& name) {
  auto it = config.mutable_accounts()->find(name);
  return it == config.mutable_accounts()->end() ? nullptr : &it->second;
}

std::string GetActiveAccountName(const Config& config) {
  auto ctx = config.contexts().find(config.active_context_name());
  if (ctx != config.contexts().end()) return ctx->second.selected_account_name();
  if (config.accounts().size() == 1) return config.accounts().begin()->first;
  return "";
}

api::Account* GetActiveAccount(Config& config) {
  return GetAccount(config, GetActiveAccountName(config));
}

ClientEnvironment* GetOrCreateEnvironment(Config& config, const std::string& name) {
  if (auto* env = GetEnvironment(config, name)) return env;
  if (name.empty()) return nullptr;
  return &((*config.mutable_environments())[name] = NewDefaultEnvironment());
}

void RemoveEnvironment(Config& config, const std::string& name) {
  for (auto& [key, context] : *config.mutable_contexts()) {
    if (context.selected_env_name() == name) context.clear_selected_env_name();
  }
  config.mutable_environments()->erase(name);
}

ClientEnvironment* GetEnvironment(Config& config, const std::string& name) {
  auto it = config.mutable_environments()->find(name);
  return it == config.mutable_environments()->end() ? nullptr : &it->second;
}

std::string GetActiveEnvironmentName(const Config& config) {
  auto ctx = config.contexts().find(config.active_context_name());
  if (ctx != config.contexts().end()) return ctx->second.selected_env_name();
  if (config.environments().size() == 1) return config.environments().begin()->first;
  return "";
}

ClientEnvironment* GetActiveEnvironment(Config& config) {
  return GetEnvironment(config, GetActiveEnvironmentName(config));
}

Context* GetOrCreateContext(Config& config, const std::string& name) {
  if (auto* ctx = GetContext(config, name)) return ctx;
  if (name.empty()) return nullptr;
  Context* created = &(*config.mutable_contexts())[name];
  if (config.contexts().size() == 1) config.set_active_context_name(name);
  return created;
}

void RemoveContext(Config& config, const std::string& name) {
  if (config.active_context_name() == name) config.clear_active_context_name();
  config.mutable_contexts()->erase(name);
}

Context* GetContext(Config& config, const std::string& name) {
  auto it = config.mutable_contexts()->find(name);
  return it == config.mutable_contexts()->end() ? nullptr : &it->second;
}

Context* GetActiveContext(Config& config) {
  return GetContext(config, config.active_context_name());
}

}  // namespace ovex::cli_configv2
