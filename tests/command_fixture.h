// The program as end-to-end command tests run it: a scripted peer that answers the Sentrel
// endpoint, a configuration whose context reaches it, runs of `vantle-sentrel v1alpha2 ...`
// through the test entry, and the requests the peer received.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "schemas.h"
#include "testing/process.h"

namespace quarnel::generated {
void RegisterGeneratorFixtures();
}

namespace vantle::testing {

namespace fs = std::filesystem;
using nlohmann::json;

class PeerCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    quarnel::generated::RegisterAll();
    quarnel::generated::RegisterGeneratorFixtures();
  }
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("commands." + std::to_string(getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A peer answering from `scenario` in plain text, and a configuration whose context reaches it
  // and holds `defaults` as its default name values.
  void Start(const std::string& scenario, const json& defaults = json::object()) {
    peer_.reset();
    peer_ = PeerProcess::Start(GRPC_PEER_PATH, dir_.string(), scenario, false);
    ASSERT_NE(peer_, nullptr);
    json config = {
        {"configVersion", "2"},
        {"environments",
         {{"e",
           {{"defaultTls", {{"disable", true}}},
            {"endpointConfigs",
             {{"sentrel", {{"endpoint", "localhost:" + std::to_string(peer_->port())}}}}}}}}},
        {"contexts", {{"c", {{"selectedEnvName", "e"}, {"defaultValues", defaults}}}}},
        {"activeContextName", "c"}};
    std::ofstream(dir_ / "config.json") << config.dump();
  }

  // `vantle-sentrel v1alpha2 ARGS...`.
  ProgramRun Run(std::vector<std::string> args, const std::optional<std::string>& input = {},
                 std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), {VANTLE_E2E_PATH, "v1alpha2"});
    env.insert({{"HOME", dir_.string()},
                {"PLX_VANTLE_CONFIG", (dir_ / "config.json").string()},
                {"AUTH_TOKEN", "tok"}});
    return RunProgram(args, env, input);
  }

  // The calls the peer received, each as {method name, first request}.
  std::vector<std::pair<std::string, json>> Calls() {
    std::vector<json> calls;
    EXPECT_TRUE(peer_->Stop(&calls));
    std::vector<std::pair<std::string, json>> out;
    for (const json& call : calls) {
      const std::string method = call["method"];
      out.emplace_back(method.substr(method.rfind('/') + 1), call["requests"][0]);
    }
    return out;
  }

  std::string File(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name) << content;
    return (dir_ / name).string();
  }

  fs::path dir_;
  std::unique_ptr<PeerProcess> peer_;
};

// The request member at a dotted schema path, by JSON names.
inline json At(json value, const std::string& path) {
  size_t begin = 0;
  while (value.is_object()) {
    const size_t dot = path.find('.', begin);
    std::string field = path.substr(begin, dot - begin);
    for (size_t i = field.find('_'); i != std::string::npos; i = field.find('_')) {
      field.erase(i, 1);
      if (i < field.size()) field[i] = static_cast<char>(std::toupper(field[i]));
    }
    value = value.value(field, json());
    if (dot == std::string::npos) return value;
    begin = dot + 1;
  }
  return json();
}

}  // namespace vantle::testing
