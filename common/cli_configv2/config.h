// The per-user configuration file: environments, accounts and contexts, found through
// PLX_VANTLE_CONFIG or as ~/.config/quarnel.vantle.json, loaded once per process, handed out as
// copies, repaired when it is not a configuration of this version, and saved owner-only.
// The refresh of a user's token, and the save of its new record, are in refresh.h.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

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
