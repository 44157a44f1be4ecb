// The configuration file: defaults, repair of files that are not configurations of this version,
// owner-only atomic saves, and the operations on accounts, environments and contexts.
// The refresh's tests are in refresh_test.cc, their shared fixture in config_test_fixture.h.
#include "common/cli_configv2/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>
#include <vector>

#include "common/api/account.h"
#include "common/cli_configv2/config_test_fixture.h"
#include "testing/end_with_test.h"

namespace ovex::cli_configv2 {
namespace {

TEST_F(ConfigTest, NoFileGivesTheDefaultsAndWritesNothing) {
  const Config c = Get();
  EXPECT_EQ(c.config_version(), 2u);
  EXPECT_EQ(c.active_context_name(), "default");
  EXPECT_EQ(c.contexts().at("default").selected_env_name(), "default");
  EXPECT_EQ(c.environments().at("default").default_domain(), "apis.plexum.io");
  EXPECT_EQ(c.environments().at("default").auth().client_id(), "Qw7ZrT2mLpX9vBn4Ks8JdHy3Gc6Ef5Ua");
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(warnings_.str(), "");
}

TEST_F(ConfigTest, RepairsFilesOfOtherVersions) {
  struct Case {
    std::string content;
    std::string backup_suffix;  // "" : nothing is moved
    std::string warning;
  };
  const std::string valid = R"({"configVersion":"2","activeContextName":"x"})";
  for (const Case& c : std::vector<Case>{
           {"{}", ".old",
            "WARNING: Could not read config file. Your old configuration was saved in "},
           {R"({"configVersion":"3"})", ".old", "WARNING: Could not read config file."},
           {R"({"configVersion":"2","nope":1})", ".old", "ERR IS "},
           {R"({"config_version":1})", ".1",
            "WARNING: This tool supports config version (2) newer than your current "
            "configuration's "
            "version (1). Your old configuration was saved in "},
           {R"({"config_version":3})", ".3",
            "WARNING: Your configuration version (3) is newer that the version this tool supports "
            "(2).Your old configuration was saved in "},
           {R"({"config_version":2,"nope":1})", "", "ERR IS "},
           {R"({"config_version":1e19})", ".10000000000000000000",
            "WARNING: Your configuration version (10000000000000000000) is newer"},
           {R"({"config_version":1e30})", ".old", "WARNING: Could not read config file."},
           {R"({"config_version":2.5})", ".old", "WARNING: Could not read config file."},
           {"not json", "", "ERR IS "},
           {"[1]", "", "ERR IS "},
           {"\xEF\xBB\xBF"
            R"({"configVersion":"2"})",
            "", "ERR IS "},
       }) {
    SCOPED_TRACE(c.content);
    SetUp();
    Write(c.content);
    const Config loaded = Get();
    EXPECT_EQ(loaded.active_context_name(), "default");
    EXPECT_NE(warnings_.str().find(c.warning), std::string::npos) << warnings_.str();
    if (c.backup_suffix.empty()) {
      EXPECT_EQ(Read(path_), c.content);  // left in place
    } else {
      EXPECT_EQ(Read(path_ + c.backup_suffix), c.content);
      EXPECT_EQ(Mode(path_ + c.backup_suffix), 0600);
      EXPECT_NE(warnings_.str().find(path_ + c.backup_suffix), std::string::npos);
      EXPECT_EQ(Mode(path_), 0600);
      EXPECT_NE(Read(path_).find("\"configVersion\":\"2\""), std::string::npos) << Read(path_);
    }
  }
  SetUp();
  Write(valid);
  EXPECT_EQ(Get().active_context_name(), "x");
  EXPECT_EQ(warnings_.str(), "");
  // Blanks after the JSON, which a save in place writes until it cuts the old tail, change
  // nothing.
  SetUp();
  Write(valid + std::string(300, ' '));
  EXPECT_EQ(Get().active_context_name(), "x");
  EXPECT_EQ(warnings_.str(), "");

  // A path that cannot be read as a file gives the defaults, silently.
  SetUp();
  fs::create_directories(path_);
  EXPECT_EQ(Get().active_context_name(), "default");
  EXPECT_EQ(warnings_.str(), "");

  // Runs started at once on an old or a damaged file: one sets it aside, and the backup its
  // warning names holds the old account; the others load what that run saved.
  const std::string account = R"("accounts":{"a":{"user":{"refreshToken":"r-old"}}})";
  int lost = 0, warned_more = 0;
  const pid_t test = getpid();
  for (int round = 0; round < 60; ++round) {
    SetUp();
    Write(round % 2 ? "{\"config_version\":1," + account + "}" : "{\"nope\":1," + account + "}");
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<std::pair<pid_t, int>> runs;
    for (int k = 0; k < 8; ++k) {
      int out[2];
      ASSERT_EQ(pipe(out), 0);
      const pid_t pid = fork();
      if (pid == 0) {
        vantle::testing::EndWithTest(test);
        close(go[1]);
        close(out[0]);
        char byte;
        (void)!read(go[0], &byte, 1);  // all start when the parent closes its end
        std::ostringstream warnings;
        ResetForTesting(&warnings);
        Get();
        const std::string text = warnings.str();
        _exit(write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
      }
      close(out[1]);
      runs.emplace_back(pid, out[0]);
    }
    close(go[0]);
    close(go[1]);
    std::vector<std::string> backups;
    for (const auto& [pid, out] : runs) {
      std::string text;
      char buffer[4096];
      for (ssize_t n; (n = read(out, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
      close(out);
      waitpid(pid, nullptr, 0);
      constexpr std::string_view kSaved = "Your old configuration was saved in ";
      for (size_t at = text.find(kSaved); at != std::string::npos; at = text.find(kSaved, at)) {
        at += kSaved.size();
        backups.push_back(text.substr(at, text.find('\n', at) - at));
      }
    }
    warned_more += backups.size() != 1;
    for (const std::string& backup : backups) {
      lost += Read(backup).find("r-old") == std::string::npos;
    }
  }
  EXPECT_EQ(lost, 0) << "rounds whose backup lost the account";
  EXPECT_EQ(warned_more, 0) << "rounds that did not warn exactly once";
}

TEST_F(ConfigTest, ParseErrorsShowNoFileContent) {
  struct Case {
    std::string content;
    std::string first_line;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"accounts":{"a":{"user":{"refreshToken":"SECRET-0123456789" "x"}}}})",
            "ERR IS Expected , or } after key:value pair."},
           {R"({"configVersion":"SECRET-0123456789"})",
            "ERR IS (config_version): invalid value for type TYPE_UINT64"},
           {R"({"accounts":{"a":{"user":{"expiry":"SECRET-0123456789"}}}})",
            "ERR IS (accounts[0].value.user.expiry): invalid value for type "
            "type.googleapis.com/google.protobuf.Timestamp"},
           {"SECRET-0123456789", "ERR IS Unexpected token."},
       }) {
    SCOPED_TRACE(c.content);
    SetUp();
    Write(c.content);
    Get();
    const std::string warnings = warnings_.str();
    EXPECT_EQ(warnings.substr(0, warnings.find('\n')), c.first_line);
    EXPECT_EQ(warnings.find("SECRET"), std::string::npos) << warnings;
    EXPECT_EQ(warnings.find("0123"), std::string::npos) << warnings;
  }
}

TEST_F(ConfigTest, CopiesAndSaves) {
  Config c = Get();
  AddOrUpdateUser(c, "me", api::User());
  EXPECT_TRUE(Get().accounts().empty());  // a copy
  ASSERT_FALSE(Save(c).has_value());
  EXPECT_EQ(Get().accounts().size(), 1u);
  EXPECT_EQ(Mode(path_), 0600);
  EXPECT_EQ(Mode(fs::path(path_).parent_path().string()), 0700);
  // Whatever the umask, the file stays one its owner's next save may write.
  const mode_t umask_before = umask(0277);
  const auto saved_under_umask = Save(c);
  umask(umask_before);
  EXPECT_FALSE(saved_under_umask.has_value());
  EXPECT_EQ(Mode(path_), 0600);
  EXPECT_FALSE(Save(c).has_value());

  // Every folder made for the file is owner-only.
  const fs::path deep = dir_ / "a" / "b" / "config.json";
  setenv("PLX_VANTLE_CONFIG", deep.c_str(), 1);
  ASSERT_FALSE(Save(c).has_value());
  EXPECT_EQ(Mode((dir_ / "a").string()), 0700);
  EXPECT_EQ(Mode((dir_ / "a" / "b").string()), 0700);
  setenv("PLX_VANTLE_CONFIG", path_.c_str(), 1);

  // A save that cannot complete leaves what is there untouched and no temporary file behind.
  fs::remove(path_);
  fs::create_directories(path_);
  EXPECT_TRUE(Save(c).has_value());
  EXPECT_TRUE(fs::is_directory(path_));
  int files = 0;
  for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path()))
    files += e.is_regular_file();
  EXPECT_EQ(files, 0);
}

