// The configuration's load, repair and accessors; the refresh's plan and save are in refresh.cc.
#include "common/cli_configv2/config.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "common/cli_configv2/config_internal.h"
#include "common/clientenv/environment.h"
#include "common/platform/files.h"
#include "common/platform/saves.h"
#include "common/platform/signals.h"
#include "common/settings.h"
#include "runtime/object/json.h"

namespace ovex::cli_configv2 {

namespace pb = google::protobuf;
using environment::client::ClientEnvironment;
using quarnel::utils::Error;

using internal::kStreamWait;
using internal::NotThisRuns;
using internal::SaveIn;
using internal::State;
using internal::TheState;
using internal::ThisRun;

namespace {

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

}  // namespace

namespace internal {

TokenPair Tokens(const api::User& user) { return {user.refresh_token(), user.access_token()}; }

State& TheState() {
  static auto* state = new State();
  return *state;
}

quarnel::utils::MaybeError SaveIn(const Config& config, vantle::platform::SaveTurn* turn,
                                  vantle::platform::SaveOptions options) {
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

}  // namespace internal

namespace {

// What a load read: the file's content and which file it was.
struct Read {
  std::string content;
  vantle::platform::FileId id;
  bool still_saving = false;  // a save in place of another run was under way all through the wait
};

std::optional<Read> ReadConfigFile(const std::string& path) {
  Read read;
  auto content = vantle::platform::ReadSavedFile(path, &read.id, &read.still_saving,
                                                 std::chrono::system_clock::now() + kStreamWait);
  if (!content.ok()) return std::nullopt;
  read.content = *std::move(content);
  return read;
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
