// The refresh of a user's token: where its record is taken from and where its save puts the new
// one, whatever was done meanwhile to the file and its folder; the configuration's own tests are
// in config_test.cc.
#include "common/cli_configv2/refresh.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/cli_configv2/config.h"
#include "common/cli_configv2/config_test_fixture.h"
#include "common/settings.h"

namespace ovex::cli_configv2 {
namespace {

// A user record belongs to its account at its identity provider: a refresh takes from, and saves
// into, a file that gives the run's environment that provider, whatever else the user edited in
// it, before the refresh or while the provider answers; another provider is refused before the
// provider is asked, and warned about at the save, the file left as the user wrote it.
TEST_F(ConfigTest, ARefreshGoesIntoAnEditOfTheFileUnlessItNamesAnotherIdentityProvider) {
  using nlohmann::json;
  const json provider = {{"provider", "auth0"}, {"domain", "idp.example"}, {"clientId", "cid"}};
  const json built_in = {{"provider", "auth0"},
                         {"domain", vantle::settings::kIdentityProviderDomain},
                         {"tenantId", vantle::settings::kTenantId},
                         {"clientId", vantle::settings::kClientId}};
  using Edit = std::function<void(json & config)>;
  auto env = [](json& config) -> json& { return config["environments"]["e"]; };
  struct Case {
    std::string what;
    json auth;  // the run's environment's; null: none
    Edit edit;
    bool same;
  };
  for (const Case& c : std::vector<Case>{
           {"where and how the services are reached", provider,
            [&](json& config) {
              env(config)["endpointConfigs"]["audit"] = {{"endpoint", "127.0.0.1:1"}};
              env(config)["defaultTls"] = {{"caCertFile", "/elsewhere/ca.pem"}};
              env(config)["defaultGrpcOptions"] = {{"withKeepAlive", true}};
              env(config)["defaultDomain"] = "apis.example";
            },
            true},
           {"another environment made active", provider,
            [](json& config) {
              config["environments"]["f"] = {{"auth", {{"provider", "auth0"}}}};
              config["contexts"]["f"] = {{"selectedEnvName", "f"}};
              config["activeContextName"] = "f";
            },
            true},
           {"the tenant written with its default value", provider,
            [&](json& config) { env(config)["auth"]["tenantId"] = ""; }, true},
           {"the built-in provider spelled out where the run's environment has none", nullptr,
            [&](json& config) { env(config)["auth"] = built_in; }, true},
           {"an empty domain spelled out as the built-in one", json{{"provider", "auth0"}},
            [&](json& config) {
              env(config)["auth"]["domain"] = vantle::settings::kIdentityProviderDomain;
            },
            true},
           {"the domain edited", provider,
            [&](json& config) { env(config)["auth"]["domain"] = "idp.example:444"; }, false},
           {"the client id edited", provider,
            [&](json& config) { env(config)["auth"]["clientId"] = "cid2"; }, false},
           {"a tenant set", provider, [&](json& config) { env(config)["auth"]["tenantId"] = "t"; },
            false},
           {"the provider's kind edited", provider,
            [&](json& config) { env(config)["auth"]["provider"] = "other"; }, false},
           {"an empty provider where the run's environment has none", nullptr,
            [&](json& config) { env(config)["auth"] = json::object(); }, false},
           {"the environment renamed", provider,
            [](json& config) {
              config["environments"]["f"] = config["environments"]["e"];
              config["environments"].erase("e");
              config["contexts"]["c"]["selectedEnvName"] = "f";
            },
            false},
       }) {
    for (const bool during : {false, true}) {
      SCOPED_TRACE(c.what + (during ? ", while the provider answers" : ", before the refresh"));
      json config = {
          {"configVersion", "2"},
          {"environments", {{"e", json::object()}}},
          {"accounts", {{"a", {{"user", {{"email", "u@example.test"}, {"refresh_token", "r0"}}}}}}},
          {"contexts", {{"c", {{"selectedEnvName", "e"}, {"selectedAccountName", "a"}}}}},
          {"activeContextName", "c"}};
      if (!c.auth.is_null()) env(config)["auth"] = c.auth;
      Write(config.dump());
      ResetForTesting(&warnings_);
      const Config run = Get();
      auto edit = [&] {
        c.edit(config);
        Write(config.dump());
      };
      api::User user;
      user.set_email("u@example.test");
      user.set_refresh_token("r0");
      if (!during) edit();
      auto refresh = UserRefresh::Begin(run, "a", user, std::chrono::seconds(1));
      const std::string another = path_ + ": the file now holds another configuration";
      if (!during && !c.same) {
        EXPECT_EQ(refresh.ok() ? "<refreshed>" : refresh.error().Text(),
                  "access token not refreshed: " + another);
        EXPECT_EQ(Read(path_), config.dump());
        continue;
      }
      if (!refresh.ok()) {
        ADD_FAILURE() << refresh.error().Text();
        continue;
      }
      if (during) edit();
      user.set_refresh_token("r1");
      const std::string told = Told((*refresh)->Save(user));
      if (!c.same) {
        EXPECT_EQ(told, "WARNING: Failed to save config: write " + another);
        EXPECT_EQ(Read(path_), config.dump());
        continue;
      }
      EXPECT_EQ(told, "");
      // What the file says, as the program reads it (the file leaves default values out).
      json expected = config;
      expected["accounts"]["a"]["user"]["refresh_token"] = "r1";
      Config want, have;
      EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(expected.dump(), &want).ok());
      EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(Read(path_), &have).ok());
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(want, have)) << Read(path_);
    }
  }
}