TEST_F(ConfigTest, SavingThroughASymlinkWritesItsTarget) {
  const std::string kOld = "{\"configVersion\":\"2\",\"activeContextName\":\"old\"}";
  Config c = Get();
  AddOrUpdateUser(c, "me", api::User());
  const fs::path dotfiles = dir_ / "dotfiles";
  const fs::path target = dotfiles / "vantle.json";
  const fs::path link = path_;
  struct Case {
    const char* what;
    fs::path link_to;  // what `link` points at
    bool target_exists;
    bool hard = false;   // `link` is a second name of the target, not a symbolic link
    bool shared = true;  // the target is readable by others before the save
  };
  for (const Case& k : std::vector<Case>{
           {"absolute", target, true},
           {"relative", fs::path("..") / "dotfiles" / "vantle.json", true},
           {"chain", dir_ / "hop.json", true},
           {"dangling", target, false},
           // Both names keep holding one file: the other name must not keep a revoked token.
           {"hard link", target, true, true, false},
           // Unless others may read it, and so may hold it open: the name saved to gets a file of
           // its own, which they cannot read; the other name keeps the old one.
           {"hard link that others may read", target, true, true},
       }) {
    SCOPED_TRACE(k.what);
    fs::remove_all(dotfiles);
    fs::remove_all(link.parent_path());
    fs::create_directories(link.parent_path());
    fs::create_directories(dotfiles);
    fs::remove(dir_ / "hop.json");
    if (k.target_exists) {
      std::ofstream(target) << kOld;
      fs::permissions(target, k.shared ? fs::perms::owner_read | fs::perms::owner_write |
                                             fs::perms::group_read | fs::perms::others_read
                                       : fs::perms::owner_read | fs::perms::owner_write);
    }
    if (k.hard) {
      fs::create_hard_link(target, link);
    } else {
      fs::create_symlink(k.link_to, link);
    }
    if (k.link_to == dir_ / "hop.json") fs::create_symlink(target, k.link_to);

    ASSERT_FALSE(Save(c).has_value());
    EXPECT_EQ(fs::is_symlink(link), !k.hard);
    const fs::path saved = k.hard && k.shared ? link : target;
    EXPECT_NE(Read(saved.string()).find("\"accounts\":{\"me\""), std::string::npos)
        << Read(saved.string());
    if (k.hard && k.shared) {
      EXPECT_EQ(Read(target.string()), kOld);
    } else {
      EXPECT_EQ(Read(link.string()), Read(target.string()));
    }
    // Whatever mode the file had, it holds tokens now: owner-only.
    EXPECT_EQ(Mode(saved.string()), 0600);
    int files = 0;
    for (const auto& e : fs::directory_iterator(dotfiles)) files += e.is_regular_file();
    EXPECT_EQ(files, 1);  // no temporary file left beside the target
  }
  // A link that leads back to itself is refused, not followed for ever.
  fs::remove(link);
  fs::create_symlink(link.filename(), link);
  auto err = Save(c);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Text().find("Too many levels of symbolic links"), std::string::npos)
      << err->Text();
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(ConfigTest, ARepairMovesALinkAsALinkAndWritesNothingWhereItLeads) {
  // A link under the configuration's name, to a file that is no configuration (another program's
  // credentials, say), put there by whoever may write the folder.
  const fs::path target = dir_ / "elsewhere" / "credentials";
  fs::create_directories(target.parent_path());
  fs::create_directories(fs::path(path_).parent_path());
  const std::string old = R"({"config_version":1,"token":"kept"})";
  std::ofstream(target) << old;
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(target, path_);
  // A link under the backup's name is replaced, not written through.
  const fs::path mine = dir_ / "mine.txt";
  std::ofstream(mine) << "mine";
  fs::create_symlink(mine, path_ + ".1");

  EXPECT_EQ(Get().active_context_name(), "default");
  EXPECT_NE(warnings_.str().find("Your old configuration was saved in " + path_ + ".1"),
            std::string::npos)
      << warnings_.str();
  // The link moved as it is, and what it leads to is untouched.
  EXPECT_TRUE(fs::is_symlink(path_ + ".1"));
  EXPECT_EQ(fs::read_symlink(path_ + ".1"), target);
  EXPECT_EQ(Read(target.string()), old);
  EXPECT_EQ(Mode(target.string()), 0600);
  EXPECT_EQ(Read(mine.string()), "mine");
  // The defaults are a new file of their own under the name.
  EXPECT_FALSE(fs::is_symlink(path_));
  EXPECT_NE(Read(path_).find("\"configVersion\":\"2\""), std::string::npos) << Read(path_);
  EXPECT_EQ(Mode(path_), 0600);
}

