// Fuzzes the configuration file: the input is the file's content, loaded as the program loads it
// at start (with the repair of a file that is no configuration of this version), then used as the
// connection uses it: the active context, environment and account, the trees' endpoints and the
// service account's signed token. The file lives in a per-process folder in memory when the
// system has one; it is rewritten for each input, and what a repair sets aside is removed.
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/cli_configv2/config.h"
#include "common/clientenv/environment.h"
#include "common/connection/dial.h"
#include "common/platform/files.h"
#include "schemas.h"

namespace {

namespace fs = std::filesystem;
namespace cfg = ovex::cli_configv2;
using google::protobuf::util::MessageDifferencer;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

struct Place {
  fs::path dir;
  std::string path;
};

const Place& ThePlace() {
  static const Place* place = [] {
    quarnel::generated::RegisterAll();
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    auto* p = new Place{base / ("config-fuzz-" + std::to_string(getpid())), ""};
    fs::remove_all(p->dir);
    fs::create_directories(p->dir);
    p->path = (p->dir / "config.json").string();
    setenv("PLX_VANTLE_CONFIG", p->path.c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(ThePlace().dir, ignored);
    });
    return p;
  }();
  return *place;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Place& place = ThePlace();
  const std::string content(reinterpret_cast<const char*>(data), size);
  std::ofstream(place.path, std::ios::binary | std::ios::trunc) << content;

  std::ostringstream warnings;
  cfg::ResetForTesting(&warnings);
  cfg::Config config = cfg::Get();

  // A file of this version is taken as it is; anything else gives the defaults, and a file that
  // was set aside keeps the user's bytes.
  cfg::Config parsed;
  const bool valid = google::protobuf::util::JsonStringToMessage(content, &parsed).ok() &&
                     parsed.config_version() == cfg::kConfigVersion;
  if (!MessageDifferencer::Equals(config, valid ? parsed : cfg::DefaultConfig())) {
    Fail("the loaded configuration is neither the file's nor the defaults");
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(place.dir)) {
    if (entry.path() == place.path) continue;
    auto kept = vantle::platform::ReadFileOrError(entry.path().string());
    if (valid || !kept.ok() || *kept != content) Fail("a repair lost the file's content");
    fs::remove(entry.path());
  }

  // What the program makes of the loaded configuration before it dials.
  (void)cfg::GetActiveContext(config);
  if (const auto* environment = cfg::GetActiveEnvironment(config)) {
    for (const char* service : {"sentrel", "audit", "meta_mixin", "limits_mixin"}) {
      (void)ovex::environment::client::GetEndpointConfig(*environment, service);
    }
  }
  if (const ovex::api::Account* account = cfg::GetActiveAccount(config);
      account != nullptr && account->has_service_account()) {
    (void)vantle::connection::SignServiceAccountToken(account->service_account(),
                                                      "https://sentrel.example/", 1'700'000'000);
  }
  return 0;
}