// A refresh spends a record of this run's own, or another run's refresh of the run's account at
// the run's identity provider, and nothing else; its new record goes where the file keeps the
// run's record, under the name and e-mail the file gives it.
TEST_F(ConfigTest, ARefreshSpendsOnlyThisRunsRecordOrAnotherRunsRefreshOfIt) {
  using nlohmann::json;
  const json provider = {{"provider", "auth0"}, {"domain", "idp.example"}, {"clientId", "cid"}};
  const json elsewhere = {{"provider", "auth0"}, {"domain", "prod.example"}, {"clientId", "prod"}};
  auto user = [](const std::string& refresh, const std::string& access,
                 const std::string& email = "u@example.test") {
    return json{{"user", {{"email", email}, {"refresh_token", refresh}, {"access_token", access}}}};
  };
  using Edit = std::function<void(json & config)>;
  // Another environment, of another provider, that a context pairs the account "a" with.
  auto paired_elsewhere = [&](json& config) {
    config["environments"]["prod"] = {{"auth", elsewhere}};
    config["contexts"]["p"] = {{"selectedEnvName", "prod"}, {"selectedAccountName", "a"}};
  };
  struct Case {
    std::string what;
    Edit edit;               // made between the run's first refresh and its second
    std::string spent;       // the refresh token the second refresh spends; empty: refused
    std::string refused;     // why, where it is
    std::string name = "";   // the account that holds the new record afterwards
    std::string email = "";  // and its e-mail
  };
  const std::string gone = "the file no longer holds the account \"a\" of u@example.test";
  for (const Case& c : std::vector<Case>{
           {"untouched", [](json&) {}, "r1", "", "a", "u@example.test"},
           {"another run's refresh", [&](json& f) { f["accounts"]["a"] = user("r2", "a2"); }, "r2",
            "", "a", "u@example.test"},
           // With a provider that keeps refresh tokens, another run's refresh differs only in its
           // access token.
           {"another run's refresh at a provider that keeps refresh tokens",
            [&](json& f) { f["accounts"]["a"] = user("r1", "a2"); }, "r1", "", "a",
            "u@example.test"},
           {"a backup of the file restored",
            [&](json& f) { f["accounts"]["a"] = user("r0", "s0"); }, "r1", "", "a",
            "u@example.test"},
           {"the account renamed",
            [&](json& f) {
              f["accounts"]["me"] = f["accounts"]["a"];
              f["accounts"].erase("a");
              f["contexts"]["c"]["selectedAccountName"] = "me";
            },
            "r1", "", "me", "u@example.test"},
           {"the account's e-mail corrected",
            [&](json& f) { f["accounts"]["a"]["user"]["email"] = "u2@example.test"; }, "r1", "",
            "a", "u2@example.test"},
           {"the run's record, with the account paired with another provider too", paired_elsewhere,
            "r1", "", "a", "u@example.test"},
           {"a context of an environment the file does not hold",
            [&](json& f) {
              f["contexts"]["p"] = {{"selectedEnvName", "missing"}, {"selectedAccountName", "a"}};
              f["accounts"]["a"] = user("r2", "a2");
            },
            "r2", "", "a", "u@example.test"},
           {"the account removed", [](json& f) { f["accounts"].erase("a"); }, "", gone},
           {"another login under the account's name",
            [&](json& f) { f["accounts"]["a"] = user("rw", "aw", "w@example.test"); }, "", gone},
           {"another account in its place",
            [&](json& f) {
              f["accounts"].erase("a");
              f["accounts"]["w"] = user("rw", "aw");
              f["contexts"]["c"]["selectedAccountName"] = "w";
            },
            "", gone},
           {"another provider's record of the account",
            [&](json& f) {
              paired_elsewhere(f);
              f["accounts"]["a"] = user("rP", "aP");
            },
            "", "the file pairs the account \"a\" with another identity provider"},
       }) {
    SCOPED_TRACE(c.what);
    json config = {{"configVersion", "2"},
                   {"environments", {{"e", {{"auth", provider}}}}},
                   {"accounts", {{"a", user("r0", "s0")}}},
                   {"contexts", {{"c", {{"selectedEnvName", "e"}, {"selectedAccountName", "a"}}}}},
                   {"activeContextName", "c"}};
    Write(config.dump());
    ResetForTesting(&warnings_);
    Config run = Get();
    const api::User loaded = run.accounts().at("a").user();
    api::User held = loaded;
    // The run's first refresh, saved.
    {
      auto first = UserRefresh::Begin(run, "a", held, std::chrono::seconds(1));
      ASSERT_TRUE(first.ok()) << first.error().Text();
      held.set_refresh_token("r1");
      held.set_access_token("a1");
      ASSERT_EQ(Told((*first)->Save(held)), "");
    }
    AddOrUpdateUser(run, "a", held);
    json file = json::parse(Read(path_));
    c.edit(file);
    Write(file.dump());
    const std::string before = Read(path_);
    auto second = UserRefresh::Begin(run, "a", held, std::chrono::seconds(1));
    if (c.spent.empty()) {
      EXPECT_EQ(second.ok() ? "<refreshed>" : second.error().Text(),
                "access token not refreshed: " + path_ + ": " + c.refused);
      EXPECT_EQ(Read(path_), before);
      continue;
    }
    ASSERT_TRUE(second.ok()) << second.error().Text();
    EXPECT_EQ((*second)->user().refresh_token(), c.spent);
    api::User refreshed = held;
    refreshed.set_refresh_token("r9");
    refreshed.set_access_token("a9");
    ASSERT_EQ(Told((*second)->Save(refreshed)), "");
    json saved = json::parse(Read(path_));
    EXPECT_EQ(saved["accounts"][c.name]["user"]["refresh_token"], "r9") << saved.dump();
    EXPECT_EQ(saved["accounts"][c.name]["user"]["email"], c.email) << saved.dump();
    if (c.name != "a") {
      EXPECT_FALSE(saved["accounts"].contains("a")) << saved.dump();
    }
    // Another connection of the run, whose credentials still hold the record it loaded, starts
    // from the newest record the run holds.
    second->reset();
    auto other = UserRefresh::Begin(run, "a", loaded, std::chrono::seconds(1));
    ASSERT_TRUE(other.ok()) << other.error().Text();
    EXPECT_EQ((*other)->user().refresh_token(), "r9");
  }
}

