#include "common/cli_configv2/config.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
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
  if (auto err = turn != nullptr ? turn->Write(*text, options)
                                 : vantle::platform::WriteWholeFile(*path, *text, options)) {
    return err;
  }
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

std::optional<std::string> UserRefresh::Judge(const vantle::platform::NameNow& now) const {
  if (!now.file) {
    // Gone: made anew as any save makes a missing file, with the folders that are gone too, but
    // only in a folder of both the running user and the owner of the file the run read: in
    // another user's folder it would be theirs to read or to take away, and root, working with a
    // user's configuration, would make it wherever the user's links lead.
    const uint32_t me = vantle::platform::RunningUser();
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
  return std::nullopt;
}

quarnel::utils::Result<UserRefresh::Target> UserRefresh::Look(
    const vantle::platform::SaveTurn& turn, bool saving) const {
  // Said of a refresh about to be made (none is), or of one that was made (it is not saved).
  auto fail = [&](const Error& why) { return saving ? why : why.Wrap(std::string(kNotRefreshed)); };
  auto refuse = [&](const std::string& why) {
    return fail(Error::Plain((saving ? "write " : "") + path_ + ": " + why));
  };
  vantle::platform::FileId read;
  bool still_saving = false;
  auto text = turn.Read(&read, &still_saving, std::chrono::system_clock::now() + kStreamWait);
  if (!text.ok()) return fail(text.error());
  vantle::platform::NameNow now;
  Target target;
  if (!*text) {
    auto here = turn.Now();
    if (!here.ok()) return fail(here.error());
    now.folder = here->folder;
    now.folder_owner = here->folder_owner;
  } else {
    now.file = read;
  }
  if (auto why = Judge(now)) return refuse(*why);
  if (!*text) {
    target.content = copy_;
    return target;
  }
  // Where the folder takes no lock file, a run stopped inside its save in place holds the file's
  // own: a save of this run's would wait as long again and be given up.
  if (still_saving) return fail(vantle::platform::StillSaving(path_));
  if (auto why = NotThisRuns(**text, ThisRun{nullptr, &copy_}, &target.content)) {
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
  // The plan of the save, made before the identity provider is asked: the name's links are
  // followed once, and what they lead to is judged before anything is made or locked for it;
  // then, in the turn, the file is read and its record chosen, and what the save will write is
  // made ready in the folder the turn holds.
  refresh->wait_ = wait;
  bool timed_out = false;
  auto turn = refresh->TakeTurn(*path, "", &timed_out, /*after_exchange=*/false);
  if (!turn.ok() && timed_out) {
    return Error::Plain(std::string(kNotRefreshed) +
                        "another run of this user has been refreshing it in " + *path +
                        " for the whole --timeout");
  }
  if (!turn.ok()) return turn.error().Wrap(std::string(kNotRefreshed));
  refresh->turn_ = std::move(turn).value();
  auto target = refresh->Look(*refresh->turn_, /*saving=*/false);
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

quarnel::utils::Result<std::unique_ptr<vantle::platform::SaveTurn>> UserRefresh::TakeTurn(
    const std::string& path, const std::string& shown, bool* timed_out, bool after_exchange,
    bool* held) const {
  vantle::platform::TurnRules rules;
  rules.wait = wait_;
  rules.timed_out = timed_out;
  // The token is spent once the provider has answered: a folder link whose target is gone is
  // then made where it leads, as a missing folder is, for refusing it would lose the token.
  rules.through_dangling_links = after_exchange;
  rules.admit = [this, &shown,
                 held](const vantle::platform::NameNow& now) -> quarnel::utils::MaybeError {
    // This run's own turn is had already: another would wait for it.
    if (held != nullptr && now.folder && turn_ && turn_->Holds(*now.folder)) {
      *held = true;
      return Error::Plain("held");
    }
    if (auto why = Judge(now)) return Error::Plain(shown + path_ + ": " + *why);
    return std::nullopt;
  };
  return vantle::platform::SaveTurn::Take(path, rules);
}

quarnel::utils::MaybeError UserRefresh::Save(const api::User& refreshed) {
  TheState().held.insert(Tokens(refreshed));
  TheState().newest[account_name_] = refreshed;
  const std::string write = "write " + path_ + ": ";
  if (stream_) {
    return Error::Plain(write +
                        "the configuration was read from a stream, which cannot be written back");
  }
  if (turn_->AtPlace()) {
    const bool refused = turn_->Refusal().has_value();
    auto err = SaveInto(*turn_, refreshed, /*put_back_only=*/false);
    // The file could not take the new record and the plan knew it: the run still had to be
    // served. Where the identity provider rotated the refresh token, the one the file keeps may
    // be spent.
    if (err && refused && refreshed.refresh_token() != user_.refresh_token()) {
      return Error::Plain(err->Text() +
                          "; the identity provider gave a new refresh token, so the one the file "
                          "keeps may no longer be honoured");
    }
    return err;
  }
  // The folder the file was read from is no longer where it was: removed, renamed away, or
  // replaced by a copy, a backup put back or another mount. The location is worked out again, and
  // the new record goes there where the file there is the one this run read put back, or where
  // there is none (a folder that is gone is made anew, as a missing one is); else it stays in the
  // folder the file was read from, wherever that is now, where the user may still find it.
  Error there = Error::Plain("");
  std::unique_ptr<vantle::platform::SaveTurn> again;
  auto name = ConfigFileName();
  if (!name.ok()) {
    there = name.error();
  } else {
    bool timed_out = false, held = false;
    auto turn = TakeTurn(*name, "write ", &timed_out, /*after_exchange=*/true, &held);
    // The name leads into the folder the file was read from, by another way (a parent renamed, a
    // link re-pointed to follow it).
    if (held) return SaveInto(*turn_, refreshed, /*put_back_only=*/false);
    if (!turn.ok() && timed_out) {
      there = Error::Plain(write +
                           "another run of this user has been saving it for the whole "
                           "--timeout");
    } else if (!turn.ok()) {
      there = turn.error();
    } else {
      again = std::move(turn).value();
      auto err = SaveInto(*again, refreshed, /*put_back_only=*/true);
      if (!err) return std::nullopt;
      there = *err;
    }
  }
  if (turn_->FolderRemoved()) {
    // Nowhere else to keep them: a record of the account's name and e-mail at this run's identity
    // provider alone (an older backup of the file put back) takes them, rather than none.
    if (again && !SaveInto(*again, refreshed, /*put_back_only=*/false)) return std::nullopt;
    return Error::Plain(there.Text() + "; and the folder the file was read from, " +
                        (turn_->place().empty()
                             ? std::filesystem::path(turn_->path()).parent_path().string()
                             : turn_->place()) +
                        ", was removed");
  }
  const std::string read_in = turn_->FolderNow();
  if (auto err = SaveInto(*turn_, refreshed, /*put_back_only=*/false)) {
    return Error::Plain(there.Text() +
                        "; nor could it be saved where the file was read: " + err->Text());
  }
  return Error::Plain(
      there.Text() + "; the new tokens were saved in " +
      (std::filesystem::path(read_in) / std::filesystem::path(turn_->path()).filename()).string() +
      ", where the file was read, since moved");
}

quarnel::utils::MaybeError UserRefresh::SaveInto(vantle::platform::SaveTurn& turn,
                                                 const api::User& refreshed,
                                                 bool put_back_only) const {
  const std::string write = "write " + path_ + ": ";
  auto target = Look(turn, /*saving=*/true);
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
    // Where the folder was replaced, only the file this run read, put back, is its own: a record
    // it never held is another profile's, whatever it is called.
    if (put_back_only && found.theirs) {
      return Error::Plain(write + "the file holds a record of the account " +
                          quarnel::utils::GoQuote(account_name_) +
                          " that this run never held: it is another profile's");
    }
    name = found.name;
    record.set_email(found.user->email());
    options.only_into = &*target->into;
  }
  AddOrUpdateUser(target->content, name, record);
  // Not cut in two by a user who insists on stopping: the write is over before the run ends.
  const vantle::platform::UncutWrite uncut;
  return SaveIn(target->content, &turn, options);
}

void ResetForTesting(std::ostream* warnings) {
  State& s = TheState();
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
