// The fixture of the configuration's tests (config_test.cc) and of the refresh's (refresh_test.cc):
// each test has a folder of its own that PLX_VANTLE_CONFIG names a file in, and starts with nothing
// loaded.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "common/cli_configv2/config.h"
#include "common/cli_configv2/refresh.h"
#include "common/platform/files.h"
#include "schemas.h"

namespace ovex::cli_configv2 {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { quarnel::generated::RegisterAll(); }
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("config-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "sub" / "config.json").string();
    setenv("PLX_VANTLE_CONFIG", path_.c_str(), 1);
    warnings_.str("");
    ResetForTesting(&warnings_);
  }
  void TearDown() override {
    unsetenv("PLX_VANTLE_CONFIG");
    fs::remove_all(dir_);
  }
  void Write(const std::string& content) {
    fs::create_directories(fs::path(path_).parent_path());
    std::ofstream(path_) << content;
  }
  static std::string Read(const std::string& path) {
    auto content = vantle::platform::ReadFileOrError(path);
    return content.ok() ? *content : "<missing>";
  }
  static int Mode(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }

  // A configuration whose account "a" is a user of `email` holding `refresh`.
  static std::string UserConfig(const std::string& refresh,
                                const std::string& email = "u@example.test") {
    using nlohmann::json;
    return json{{"configVersion", "2"},
                {"environments", {{"e", {{"auth", {{"provider", "auth0"}, {"clientId", "c"}}}}}}},
                {"accounts", {{"a", {{"user", {{"email", email}, {"refresh_token", refresh}}}}}}},
                {"contexts", {{"c", {{"selectedEnvName", "e"}, {"selectedAccountName", "a"}}}}},
                {"activeContextName", "c"}}
        .dump();
  }
  // What the user is told of a save's outcome: nothing where the record went where the name leads,
  // the warning that says where it went instead, or that it was kept nowhere, and why.
  static std::string Told(const UserRefresh::Outcome& saved) {
    switch (saved.kind) {
      case UserRefresh::Outcome::Kind::kAtTheName:
        return "";
      case UserRefresh::Outcome::Kind::kElsewhere:
        return saved.said;
      case UserRefresh::Outcome::Kind::kNowhere:
        return "WARNING: Failed to save config: " + saved.said;
    }
    return "<no outcome>";
  }
  // What the save of a refresh of the account "a" of the configuration at PLX_VANTLE_CONFIG, its
  // new refresh token "r1", tells where `meanwhile` is done while the provider answers: "" where it
  // says nothing.
  std::string SavedAfter(const std::function<void()>& meanwhile) {
    ResetForTesting(&warnings_);
    const Config run = Get();
    api::User user = run.accounts().at("a").user();
    auto refresh = UserRefresh::Begin(run, "a", user, std::chrono::seconds(1));
    if (!refresh.ok()) return "not begun: " + refresh.error().Text();
    meanwhile();
    user.set_refresh_token("r1");
    return Told((*refresh)->Save(user));
  }
  // The refresh token that `file` keeps for the account "a", or "".
  static std::string token(const fs::path& file) {
    using nlohmann::json;
    json saved = json::parse(Read(file.string()), nullptr, false);
    return saved.is_object() ? saved["accounts"]["a"]["user"].value("refresh_token", "") : "";
  }

  fs::path dir_;
  std::string path_;
  std::ostringstream warnings_;
};

}  // namespace ovex::cli_configv2