// Once the identity provider has answered, the new record goes where the next run reads it: into
// the folder the file was read from while that folder is still where it was (a link re-pointed at
// another profile meanwhile leads the record nowhere else), else where the name leads now, where
// that is the file the run read put back or nothing; anywhere else it stays in the folder it was
// read from, and the save says where.
TEST_F(ConfigTest, ARefreshedRecordFollowsTheFolderPutBackMovedOrRemovedMeanwhile) {
  using nlohmann::json;
  auto config = [](const std::string& refresh, const std::string& email = "u@example.test") {
    return UserConfig(refresh, email);
  };
  auto rm_rf = [](const fs::path& path) { fs::remove_all(path); };
  auto cp_a = [](const fs::path& from, const fs::path& to) {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  };
  const fs::path own = dir_ / "own", sub = own / "sub";
  const std::string another_profiles =
      "the file holds a record of the account \"a\" that this run never held: it is another "
      "profile's";
  struct Case {
    std::string what;
    std::string name;  // PLX_VANTLE_CONFIG, under `own`
    std::function<void()> meanwhile;
    std::string kept;    // the file that holds the new token afterwards, under `own`; empty: none
    std::string warned;  // what the save says; empty: nothing
    std::map<std::string, std::string> left = {};  // files under `own` and the token each keeps
    bool made = false;                             // the folder of `kept` is made anew
    std::set<std::string> absent = {};             // what is not under `own` afterwards
  };
  for (const Case& c : std::vector<Case>{
           {"a backup put back", "sub/c.json",
            [&] {
              rm_rf(sub);
              cp_a(own / "backup", sub);
            },
            "sub/c.json", ""},
           {"the folder renamed and a copy put in its place",
            "sub/c.json",
            [&] {
              fs::rename(sub, own / "sub.old");
              cp_a(own / "sub.old", sub);
            },
            "sub/c.json",
            "",
            {{"sub.old/c.json", "r0"}}},
           {"the folder removed", "sub/c.json", [&] { rm_rf(sub); }, "sub/c.json", "", {}, true},
           // Moved away alone, the folder is followed, and nothing is made at the name.
           {"the folder renamed",
            "sub/c.json",
            [&] { fs::rename(sub, own / "sub.old"); },
            "sub.old/c.json",
            "WARNING: the configuration's folder was moved: the new tokens were saved in " +
                (own / "sub.old" / "c.json").string() + ", where the file was read (write " +
                (sub / "c.json").string() + ": the folder the file was read from was moved)",
            {},
            false,
            {"sub"}},
           // The file is followed as its folder is: through a link put at its name, or under the
           // name it has in the folder now; a file that has no name left there is not written.
           {"the file renamed and a link to it put at the name", "sub/c.json",
            [&] {
              fs::rename(sub / "c.json", sub / "real.json");
              fs::create_symlink("real.json", sub / "c.json");
            },
            "sub/real.json", ""},
           {"the file moved into another folder and linked back", "sub/c.json",
            [&] {
              fs::create_directories(own / "dotfiles");
              fs::rename(sub / "c.json", own / "dotfiles" / "c.json");
              fs::create_symlink(own / "dotfiles" / "c.json", sub / "c.json");
            },
            "dotfiles/c.json", ""},
           {"profiles switched by renaming files",
            "sub/c.json",
            [&] {
              fs::rename(sub / "c.json", sub / "work.json");
              fs::rename(own / "home" / "c.json", sub / "c.json");
            },
            "sub/work.json",
            "WARNING: the configuration file was renamed: the new tokens were saved in " +
                (sub / "work.json").string() + ", the file that was read (write " +
                (sub / "c.json").string() + ": " + another_profiles + ")",
            {{"sub/c.json", "rH"}}},
           {"the file replaced by a mv over it",
            "sub/c.json",
            [&] { fs::rename(own / "home" / "c.json", sub / "c.json"); },
            "",
            "WARNING: Failed to save config: write " + (sub / "c.json").string() + ": " +
                another_profiles + "; and the file that was read is gone",
            {{"sub/c.json", "rH"}}},
           // A file read that still has a name, out of the folder, is not gone.
           {"the file moved out of the folder and another profile moved over the name",
            "sub/c.json",
            [&] {
              fs::rename(sub / "c.json", own / "c.json");
              fs::rename(own / "home" / "c.json", sub / "c.json");
            },
            "",
            "WARNING: Failed to save config: write " + (sub / "c.json").string() + ": " +
                another_profiles +
                "; and the file that was read is no longer in the folder it was read from",
            {{"c.json", "r0"}, {"sub/c.json", "rH"}}},
           // Another profile's file, which nobody may write, is not written, whatever link leads
           // to it: the save says why.
           {"the file renamed and a link to a file nobody may write put at the name",
            "sub/c.json",
            [&] {
              fs::rename(sub / "c.json", sub / "real.json");
              std::ofstream(own / "locked.json") << config("rL");
              fs::permissions(own / "locked.json", fs::perms::owner_read);
              fs::create_symlink(own / "locked.json", sub / "c.json");
            },
            "sub/real.json",
            "WARNING: the configuration file was renamed: the new tokens were saved in " +
                (sub / "real.json").string() + ", the file that was read (write " +
                (sub / "c.json").string() + ": " + another_profiles + ")",
            {{"locked.json", "rL"}}},
           // Profiles switched by renaming their folders: the one now at the name is another's.
           {"profiles switched by renaming their folders",
            "sub/c.json",
            [&] {
              fs::rename(sub, own / "tmp");
              fs::rename(own / "home", sub);
            },
            "tmp/c.json",
            "WARNING: the configuration's folder was moved: the new tokens were saved in " +
                (own / "tmp" / "c.json").string() + ", where the file was read (write " +
                (sub / "c.json").string() + ": " + another_profiles + ")",
            {{"sub/c.json", "rH"}}},
           // With nowhere else to go, the record of the account that the file at the name holds
           // takes them; another login's does not, and the save says what is missing.
           {"the folder removed and an older backup put in its place",
            "sub/c.json",
            [&] {
              rm_rf(sub);
              cp_a(own / "home", sub);
            },
            "sub/c.json",
            "",
            {}},
           {"the folder removed and another login's profile put in its place",
            "sub/c.json",
            [&] {
              rm_rf(sub);
              cp_a(own / "theirs", sub);
            },
            "",
            "WARNING: Failed to save config: write " + (sub / "c.json").string() +
                ": the file no longer holds the account \"a\" of u@example.test; and the folder "
                "the file was read from, " +
                sub.string() + ", was removed",
            {{"sub/c.json", "rW"}}},
           // The folder's own place still leads to it: the link's new target is another profile.
           {"a folder link re-pointed at another profile's folder",
            "cfg/c.json",
            [&] {
              fs::remove(own / "cfg");
              fs::create_directory_symlink("home", own / "cfg");
            },
            "sub/c.json",
            "",
            {{"home/c.json", "rH"}}},
           {"the folder renamed and a folder link re-pointed to follow it", "cfg/c.json",
            [&] {
              fs::rename(sub, own / "moved");
              fs::remove(own / "cfg");
              fs::create_directory_symlink("moved", own / "cfg");
            },
            "moved/c.json", ""},
           // The token is spent: the target of a folder link is made anew, as a missing folder.
           {"a folder link's target removed",
            "cfg/c.json",
            [&] { rm_rf(sub); },
            "sub/c.json",
            "",
            {},
            true},
       }) {
    SCOPED_TRACE(c.what);
    rm_rf(own);
    fs::create_directories(sub);
    fs::create_directories(own / "home");
    std::ofstream(sub / "c.json") << config("r0");
    fs::permissions(sub / "c.json", fs::perms::owner_read | fs::perms::owner_write);
    cp_a(sub, own / "backup");
    std::ofstream(own / "home" / "c.json") << config("rH");
    fs::create_directories(own / "theirs");
    std::ofstream(own / "theirs" / "c.json") << config("rW", "w@example.test");
    fs::create_directory_symlink("sub", own / "cfg");
    const std::string name = (own / c.name).string();
    setenv("PLX_VANTLE_CONFIG", name.c_str(), 1);
    EXPECT_EQ(SavedAfter(c.meanwhile), c.warned);
    if (!c.kept.empty()) {
      EXPECT_EQ(token(own / c.kept), "r1");
      EXPECT_EQ(Mode((own / c.kept).string()), 0600);
    }
    if (c.made) {
      EXPECT_EQ(Mode((own / c.kept).parent_path().string()), 0700);
    }
    for (const auto& [file, kept] : c.left) EXPECT_EQ(token(own / file), kept) << file;
    for (const std::string& gone : c.absent) EXPECT_FALSE(fs::exists(own / gone)) << gone;
    for (const auto& entry : fs::recursive_directory_iterator(own)) {
      EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
    }
  }
}

