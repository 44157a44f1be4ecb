// What the configuration's load, repair and accessors (config.cc) and the refresh (refresh.cc)
// share: the process's state of the loaded file, the save, and what still is this run's
// configuration. Only these two files include it; the public parts are config.h and refresh.h.
#pragma once

#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/cli_configv2/config.h"
#include "common/platform/files.h"
#include "common/platform/saves.h"
#include "runtime/utils/error.h"

namespace ovex::cli_configv2::internal {

// A user record's tokens: the refresh token and the access token it came with.
using TokenPair = std::pair<std::string, std::string>;
TokenPair Tokens(const api::User& user);

// What the process holds of its configuration: what it loaded and from which file, and what its
// refreshes have held and where the last one saved.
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

State& TheState();

// Save, in `turn` (taken by the save when null), with what `options` allow.
quarnel::utils::MaybeError SaveIn(const Config& config, vantle::platform::SaveTurn* turn,
                                  vantle::platform::SaveOptions options = {});

// How long a configuration given as a stream (PLX_VANTLE_CONFIG=<(...)) may keep the load waiting
// for its end. It is read at the program's start, before the command line that could say how long
// a run may wait: it is given what a connection is by default.
inline constexpr std::chrono::seconds kStreamWait{10};

// What this run took from the configuration's name: the text it read (the repair, before
// anything is loaded), or the configuration it works with (a refresh).
struct ThisRun {
  const std::string* text = nullptr;
  const Config* config = nullptr;
};

// Whether the text `now`, read from the configuration's name now, is still the configuration this
// run read: the one rule by which the repair decides whether it may set the file aside, a refresh
// whether it may take another run's record from the file, and its save whether it may write into
// it. It is when it is the very text read, or, for a run that works with a configuration, a
// configuration of this version that gives that configuration's environment the same identity
// provider (another run's save, the user's own edit or rewrite of any other setting). Anything
// else (another profile linked or copied in its place, `auth` edited, another version, text that
// does not parse, a file that is no configuration) is another's, to be left as it is: why, or
// nothing when it is this run's. `parsed` takes what parses.
std::optional<std::string> NotThisRuns(const std::string& now, const ThisRun& run, Config* parsed);

}  // namespace ovex::cli_configv2::internal