// Root repairing a user's file in the user's own folder (sudo -E) leaves the new file that user's,
// and the backup the user's as it was: the user's later runs must read them. A file root makes in
// another user's folder for a file that was not that user's stays root's.
TEST_F(ConfigTest, ARepairUnderSudoLeavesTheFilesTheUsers) {
  if (geteuid() != 0) {
    std::cerr << "only root repairs another user's file: not tried\n";
    return;
  }
  constexpr uid_t kUser = 65533;
  const fs::path folder = fs::path(path_).parent_path();
  const fs::path target = dir_ / "dotfiles" / "vantle.json";
  struct Case {
    const char* what;
    bool linked;  // the name is the user's link to a file of the user's elsewhere
    uid_t owner;  // whose the name is
  };
  for (const Case& c : std::vector<Case>{{"the user's file", false, kUser},
                                         {"a link of the user's to the user's file", true, kUser},
                                         {"root's own file in the user's folder", false, 0}}) {
    SCOPED_TRACE(c.what);
    SetUp();
    fs::create_directories(folder);
    ASSERT_EQ(chown(folder.c_str(), kUser, kUser), 0);
    if (c.linked) {
      fs::create_directories(target.parent_path());
      ASSERT_EQ(chown(target.parent_path().c_str(), kUser, kUser), 0);
      std::ofstream(target) << "{}";
      ASSERT_EQ(chown(target.c_str(), kUser, kUser), 0);
      fs::create_symlink(target, path_);
      ASSERT_EQ(lchown(path_.c_str(), c.owner, c.owner), 0);
    } else {
      Write("{}");
      ASSERT_EQ(chown(path_.c_str(), c.owner, c.owner), 0);
    }
    EXPECT_EQ(Get().active_context_name(), "default");
    struct stat st {};
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(lstat((path_ + ".old").c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), c.linked);
    EXPECT_EQ(st.st_uid, c.owner);
    if (c.linked) {
      EXPECT_EQ(Read(target.string()), "{}");
    } else {
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

TEST_F(ConfigTest, ActiveChoicesAndEditing) {
  Config c;
  c.set_config_version(2);
  (*c.mutable_environments())["only"];
  api::User user;
  user.set_email("a@b");
  AddOrUpdateUser(c, "me", user);
  EXPECT_EQ(GetActiveEnvironmentName(c), "only");
  EXPECT_EQ(GetActiveAccountName(c), "me");
  Context* first = GetOrCreateContext(c, "one");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(c.active_context_name(), "one");
  EXPECT_EQ(GetActiveAccountName(c), "");  // the active context selects no account
  first->set_selected_account_name("me");
  GetOrCreateContext(c, "two")->set_selected_account_name("me");
  EXPECT_EQ(c.active_context_name(), "one");
  EXPECT_EQ(GetActiveAccount(c)->user().email(), "a@b");
  RemoveAccount(c, "me");
  EXPECT_EQ(c.contexts().at("two").selected_account_name(), "");
  EXPECT_EQ(GetOrCreateContext(c, ""), nullptr);
  EXPECT_EQ(GetOrCreateEnvironment(c, ""), nullptr);
  EXPECT_EQ(GetOrCreateEnvironment(c, "new")->default_domain(), "apis.plexum.io");
  RemoveContext(c, "one");
  EXPECT_EQ(c.active_context_name(), "");
  EXPECT_EQ(GetActiveContext(c), nullptr);
}

TEST(AccountTest, EmailOfEitherKind) {
  EXPECT_EQ(api::GetEmail(nullptr), "");
  api::Account account;
  EXPECT_EQ(api::GetEmail(&account), "");
  account.mutable_user()->set_email("u@example.test");
  EXPECT_EQ(api::GetEmail(&account), "u@example.test");
  account.mutable_service_account()->set_client_email("sa@example.test");
  EXPECT_FALSE(account.has_user());
  EXPECT_EQ(api::GetEmail(&account), "sa@example.test");
}

}  // namespace
}  // namespace ovex::cli_configv2