// A relative name resolves as the system resolves it, against the working folder, wherever that
// folder went; only a working folder that was removed leaves the name to the path it had at the
// start, where the run's own copy takes the tokens and nothing else is made.
TEST_F(ConfigTest, ARelativeNameFollowsItsWorkingFolder) {
  using nlohmann::json;
  const std::string text = UserConfig("r0");
  const fs::path work = dir_ / "work", copy = dir_ / "copy";
  struct Case {
    std::string what;
    std::function<void()> meanwhile;
    std::string kept;  // under dir_; empty: nowhere
    std::string warned;
  };
  const fs::path before = fs::current_path();
  for (const Case& c : std::vector<Case>{
           {"renamed", [&] { fs::rename(work, dir_ / "work.old"); }, "work.old/c.json", ""},
           {"removed and a copy put in its place",
            [&] {
              fs::remove_all(work);
              fs::rename(copy, work);
            },
            "work/c.json", ""},
           {"removed", [&] { fs::remove_all(work); }, "",
            "WARNING: Failed to save config: write c.json: the working folder " + work.string() +
                " was removed"},
       }) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work);
    fs::remove_all(dir_ / "work.old");
    fs::remove_all(copy);
    fs::create_directories(work);
    std::ofstream(work / "c.json") << text;
    fs::permissions(work / "c.json", fs::perms::owner_read | fs::perms::owner_write);
    fs::copy(work, copy);
    ASSERT_EQ(chdir(work.c_str()), 0);
    setenv("PLX_VANTLE_CONFIG", "c.json", 1);
    const std::string saved = SavedAfter(c.meanwhile);
    ASSERT_EQ(chdir(before.c_str()), 0);
    EXPECT_EQ(saved, c.warned);
    if (!c.kept.empty()) {
      EXPECT_EQ(token(dir_ / c.kept), "r1");
    }
    EXPECT_FALSE(fs::exists(work / "c.json") && c.kept != "work/c.json");
  }
  // The plan before the refresh resolves the name as the save does: the user's configuration put
  // back at the path the removed folder had is refreshed there; where nothing is there, nothing
  // is made, not even the folder, and nothing is refreshed.
  for (const bool put_back : {false, true}) {
    SCOPED_TRACE(put_back ? "removed and a copy put in its place before the refresh"
                          : "removed before the refresh");
    fs::remove_all(work);
    fs::remove_all(copy);
    fs::create_directories(work);
    std::ofstream(work / "c.json") << text;
    fs::permissions(work / "c.json", fs::perms::owner_read | fs::perms::owner_write);
    fs::copy(work, copy);
    ASSERT_EQ(chdir(work.c_str()), 0);
    setenv("PLX_VANTLE_CONFIG", "c.json", 1);
    ResetForTesting(&warnings_);
    const Config run = Get();
    api::User user = run.accounts().at("a").user();
    fs::remove_all(work);
    if (put_back) fs::rename(copy, work);
    auto refresh = UserRefresh::Begin(run, "a", user, std::chrono::seconds(1));
    std::string told = refresh.ok() ? "<begun>" : refresh.error().Text();
    if (refresh.ok()) {
      user.set_refresh_token("r1");
      told = Told((*refresh)->Save(user));
    }
    if (refresh.ok()) refresh->reset();
    ASSERT_EQ(chdir(before.c_str()), 0);
    if (put_back) {
      EXPECT_EQ(told, "");
      EXPECT_EQ(token(work / "c.json"), "r1");
    } else {
      EXPECT_EQ(told, "access token not refreshed: c.json: the working folder " + work.string() +
                          " was removed, and nothing is at " + (work / "c.json").string());
      EXPECT_FALSE(fs::exists(work));
    }
  }
}

