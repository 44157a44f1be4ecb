/*
 * Gives each end-to-end test a temporary folder and runs the program inside that setting. SetUp
 * must come first, since the certificates, the configuration and the peer's records all live in
 * the folder. A test then starts the peer before it asks for its address, writes a configuration,
 * runs the program and stops the peer to read the calls it recorded.
 */
#include "testing/binary_test.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace vantle::testing {

namespace fs = std::filesystem;
using nlohmann::json;

void BinaryTest::SetUp() {
  // A parameterized test's names hold a '/', which no folder's name may: the names of tests,
  // suites and parameters never hold a '.', so the folders stay apart.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "." + test->name();
  std::replace(name.begin(), name.end(), '/', '.');
  // The process id keeps test processes that run at the same time out of each other's folders.
  dir_ = fs::temp_directory_path() / ("binary_e2e." + std::to_string(getpid()) + "." + name);
  fs::create_directories(dir_);
  ASSERT_TRUE(MakeCertificates(dir_.string()));
}

void BinaryTest::TearDown() { fs::remove_all(dir_); }

void BinaryTest::StartPeer(const std::string& scenario, bool tls) {
  peer_ = PeerProcess::Start(GRPC_PEER_PATH, dir_.string(), scenario, tls);
  ASSERT_NE(peer_, nullptr);
}

void BinaryTest::WriteConfig(const json& environment, const json& account, fs::path path) {
  std::ofstream(path.empty() ? ConfigPath() : path) << ConfigText(environment, account);
}

std::string BinaryTest::ConfigText(const json& environment, const json& account) {
  json config = {{"configVersion", "2"},
                 {"environments", {{"e", environment}}},
                 {"contexts", {{"c", {{"selectedEnvName", "e"}}}}},
                 {"activeContextName", "c"}};
  // Without an account both the list and the context's selection are left out, so the context
  // never selects an account that is not there.
  if (!account.is_null()) {
    config["accounts"] = {{"a", account}};
    config["contexts"]["c"]["selectedAccountName"] = "a";
  }
  return config.dump();
}

ProgramRun BinaryTest::Run(std::vector<std::string> args, std::map<std::string, std::string> env,
                           const std::vector<std::string>& wrapper,
                           const std::optional<std::string>& input, const RunControl& control) {
  // The program goes in front first and the wrapper before it: wrapper "w" and argument "x" give
  // "w", program, "x".
  args.insert(args.begin(), VANTLE_E2E_PATH);
  args.insert(args.begin(), wrapper.begin(), wrapper.end());
  // insert leaves existing keys alone, so a test can override these defaults through `env`.
  env.insert({{"HOME", dir_.string()},
              {"PLX_VANTLE_CONFIG", ConfigPath().string()},
              {"VANTLE_E2E_IDP_CA_FILE", Ca()}});
  return RunProgram(args, env, input, control);
}

json BinaryTest::UserEnvironment(const HttpsStub& idp) const {
  return {{"auth",
           {{"provider", "auth0"},
            {"domain", "localhost:" + std::to_string(idp.port())},
            {"clientId", "cid"}}},
          {"endpointConfigs",
           {{"sentrel", {{"endpoint", PeerAddress()}, {"tlsConfig", {{"caCertFile", Ca()}}}}}}}};
}

std::vector<json> BinaryTest::StopPeer() {
  std::vector<json> calls;
  // A bad end is recorded as a failure without stopping the test, and the calls gathered are still
  // returned.
  EXPECT_TRUE(peer_->Stop(&calls));
  return calls;
}

std::string Metadata(const json& call, const std::string& key) {
  // `call` must hold "metadata"; only a key missing within it gives "<absent>".
  return call["metadata"].value(key, std::string("<absent>"));
}

}  // namespace vantle::testing
