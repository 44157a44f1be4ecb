// The base of the end-to-end tests that run the program's test entry (vantle-sentrel-e2e) as a
// user would: a folder of the test's own with certificates made for it, the scripted peer, the
// configuration file that the runs read, and the runs themselves with HOME in that folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/https_stub.h"
#include "testing/process.h"

namespace vantle::testing {

// The probe that the tests get, and a scenario whose peer answers its get.
inline constexpr char kProbe[] = "projects/p/regions/r/probes/a";
inline constexpr char kAnswer[] = R"(call /quarnel.gentest.ProbeService/GetProbe
item {"name": "projects/p/regions/r/probes/a", "count": 3}
)";

class BinaryTest : public ::testing::Test {
 protected:
  // A folder of the test's own, named after the test, holding ca.crt, server.crt and server.key.
  void SetUp() override;
  // The folder goes, with all it holds.
  void TearDown() override;

  // Starts the scripted peer with `scenario`, recording into the test's folder; over TLS with the
  // folder's certificates where `tls`.
  void StartPeer(const std::string& scenario, bool tls = true);
  // Where the runs reach the peer, and the CA file that trusts it.
  std::string PeerAddress() const { return "localhost:" + std::to_string(peer_->port()); }
  std::string Ca() const { return (dir_ / "ca.crt").string(); }
  // The configuration file that the runs read (PLX_VANTLE_CONFIG) unless told another.
  std::filesystem::path ConfigPath() const { return dir_ / "config.json"; }

  // A configuration whose only context selects environment "e" and, when given, account "a",
  // written to `path` (the configuration's own path when empty).
  void WriteConfig(const nlohmann::json& environment, const nlohmann::json& account = nullptr,
                   std::filesystem::path path = {});
  static std::string ConfigText(const nlohmann::json& environment,
                                const nlohmann::json& account = nullptr);

  // The program run with `args`, under the command `wrapper` when one is given, its standard
  // input as `input` and `control` give it.
  ProgramRun Run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                 const std::vector<std::string>& wrapper = {},
                 const std::optional<std::string>& input = std::nullopt,
                 const RunControl& control = {});

  // An environment whose users refresh at `idp` and whose Sentrel service is the peer, over TLS.
  nlohmann::json UserEnvironment(const HttpsStub& idp) const;

  // Stops the peer and returns the calls it recorded; a peer that did not end well fails the test.
  std::vector<nlohmann::json> StopPeer();

  std::filesystem::path dir_;
  std::unique_ptr<PeerProcess> peer_;
};

// The value of the request metadata `key` that the peer recorded for `call`, or "<absent>".
std::string Metadata(const nlohmann::json& call, const std::string& key);

}  // namespace vantle::testing