// A run that refreshes again keeps to the folder its last save wrote into while that folder
// holds its record, where the name now leads nowhere: a folder moved away during a list stays
// whole, and nothing is made at the name. A file still being written after a moment is refused,
// and a folder gone for good is made anew.
TEST_F(ConfigTest, ALaterRefreshFollowsTheFolderItsLastSaveWrote) {
  using nlohmann::json;
  const std::string text = UserConfig("r0");
  const fs::path cfg = dir_ / "cfg", away = dir_ / "cfg.away", file = cfg / "c.json";
  auto start = [&] {
    fs::remove_all(cfg);
    fs::remove_all(away);
    fs::create_directories(cfg);
    std::ofstream(file) << text;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    setenv("PLX_VANTLE_CONFIG", file.c_str(), 1);
    warnings_.str("");
    ResetForTesting(&warnings_);
  };
  start();
  const Config run = Get();
  api::User user = run.accounts().at("a").user();
  {
    auto refresh = UserRefresh::Begin(run, "a", user, std::chrono::seconds(1));
    ASSERT_TRUE(refresh.ok()) << refresh.error().Text();
    fs::rename(cfg, away);
    user.set_refresh_token("r1");
    EXPECT_EQ((*refresh)->Save(user).kind, UserRefresh::Outcome::Kind::kElsewhere);
    EXPECT_EQ((*refresh)->SavedIn(), (away / "c.json").string());
  }
  {
    auto refresh = UserRefresh::Begin(run, "a", user, std::chrono::seconds(1));
    ASSERT_TRUE(refresh.ok()) << refresh.error().Text();
    EXPECT_EQ(warnings_.str(), "WARNING: the configuration is no longer at " + file.string() +
                                   ": the access token is refreshed in " +
                                   (away / "c.json").string() + ", where this run last saved it\n");
    user.set_refresh_token("r2");
    EXPECT_EQ(Told((*refresh)->Save(user)), "");
  }
  EXPECT_EQ(token(away / "c.json"), "r2");
  EXPECT_FALSE(fs::exists(cfg));
  // Once the folder is back, the name serves again.
  fs::rename(away, cfg);
  {
    auto refresh = UserRefresh::Begin(run, "a", user, std::chrono::seconds(1));
    ASSERT_TRUE(refresh.ok()) << refresh.error().Text();
    user.set_refresh_token("r3");
    EXPECT_EQ(Told((*refresh)->Save(user)), "");
  }
  EXPECT_EQ(token(file), "r3");

  // A file left half written is refused after a moment, and a folder gone for good is made anew.
  start();
  const Config again = Get();
  user = again.accounts().at("a").user();
  std::ofstream(file, std::ios::trunc) << R"({"configVersion": "2", "acc)";
  auto start_time = std::chrono::steady_clock::now();
  auto refused = UserRefresh::Begin(again, "a", user, std::chrono::seconds(1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "access token not refreshed: " + file.string() +
                                        ": the file does not parse as a configuration");
  EXPECT_GE(std::chrono::steady_clock::now() - start_time, std::chrono::seconds(1));
  fs::remove_all(cfg);
  auto made = UserRefresh::Begin(again, "a", user, std::chrono::seconds(1));
  ASSERT_TRUE(made.ok()) << made.error().Text();
  user.set_refresh_token("r1");
  EXPECT_EQ(Told((*made)->Save(user)), "");
  EXPECT_EQ(token(file), "r1");
}

// Root working with a user's configuration (sudo -E) makes a missing file nowhere: not in the
// user's folder, where the user could take it, nor in one of root's, where the user's link leads.
TEST_F(ConfigTest, RootMakesNoFileForAUsersConfiguration) {
  if (geteuid() != 0) GTEST_SKIP() << "only root works with another user's configuration";
  using nlohmann::json;
  constexpr uid_t kUser = 65534;
  const fs::path user = dir_ / "user", root_folder = dir_ / "etc";
  fs::create_directories(user);
  fs::create_directories(root_folder);
  fs::permissions(root_folder, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  const fs::path mine = user / "mine.json", link = user / "c.json";
  std::ofstream(mine) << json{{"configVersion", "2"},
                              {"accounts", {{"a", {{"user", {{"refresh_token", "r0"}}}}}}}}
                             .dump();
  fs::permissions(mine, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(chown(user.c_str(), kUser, kUser), 0);
  ASSERT_EQ(chown(mine.c_str(), kUser, kUser), 0);
  fs::create_symlink(mine, link);
  setenv("PLX_VANTLE_CONFIG", link.c_str(), 1);
  ResetForTesting(&warnings_);
  const Config run = Get();
  const api::User loaded = run.accounts().at("a").user();
  for (const fs::path& missing : {root_folder / "zz.sh", root_folder / "new" / "zz.sh"}) {
    SCOPED_TRACE(missing);
    fs::remove(link);
    fs::create_symlink(missing, link);
    auto refresh = UserRefresh::Begin(run, "a", loaded, std::chrono::seconds(1));
    const std::string whose = "root's, not nobody's, whose configuration this run read";
    EXPECT_EQ(
        refresh.ok() ? "<refreshed>" : refresh.error().Text(),
        "access token not refreshed: " + link.string() +
            (missing.parent_path() == root_folder
                 ? ": the file is gone, and its folder is " + whose
                 : ": the file and its folder are gone, and the nearest folder left is " + whose));
    EXPECT_TRUE(fs::is_empty(root_folder));
  }
}

}  // namespace
}  // namespace ovex::cli_configv2
