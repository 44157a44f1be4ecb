// What a rotating identity provider's refreshes do to the configuration file, one test for each
// case of the refresh table: the runs that refresh and save, what the user, another run or
// another user does meanwhile to the file and its folder, and how a run stopped on its way ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/platform/files.h"
#include "testing/binary_test.h"
#include "testing/delay_proxy.h"
#include "testing/https_stub.h"
#include "testing/process.h"
#include "testing/refresh_fixtures.h"
#include "testing/silent_server.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vantle::testing::Account;
using vantle::testing::Afterwards;
using vantle::testing::AtLength;
using vantle::testing::Beside;
using vantle::testing::BinaryTest;
using vantle::testing::ClosesGated;
using vantle::testing::ContentOf;
using vantle::testing::CoreName;
using vantle::testing::FirstOnly;
using vantle::testing::FolderWatch;
using vantle::testing::HeldBeforeOpen;
using vantle::testing::HeldOpenBy;
using vantle::testing::kAnswer;
using vantle::testing::kProbe;
using vantle::testing::MadeAfter;
using vantle::testing::MadeNothing;
using vantle::testing::Metadata;
using vantle::testing::ProdEnvironment;
using vantle::testing::ProdUser;
using vantle::testing::ProgramRun;
using vantle::testing::Repoint;
using vantle::testing::Rewritten;
using vantle::testing::RmRf;
using vantle::testing::RotatingProvider;
using vantle::testing::Shows;
using vantle::testing::Stored;
using vantle::testing::TextOf;
using vantle::testing::Thrown;
using vantle::testing::Touch;
using vantle::testing::UntilHeldOpenBy;
using vantle::testing::WaitUntil;
using vantle::testing::WhenOpened;

constexpr char kRefreshed[] = "Refreshed access token for user u@example.test\n";

// What a rotating provider's refreshes do to the configuration, one test for each case of the
// table, named after it: each with a folder, an identity provider and a peer of its own, so that
// the cases run side by side and one that fails or aborts leaves the others to run.
class RotatedRefresh : public BinaryTest, public ::testing::WithParamInterface<std::string> {
 public:
  // How the runs of a case reach the configuration, and what stands around it.
  struct Setting {
    fs::path file;                     // where the test finds the configuration afterwards
    fs::path path;                     // PLX_VANTLE_CONFIG
    std::vector<std::string> wrapper;  // what each run goes under
    std::shared_ptr<void> held;        // what the case keeps up while its runs go
    vantle::testing::RunControl control = {};
    std::map<std::string, std::string> env = {};  // beside PLX_VANTLE_CONFIG
    // When not 0: the signal that ends each run of this try, in place of the case's own (a case
    // tried once for each of several signals).
    int signal = 0;
  };
  // nullopt: the case cannot be made here, for the reason given to Unmade.
  using Prepare = std::function<std::optional<Setting>(const fs::path& folder)>;
  using Check = std::function<void(const Setting&)>;
  struct Case {
    std::string what;
    bool others = false;              // the case needs another user's files, so root
    Prepare prepare = nullptr;        // given the case's folder
    int runs = 1;                     // runs started at once
    int status = 0;                   // what each run exits with; -1 where it ends by `signal`
    std::string err = {}, ends = {};  // how what the run that refreshed (or every failed run)
                                      // prints starts and ends; both empty where no run prints
    int refreshes = 0;                // refresh tokens spent
    bool kept = false;                // the file holds the new refresh token afterwards
    Check check = nullptr;
    std::vector<std::string> args = {};  // what each run does; get-test-probe when empty
    int within_s = 0;                    // when not 0: each run ends within this many seconds
    bool again = true;  // a run after the case's, its token run out, refreshes and saves there
    int signal = 0;     // the signal that ends each run, or 0
    // When not 0: each run ends within this many milliseconds after the provider's last answer,
    // which it waited for.
    int answered_ms = 0;
    // When not 0: each run ends within this many milliseconds after the last signal it was given.
    int signalled_ms = 0;
    // The case is tried this many times in a row, each from a folder and a provider made anew:
    // signals a few milliseconds apart meet the run at other moments each time.
    int tries = 1;
  };
  // The user's own edits of the run's environment and of the whole configuration, each given the
  // folder of the file too.
  using Edit = std::function<void(json& environment, const fs::path& folder)>;
  using Rewrite = std::function<void(json& config, const fs::path& folder)>;

  // The table. Its closures act on this fixture, and none of them runs before a case's `prepare`
  // is called: a fixture that is never set up gives the cases' names.
  std::vector<Case> Cases();
  // Tries the case once in the case's folder, which is empty; false when the case cannot be made
  // here, for the reason in unmade_.
  bool Try(const Case& c);

  // The test's name for the case that `what` tells: each run of characters other than ASCII
  // letters and digits becomes one '_'.
  static std::string NameOf(const std::string& what) {
    std::string name;
    for (const char c : what) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        name += c;
      } else if (!name.empty() && name.back() != '_') {
        name += '_';
      }
    }
    if (!name.empty() && name.back() == '_') name.pop_back();
    return name;
  }

 protected:
  static constexpr uid_t kOther = 65534, kAttacker = 65533;
  static constexpr fs::perms kOwnerRw = fs::perms::owner_read | fs::perms::owner_write;
  static constexpr fs::perms kAllRead = kOwnerRw | fs::perms::group_read | fs::perms::others_read;

  void SetUp() override {
    BinaryTest::SetUp();
    if (HasFatalFailure()) return;
    idp_ = std::make_unique<vantle::testing::HttpsStub>((dir_ / "server.crt").string(),
                                                        (dir_ / "server.key").string());
    provider_ = std::make_unique<RotatingProvider>(*idp_);
    StartPeer(kAnswer);
    if (HasFatalFailure()) return;
    environment_ = UserEnvironment(*idp_);
  }
  void TearDown() override {
    if (peer_ != nullptr) StopPeer();
    relay_.reset();
    // Once the stub is gone, no refresh is being answered, and what the provider did as it
    // answered is all known.
    idp_.reset();
    if (provider_ != nullptr) {
      for (const std::string& thrown : provider_->thrown()) {
        ADD_FAILURE() << "what the identity provider did as it answered threw: " << thrown;
      }
    }
    BinaryTest::TearDown();
  }

  static bool CanMount() {
    return vantle::testing::RunProgram({"/usr/bin/unshare", "-m", "/bin/true"}, {}).status == 0;
  }
  static bool CanTrace() {
    return vantle::testing::RunProgram({"/usr/bin/strace", "-o", "/dev/null", "/bin/true"}, {})
               .status == 0;
  }
  // No setting: the case cannot be made on this machine, for the reason `why`.
  std::optional<Setting> Unmade(std::string why) {
    unmade_ = std::move(why);
    return std::nullopt;
  }

  // The folder that the case's `prepare` is given.
  fs::path CaseFolder() const { return dir_ / "rotating"; }

  // Two pages: the token the first refreshed runs out before the second (the provider's tokens of
  // 5 s are taken as run out at once), so the list refreshes at each, and the test can touch the
  // file in between. The first page is let go once what the case does then is done: OnceSaved's
  // `how`, or at once where the case does nothing between the pages.
  void TwoPages() {
    fs::remove(FirstPageLetGo());
    StartPeer(std::string(R"(call /quarnel.gentest.ProbeService/ListProbes
await )") + FirstPageLetGo().string() +
              R"(
item {"probes": [{"name": "projects/p/regions/r/probes/a"}], "nextPageToken": "r.e.O.1"}
call /quarnel.gentest.ProbeService/ListProbes
item {"probes": [{"name": "projects/p/regions/r/probes/b"}]}
)" + kAnswer);
    environment_ = UserEnvironment(*idp_);
    two_pages_ = true;
  }
  // The file whose making lets TwoPages' first page go: what a check counts from.
  fs::path FirstPageLetGo() const { return dir_ / "first-page-let-go"; }
  // What the free OnceSaved does, the first of TwoPages let go once `how` is done.
  std::shared_ptr<void> OnceSaved(const fs::path& file, std::function<void(const fs::path&)> how) {
    between_pages_ = true;
    return vantle::testing::OnceSaved(file, std::move(how), FirstPageLetGo());
  }

  // The run's configuration, its account "a" holding "r0", at `file`, readable by its owner only.
  void WriteOwnConfig(const fs::path& file) {
    WriteConfig(environment_, Account("r0"), file);
    fs::permissions(file, kOwnerRw);
  }

  static void OwnerOnly(const Setting& s) {
    EXPECT_EQ(fs::status(s.file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }

  // Another profile of the same user, with an account of the same name and e-mail, in an
  // environment of its own (another identity provider and server) however it is named, beside
  // `staging`: `access_token` with `expiry`, and "PROD-REFRESH".
  std::pair<fs::path, fs::path> Profiles(const fs::path& folder, const std::string& env_name,
                                         const std::string& expiry) {
    const fs::path staging = folder / "staging.json", prod = folder / "prod.json";
    WriteOwnConfig(staging);
    json other = json::parse(ConfigText(ProdEnvironment(), ProdUser("u@example.test", expiry)));
    if (env_name != "e") {
      other["environments"][env_name] = other["environments"]["e"];
      other["environments"].erase("e");
      other["contexts"]["c"]["selectedEnvName"] = env_name;
    }
    std::ofstream(prod) << other.dump();
    fs::permissions(prod, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(staging, folder / "config.json");
    return std::make_pair(staging, prod);
  }

  // Nothing of the other profile reached the server or the identity provider.
  void NothingOfProd() {
    for (const auto& request : idp_->Requests()) {
      EXPECT_EQ(request.body.find("PROD"), std::string::npos) << request.body;
    }
    for (const json& call : StopPeer()) {
      EXPECT_EQ(Metadata(call, "authorization").find("PROD"), std::string::npos)
          << Metadata(call, "authorization");
    }
    StartPeer(kAnswer);
    environment_ = UserEnvironment(*idp_);
  }

  // The user's own edit, as `jq '…' c.json > t && mv t c.json` makes it: a new file, readable by
  // all, renamed over the old one.
  static std::function<void(const fs::path&)> RewrittenAs(const Rewrite& rewrite) {
    return [rewrite](const fs::path& file) {
      json config = json::parse(ContentOf(file));
      rewrite(config, file.parent_path());
      const fs::path next = file.string() + ".t";
      std::ofstream(next) << config.dump();
      fs::permissions(next, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
      fs::rename(next, file);
    };
  }
  static std::function<void(const fs::path&)> Edited(const Edit& edit) {
    return RewrittenAs([edit](json& config, const fs::path& folder) {
      edit(config["environments"]["e"], folder);
    });
  }
  // The file holds the environment as the edit made it.
  void ExpectEdited(const Edit& edit, const Setting& s) {
    json expected = environment_;
    edit(expected, s.file.parent_path());
    json saved = json::parse(*vantle::platform::ReadFileOrError(s.file.string()));
    EXPECT_EQ(saved["environments"]["e"], expected) << saved.dump();
  }
  // ... and is owner-only again.
  Check HoldsEdit(const Edit& edit) {
    return [this, edit](const Setting& s) {
      ExpectEdited(edit, s);
      OwnerOnly(s);
    };
  }
  // The file holds the environment as the edit made it, with the refresh token it held before.
  Check LeftAsEdited(const Edit& edit, std::function<std::string()> token) {
    return [this, edit, token](const Setting& s) {
      ExpectEdited(edit, s);
      EXPECT_EQ(Stored(s.file), token());
    };
  }
  // A list whose token runs out between its two pages, the file edited in between.
  Prepare EditedBetweenPages(const Edit& edit) {
    return [this, edit](const fs::path& folder) -> std::optional<Setting> {
      TwoPages();
      const fs::path file = folder / "config.json";
      WriteOwnConfig(file);
      provider_->Start("r0", nullptr, 5);
      return Setting{file, file, {}, OnceSaved(file, Edited(edit))};
    };
  }
  // A list whose token runs out between its two pages, the file's own folder (in the case's
  // folder, made `owner`'s) removed in between, while the run may be taking its lock away there.
  Prepare FolderRemovedBetweenPages(uid_t owner) {
    return [this, owner](const fs::path& folder) -> std::optional<Setting> {
      TwoPages();
      const fs::path file = folder / "vantle" / "config.json";
      fs::create_directories(file.parent_path());
      WriteOwnConfig(file);
      if (owner != geteuid()) {
        EXPECT_EQ(chown(folder.c_str(), owner, owner), 0);
      }
      provider_->Start("r0", nullptr, 5);
      return Setting{
          file, file, {}, OnceSaved(file, [](const fs::path& f) { RmRf(f.parent_path()); })};
    };
  }
  // Root under sudo with the user's HOME reads the user's configuration through the user's link
  // (in the case's folder's "user"), which the user points, between two pages, at a file of
  // `owner`'s in a folder of theirs ("theirs": another user's configuration in a 0700 folder, or a
  // file of root's in a 0755 folder, as /etc/passwd), or at `at` there, a name that leads nowhere.
  Prepare LinkRepointedUnderSudo(uid_t owner, const fs::path& at = "config.json") {
    return [this, owner, at](const fs::path& folder) -> std::optional<Setting> {
      TwoPages();
      const fs::path user = folder / "user", theirs = folder / "theirs";
      const fs::path mine = user / "mine.json", file = theirs / "config.json",
                     link = user / "config.json";
      fs::create_directories(user);
      fs::create_directories(theirs);
      WriteOwnConfig(mine);
      their_text_ = owner == 0 ? "root:x:0:0:root:/root:/bin/bash\n"
                               : ConfigText(environment_, Account("THEIRS"));
      std::ofstream(file) << their_text_;
      fs::permissions(file, owner == 0 ? fs::perms::owner_read | fs::perms::owner_write |
                                             fs::perms::group_read | fs::perms::others_read
                                       : fs::perms::owner_read | fs::perms::owner_write);
      fs::permissions(theirs, owner == 0 ? fs::perms::owner_all | fs::perms::group_read |
                                               fs::perms::group_exec | fs::perms::others_read |
                                               fs::perms::others_exec
                                         : fs::perms::owner_all);
      EXPECT_EQ(chown(user.c_str(), kOther, kOther), 0);
      EXPECT_EQ(chown(mine.c_str(), kOther, kOther), 0);
      EXPECT_EQ(chown(theirs.c_str(), owner, owner), 0);
      EXPECT_EQ(chown(file.c_str(), owner, owner), 0);
      fs::create_symlink(mine, link);
      EXPECT_EQ(lchown(link.c_str(), kOther, kOther), 0);
      provider_->Start("r0", nullptr, 5);
      watched_ = std::make_unique<FolderWatch>(theirs);
      return Setting{file, link, {}, OnceSaved(mine, [link, target = theirs / at](const fs::path&) {
                       Repoint(link, target);
                     })};
    };
  }
  // Nothing was made, changed or removed in their folder, even for a moment; the user's own file
  // holds the last token, which the provider honours.
  void UntouchedByRoot(const Setting& s) {
    EXPECT_EQ(watched_->Seen(), std::vector<std::string>{});
    watched_.reset();
    MadeNothing(s.file.parent_path(), {"config.json"});
    EXPECT_EQ(*vantle::platform::ReadFileOrError(s.file.string()), their_text_);
    const std::string kept = Stored(s.file.parent_path().parent_path() / "user" / "mine.json");
    EXPECT_EQ(kept, provider_->last());
    EXPECT_TRUE(provider_->Honours(kept)) << kept;
  }
  // The file edited while the provider answers.
  Prepare EditedDuringRefresh(const Edit& edit) {
    return [this, edit](const fs::path& folder) -> std::optional<Setting> {
      const fs::path file = folder / "config.json";
      WriteOwnConfig(file);
      provider_->Start("r0", [file, edit = Edited(edit)] { edit(file); });
      return Setting{file, file, {}, nullptr};
    };
  }
  // A list whose token runs out between its two pages, the whole file rewritten by the user in
  // between.
  Prepare RewrittenBetweenPages(const Rewrite& rewrite) {
    return [this, rewrite](const fs::path& folder) -> std::optional<Setting> {
      TwoPages();
      const fs::path file = folder / "config.json";
      WriteOwnConfig(file);
      provider_->Start("r0", nullptr, 5);
      return Setting{file, file, {}, OnceSaved(file, RewrittenAs(rewrite))};
    };
  }
  // This run's profile in staging.json ("r0") and another in prod.json, as `prod` makes it, with
  // config.json a link to staging.json.
  Setting LinkedProfiles(const fs::path& folder, const json& prod) {
    const fs::path staging = folder / "staging.json", link = folder / "config.json";
    WriteOwnConfig(staging);
    untouched_text_ = prod.dump();
    std::ofstream(folder / "prod.json") << untouched_text_;
    fs::permissions(folder / "prod.json", kOwnerRw);
    fs::create_symlink(staging, link);
    return Setting{staging, link, {}, nullptr};
  }
  // ... the link pointed at prod.json between two pages, or while the provider answers.
  Prepare ProfileLinkedBetweenPages(std::function<json()> prod) {
    return [this, prod](const fs::path& folder) -> std::optional<Setting> {
      TwoPages();
      Setting s = LinkedProfiles(folder, prod());
      provider_->Start("r0", nullptr, 5);
      s.held = OnceSaved(s.file, [link = s.path, folder](const fs::path&) {
        Repoint(link, folder / "prod.json");
      });
      return s;
    };
  }
  Prepare ProfileLinkedDuringRefresh(std::function<json()> prod) {
    return [this, prod](const fs::path& folder) -> std::optional<Setting> {
      Setting s = LinkedProfiles(folder, prod());
      provider_->Start("r0", [link = s.path, folder] { Repoint(link, folder / "prod.json"); });
      return s;
    };
  }
  // Profiles of this run's identity provider and environment: the account "a" of another login,
  // or the run's login under another account's name.
  json AnotherLogin() {
    return json::parse(
        ConfigText(environment_, ProdUser("other@example.test", "2999-01-01T00:00:00Z")));
  }
  json AnotherAccountName() {
    json prod =
        json::parse(ConfigText(environment_, ProdUser("u@example.test", "2999-01-01T00:00:00Z")));
    prod["accounts"]["w"] = prod["accounts"]["a"];
    prod["accounts"].erase("a");
    prod["contexts"]["c"]["selectedAccountName"] = "w";
    return prod;
  }
  // A profile that keeps this run's environment "e" as it is, and pairs the account "a" of the
  // same login with another identity provider in its active context.
  std::function<json()> PairedWithProd(const std::string& expiry) {
    return [this, expiry] {
      json prod = json::parse(ConfigText(environment_, ProdUser("u@example.test", expiry)));
      prod["environments"]["prod"] = ProdEnvironment();
      prod["contexts"]["c"]["selectedEnvName"] = "prod";
      return prod;
    };
  }
  // Nothing of the other profile was sent or written; this run's own file holds the last token.
  void ProdLeftAlone(const Setting& s) {
    NothingOfProd();
    EXPECT_EQ(Stored(s.file), provider_->last());
    EXPECT_EQ(TextOf(s.file.parent_path() / "prod.json"), untouched_text_);
  }
  // The configuration's folder, cfg, a link into dotfiles/cfg, whose `removed` goes between two
  // pages.
  Prepare FolderLinkBrokenBetweenPages(const std::string& removed) {
    return [this, removed](const fs::path& folder) -> std::optional<Setting> {
      TwoPages();
      fs::create_directories(folder / "dotfiles" / "cfg");
      fs::create_directory_symlink("dotfiles/cfg", folder / "cfg");
      const fs::path file = folder / "cfg" / "c.json";
      WriteOwnConfig(file);
      provider_->Start("r0", nullptr, 5);
      return Setting{file, file, {}, OnceSaved(file, [folder, removed](const fs::path&) {
                       RmRf(folder / removed);
                     })};
    };
  }

  // Runs `command` with the shell in `folder`, as the user types it there; what it printed is
  // thrown where it fails.
  static void Shell(const fs::path& folder, const std::string& command) {
    const ProgramRun run =
        vantle::testing::RunProgram({"/bin/sh", "-c", "cd \"$0\" && " + command, folder}, {});
    if (run.status != 0) {
      throw std::runtime_error(command + " ended with " + std::to_string(run.status) + ", signal " +
                               std::to_string(run.signal) + ": " + run.err);
    }
  }
  // The configuration in own/sub/c.json of the case's folder, both folders the user's and 0700,
  // with a copy of sub in own/backup taken at the start; `command` runs in own 0.3 s after the
  // refresh reaches the provider, which answers it after 2 s.
  Prepare FolderCommandDuringRefresh(const std::string& command) {
    return [this, command](const fs::path& folder) -> std::optional<Setting> {
      const fs::path own = folder / "own", file = own / "sub" / "c.json";
      fs::create_directories(file.parent_path());
      fs::permissions(own, fs::perms::owner_all);
      fs::permissions(file.parent_path(), fs::perms::owner_all);
      WriteOwnConfig(file);
      Shell(own, "cp -a sub backup");
      provider_->Start("r0", FirstOnly([own, command] {
                         std::this_thread::sleep_for(std::chrono::milliseconds(300));
                         Shell(own, command);
                         std::this_thread::sleep_for(std::chrono::milliseconds(1700));
                       }));
      return Setting{file, file, {}, nullptr};
    };
  }
  // After FolderCommandDuringRefresh: the file and its folder are owner-only, as a save makes them
  // where they are missing, and nothing of the saves (a lock, a staged copy) is left there nor in
  // the folder renamed away, where the command kept one.
  static void AfterFolderCommand(const Setting& s) {
    OwnerOnly(s);
    EXPECT_EQ(fs::status(s.file.parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all);
    for (const fs::path& folder :
         {s.file.parent_path(), s.file.parent_path().parent_path() / "sub.old"}) {
      if (fs::exists(folder)) MadeNothing(folder, {"c.json"});
    }
  }
  // Two profiles of the same login with this run's identity provider, work (this run's, "r0") and
  // home (good until 2999), each a c.json in a folder of its own in the case's folder's
  // "profiles"; what home holds is kept in untouched_text_.
  fs::path WorkAndHome(const fs::path& folder) {
    const fs::path profiles = folder / "profiles";
    fs::create_directories(profiles / "work");
    fs::create_directories(profiles / "home");
    WriteOwnConfig(profiles / "work" / "c.json");
    untouched_text_ = ConfigText(environment_, ProdUser("u@example.test", "2999-01-01T00:00:00Z"));
    std::ofstream(profiles / "home" / "c.json") << untouched_text_;
    fs::permissions(profiles / "home" / "c.json", kOwnerRw);
    return profiles;
  }
  // Keys typed at the run's terminal this long after the grant's arrival, and after `when` first
  // holds where given; none: the terminal is closed, as its window is.
  struct Typed {
    int at_ms;
    std::string keys;
    std::function<bool()> when = nullptr;
  };
  // How a case stops its run while the identity provider answers the run's refresh: the times of
  // `signals` and `typed` count from the grant's arrival (and from when their `when` first holds,
  // such as Noted for a stop that must come after the run noted the one before), and the provider
  // answers `answer_ms` after it, and not before each of them was given and the run's standard
  // error says that it noted its stop, so that a run slow to get or note them was still stopped
  // while the provider answered, however slow the machine. The signals of `later` come after the
  // answer, at the events they wait for. Each of them is given before the run ends.
  struct Stop {
    std::vector<vantle::testing::LateSignal> signals = {};
    int answer_ms = 0;
    std::string noted = "Finishing the refresh of the access token";
    std::vector<Typed> typed = {};  // at a terminal of the run's own, where any
    std::vector<vantle::testing::LateSignal> later = {};
    std::vector<std::string> under = {};  // what the case's run goes under, not the one after
    // The refresh token that the provider honours: the run's "r0" is refused where it is another.
    std::string honoured = "r0";
    // Where the configuration is in the case's folder.
    fs::path file = "config.json";
    // Done in the case's folder as the grant arrives, before the times start.
    std::function<void(const fs::path& folder)> arriving = nullptr;
    // The provider answers only once /proc/<pid>/stat says that the run is stopped (SIGSTOP).
    bool answer_once_stopped = false;
    // When not 0: the answer's status line comes at once, and the rest a byte every this many
    // milliseconds.
    int byte_ms = 0;
    // When not 0: the provider is reached through a relay that, from the first signal on, holds
    // what the provider sends on the run's connection, and lets the first this many bytes of it go
    // 7.5 s after that signal and the rest a second later, as a TLS record cut on the wire.
    size_t cut = 0;
    // When not 0: the provider sends this many TLS 1.3 session tickets once the grant has arrived,
    // and none with the handshake.
    int tickets = 0;
    // The run's libcurl is the GnuTLS build.
    bool gnutls = false;
  };
  // Where a stopped run's grant arrival is told, where its standard error is watched, and where
  // its pid is kept.
  fs::path Arrived() const { return dir_ / "grant-arrived"; }
  fs::path RunPid() const { return dir_ / "run.pid"; }
  fs::path RunErr() const { return dir_ / "run.err"; }
  // Whether the stopped run's standard error shows `text` yet.
  std::function<bool()> Noted(std::string text) const {
    return [err = RunErr(), text = std::move(text)] { return Shows(err, text); };
  }
  Prepare StoppedDuringRefresh(Stop stop) {
    return [this, stop](const fs::path& folder) -> std::optional<Setting> {
      const fs::path file = folder / stop.file, arrived = Arrived(), err = RunErr();
      fs::create_directories(file.parent_path());
      WriteOwnConfig(file);
      fs::remove(arrived);
      fs::remove(err);
      Setting s{file, file, {}, nullptr};
      s.control.error_watched = err.string();
      s.control.under = stop.under;
      std::vector<vantle::testing::LateSignal> signals = stop.signals;
      // How many connections the relay cut, where there is one.
      auto cut = std::make_shared<std::atomic<size_t>>(0);
      if (stop.cut > 0) {
        relay_ = std::make_unique<vantle::testing::DelayProxy>(idp_->port(), 0);
        if (relay_->port() == 0) return Unmade("no relay can listen here");
        json environment = environment_;
        environment["auth"]["domain"] = "localhost:" + std::to_string(relay_->port());
        WriteConfig(environment, Account("r0"), file);
        fs::permissions(file, kOwnerRw);
        vantle::testing::DelayProxy* relay = relay_.get();
        auto& first = signals.at(0).then;
        first = [relay, cut, bytes = stop.cut, then = first] {
          *cut =
              relay->Cut(bytes, std::chrono::milliseconds(7500), std::chrono::milliseconds(8500));
          if (then) then();
        };
      }
      if (stop.tickets > 0) idp_->TicketsAfterRequest(stop.tickets);
      // Whether the run has the GnuTLS build loaded, as the grant arrives.
      auto gnutls = std::make_shared<std::optional<bool>>();
      if (stop.gnutls) {
        const fs::path lib = GnuTlsCurl(folder);
        if (lib.empty()) return Unmade("the GnuTLS build of libcurl is not installed here");
        s.env["LD_LIBRARY_PATH"] = lib.string();
        fs::remove(RunPid());
        s.control.pid_file = RunPid().string();
      }
      // Each stop, once given, is counted.
      auto given = std::make_shared<std::atomic<size_t>>(0);
      auto counted = [given, arrived](vantle::testing::LateSignal signal) {
        signal.after = arrived.string();
        signal.then = [given, then = signal.then] {
          if (then) then();
          ++*given;
        };
        return signal;
      };
      for (const auto& signal : signals) s.control.signals.push_back(counted(signal));
      if (!stop.typed.empty()) {
        auto terminal = std::make_shared<vantle::testing::Terminal>();
        if (!terminal->ok()) return Unmade("no pseudo-terminal can be had here");
        s.control.terminal = terminal;
        for (const Typed& typed : stop.typed) {
          s.control.signals.push_back(
              counted({typed.at_ms, 0, {}, false, typed.when, [terminal, typed] {
                         if (typed.keys.empty()) {
                           terminal->Close();
                         } else {
                           terminal->Type(typed.keys);
                         }
                       }}));
        }
      }
      const size_t before_answer = s.control.signals.size();
      for (const auto& signal : stop.later) s.control.signals.push_back(counted(signal));
      const size_t all = s.control.signals.size();
      const fs::path pid = stop.answer_once_stopped ? RunPid() : fs::path();
      if (!pid.empty()) {
        fs::remove(pid);
        s.control.pid_file = pid.string();
      }
      const std::function<void()> hold = [this, folder, arriving = stop.arriving, arrived, err,
                                          given, before_answer, answer_ms = stop.answer_ms,
                                          noted = stop.noted, pid, gnutls, loads = stop.gnutls] {
        if (loads) *gnutls = LoadsGnuTlsCurl();
        if (arriving) arriving(folder);
        std::ofstream(arrived) << "";
        const auto at = std::chrono::steady_clock::now();
        WaitUntil([&] { return *given >= before_answer; }, "the run's stops to be given");
        WaitUntil([&] { return noted.empty() || Shows(err, noted); },
                  "the run to print \"" + noted + "\"");
        if (!pid.empty()) {
          WaitUntil([&] { return vantle::testing::StateOf(pid) == 'T'; }, "the run to be stopped");
        }
        std::this_thread::sleep_until(at + std::chrono::milliseconds(answer_ms));
      };
      // A token honoured is spent as the grant arrives, and a refusal waits as an answer does.
      if (stop.honoured == "r0") {
        provider_->Start("r0", FirstOnly(hold));
        if (stop.byte_ms > 0) provider_->Pace(stop.byte_ms);
      } else {
        auto first = std::make_shared<std::atomic<bool>>(true);
        provider_->Start(stop.honoured, nullptr, 600, [first, hold] {
          if (first->exchange(false)) hold();
          return true;
        });
      }
      s.held = std::shared_ptr<void>(nullptr, [given, all, gnutls, loads = stop.gnutls, cut,
                                               relayed = stop.cut > 0](void*) {
        EXPECT_EQ(*given, all) << "of the stops that the case gives its run, not all were given";
        if (relayed) {
          EXPECT_EQ(*cut, 1u) << "of the connections through the relay, those it cut";
        }
        if (loads) {
          EXPECT_EQ(*gnutls, true) << "the run did not load the GnuTLS build of libcurl";
        }
      });
      return s;
    };
  }
  // The configuration in the case's folder, its identity provider reached through a server that
  // holds the connection's TLS handshake unanswered (silent_): the run gets SIGTERM 0.3 s after it
  // connected, and SIGKILL 0.5 s after that where `killed`, the server being let through to the
  // provider as the SIGTERM comes, as a handshake that was slow goes on. A grant that got through
  // is answered only once the run has ended (RunOver() is made then).
  fs::path RunOver() const { return dir_ / "run-over"; }
  Prepare StoppedInTheHandshake(bool killed) {
    return [this, killed](const fs::path& folder) -> std::optional<Setting> {
      const fs::path file = folder / "config.json", connected = dir_ / "connected",
                     over = RunOver();
      fs::remove(connected);
      fs::remove(over);
      silent_ = std::make_unique<vantle::testing::SilentServer>(idp_->port(), connected.string());
      if (silent_->port() == 0) return Unmade("no server can listen here");
      json environment = environment_;
      environment["auth"]["domain"] = "localhost:" + std::to_string(silent_->port());
      WriteConfig(environment, Account("r0"), file);
      fs::permissions(file, kOwnerRw);
      Setting s{file, file, {}, nullptr};
      s.control.guard_ms = 20000;
      s.control.ended_file = over.string();
      vantle::testing::SilentServer* server = silent_.get();
      s.control.signals = {{300, SIGTERM, connected.string()}};
      if (killed) {
        s.control.signals[0].then = [server] { server->LetThrough(); };
        s.control.signals.push_back({800, SIGKILL, connected.string()});
      }
      provider_->Start(
          "r0", [over] { WaitUntil([&] { return fs::exists(over); }, "the run to be over"); });
      return s;
    };
  }
  // After StoppedInTheHandshake: the run connected once and sent the start of its handshake, no
  // grant reached the provider, and nothing of the run's turn is left beside the file. The server
  // lets the run after through.
  void NothingSentFromTheHandshake(const Setting& s) {
    EXPECT_EQ(silent_->connections(), 1);
    EXPECT_GT(silent_->held(), 0u);
    EXPECT_EQ(idp_->Requests().size(), 0u);
    MadeNothing(s.file.parent_path(), {"config.json"});
    silent_->LetThrough();
  }
  // The configuration in the case's folder's "ro", whose text is kept in untouched_text_, read by
  // `runs` runs one after the other, each in a mount namespace of its own where that folder is
  // mounted read-only; the provider rotates refresh tokens where `rotates` says.
  Prepare OnAReadOnlyMount(int runs, bool rotates) {
    return [this, runs, rotates](const fs::path& folder) -> std::optional<Setting> {
      if (!CanMount()) return Unmade("no mount namespace can be made here");
      const fs::path ro = folder / "ro", file = ro / "config.json";
      fs::create_directories(ro);
      WriteOwnConfig(file);
      untouched_text_ = TextOf(file);
      provider_->Start("r0", nullptr, 600, nullptr, rotates);
      return Setting{file,
                     file,
                     {"/bin/sh", "-c",
                      R"(ro=$1 runs=$2; shift 2
                         while [ "$runs" -gt 0 ]; do
                           /usr/bin/unshare -m /bin/sh -c '
                             mount --bind "$0" "$0" && mount -o remount,ro,bind "$0" || exit 99
                             exec "$@"' "$ro" "$@" || exit $?
                           runs=$((runs - 1))
                         done)",
                      "sh", ro.string(), std::to_string(runs)},
                     nullptr};
    };
  }
  // The configuration, as saved.json in the case's folder holds it, copied with `mode` onto a
  // tmpfs of 64 KiB filled to its last block, which still has inodes to give; what the file there
  // holds after each run is copied back.
  Prepare OnAFullDisk(const std::string& mode) {
    return [this, mode](const fs::path& folder) -> std::optional<Setting> {
      if (!CanMount()) return Unmade("no mount namespace can be made here");
      const fs::path saved = folder / "saved.json", mounted = folder / "disk";
      fs::create_directories(mounted);
      WriteOwnConfig(saved);
      return Setting{saved,
                     mounted / "config.json",
                     {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                      R"(disk=$1 saved=$2 mode=$3; shift 3
                         mount -t tmpfs -o size=64k tmpfs "$disk" || exit 99
                         cp "$saved" "$disk/config.json" && chmod "$mode" "$disk/config.json"
                         dd if=/dev/zero of="$disk/fill" bs=4096 2>/dev/null
                         "$@"; status=$?
                         cat "$disk/config.json" > "$saved"; exit $status)",
                      "sh", mounted.string(), saved.string(), mode},
                     nullptr};
    };
  }

  // A list whose token runs out between its two pages: once its first refresh is saved, `before`
  // is done to the file, the first page is let go, and `after` is done `after_ms` later, as an
  // editor or a move that takes a moment does it while the second page's refresh looks.
  Prepare LetGoBetweenPages(std::function<void(const fs::path& file)> before,
                            std::function<void(const fs::path& file)> after = nullptr,
                            int after_ms = 0) {
    return [this, before, after, after_ms](const fs::path& folder) -> std::optional<Setting> {
      TwoPages();
      const fs::path gate = FirstPageLetGo(), file = folder / "cfg" / "c.json";
      fs::create_directories(file.parent_path());
      fs::permissions(file.parent_path(), fs::perms::owner_all);
      WriteOwnConfig(file);
      provider_->Start("r0", nullptr, 5);
      auto steps = std::make_shared<LetGoSteps>();
      steps->watch = OnceSaved(
          file, [before, after, after_ms, gate, later = &steps->after](const fs::path& f) {
            before(f);
            Touch(gate);
            if (after) later->In(after_ms, [after, f] { after(f); });
          });
      return Setting{file, file, {}, steps};
    };
  }
  // What LetGoBetweenPages keeps up while its run goes: the watch of the file, and the step done
  // afterwards. Both are over once Over is called, as a check that looks at what they did calls
  // it, or once they are dropped.
  struct LetGoSteps {
    Afterwards after;
    std::shared_ptr<void> watch;  // dropped first: what it may yet start is done afterwards
    static void Over(const Setting& s) {
      auto steps = std::static_pointer_cast<LetGoSteps>(s.held);
      steps->watch.reset();
      steps->after.Join();
    }
  };
  // Two profiles of the same login with this run's identity provider as files side by side in
  // `folder`: work (this run's, "r0") in c.json and home (good until 2999) in home.json, whose
  // text is kept in untouched_text_.
  void WorkAndHomeFiles(const fs::path& folder) {
    WriteOwnConfig(folder / "c.json");
    untouched_text_ = ConfigText(environment_, ProdUser("u@example.test", "2999-01-01T00:00:00Z"));
    std::ofstream(folder / "home.json") << untouched_text_;
    fs::permissions(folder / "home.json", kOwnerRw);
  }
  // The configuration in c.json of an ext4 file system of its own, made from what `fill` puts in
  // the case's folder's "seed", in the image file "ext4.img", which each run mounts at "mnt" in a
  // mount namespace of its own, writing the pid of its shell there to "ns-pid" first; `during`,
  // given the case's folder, runs as the provider answers the first refresh. After the run the
  // image is mounted again where it was unmounted meanwhile, and what it holds is copied to "out",
  // where the test finds the configuration.
  Prepare OnAnExt4Image(std::function<void(const fs::path& seed)> fill,
                        std::function<void(const fs::path& folder)> during) {
    return [this, fill, during](const fs::path& folder) -> std::optional<Setting> {
      if (!CanMount()) return Unmade("no mount namespace can be made here");
      if (!fs::exists("/usr/sbin/mkfs.ext4")) return Unmade("mkfs.ext4 is not installed here");
      const fs::path seed = folder / "seed", image = folder / "ext4.img", mnt = folder / "mnt";
      fs::create_directories(seed);
      fs::create_directories(mnt);
      fill(seed);
      std::ofstream(image) << "";
      fs::resize_file(image, 8 << 20);
      const ProgramRun made =
          vantle::testing::RunProgram({"/usr/sbin/mkfs.ext4", "-q", "-F", "-d", seed, image}, {});
      if (made.status != 0) return Unmade("mkfs.ext4 cannot make an image here: " + made.err);
      if (vantle::testing::RunProgram({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                       R"(mount -o loop "$0" "$1" && umount "$1")", image, mnt},
                                      {})
              .status != 0) {
        return Unmade("no loop device can be had here");
      }
      provider_->Start("r0", FirstOnly([during, folder] { during(folder); }));
      return Setting{folder / "out" / "c.json",
                     mnt / "c.json",
                     {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                      R"(image=$1 mnt=$2 out=$3 pid=$4; shift 4
                         mount -o loop "$image" "$mnt" || exit 99
                         echo $$ > "$pid"
                         "$@"; status=$?
                         mountpoint -q "$mnt" || mount -o loop "$image" "$mnt" || exit 98
                         rm -rf "$out" && cp -a "$mnt/." "$out" || exit 97
                         exit $status)",
                      "sh", image.string(), mnt.string(), (folder / "out").string(),
                      (folder / "ns-pid").string()},
                     nullptr};
    };
  }
  // Runs `command` with the shell in `folder`, in the mount namespace of the run that
  // OnAnExt4Image started there; what it printed is thrown where it fails.
  static void InRunsNamespace(const fs::path& folder, const std::string& command) {
    std::string pid = ContentOf(folder / "ns-pid");
    pid.erase(pid.find_last_not_of("\n") + 1);
    const ProgramRun run = vantle::testing::RunProgram(
        {"/usr/bin/nsenter", "-t", pid, "-m", "/bin/sh", "-c", "cd \"$0\" && " + command, folder},
        {});
    if (run.status != 0) {
      throw std::runtime_error(command + " in the run's namespace ended with " +
                               std::to_string(run.status) + ": " + run.err);
    }
  }
  // A configuration of about 2 KB, which saved.json in the case's folder holds, copied readable by
  // all onto a tmpfs of 64 KiB filled until `blocks` blocks of 4 KiB are left free; what the file
  // there holds after each run is copied back.
  Prepare OnATmpfsWithBlocksFree(int blocks) {
    return [this, blocks](const fs::path& folder) -> std::optional<Setting> {
      if (!CanMount()) return Unmade("no mount namespace can be made here");
      const fs::path saved = folder / "saved.json", mounted = folder / "disk";
      fs::create_directories(mounted);
      json config = json::parse(ConfigText(environment_, Account("r0")));
      config["environments"]["pad"] = {{"defaultDomain", ""}};
      const size_t size = config.dump().size();
      config["environments"]["pad"]["defaultDomain"] = std::string(2000 - size, 'p');
      std::ofstream(saved) << config.dump();
      fs::permissions(saved, kOwnerRw);
      untouched_text_ = TextOf(saved);
      EXPECT_EQ(untouched_text_.size(), 2000u);
      return Setting{saved,
                     mounted / "config.json",
                     {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                      R"sh(disk=$1 saved=$2 free=$3; shift 3
                         mount -t tmpfs -o size=64k tmpfs "$disk" || exit 99
                         cp "$saved" "$disk/config.json" && chmod 644 "$disk/config.json" || exit 99
                         dd if=/dev/zero of="$disk/fill" bs=4096 2>/dev/null
                         truncate -s -$((free * 4096)) "$disk/fill" || exit 99
                         [ "$(stat -f -c %S:%a "$disk")" = "4096:$free" ] || exit 98
                         "$@"; status=$?
                         cat "$disk/config.json" > "$saved"; exit $status)sh",
                      "sh", mounted.string(), saved.string(), std::to_string(blocks)},
                     nullptr};
    };
  }
  // The configuration's name in the case's folder holding `text` at the start, read by a run of
  // `--help`, with the user's backup of the file from before in c.json~ (where the test finds the
  // refresh token, which stays good).
  Prepare DamagedAtTheStart(const std::string& text) {
    return [this, text](const fs::path& folder) -> std::optional<Setting> {
      const fs::path file = folder / "c.json", backup = folder / "c.json~";
      WriteOwnConfig(backup);
      std::ofstream(file) << text;
      fs::permissions(file, kOwnerRw);
      return Setting{backup, file, {}, nullptr};
    };
  }

  // The work and home profiles as files side by side, switched by renaming them while the provider
  // answers (`mv c.json work.json && mv home.json c.json`); with `held_by_another`, the run's file
  // is one others may read, which another user holds open from before.
  Prepare FilesSwitchedDuringRefresh(bool held_by_another) {
    return [this, held_by_another](const fs::path& folder) -> std::optional<Setting> {
      WorkAndHomeFiles(folder);
      std::shared_ptr<HeldOpenBy> reader;
      if (held_by_another) {
        fs::permissions(folder / "c.json", kAllRead);
        their_text_ = TextOf(folder / "c.json");
        reader = std::make_shared<HeldOpenBy>(kOther, folder / "c.json");
        if (!reader->holds()) return Unmade("no process of another user can hold the file here");
      }
      provider_->Start("r0", FirstOnly([folder] {
                         Shell(folder, "mv c.json work.json && mv home.json c.json");
                       }));
      return Setting{folder / "work.json", folder / "c.json", {}, reader};
    };
  }
  // After FilesSwitchedDuringRefresh: the other profile's file is as it was, nothing else is left
  // beside the two, the run's own is owner-only, and another user's reader read no new token.
  void AfterFilesSwitched(const Setting& s) {
    if (s.held != nullptr) {
      EXPECT_EQ(std::static_pointer_cast<HeldOpenBy>(s.held)->Reads(), their_text_)
          << "the new tokens reached the descriptor another user held";
    }
    EXPECT_EQ(TextOf(s.path), untouched_text_);
    MadeNothing(s.file.parent_path(), {"c.json", "work.json"});
    OwnerOnly(s);
  }

  // A CA of its own in the case's folder, which signed nothing that the runs reach.
  fs::path OtherCa(const fs::path& folder) {
    const fs::path ca = folder / "other-ca.crt";
    Shell(
        folder,
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.crt -days 2 "
        "-subj /CN=other-ca 2>/dev/null");
    return ca;
  }
  // A folder in the case's folder whose libcurl.so.4 is the GnuTLS build of libcurl, which takes
  // no certificates from memory, for a run's LD_LIBRARY_PATH; empty where that build is not here.
  fs::path GnuTlsCurl(const fs::path& folder) {
    const ProgramRun listed = vantle::testing::RunProgram({"/sbin/ldconfig", "-p"}, {});
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
      const size_t arrow = line.find(" => ");
      if (line.find("libcurl-gnutls.so.4 ") == std::string::npos || arrow == std::string::npos) {
        continue;
      }
      const fs::path lib = folder / "gnutls";
      fs::create_directories(lib);
      fs::create_symlink(line.substr(arrow + 4), lib / "libcurl.so.4");
      return lib;
    }
    return {};
  }
  // The run's configuration in the case's folder, each run with `env`, where SSL_CERT_FILE and
  // SSL_CERT_DIR are empty unless it gives them (the test's own environment may set them), and,
  // without the tests' own CA file for the provider, as a user's run has it, where `hook` is
  // empty; the pid of the run is kept in RunPid().
  Setting TrustedBy(const fs::path& folder, std::map<std::string, std::string> env,
                    const std::string& hook = "") {
    const fs::path file = folder / "config.json";
    WriteOwnConfig(file);
    env.insert({{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}});
    env["VANTLE_E2E_IDP_CA_FILE"] = hook;
    Setting s{file, file, {}, nullptr};
    s.env = std::move(env);
    fs::remove(RunPid());
    s.control.pid_file = RunPid().string();
    return s;
  }
  // The run's configuration as TrustedBy has it with the variables that `env` gives (told the
  // case's folder), through libcurl built with GnuTLS where `gnutls`, in a mount namespace of the
  // run's own where the HTTP library's own bundle and folder (/etc/ssl/certs) hold the provider's
  // CA and nothing else.
  Prepare BesideTheLibrarysOwn(
      std::function<std::map<std::string, std::string>(const fs::path& folder)> env, bool gnutls) {
    return [this, env, gnutls](const fs::path& folder) -> std::optional<Setting> {
      if (!CanMount()) return Unmade("no mount namespace can be made here");
      if (!fs::is_directory("/etc/ssl/certs")) return Unmade("/etc/ssl/certs is not here");
      const fs::path lib = gnutls ? GnuTlsCurl(folder) : fs::path();
      if (gnutls && lib.empty()) return Unmade("the GnuTLS build of libcurl is not installed here");
      const fs::path builtin = folder / "builtin";
      fs::create_directories(builtin);
      fs::copy_file(Ca(), builtin / "ca-certificates.crt");
      Shell(builtin,
            "ln -s ca-certificates.crt \"$(openssl x509 -hash -noout -in "
            "ca-certificates.crt).0\"");
      std::map<std::string, std::string> given = env(folder);
      if (gnutls) given["LD_LIBRARY_PATH"] = lib.string();
      Setting s = TrustedBy(folder, given);
      s.wrapper = {"/usr/bin/unshare",
                   "-m",
                   "/bin/sh",
                   "-c",
                   R"(mount --bind "$0" /etc/ssl/certs || exit 99; exec "$@")",
                   builtin.string()};
      return s;
    };
  }
  // A file of 17 MiB, past the bound of each file of the system's store, that takes no room.
  static void PastTheBound(const fs::path& file) {
    std::ofstream(file).flush();
    fs::resize_file(file, 17 << 20);
  }
  // Whether the run whose pid RunPid() holds has the GnuTLS build of libcurl loaded.
  bool LoadsGnuTlsCurl() const {
    std::string pid;
    std::ifstream(RunPid()) >> pid;
    return Shows("/proc/" + pid + "/maps", "libcurl-gnutls");
  }
  // The provider notes, as the first grant arrives, whether the run has the GnuTLS build of
  // libcurl loaded, into what the setting holds; GnuTlsLoaded checks it afterwards.
  void NoteGnuTlsLoad(Setting& s) {
    auto loaded = std::make_shared<bool>(false);
    provider_->Start("r0", FirstOnly([this, loaded] { *loaded = LoadsGnuTlsCurl(); }));
    s.held = loaded;
  }
  static void GnuTlsLoaded(const Setting& s) {
    EXPECT_TRUE(*std::static_pointer_cast<bool>(s.held))
        << "the run did not load the GnuTLS build of libcurl";
  }

  // Where a run held by GatedReads stands at one of its stops: which it is of the stops in the
  // plan's turn before the identity provider answered (the turn's lock is there), and of those
  // after the answer, counted from 0; -1 where it is none of them.
  struct Gate {
    int in_plan = -1;
    int after = -1;
  };
  // The run's configuration in config.json of the case's folder, the run stopped after each close
  // of the file (each read of it ends with one) while `at` is done, given the file and where the
  // run stands, and then let go. The time of the last stop before the plan's turn, just after the
  // plan's moment began, is told by the birth of PlanBegun().
  Prepare GatedReads(std::function<void(const fs::path& file, const Gate& gate)> at) {
    return [this, at](const fs::path& folder) -> std::optional<Setting> {
      if (!CanTrace()) return Unmade("strace cannot trace a run here");
      const fs::path file = folder / "config.json", lock = folder / ".config.json.lock";
      WriteOwnConfig(file);
      fs::remove(PlanBegun());
      auto in_plan = std::make_shared<int>(0), after = std::make_shared<int>(0);
      auto gate = std::make_shared<ClosesGated>(
          file, dir_ / "gate.strace",
          [this, at, file, lock, in_plan, after, begun = PlanBegun()](int) {
            Gate g;
            if (provider_->answered()) {
              g.after = (*after)++;
            } else if (fs::exists(lock)) {
              g.in_plan = (*in_plan)++;
            } else {
              fs::remove(begun);
              Touch(begun);
            }
            at(file, g);
          });
      Setting s{file, file, {}, gate};
      s.control.under = gate->Under();
      s.control.ended_file = RunEnded().string();
      fs::remove(RunEnded());
      return s;
    };
  }
  fs::path PlanBegun() const { return dir_ / "plan-begun"; }
  fs::path RunEnded() const { return dir_ / "run-ended"; }
  // The user's `jq` + `mv` edit of the run's environment, giving the service `service` an
  // endpoint of its own, numbered `n`.
  static Edit EndpointOf(const std::string& service, int n) {
    return [service, n](json& e, const fs::path&) {
      e["endpointConfigs"][service] = {{"endpoint", "127.0.0.1:" + std::to_string(1000 + n)}};
    };
  }
  // Root's run, as `sudo -E` makes it, on the user's configuration in the user's own folder,
  // with permission bits `mode`, beside a staging file of the user's that a root run killed on
  // its way left (root gives the user what it stages for them).
  Prepare BesideRootsLeftover(fs::perms mode) {
    return [this, mode](const fs::path& folder) -> std::optional<Setting> {
      const fs::path file = folder / "config.json", staging = folder / ".config.json.saving";
      WriteOwnConfig(file);
      fs::permissions(file, mode);
      std::ofstream(staging) << "left by a root run killed on its way";
      fs::permissions(staging, kOwnerRw);
      for (const fs::path& users : {folder, file, staging}) {
        EXPECT_EQ(chown(users.c_str(), kOther, kOther), 0);
      }
      return Setting{file, file, {}, nullptr};
    };
  }
  // Nothing but the file is beside it, and it is the user's, owner-only.
  static void UsersAlone(const Setting& s) {
    MadeNothing(s.file.parent_path(), {s.file.filename().string()});
    struct stat st {};
    ASSERT_EQ(stat(s.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOther);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Two profiles of the same login, work (the run's, "r0") in c.json and home in home.json, in
  // the folder "sub" of the case's folder, which the user (another than root) may write and
  // search but not list; `command` runs in the case's folder while the provider answers. The
  // run's file's text is kept in their_text_, home's in untouched_text_.
  Prepare InAFolderNotListed(const std::string& command, const fs::path& kept) {
    return [this, command, kept](const fs::path& folder) -> std::optional<Setting> {
      const fs::path sub = folder / "sub";
      fs::create_directories(sub);
      WorkAndHomeFiles(sub);
      their_text_ = TextOf(sub / "c.json");
      for (const fs::path& users : {sub, sub / "c.json", sub / "home.json"}) {
        EXPECT_EQ(chown(users.c_str(), kOther, kOther), 0);
      }
      fs::permissions(sub, fs::perms::owner_write | fs::perms::owner_exec);
      provider_->Start("r0", FirstOnly([folder, command] { Shell(folder, command); }));
      return Setting{folder / kept, sub / "c.json", as_other_, nullptr};
    };
  }

  const std::vector<std::string> as_other_{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups"};
  std::unique_ptr<vantle::testing::HttpsStub> idp_;
  std::unique_ptr<RotatingProvider> provider_;
  json environment_;
  std::unique_ptr<FolderWatch> watched_;  // the folder that a case watches while its runs go
  std::unique_ptr<vantle::testing::SilentServer> silent_;  // an identity provider's hung handshake
  std::unique_ptr<vantle::testing::DelayProxy> relay_;     // between the run and the provider
  std::unique_ptr<vantle::testing::LockHolder> holder_;    // a lock that a case takes meanwhile
  std::string their_text_;      // what the file of theirs that a case points at holds
  std::string untouched_text_;  // what a file that the case's runs must leave alone holds
  std::string unmade_;          // why the case cannot be made on this machine
  bool two_pages_ = false;      // the case's peer is TwoPages'
  bool between_pages_ = false;  // and the case does something between them
};

std::vector<RotatedRefresh::Case> RotatedRefresh::Cases() {
  const std::string refreshed = kRefreshed;
  const std::string not_refreshed =
      "rpc error: code = Unauthenticated desc = access token not refreshed: ";
  const std::string saving = not_refreshed + "write ";
  const std::string saving_end = ": another run of this user has been saving it for 3 seconds\n";
  const std::string refreshing =
      not_refreshed + "another run of this user has been refreshing it in ";
  const std::string refreshing_end = " for the whole --timeout\n";
  const uid_t me = geteuid();
  const std::string not_saved = "WARNING: Failed to save config: write ";
  const std::string gone_end = ": the file is gone, and its folder is another user's\n";
  const std::string theirs_end = ": the file is another user's\n";
  const std::string stream_end =
      ": the configuration was read from a stream, which cannot be written back\n";
  const std::vector<std::string> list{"v1alpha2", "list", "probes", "-o", "json"};
  const Check owner_only = OwnerOnly;
  // Edits of the settings that say where and how the services are reached, which leave the
  // identity provider as it was: merged, and the new token kept.
  const Edit another_endpoint = [](json& e, const fs::path&) {
    e["endpointConfigs"]["audit"] = {{"endpoint", "127.0.0.1:1"}};
  };
  const Edit empty_options = [](json& e, const fs::path&) {
    e["defaultGrpcOptions"] = json::object();
  };
  const Edit keep_alive = [](json& e, const fs::path&) {
    e["defaultGrpcOptions"] = {{"withKeepAlive", true}};
  };
  const Edit ca_moved = [this](json& e, const fs::path& folder) {
    const fs::path copy = folder / "ca-copy.crt";
    if (!fs::exists(copy)) fs::copy_file(Ca(), copy);
    e["endpointConfigs"]["sentrel"]["tlsConfig"]["caCertFile"] = copy.string();
  };
  // Another identity provider: refused before it is asked, the file left as the user wrote it.
  const Edit another_domain = [](json& e, const fs::path&) {
    e["auth"]["domain"] = "login.example.invalid";
  };
  const std::string another_configuration = ": the file now holds another configuration\n";
  const Check untouched_by_root = [this](const Setting& s) { UntouchedByRoot(s); };
  const std::function<json()> another_login = [this] { return AnotherLogin(); };
  const std::function<json()> another_account_name = [this] { return AnotherAccountName(); };
  const Check prod_left_alone = [this](const Setting& s) { ProdLeftAlone(s); };
  const std::string account_gone =
      "/config.json: the file no longer holds the account \"a\" of u@example.test\n";
  const std::string paired_elsewhere =
      ": the file pairs the account \"a\" with another identity provider\n";
  // The case's folder as the messages name it: in a fixture that is never set up, where only the
  // names of the cases count, it means nothing.
  const fs::path at = CaseFolder();
  const std::string not_saved_at = "WARNING: Failed to save config: ";
  const std::string read_only = ": Read-only file system\n";
  // Where the new tokens went where the user would not look, and why they did not go where the
  // name leads.
  const auto moved_to = [](const fs::path& where, const std::string& why) {
    return "WARNING: the configuration's folder was moved: the new tokens were saved in " +
           where.string() + ", where the file was read (" + why + ")\n";
  };
  const auto renamed_to = [](const fs::path& where, const std::string& why) {
    return "WARNING: the configuration file was renamed: the new tokens were saved in " +
           where.string() + ", the file that was read (" + why + ")\n";
  };
  const auto unreachable = [](const std::string& why) {
    return "WARNING: the configuration's folder can no longer be reached from here: the new tokens "
           "were saved in the folder the file was read from (" +
           why + ")\n";
  };
  const std::string moved_away = ": the folder the file was read from was moved";
  const std::string roots_not_nobodys = "root's, not nobody's, whose configuration this run read";
  const std::string refreshed_in_mine =
      "WARNING: the configuration is no longer at " + (at / "user" / "config.json").string() +
      ": the access token is refreshed in " + (at / "user" / "mine.json").string() +
      ", where this run last saved it\n";
  const std::string read_gone = "; and the file that was read is gone\n";
  const Check after_folder_command = AfterFolderCommand;
  const Check files_switched = [this](const Setting& s) { AfterFilesSwitched(s); };
  const std::string finishing_then =
      "Finishing the refresh of the access token, then stopping; a new token, if the provider "
      "gives one, goes into the configuration file";
  const std::string finishing =
      finishing_then +
      " (interrupt again, half a second or more after this one, to stop at once, which may lose "
      "the login)\n";
  const std::string finishing_terminated =
      finishing_then +
      " (press Ctrl-C twice, half a second apart, to stop at once, which may lose the login)\n";
  const std::string saved_in =
      "The new tokens were saved in " + (at / "config.json").string() + "\n";
  const std::string stopped =
      "Stopped during the refresh of the access token: the identity provider may have spent the "
      "refresh token that the configuration file keeps, and the login may be lost\n";
  const std::string another_profiles =
      "the file holds a record of the account \"a\" that this run never held: it is another "
      "profile's";
  // An editor's save in place of the buffer it read at the start, once the file was truncated.
  const std::function<void(const fs::path&)> truncated = [](const fs::path& f) {
    std::ofstream(f, std::ios::trunc).close();
  };
  const std::function<void(const fs::path&)> written_back = [this](const fs::path& f) {
    std::ofstream(f, std::ios::trunc) << ConfigText(environment_, Account("r0"));
  };
  const Check editor_done = [](const Setting& s) {
    LetGoSteps::Over(s);
    OwnerOnly(s);
  };
  // A file others may read of about 2 KB on a tmpfs with `blocks` blocks free: one is refused
  // before the provider, and nothing is spent; more are served and kept.
  const auto on_a_tmpfs = [this, at, refreshed, not_refreshed](const std::string& free,
                                                               int blocks) {
    const std::string what = "a file others may read of 2 KB on a tmpfs with " + free +
                             (blocks == 1 ? " block" : " blocks") + " free";
    if (blocks == 1) {
      return Case{what,
                  false,
                  OnATmpfsWithBlocksFree(blocks),
                  1,
                  1,
                  not_refreshed + "write " + (at / "disk" / "config.json").string() +
                      ": No space left on device\n",
                  ": No space left on device\n",
                  0,
                  false,
                  [this](const Setting& s) { EXPECT_EQ(TextOf(s.file), untouched_text_); },
                  {},
                  0,
                  false};
    }
    return Case{what, false, OnATmpfsWithBlocksFree(blocks), 1, 0, refreshed, refreshed, 1, true};
  };
  const std::string not_answered =
      "The identity provider has not answered: interrupt again, half a second or more after the "
      "first, to stop at once, which may lose the login\n";
  // What the first interrupt after a terminate says: the first of the two presses.
  const std::string still_finishing =
      "Still finishing the refresh of the access token (interrupt again, half a second or more "
      "after this one, to stop at once, which may lose the login)\n";
  // How a run says that it noted a stop: what stops it at once.
  const auto finishing_for = [finishing, finishing_terminated](int signal) {
    return signal == SIGINT || signal == SIGQUIT ? finishing : finishing_terminated;
  };
  // A run stopped during the exchange as `stop` says, first by `signal`, which keeps the new
  // token, says where, and ends by that signal soon after the provider's answer (or exits with
  // `status`, where what it runs under ends so); what it says of a later stop, `later_noted`,
  // comes before the refresh.
  const auto kept_after = [this, refreshed, finishing_for, saved_in](
                              const std::string& what, Stop stop, int signal, int status = -1,
                              int tries = 1, const std::string& later_noted = "") {
    return Case{.what = what,
                .prepare = StoppedDuringRefresh(std::move(stop)),
                .runs = 1,
                .status = status,
                .err = finishing_for(signal) + later_noted + refreshed + saved_in,
                .ends = saved_in,
                .refreshes = 1,
                .kept = true,
                .signal = status == -1 ? signal : 0,
                .answered_ms = 1000,
                .tries = tries};
  };
  using vantle::testing::LateSignal;
  // Two hang-ups `apart_ms` apart, as a terminal closed delivers them: the kernel's to the process
  // group, and then the one that the shell forwards to its jobs.
  const auto two_hang_ups = [kept_after](const std::string& what, int apart_ms) {
    return kept_after(what,
                      Stop{{LateSignal{100, SIGHUP, {}, true}, {100 + apart_ms, SIGHUP}}, 500},
                      SIGHUP, -1, 10);
  };
  // A start script that forwards SIGTERM to the program it started, and ends as the program ended.
  const std::vector<std::string> start_script = {"/bin/sh", "-c", R"("$@" & pid=$!
      trap 'kill -TERM "$pid"' TERM
      while kill -0 "$pid" 2>/dev/null; do wait "$pid" 2>/dev/null; status=$?; done
      if [ "$status" -gt 128 ]; then trap - TERM; kill -$((status - 128)) $$; fi
      exit "$status")",
                                                 "start"};
  const std::string refused =
      "rpc error: code = Unauthenticated desc = oauth2: cannot fetch token: 400\nResponse: "
      "{\"error\":\"invalid_grant\"}\n";
  // What a run says where the identity provider's certificate is not trusted: nothing was sent.
  const std::string untrusted =
      "rpc error: code = Unauthenticated desc = oauth2: cannot fetch token: Post "
      "\"https://localhost:";
  const std::string untrusted_end =
      "/oauth/token\": SSL peer certificate or SSH remote key was not OK\n";
  // SSL_CERT_FILE naming a bundle without the provider's CA, which the HTTP library's own bundle
  // and folder hold (in a mount namespace of the run's own), through libcurl built with OpenSSL,
  // or with GnuTLS: the store stays as narrow as the user made it, and the refusal names it.
  const auto trusted_narrowly = [this, untrusted, untrusted_end](bool gnutls) {
    return Case{
        .what = std::string("SSL_CERT_FILE naming a bundle without the identity provider's CA, "
                            "which the HTTP library's own bundle and folder hold") +
                (gnutls ? ", through libcurl built with GnuTLS" : ""),
        .prepare = BesideTheLibrarysOwn(
            [this](const fs::path& folder) {
              return std::map<std::string, std::string>{
                  {"SSL_CERT_FILE", OtherCa(folder).string()}};
            },
            gnutls),
        .runs = 1,
        .status = 1,
        .err = untrusted,
        .ends = untrusted_end.substr(0, untrusted_end.size() - 1) +
                " (the identity provider is trusted by the certificates that SSL_CERT_FILE=" +
                (CaseFolder() / "other-ca.crt").string() + " names)\n",
        .refreshes = 0,
        .kept = false,
        .again = false};
  };
  // SSL_CERT_FILE and SSL_CERT_DIR naming a store that gives no certificate (a file and a folder
  // that are not there, an empty file), which the calls read as an empty pool: the provider is
  // trusted, as where neither is set, by the HTTP library's own bundle and folder, which hold its
  // CA.
  using Names = std::function<std::map<std::string, std::string>(const fs::path& folder)>;
  const auto trusted_by_the_librarys_own = [this](const std::string& what, bool gnutls,
                                                  Names names) {
    return Case{.what = what + ", the identity provider's CA in the HTTP library's own store" +
                        (gnutls ? ", through libcurl built with GnuTLS" : ""),
                .prepare = [this, gnutls, names](const fs::path& folder) -> std::optional<Setting> {
                  std::optional<Setting> s = BesideTheLibrarysOwn(names, gnutls)(folder);
                  if (s && gnutls) NoteGnuTlsLoad(*s);
                  return s;
                },
                .runs = 1,
                .status = 0,
                .err = kRefreshed,
                .ends = kRefreshed,
                .refreshes = 1,
                .kept = true,
                .check =
                    [gnutls](const Setting& s) {
                      if (gnutls) GnuTlsLoaded(s);
                    }};
  };
  const Names missing_file_and_folder = [](const fs::path& folder) {
    return std::map<std::string, std::string>{
        {"SSL_CERT_FILE", (folder / "nonexistent.pem").string()},
        {"SSL_CERT_DIR", (folder / "nonexistent.d").string()}};
  };
  const Names empty_file = [](const fs::path& folder) {
    std::ofstream(folder / "empty.pem").flush();
    return std::map<std::string, std::string>{{"SSL_CERT_FILE", (folder / "empty.pem").string()}};
  };
  const std::string missing_file_and_folder_named =
      "SSL_CERT_FILE and SSL_CERT_DIR naming a missing file and folder";
  const auto through = [](bool gnutls) {
    return std::string(gnutls ? ", through libcurl built with GnuTLS" : "");
  };
  // The provider's answer cut on the wire after a terminate: its first `cut` bytes (10: a TLS
  // record's header and the start of its body; 60; 5: the header alone) reach the run 7.5 s after
  // the terminate, and the rest a second later. The bytes that came are an answer under way at the
  // bound, which is read and kept.
  const auto cut_answer = [this, through, finishing_terminated, refreshed, saved_in](size_t cut,
                                                                                     bool gnutls) {
    return Case{.what =
                    "a terminate during the refresh, then the provider's answer cut on the "
                    "wire, its first " +
                    std::to_string(cut) +
                    " bytes 7.5 s after the terminate and the rest a second later" +
                    through(gnutls),
                .prepare = StoppedDuringRefresh(Stop{
                    .signals = {{100, SIGTERM}}, .answer_ms = 300, .cut = cut, .gnutls = gnutls}),
                .runs = 1,
                .status = -1,
                .err = finishing_terminated + refreshed + saved_in,
                .ends = saved_in,
                .refreshes = 1,
                .kept = true,
                .signal = SIGTERM,
                .signalled_ms = 10000};
  };
  // A TLS 1.3 provider that sends two session tickets once the grant has arrived, over HTTP/1.1
  // alone, and nothing more until the run has said what it says; the stop comes 0.1 s after them.
  const auto tickets_sent = [this](const Setting&) {
    const std::vector<vantle::testing::HttpsStub::Request> requests = idp_->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].tls, "TLSv1.3");
    EXPECT_EQ(requests[0].tickets, 2);
    EXPECT_EQ(requests[0].offered, std::vector<std::string>{"http/1.1"});
  };
  // The tickets are no answer: after a terminate, the run ends at the bound, and not a second later
  // (within 8.6 s of the terminate, which leaves a loaded machine 0.6 s to end it, and the second
  // more 0.4 s to show).
  const auto tickets_then_terminate = [this, through, tickets_sent, finishing_terminated,
                                       stopped](bool gnutls) {
    return Case{.what =
                    "a terminate after a TLS 1.3 provider's session tickets, with a provider "
                    "that sends nothing more" +
                    through(gnutls),
                .prepare = StoppedDuringRefresh(Stop{.signals = {{100, SIGTERM}},
                                                     .noted = "Stopped during the refresh",
                                                     .tickets = 2,
                                                     .gnutls = gnutls}),
                .runs = 1,
                .status = -1,
                .err = finishing_terminated + stopped,
                .ends = stopped,
                .refreshes = 1,
                .kept = false,
                .check = tickets_sent,
                .again = false,
                .signal = SIGTERM,
                .signalled_ms = 8600};
  };
  // ... and after an interrupt, the run says 8 s later that the provider has not answered, which
  // then answers.
  const auto tickets_then_interrupt = [this, through, tickets_sent, finishing, not_answered,
                                       refreshed, saved_in](bool gnutls) {
    return Case{
        .what =
            "an interrupt after a TLS 1.3 provider's session tickets, with a provider "
            "that answers once the run says that it has not" +
            through(gnutls),
        .prepare = StoppedDuringRefresh(Stop{.signals = {{100, SIGINT}},
                                             .noted = "The identity provider has not answered",
                                             .tickets = 2,
                                             .gnutls = gnutls}),
        .runs = 1,
        .status = -1,
        .err = finishing + not_answered + refreshed + saved_in,
        .ends = saved_in,
        .refreshes = 1,
        .kept = true,
        .check = tickets_sent,
        .signal = SIGINT,
        .answered_ms = 1000};
  };
  return {
      // The staged copy finds no room, and the file's own blocks take the new content.
      {"a full disk with inodes left", false, OnAFullDisk("600"), 1, 0, refreshed, refreshed, 1,
       true},
      // The turn cannot be had within its bound: nothing is refreshed, so the refresh token
      // in the file stays good for the run after.
      {"another run of the user stopped inside its save",
       false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path file = folder / "config.json";
         WriteConfig(environment_, Account("r0"), file);
         auto holder = std::make_shared<vantle::testing::LockHolder>(
             geteuid(), std::vector<std::string>{(folder / ".config.json.lock").string()});
         if (!holder->holds()) return Unmade("no process can hold the lock here");
         return Setting{file, file, {}, holder};
       },
       1,
       1,
       refreshing,
       refreshing_end,
       0,
       false,
       nullptr,
       {"v1alpha2", "get-test-probe", kProbe, "--timeout", "1s"},
       5},
      // Where the folder takes no lock file, saves in place take turns on the file's own lock.
      {"another run of the user stopped inside a save in place, in a folder it may not write", true,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path file = folder / "config.json";
         WriteOwnConfig(file);
         EXPECT_EQ(chown(file.c_str(), kOther, kOther), 0);
         auto holder = std::make_shared<vantle::testing::LockHolder>(
             kOther, std::vector<std::string>{file.string()});
         if (!holder->holds()) return Unmade("no process can hold the lock here");
         return Setting{file, file, as_other_, holder};
       },
       1, 1, saving, saving_end, 0, false},
      // One run refreshes; the others, waiting for the turn, take the token it saved.
      {"runs at once", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path file = folder / "config.json";
         WriteOwnConfig(file);
         return Setting{file, file, {}, nullptr};
       },
       8, 0, refreshed, refreshed, 1, true},
      // The others wait for the one refresh as long as their connection may take.
      {"runs at once, with a provider slower than a save", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path file = folder / "config.json";
         WriteOwnConfig(file);
         provider_->Start("r0", [] { std::this_thread::sleep_for(std::chrono::seconds(4)); });
         return Setting{file, file, {}, nullptr};
       },
       3, 0, refreshed, refreshed, 1, true},
      // The user's own file, however it got under the name, takes the new token.
      {"a copy of the file moved in between two pages", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         TwoPages();
         const fs::path file = folder / "config.json";
         WriteOwnConfig(file);
         provider_->Start("r0", nullptr, 5);
         return Setting{file, file, {}, OnceSaved(file, Rewritten)};
       },
       1, 0, refreshed + refreshed, refreshed, 2, true, owner_only, list},
      {"a copy of the file moved in during the refresh", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path file = folder / "config.json";
         WriteOwnConfig(file);
         provider_->Start("r0", [file] { Rewritten(file); });
         return Setting{file, file, {}, nullptr};
       },
       1, 0, refreshed, refreshed, 1, true, owner_only},
      // Another profile linked in the configuration's place between two pages: the run in
      // the first profile takes nothing from it and writes nothing into it, whatever the
      // other's token.
      {"another profile linked in between two pages, its access token still good", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         TwoPages();
         auto [staging, prod] = Profiles(folder, "e", "2999-01-01T00:00:00Z");
         provider_->Start("r0", nullptr, 5);
         return Setting{staging,
                        folder / "config.json",
                        {},
                        OnceSaved(staging, [folder, prod = prod](const fs::path&) {
                          Repoint(folder / "config.json", prod);
                        })};
       },
       1, 1, refreshed, ": the file now holds another configuration\n", 1, false,
       [this](const Setting& s) {
         NothingOfProd();
         EXPECT_EQ(Stored(s.file), provider_->last());
       },
       list},
      {"another profile copied over the file between two pages, its token run out", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         TwoPages();
         auto [staging, prod] = Profiles(folder, "prod", "1970-01-01T00:16:40Z");
         provider_->Start("r0", nullptr, 5);
         return Setting{staging,
                        folder / "config.json",
                        {},
                        OnceSaved(staging, [prod = prod](const fs::path& file) {
                          fs::copy_file(prod, file, fs::copy_options::overwrite_existing);
                        })};
       },
       1, 1, refreshed, ": the file now holds another configuration\n", 1, false,
       [this](const Setting& s) {
         NothingOfProd();
         EXPECT_EQ(Stored(s.file), "PROD-REFRESH");
       },
       list},
      // Another context of the same file made active between two pages: the environment_
      // the run works in is still there, and its account still takes the new token.
      {"another context of the same file made active between two pages", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         TwoPages();
         const fs::path file = folder / "config.json";
         WriteOwnConfig(file);
         provider_->Start("r0", nullptr, 5);
         return Setting{file, file, {}, OnceSaved(file, [](const fs::path& f) {
                          json config = json::parse(ContentOf(f));
                          config["environments"]["prod"] = {{"defaultDomain", "prod.invalid"}};
                          config["contexts"]["p"] = {{"selectedEnvName", "prod"}};
                          config["activeContextName"] = "p";
                          std::ofstream(f, std::ios::trunc) << config.dump();
                        })};
       },
       1, 0, refreshed + refreshed, refreshed, 2, false,
       [this](const Setting& s) {
         EXPECT_EQ(Stored(s.file), provider_->last());
         OwnerOnly(s);
       },
       list},
      // A file at the name that is not this version's configuration is left as written: the
      // refresh serves the run, and the run says why it was not kept.
      {"a newer version's configuration written during the refresh", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path file = folder / "config.json";
         WriteConfig(environment_, Account("r0"), file);
         provider_->Start(
             "r0", [file] { std::ofstream(file, std::ios::trunc) << R"({"configVersion":"3"})"; });
         return Setting{file, file, {}, nullptr};
       },
       1, 0, refreshed + not_saved, ": the file is not a configuration of version 2\n", 1, false,
       [this](const Setting& s) {
         EXPECT_EQ(*vantle::platform::ReadFileOrError(s.file.string()), R"({"configVersion":"3"})");
       }},
      {"a half-finished edit during the refresh", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path file = folder / "config.json";
         WriteConfig(environment_, Account("r0"), file);
         provider_->Start("r0", [file] {
           std::ofstream(file, std::ios::trunc) << R"({"configVersion": "2", "acc)";
         });
         return Setting{file, file, {}, nullptr};
       },
       1, 0, refreshed + not_saved, ": the file does not parse as a configuration\n", 1, false,
       [this](const Setting& s) {
         EXPECT_EQ(*vantle::platform::ReadFileOrError(s.file.string()),
                   R"({"configVersion": "2", "acc)");
       }},
      // Root's own configuration read through the user's link under sudo: the user points
      // the link at a file of root's that is no configuration, which stays as it was, while
      // the new tokens go into the file the run read.
      {"root's configuration through the user's link, pointed at a system file meanwhile", true,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path user = folder / "user", file = folder / "root.json",
                        system = folder / "passwd", link = user / "config.json";
         fs::create_directories(user);
         EXPECT_EQ(chown(user.c_str(), kOther, kOther), 0);
         WriteOwnConfig(file);
         std::ofstream(system) << "root:x:0:0:root:/root:/bin/bash\n";
         fs::permissions(system, fs::perms::owner_read | fs::perms::owner_write |
                                     fs::perms::group_read | fs::perms::others_read);
         fs::create_symlink(file, link);
         provider_->Start("r0", [link, system] { Repoint(link, system); });
         return Setting{file, link, {}, nullptr};
       },
       1, 0, refreshed, refreshed, 1, true,
       [this](const Setting& s) {
         const fs::path system = s.file.parent_path() / "passwd";
         EXPECT_EQ(TextOf(system), "root:x:0:0:root:/root:/bin/bash\n");
         struct stat st {};
         ASSERT_EQ(stat(system.c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, 0u);
         EXPECT_EQ(st.st_mode & 0777, 0644u);
         Repoint(s.path, s.file);  // for the run after
       }},
      // A configuration through an open descriptor is a stream, whatever is open there: a
      // shell's here-document of more than 64 KiB is a deleted file, and so is a file read
      // through a descriptor and removed.
      {"a here-document of more than 64 KiB", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         std::string text = ConfigText(environment_, Account("r0"));
         text.resize(100 << 10, ' ');
         const fs::path tmp = folder / "tmp";
         fs::create_directories(tmp);
         Setting setting{
             {},
             "/dev/stdin",
             {"/bin/bash", "-c",
              "exec \"$@\" <<'END_OF_CONFIGURATION'\n" + text + "\nEND_OF_CONFIGURATION\n", "bash"},
             nullptr};
         setting.env["TMPDIR"] = tmp.string();
         return setting;
       },
       1, 0, refreshed + not_saved, stream_end, 1, false,
       [this](const Setting&) {
         MadeNothing(CaseFolder(), {"tmp"});
         MadeNothing(CaseFolder() / "tmp", {});
       }},
      {"a removed file read through /dev/fd/3", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path file = folder / "config.json";
         WriteConfig(environment_, Account("r0"), file);
         return Setting{
             {},
             "/dev/fd/3",
             {"/bin/bash", "-c", R"(exec 3<"$0" && rm "$0" && exec "$@")", file.string()},
             nullptr};
       },
       1, 0, refreshed + not_saved, stream_end, 1, false,
       [this](const Setting&) { MadeNothing(CaseFolder(), {}); }},
      // A lock name under which the user put another name of a file of root's: root's run
      // leaves that file root's, and goes on without the lock.
      {"a file of root's linked under the lock's name beside the user's file", true,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path file = folder / "config.json", secret = dir_ / "secret";
         WriteOwnConfig(file);
         EXPECT_EQ(chown(file.c_str(), kOther, kOther), 0);
         EXPECT_EQ(chown(folder.c_str(), kOther, kOther), 0);
         std::ofstream(secret) << "secret";
         fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
         fs::create_hard_link(secret, folder / ".config.json.lock");
         return Setting{file, file, {}, nullptr};
       },
       1, 0, refreshed, refreshed, 1, true,
       [this](const Setting& s) {
         const fs::path secret = dir_ / "secret";
         struct stat st {};
         ASSERT_EQ(stat(secret.c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, 0u);
         EXPECT_EQ(st.st_gid, 0u);
         EXPECT_EQ(st.st_mode & 0777, 0600u);
         EXPECT_EQ(*vantle::platform::ReadFileOrError(secret.string()), "secret");
         struct stat file {};
         ASSERT_EQ(stat(s.file.c_str(), &file), 0);
         EXPECT_EQ(file.st_uid, kOther);
         fs::remove(s.file.parent_path() / ".config.json.lock");
         fs::remove(secret);
       }},
      // Read from a pipe, the configuration has nowhere to go back to, and the run says so.
      {"a configuration read from a pipe", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path file = folder / "config.json";
         WriteConfig(environment_, Account("r0"), file);
         Setting setting{{}, "/dev/fd/3", {}, nullptr};
         setting.control.pipes[3].text = *vantle::platform::ReadFileOrError(file.string());
         fs::remove(file);
         return setting;
       },
       1, 0, refreshed + not_saved, stream_end, 1, false},
      // Made anew in the user's own folder, as a save makes a missing file.
      {"the file removed between two pages", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         TwoPages();
         const fs::path file = folder / "config.json";
         WriteOwnConfig(file);
         provider_->Start("r0", nullptr, 5);
         return Setting{file, file, {}, OnceSaved(file, [](const fs::path& f) { fs::remove(f); })};
       },
       1, 0, refreshed + refreshed, refreshed, 2, true, owner_only, list},
      // Not in another user's folder: the second page is refused before its refresh.
      {"root's file in another user's folder, removed by that user between two pages", true,
       [this](const fs::path& folder) -> std::optional<Setting> {
         TwoPages();
         const fs::path file = folder / "config.json";
         WriteOwnConfig(file);
         EXPECT_EQ(chown(folder.c_str(), kOther, kOther), 0);
         provider_->Start("r0", nullptr, 5);
         return Setting{file, file, {}, OnceSaved(file, [](const fs::path& f) { fs::remove(f); })};
       },
       1, 1, refreshed, gone_end, 1, false, nullptr, list},
      // Root's run, under sudo with the user's HOME, leaves the lock of its turn the user's.
      {"root's run stopped in its turn on the user's file, then runs of the user at once", true,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path file = folder / "config.json";
         WriteOwnConfig(file);
         EXPECT_EQ(chown(file.c_str(), kOther, kOther), 0);
         EXPECT_EQ(chown(folder.c_str(), kOther, kOther), 0);
         // The provider is slow to come to root's refresh, which is killed meanwhile: its request
         // is held until root's run has ended, and then refused unanswered.
         const fs::path arrived = dir_ / "root-arrived", ended = dir_ / "root-ended";
         auto first = std::make_shared<std::atomic<bool>>(true);
         provider_->Start("r0", nullptr, 600, [first, arrived, ended] {
           if (!first->exchange(false)) return true;
           Touch(arrived);
           while (!fs::exists(ended)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
           return false;
         });
         vantle::testing::RunControl stopped;
         stopped.signals = {{0, SIGKILL, arrived.string()}};
         stopped.ended_file = ended.string();
         // Should its request never come, the run is killed all the same.
         stopped.guard_ms = 30'000;
         const ProgramRun root =
             Run({"v1alpha2", "get-test-probe", kProbe}, {{"PLX_VANTLE_CONFIG", file.string()}}, {},
                 std::nullopt, stopped);
         EXPECT_EQ(root.signal, SIGKILL) << root.err;
         EXPECT_TRUE(fs::exists(arrived)) << "root's run was killed before its refresh";
         struct stat lock {};
         EXPECT_EQ(stat((folder / ".config.json.lock").c_str(), &lock), 0);
         EXPECT_EQ(lock.st_uid, kOther);
         return Setting{file, file, as_other_, nullptr};
       },
       4, 0, refreshed, refreshed, 1, true},
      // In the user's own folder, a lock that cannot serve was left there: it is taken away.
      {"a lock of root's left beside the user's file, then runs of the user at once", true,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path file = folder / "config.json", lock = folder / ".config.json.lock";
         WriteOwnConfig(file);
         EXPECT_EQ(chown(file.c_str(), kOther, kOther), 0);
         EXPECT_EQ(chown(folder.c_str(), kOther, kOther), 0);
         std::ofstream(lock) << "";
         fs::permissions(lock, fs::perms::owner_read);
         return Setting{file, file, as_other_, nullptr};
       },
       4, 0, refreshed, refreshed, 1, true},
      // The new token reaches a new file, not the one the other user holds open.
      {"a file others may read, held open by one who planted the lock file", true,
       [this](const fs::path& folder) -> std::optional<Setting> {
         fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
         const fs::path file = folder / "config.json";
         WriteConfig(environment_, Account("r0"), file);
         fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read | fs::perms::others_read);
         EXPECT_EQ(chown(file.c_str(), kOther, kOther), 0);
         const fs::path lock = folder / ".config.json.lock";
         std::ofstream(lock) << "";
         EXPECT_EQ(chown(lock.c_str(), kAttacker, kAttacker), 0);
         auto held = std::shared_ptr<int>(new int(open(file.c_str(), O_RDONLY)),
                                          [](int* fd) { close(*fd), delete fd; });
         return Setting{file, file, as_other_, held};
       },
       1, 0, refreshed, refreshed, 1, true,
       [this](const Setting& s) {
         const int fd = *std::static_pointer_cast<int>(s.held);
         std::string seen(4096, '\0');
         seen.resize(std::max<ssize_t>(pread(fd, seen.data(), seen.size(), 0), 0));
         EXPECT_EQ(seen.find(provider_->last()), std::string::npos)
             << "the new refresh token reached the descriptor another user held";
         struct stat st {};
         ASSERT_EQ(stat(s.file.c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, kOther);
         EXPECT_EQ(st.st_mode & 0777, 0600u);
       }},
      // Root's file in a folder another user owns: that user's moves during the refresh get
      // nothing of root's.
      {"root's file in another user's folder, deleted by that user during the refresh", true,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path file = folder / "config.json";
         WriteOwnConfig(file);
         EXPECT_EQ(chown(folder.c_str(), kOther, kOther), 0);
         provider_->Start("r0", [file] { fs::remove(file); });
         return Setting{file, file, {}, nullptr};
       },
       1, 0, refreshed + not_saved, gone_end, 1, false,
       [this](const Setting& s) {
         EXPECT_FALSE(fs::exists(s.file)) << "root's refreshed configuration was written";
         for (const auto& entry : fs::directory_iterator(s.file.parent_path())) {
           auto text = vantle::platform::ReadFileOrError(entry.path().string());
           EXPECT_TRUE(!text.ok() || text->find(provider_->last()) == std::string::npos)
               << entry.path();
         }
       }},
      {"root's file in another user's folder, swapped for that user's own during the refresh", true,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path file = folder / "config.json", theirs = folder / "theirs.json";
         WriteOwnConfig(file);
         WriteConfig(environment_, Account("their-own"), theirs);
         fs::permissions(theirs, fs::perms::owner_read | fs::perms::owner_write);
         EXPECT_EQ(chown(theirs.c_str(), kOther, kOther), 0);
         EXPECT_EQ(chown(folder.c_str(), kOther, kOther), 0);
         provider_->Start("r0", [file, theirs] { fs::rename(theirs, file); });
         return Setting{file, file, {}, nullptr};
       },
       1, 0, refreshed + not_saved, ": the file is another user's" + read_gone, 1, false,
       [this](const Setting& s) {
         EXPECT_EQ(Stored(s.file), "their-own");
         struct stat st {};
         ASSERT_EQ(stat(s.file.c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, kOther);
       }},
      // What says where and how the services are reached is the user's to edit at any time;
      // only another identity provider makes the file another configuration.
      {"another service's endpoint added between two pages", false,
       EditedBetweenPages(another_endpoint), 1, 0, refreshed + refreshed, refreshed, 2, true,
       HoldsEdit(another_endpoint), list},
      {"empty gRPC options added between two pages", false, EditedBetweenPages(empty_options), 1, 0,
       refreshed + refreshed, refreshed, 2, true, HoldsEdit(empty_options), list},
      {"keep-alive switched on between two pages", false, EditedBetweenPages(keep_alive), 1, 0,
       refreshed + refreshed, refreshed, 2, true, HoldsEdit(keep_alive), list},
      {"the CA file's path moved to a copy between two pages", false, EditedBetweenPages(ca_moved),
       1, 0, refreshed + refreshed, refreshed, 2, true, HoldsEdit(ca_moved), list},
      {"another service's endpoint added during the refresh", false,
       EditedDuringRefresh(another_endpoint), 1, 0, refreshed, refreshed, 1, true,
       HoldsEdit(another_endpoint)},
      {"the CA file's path moved to a copy during the refresh", false,
       EditedDuringRefresh(ca_moved), 1, 0, refreshed, refreshed, 1, true, HoldsEdit(ca_moved)},
      // Another identity provider: refused before it is asked, and warned about after it
      // answered, the file left as the user wrote it.
      {"the identity provider's domain edited between two pages", false,
       EditedBetweenPages(another_domain), 1, 1, refreshed, another_configuration, 1, false,
       LeftAsEdited(another_domain, [this] { return provider_->last(); }), list},
      {"the identity provider's domain edited during the refresh", false,
       EditedDuringRefresh(another_domain), 1, 0, refreshed + not_saved,
       ": the file now holds another configuration" + read_gone, 1, false,
       LeftAsEdited(another_domain, [] { return std::string("r0"); })},
      // The folder is made anew with the file, owner-only, as a save makes a missing one.
      {"the file's folder removed between two pages", false, FolderRemovedBetweenPages(me), 1, 0,
       refreshed + refreshed, refreshed, 2, true,
       [this](const Setting& s) {
         OwnerOnly(s);
         EXPECT_EQ(fs::status(s.file.parent_path()).permissions() & fs::perms::all,
                   fs::perms::owner_all);
       },
       list},
      // Root's file in a folder of its own inside another user's folder: where both are gone,
      // nothing is made in what is left of that user's.
      {"root's file in a folder of its own in another user's, removed between two pages", true,
       FolderRemovedBetweenPages(kOther), 1, 1, refreshed,
       ": the file and its folder are gone, and the nearest folder left is another user's\n", 1,
       false, [this](const Setting&) { MadeNothing(CaseFolder(), {}); }, list},
      // Root under sudo with the user's HOME: the user points their link at a file of
      // another's between two pages. Root's run makes and changes nothing there, the turn's lock
      // included: the second page refreshes in the user's own file, where the first page's save
      // went, and says so.
      {"the user's link pointed at another user's configuration under sudo between two pages", true,
       LinkRepointedUnderSudo(kAttacker), 1, 0, refreshed + refreshed_in_mine + refreshed,
       refreshed, 2, false, untouched_by_root, list},
      {"the user's link pointed at a file in a folder of root's under sudo between two pages", true,
       LinkRepointedUnderSudo(0), 1, 0, refreshed + refreshed_in_mine + refreshed, refreshed, 2,
       false, untouched_by_root, list},
      // Another profile of this run's identity provider linked in: the record the run
      // refreshes is gone from the file at the name, so the second page is refused before its
      // refresh, and nothing of the other profile's is taken or written.
      {"another profile of the same provider linked in between two pages, the account another "
       "login's",
       false, ProfileLinkedBetweenPages(another_login), 1, 1, refreshed, account_gone, 1, false,
       prod_left_alone, list},
      {"another profile of the same provider linked in between two pages, the login under "
       "another account's name",
       false, ProfileLinkedBetweenPages(another_account_name), 1, 1, refreshed, account_gone, 1,
       false, prod_left_alone, list},
      // Once the provider has answered, the new token goes to the file the run read.
      {"another profile of the same provider linked in during the refresh", false,
       ProfileLinkedDuringRefresh(another_login), 1, 0, refreshed, refreshed, 1, false,
       prod_left_alone},
      // A profile that keeps this run's environment_ as it is but pairs the account with
      // another identity provider: the account there is another's, whatever its token.
      {"a profile pairing the account with another provider linked in between two pages, its "
       "access token still good",
       false, ProfileLinkedBetweenPages(PairedWithProd("2999-01-01T00:00:00Z")), 1, 1, refreshed,
       paired_elsewhere, 1, false, prod_left_alone, list},
      {"a profile pairing the account with another provider linked in between two pages, its "
       "token run out",
       false, ProfileLinkedBetweenPages(PairedWithProd("1970-01-01T00:16:40Z")), 1, 1, refreshed,
       paired_elsewhere, 1, false, prod_left_alone, list},
      // A file that pairs the account with another provider too, in another context, when
      // it is read, or that is given its first context meanwhile: the account is still this
      // run's.
      {"a file pairing the account with this provider and, in another context, with another", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         TwoPages();
         const fs::path file = folder / "config.json";
         json config = json::parse(ConfigText(environment_, Account("r0")));
         config["environments"]["prod"] = ProdEnvironment();
         config["contexts"]["p"] = {{"selectedEnvName", "prod"}, {"selectedAccountName", "a"}};
         std::ofstream(file) << config.dump();
         fs::permissions(file, kOwnerRw);
         provider_->Start("r0", nullptr, 5);
         return Setting{file, file, {}, nullptr};
       },
       1, 0, refreshed + refreshed, refreshed, 2, true, owner_only, list},
      {"a file without contexts given its first one between two pages", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         TwoPages();
         const fs::path file = folder / "config.json";
         std::ofstream(file) << json{{"configVersion", "2"},
                                     {"environments", {{"e", environment_}}},
                                     {"accounts", {{"a", Account("r0")}}}}
                                    .dump();
         fs::permissions(file, kOwnerRw);
         provider_->Start("r0", nullptr, 5);
         return Setting{
             file, file, {}, OnceSaved(file, RewrittenAs([](json& config, const fs::path&) {
                                         config["contexts"]["c"] = {{"selectedEnvName", "e"},
                                                                    {"selectedAccountName", "a"}};
                                         config["activeContextName"] = "c";
                                       }))};
       },
       1, 0, refreshed + refreshed, refreshed, 2, true,
       [this](const Setting& s) {
         json saved = json::parse(TextOf(s.file), nullptr, false);
         EXPECT_EQ(saved["contexts"]["c"]["selectedEnvName"], "e") << saved.dump();
         EXPECT_EQ(saved["contexts"]["c"]["selectedAccountName"], "a") << saved.dump();
         EXPECT_EQ(saved["activeContextName"], "c");
         OwnerOnly(s);
       },
       list},
      // The user's own edits of the account itself, its name or its e-mail: the record is
      // still this run's, and takes the new token as edited.
      {"the account renamed by the user between two pages", false,
       RewrittenBetweenPages([](json& config, const fs::path&) {
         config["accounts"]["me"] = config["accounts"]["a"];
         config["accounts"].erase("a");
         config["contexts"]["c"]["selectedAccountName"] = "me";
       }),
       1, 0, refreshed + refreshed, refreshed, 2, false,
       [this](const Setting& s) {
         json saved = json::parse(TextOf(s.file), nullptr, false);
         EXPECT_FALSE(saved["accounts"].contains("a")) << saved.dump();
         EXPECT_EQ(saved["accounts"]["me"]["user"]["refresh_token"], provider_->last());
         EXPECT_EQ(saved["contexts"]["c"]["selectedAccountName"], "me");
         OwnerOnly(s);
       },
       list},
      {"the account's e-mail corrected by the user between two pages", false,
       RewrittenBetweenPages([](json& config, const fs::path&) {
         config["accounts"]["a"]["user"]["email"] = "u2@example.test";
       }),
       1, 0, refreshed + "Refreshed access token for user u", "@example.test\n", 2, false,
       [this](const Setting& s) {
         json saved = json::parse(TextOf(s.file), nullptr, false);
         EXPECT_EQ(saved["accounts"]["a"]["user"]["email"], "u2@example.test");
         EXPECT_EQ(Stored(s.file), provider_->last());
         OwnerOnly(s);
       },
       list},
      // A folder that is a link leading nowhere now is not made anew through it.
      {"the configuration's folder, a link, its target removed between two pages", false,
       FolderLinkBrokenBetweenPages("dotfiles/cfg"), 1, 1, refreshed, ", which is gone\n", 1, false,
       [this](const Setting&) { MadeNothing(CaseFolder() / "dotfiles", {}); }, list},
      {"the configuration's folder, a link, all that it leads through removed between two "
       "pages",
       false, FolderLinkBrokenBetweenPages("dotfiles"), 1, 1, refreshed, ", which is gone\n", 1,
       false, [this](const Setting&) { MadeNothing(CaseFolder(), {"cfg"}); }, list},
      // Where the file's folder cannot be made again, the second page is refused before its
      // refresh (root passes every permission: the runs are the user's).
      {"the file's folder removed and the one above made read-only between two pages", true,
       [this](const fs::path& folder) -> std::optional<Setting> {
         TwoPages();
         const fs::path home = folder / "home", file = home / "vantle" / "config.json";
         fs::create_directories(file.parent_path());
         WriteOwnConfig(file);
         for (const fs::path& mine : {home, file.parent_path(), file}) {
           EXPECT_EQ(chown(mine.c_str(), kOther, kOther), 0);
         }
         provider_->Start("r0", nullptr, 5);
         return Setting{file, file, as_other_, OnceSaved(file, [home](const fs::path& f) {
                          RmRf(f.parent_path());
                          fs::permissions(home, fs::perms::owner_read | fs::perms::owner_exec);
                        })};
       },
       1, 1, refreshed, ": Permission denied\n", 1, false,
       [this](const Setting&) { MadeNothing(CaseFolder() / "home", {}); }, list},
      {"a relative name, its working folder removed between two pages", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         TwoPages();
         const fs::path work = folder / "work", file = work / "c.json";
         fs::create_directories(work);
         WriteOwnConfig(file);
         provider_->Start("r0", nullptr, 5);
         return Setting{file,
                        "c.json",
                        {"/bin/sh", "-c", R"(cd "$0" && exec "$@")", work},
                        OnceSaved(file, [work](const fs::path&) { RmRf(work); })};
       },
       1, 1, refreshed,
       ": c.json: the working folder " + (at / "work").string() + " was removed, and nothing is at " +
           (at / "work" / "c.json").string() + "\n",
       1, false, [this](const Setting&) { MadeNothing(CaseFolder(), {}); }, list},
      // Names at the system's bounds: a whole name of 4090 bytes is saved owner-only; a file
      // name of 250 bytes leaves no room for a name beside it to save through, and is refused
      // before the provider is asked.
      {"a file others may read, its name 4090 bytes long", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path file = AtLength(folder, "config.json", 4090);
         EXPECT_EQ(file.string().size(), 4090u);
         fs::create_directories(file.parent_path());
         WriteConfig(environment_, Account("r0"), file);
         fs::permissions(file, kAllRead);
         return Setting{file, file, {}, nullptr};
       },
       1, 0, refreshed, refreshed, 1, true, owner_only},
      {"a file others may read, its file name 250 bytes long",
       false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path file = folder / (std::string(245, 'n') + ".json");
         WriteConfig(environment_, Account("r0"), file);
         fs::permissions(file, kAllRead);
         untouched_text_ = TextOf(file);
         return Setting{file, file, {}, nullptr};
       },
       1,
       1,
       not_refreshed,
       ": File name too long\n",
       0,
       false,
       [this](const Setting& s) {
         EXPECT_EQ(TextOf(s.file), untouched_text_);
         EXPECT_EQ(fs::status(s.file).permissions() & fs::perms::all, kAllRead);
       },
       {},
       0,
       false},
      // As many links one after another as the system follows: the file at their end takes
      // the token, and each link stays a link.
      {"a chain of 40 links to the file", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path file = folder / "config.json";
         WriteOwnConfig(file);
         for (int i = 1; i <= 40; ++i) {
           fs::create_symlink(i == 40 ? "config.json" : "link" + std::to_string(i + 1),
                              folder / ("link" + std::to_string(i)));
         }
         return Setting{file, folder / "link1", {}, nullptr};
       },
       1, 0, refreshed, refreshed, 1, true,
       [this](const Setting& s) {
         for (int i = 1; i <= 40; ++i) {
           EXPECT_TRUE(fs::is_symlink(s.file.parent_path() / ("link" + std::to_string(i)))) << i;
         }
         OwnerOnly(s);
       }},
      // A run slow to open the file, and one started after it that refreshes and saves while
      // the first is still on its way to the file: the first is held before its open until the
      // other's save has landed, and then takes the record the other saved, refreshing nothing.
      {"two runs at once, the one started first slow to open the file", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         if (!CanTrace()) return Unmade("strace cannot trace a run here");
         const fs::path file = folder / "config.json", ended = dir_ / "slow-ended";
         WriteOwnConfig(file);
         auto held = std::make_shared<HeldBeforeOpen>(file, dir_ / "slow.strace");
         auto fast = std::shared_ptr<Beside>(new Beside, [](Beside* b) {
           if (b->thread.joinable()) b->thread.join();
           if (b->thrown) ADD_FAILURE() << "the run beside threw: " << *b->thrown;
           delete b;
         });
         fast->kept = vantle::testing::OnceSaved(file, [held](const fs::path&) { held->Go(); });
         fast->thread = std::thread([this, run = fast.get(), held, file, ended] {
           run->thrown = Thrown([&] {
             if (!held->Stopped(ended)) {
               throw std::runtime_error(
                   "the slow run ended before it was held on its way to the file");
             }
             run->run = Run({"v1alpha2", "get-test-probe", kProbe},
                            {{"PLX_VANTLE_CONFIG", file.string()}});
           });
           // Whatever the other did, the held run goes on, so that it ends.
           held->Go();
         });
         Setting s{file, file, {}, fast};
         s.control.under = held->Under();
         s.control.ended_file = ended.string();
         return s;
       },
       1, 0, "", "", 1, true,
       [](const Setting& s) {
         auto fast = std::static_pointer_cast<Beside>(s.held);
         fast->thread.join();
         EXPECT_EQ(fast->run.status, 0) << fast->run.err;
         EXPECT_EQ(fast->run.err, kRefreshed);
       }},
      // Root's folder in a folder that all may write, removed between two pages and made
      // anew by another user before root's run opens it again: root's run makes, changes and
      // takes away nothing there.
      {"root's folder in a shared folder, made anew by another user between two pages", true,
       [this](const fs::path& folder) -> std::optional<Setting> {
         TwoPages();
         const fs::path shared = folder / "shared", theirs = shared / "X", file = theirs / "c.json";
         fs::create_directories(theirs);
         fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
         fs::permissions(theirs, fs::perms::owner_all);
         WriteOwnConfig(file);
         untouched_text_ = ConfigText(environment_, Account("THEIRS"));
         provider_->Start("r0", nullptr, 5);
         return Setting{file, file, {}, OnceSaved(file, [this, theirs](const fs::path& f) {
                          RmRf(theirs);
                          fs::create_directory(theirs);
                          EXPECT_EQ(chown(theirs.c_str(), kOther, kOther), 0);
                          std::ofstream(f) << untouched_text_;
                          fs::permissions(f, kOwnerRw);
                          EXPECT_EQ(chown(f.c_str(), kOther, kOther), 0);
                          watched_ = std::make_unique<FolderWatch>(theirs);
                        })};
       },
       1, 1, refreshed, theirs_end, 1, false,
       [this](const Setting& s) {
         ASSERT_NE(watched_, nullptr);
         EXPECT_EQ(watched_->Seen(), std::vector<std::string>{});
         watched_.reset();
         MadeNothing(s.file.parent_path(), {"c.json"});
         EXPECT_EQ(TextOf(s.file), untouched_text_);
         struct stat st {};
         ASSERT_EQ(stat(s.file.c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, kOther);
       },
       list},
      // What the user puts back or saves from before the first page holds a token already
      // spent: the run keeps to its own.
      {"a backup taken at the start restored between two pages", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         TwoPages();
         const fs::path file = folder / "c.json", backup = folder / "c.bak";
         WriteOwnConfig(file);
         fs::copy_file(file, backup);
         provider_->Start("r0", nullptr, 5);
         return Setting{file, file, {}, OnceSaved(file, [backup](const fs::path& f) {
                          fs::copy_file(backup, f, fs::copy_options::overwrite_existing);
                        })};
       },
       1, 0, refreshed + refreshed, refreshed, 2, true, owner_only, list},
      {"an editor's buffer read at the start saved with another endpoint between two pages", false,
       [this, another_endpoint](const fs::path& folder) -> std::optional<Setting> {
         TwoPages();
         const fs::path file = folder / "config.json";
         WriteOwnConfig(file);
         const std::string buffer = TextOf(file);
         provider_->Start("r0", nullptr, 5);
         return Setting{file,
                        file,
                        {},
                        OnceSaved(file, RewrittenAs([another_endpoint, buffer](json& config,
                                                                               const fs::path& at) {
                                    config = json::parse(buffer);
                                    another_endpoint(config["environments"]["e"], at);
                                  }))};
       },
       1, 0, refreshed + refreshed, refreshed, 2, true, HoldsEdit(another_endpoint), list},
      // A provider that keeps its refresh tokens: one refresh serves both runs.
      {"runs at once, with a provider that keeps refresh tokens, slow to the first", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path file = folder / "config.json";
         WriteOwnConfig(file);
         auto first = std::make_shared<std::atomic<bool>>(true);
         provider_->Start(
             "r0",
             [first] {
               if (first->exchange(false)) std::this_thread::sleep_for(std::chrono::seconds(2));
             },
             600, nullptr, /*rotates=*/false);
         return Setting{file, file, {}, nullptr};
       },
       2, 0, refreshed, refreshed, 1, false,
       [this](const Setting& s) {
         json saved = json::parse(TextOf(s.file), nullptr, false);
         EXPECT_EQ(saved["accounts"]["a"]["user"]["refresh_token"], "r0");
         EXPECT_EQ(saved["accounts"]["a"]["user"]["access_token"], "a" + provider_->last());
       }},
      // What the user does to the file's folder while the provider answers: the new token
      // reaches the file that the name leads to, which the next run reads, where that is the
      // file the run read put back, or none (made anew, owner-only, with its folder).
      {"the file's folder replaced by a backup during the refresh", false,
       FolderCommandDuringRefresh("rm -rf sub && cp -a backup sub"), 1, 0, refreshed, refreshed, 1,
       true, after_folder_command},
      {"the file's folder renamed away and a copy put in its place during the refresh", false,
       FolderCommandDuringRefresh("mv sub sub.old && cp -a sub.old sub"), 1, 0, refreshed,
       refreshed, 1, true, after_folder_command},
      {"the file's folder removed during the refresh", false,
       FolderCommandDuringRefresh("rm -r sub"), 1, 0, refreshed, refreshed, 1, true,
       after_folder_command},
      // Renamed away alone, the folder is followed: nothing is made at the name, and once the
      // user puts the folder back, the next run reads the new token.
      {"the file's folder renamed away during the refresh",
       false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         std::optional<Setting> s = FolderCommandDuringRefresh("mv sub sub.old")(folder);
         if (s) s->file = folder / "own" / "sub.old" / "c.json";
         return s;
       },
       1,
       0,
       refreshed + moved_to(at / "own" / "sub.old" / "c.json",
                            "write " + (at / "own" / "sub" / "c.json").string() + moved_away),
       moved_to(at / "own" / "sub.old" / "c.json",
                "write " + (at / "own" / "sub" / "c.json").string() + moved_away),
       1,
       true,
       [this](const Setting& s) {
         AfterFolderCommand(s);
         EXPECT_FALSE(fs::exists(s.path.parent_path()));
         fs::rename(s.file.parent_path(), s.path.parent_path());
         const ProgramRun after =
             Run({"v1alpha2", "get-test-probe", kProbe}, {{"PLX_VANTLE_CONFIG", s.path.string()}});
         EXPECT_EQ(after.status, 0) << after.err;
         fs::rename(s.path.parent_path(), s.file.parent_path());
       },
       {},
       0,
       false},
      // Profiles switched while the provider answers: the new token stays in the profile the run
      // read, by a link re-pointed (cfg, a link to profiles/work) or by folders renamed.
      {"the configuration's folder, a link, pointed at another profile's folder during the refresh",
       false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path profiles = WorkAndHome(folder), cfg = folder / "cfg";
         fs::create_directory_symlink("profiles/work", cfg);
         provider_->Start("r0", FirstOnly([cfg] { Repoint(cfg, "profiles/home"); }));
         return Setting{profiles / "work" / "c.json", cfg / "c.json", {}, nullptr};
       },
       1, 0, refreshed, refreshed, 1, true,
       [this](const Setting& s) {
         EXPECT_EQ(TextOf(CaseFolder() / "profiles" / "home" / "c.json"), untouched_text_);
         Repoint(CaseFolder() / "cfg", "profiles/work");  // for the run after
       }},
      {"profiles switched by renaming their folders during the refresh",
       false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path profiles = WorkAndHome(folder);
         provider_->Start(
             "r0", FirstOnly([profiles] { Shell(profiles, "mv work tmp && mv home work"); }));
         return Setting{profiles / "tmp" / "c.json", profiles / "work" / "c.json", {}, nullptr};
       },
       1,
       0,
       refreshed + moved_to(at / "profiles" / "tmp" / "c.json",
                            "write " + (at / "profiles" / "work" / "c.json").string() + ": " +
                                another_profiles),
       ")\n",
       1,
       true,
       [this](const Setting&) {
         EXPECT_EQ(TextOf(CaseFolder() / "profiles" / "work" / "c.json"), untouched_text_);
       },
       {},
       0,
       false},
      // Root under sudo with the user's HOME, reading the user's configuration: the user moves
      // its folder away while the provider answers and links a name that leads nowhere in a
      // folder of root's in its place. Root makes nothing there: the new token stays in the
      // user's folder, wherever it went.
      {"the user's folder moved away and linked into a folder of root's under sudo during the "
       "refresh",
       true,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path home = folder / "home", theirs = folder / "theirs",
                        file = home / "vantle" / "config.json";
         fs::create_directories(file.parent_path());
         fs::create_directories(theirs);
         WriteOwnConfig(file);
         fs::permissions(file.parent_path(), fs::perms::owner_all);
         for (const fs::path& users : {home, file.parent_path(), file}) {
           EXPECT_EQ(chown(users.c_str(), kOther, kOther), 0);
         }
         their_text_ = "root:x:0:0:root:/root:/bin/bash\n";
         std::ofstream(theirs / "passwd") << their_text_;
         fs::permissions(theirs / "passwd", kAllRead);
         fs::permissions(theirs, fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
         watched_ = std::make_unique<FolderWatch>(theirs);
         provider_->Start("r0", FirstOnly([home, theirs] {
                            fs::rename(home / "vantle", home / "vantle.old");
                            fs::create_directory_symlink(theirs / "vantle", home / "vantle");
                            if (lchown((home / "vantle").c_str(), kOther, kOther) != 0) {
                              throw std::runtime_error("the user's link cannot be made the user's");
                            }
                          }));
         return Setting{home / "vantle.old" / "config.json", file, {}, nullptr};
       },
       1, 0,
       refreshed + moved_to(at / "home" / "vantle.old" / "config.json",
                            "write " + (at / "home" / "vantle" / "config.json").string() +
                                ": the file and its folder are gone, and the nearest folder left "
                                "is " +
                                roots_not_nobodys),
       ")\n", 1, true,
       [this](const Setting& s) {
         EXPECT_EQ(watched_->Seen(), std::vector<std::string>{});
         watched_.reset();
         MadeNothing(CaseFolder() / "theirs", {"passwd"});
         EXPECT_EQ(TextOf(CaseFolder() / "theirs" / "passwd"), their_text_);
         // The user points the link at where the folder went, for the run after.
         Repoint(s.path.parent_path(), "vantle.old");
       }},
      // The signals that end a run wait for the refresh's save, and end it afterwards; one
      // ignored from the start stays ignored, and a broken pipe fails the writes meanwhile. A
      // signal 2 s into the provider's answer of 4 s: the run says it finishes, keeps the new
      // token, and then ends by that signal, once the provider has answered.
      kept_after("an interrupt during the refresh", Stop{{{2000, SIGINT}}, 4000}, SIGINT),
      kept_after("a terminate during the refresh", Stop{{{2000, SIGTERM}}, 4000}, SIGTERM),
      kept_after("a hang-up during the refresh", Stop{{{2000, SIGHUP}}, 4000}, SIGHUP),
      {"a hang-up during the refresh of a run under nohup", false,
       StoppedDuringRefresh(Stop{.signals = {{2000, SIGHUP}},
                                 .answer_ms = 4000,
                                 .noted = "",
                                 .under = {"/usr/bin/nohup"}}),
       1, 0, refreshed, refreshed, 1, true},
      {"a standard error whose reader is gone",
       false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path file = folder / "config.json";
         WriteOwnConfig(file);
         Setting s{file, file, {}, nullptr};
         s.control.error_reader_gone = true;
         return s;
       },
       1,
       -1,
       "",
       "",
       1,
       true,
       nullptr,
       {},
       0,
       true,
       SIGPIPE},
      // A second interrupt stops the run at once, and says what that may cost: it comes 1 s after
      // the run noted the first, and the provider answers only once the run has said it stopped.
      {.what = "a second interrupt during the refresh",
       .prepare = StoppedDuringRefresh(
           Stop{.signals = {{2000, SIGINT},
                            {1000, SIGINT, {}, false, Noted("Finishing the refresh")}},
                .noted = "Stopped during the refresh"}),
       .runs = 1,
       .status = -1,
       .err = finishing + stopped,
       .ends = stopped,
       .refreshes = 1,
       .kept = false,
       .again = false,
       .signal = SIGINT,
       .signalled_ms = 1000},
      // A terminate or a hang-up comes more than once from what delivers it, and never insists;
      // an interrupt insists only 0.5 s after the first, as a second key press, and a terminate
      // or a hang-up before it does not count.
      two_hang_ups("two hang-ups 2 ms apart during the refresh, to the group and then the program",
                   2),
      two_hang_ups("two hang-ups 10 ms apart during the refresh, to the group and then the program",
                   10),
      two_hang_ups("two hang-ups 30 ms apart during the refresh, to the group and then the program",
                   30),
      kept_after("the run's terminal closed during the refresh",
                 Stop{.answer_ms = 500, .typed = {{100, ""}}}, SIGHUP, -1, 10),
      kept_after("a terminate during the refresh, and another 2 s later",
                 Stop{{{100, SIGTERM}, {2100, SIGTERM}}, 2600}, SIGTERM),
      kept_after("a terminate to a start script that forwards it, and to its group, during the "
                 "refresh",
                 Stop{.signals = {LateSignal{100, SIGTERM, {}, true}},
                      .answer_ms = 600,
                      .under = start_script},
                 SIGTERM),
      // timeout(1) sends its signal to the program and then to its own group, and exits 124. Its
      // second counts from before the program starts: the command it runs stops it first thing,
      // and it goes on once the grant has arrived, so that its second runs out while the provider
      // answers, however long the run took to send the grant.
      kept_after("a run under timeout 1, with a provider answering in 2 s",
                 Stop{.signals = {{0, SIGCONT}},
                      .answer_ms = 2000,
                      .under = {"/usr/bin/timeout", "1", "/bin/sh", "-c",
                                R"(kill -STOP "$PPID" && exec "$@")", "sh"}},
                 SIGTERM, 124),
      kept_after("an interrupt to the group during the refresh, and to the program 10 ms later",
                 Stop{{LateSignal{100, SIGINT, {}, true}, {110, SIGINT}}, 500}, SIGINT),
      // The interrupt comes 1 s after the run noted the terminate, which it follows, and the run
      // says that it took it, as the first of two.
      kept_after("a terminate during the refresh, and an interrupt 1 s later",
                 Stop{.signals = {{100, SIGTERM},
                                  {1000, SIGINT, {}, false, Noted("Finishing the refresh")}},
                      .answer_ms = 1600,
                      .noted = "Still finishing the refresh"},
                 SIGTERM, -1, 1, still_finishing),
      // The second Ctrl-C comes 1 s after the run noted the first: a terminal slow to send the
      // first cannot bring the two within the 0.5 s of one key press.
      {.what = "Ctrl-C twice 1 s apart at the run's terminal during the refresh",
       .prepare = StoppedDuringRefresh(
           Stop{.noted = "Stopped during the refresh",
                .typed = {{100, "\x03"}, {1000, "\x03", Noted("Finishing the refresh")}}}),
       .runs = 1,
       .status = -1,
       .err = finishing + stopped,
       .ends = stopped,
       .refreshes = 1,
       .kept = false,
       .again = false,
       .signal = SIGINT,
       .signalled_ms = 1000},
      // After a terminate, the rest of the refresh is bounded: the answer waited for, and the
      // save's wait for a turn.
      {.what = "a terminate 1 s into the refresh, with a provider that never answers",
       .prepare = StoppedDuringRefresh(
           Stop{.signals = {{1000, SIGTERM}}, .noted = "Stopped during the refresh"}),
       .runs = 1,
       .status = -1,
       .err = finishing_terminated + stopped,
       .ends = stopped,
       .refreshes = 1,
       .kept = false,
       .again = false,
       .signal = SIGTERM,
       .signalled_ms = 9000},
      {.what = "a terminate during the refresh, the folder moved away and a copy put at the name, "
               "whose lock another run holds",
       .prepare = StoppedDuringRefresh(Stop{
           .signals = {{100, SIGTERM}},
           .answer_ms = 500,
           .file = fs::path("own") / "sub" / "c.json",
           .arriving =
               [this](const fs::path& folder) {
                 Shell(folder / "own", "mv sub sub.old && cp -a sub.old sub");
                 holder_ = std::make_unique<vantle::testing::LockHolder>(
                     geteuid(),
                     std::vector<std::string>{(folder / "own" / "sub" / ".c.json.lock").string()});
                 if (!holder_->holds()) throw std::runtime_error("the copy's lock is not held");
               }}),
       .runs = 1,
       .status = -1,
       .err = finishing_terminated + refreshed +
              moved_to(at / "own" / "sub.old" / "c.json",
                       "write " + (at / "own" / "sub" / "c.json").string() +
                           ": its turn could not be had before the run stopped"),
       .ends = moved_to(at / "own" / "sub.old" / "c.json",
                        "write " + (at / "own" / "sub" / "c.json").string() +
                            ": its turn could not be had before the run stopped"),
       .refreshes = 1,
       .kept = true,
       .check =
           [this](const Setting& s) {
             holder_.reset();
             const fs::path own = s.file.parent_path().parent_path();
             EXPECT_EQ(Stored(s.file), "r0");
             EXPECT_EQ(Stored(own / "sub.old" / "c.json"), provider_->last());
             // The user puts the folder back, for the run after.
             Shell(own, "rm -rf sub && mv sub.old sub");
           },
       .signal = SIGTERM,
       .signalled_ms = 9000},
      // After an interrupt, the user at the keyboard may insist: the run waits, and says so.
      {.what = "an interrupt during the refresh, with a provider answering in 15 s",
       .prepare = StoppedDuringRefresh(Stop{.signals = {{500, SIGINT}},
                                            .answer_ms = 15000,
                                            .noted = "The identity provider has not answered"}),
       .runs = 1,
       .status = -1,
       .err = finishing + not_answered + refreshed + saved_in,
       .ends = saved_in,
       .refreshes = 1,
       .kept = true,
       .signal = SIGINT,
       .answered_ms = 1000},
      // A refusal after a stop is said as without one, and not tried again.
      {.what = "an interrupt while the identity provider refuses the grant",
       .prepare = StoppedDuringRefresh(
           Stop{.signals = {{100, SIGINT}}, .answer_ms = 300, .honoured = "r-elsewhere"}),
       .runs = 1,
       .status = -1,
       .err = finishing + refused,
       .ends = refused,
       .refreshes = 0,
       .kept = false,
       .check =
           [this](const Setting& s) {
             EXPECT_EQ(idp_->Requests().size(), 1u);
             MadeNothing(s.file.parent_path(), {"config.json"});
             EXPECT_EQ(Stored(s.file), "r0");
             // The user's login restored at the provider, for the run after.
             provider_->Start("r0");
           },
       .signal = SIGINT},
      // A second interrupt during the save's writes ends the run once they are over: the tokens
      // are saved, and the run says so.
      {.what = "a second interrupt during the save's write, slowed to 2 s",
       .prepare = [this](const fs::path& folder) -> std::optional<Setting> {
         if (!CanTrace()) return Unmade("strace cannot trace here");
         const fs::path staging = folder / ".config.json.saving";
         const auto written = [staging] {
           std::error_code failed;
           const auto size = fs::file_size(staging, failed);
           return !failed && size > 0;
         };
         return StoppedDuringRefresh(Stop{
             .signals = {LateSignal{100, SIGINT, {}, true}},
             .answer_ms = 1000,
             .later = {LateSignal{0, SIGINT, {}, true, written}},
             .under = {"/usr/bin/strace", "-f", "-I3", "-o", "/dev/null", "-P", staging.string(),
                       "-e", "trace=write", "-e", "inject=write:delay_exit=2000000"}})(folder);
       },
       .runs = 1,
       .status = -1,
       .err = finishing + refreshed + saved_in,
       .ends = saved_in,
       .refreshes = 1,
       .kept = true,
       .signal = SIGINT,
       .signalled_ms = 3000},
      // A run that ends by a held quit leaves no core, whatever the limit: its memory holds
      // tokens.
      {.what = "two quits 5 ms apart during the refresh, with core dumps allowed",
       .prepare = [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path cwd = dir_ / "cwd";
         fs::create_directories(cwd);
         return StoppedDuringRefresh(
             Stop{.signals = {{100, SIGQUIT}, {105, SIGQUIT}},
                  .answer_ms = 500,
                  .under = {"/bin/sh", "-c", R"(ulimit -c unlimited && cd "$0" && exec "$@")",
                            cwd.string()}})(folder);
       },
       .runs = 1,
       .status = -1,
       .err = finishing + refreshed + saved_in,
       .ends = saved_in,
       .refreshes = 1,
       .kept = true,
       .check =
           [this](const Setting&) {
             const std::string core = CoreName();
             if (core.empty()) return;  // the run's own report of its end tells
             for (const auto& entry : fs::directory_iterator(dir_ / "cwd")) {
               EXPECT_NE(entry.path().filename().string().rfind(core, 0), 0u) << entry.path();
             }
           },
       .signal = SIGQUIT,
       .answered_ms = 1000},
      // Before the grant has left, a stop ends the run at once, with nothing sent, however long
      // the connection would take.
      {.what = "a terminate while the identity provider's TLS handshake hangs",
       .prepare = StoppedInTheHandshake(false),
       .runs = 1,
       .status = -1,
       .refreshes = 0,
       .kept = false,
       .check = [this](const Setting& s) { NothingSentFromTheHandshake(s); },
       .signal = SIGTERM,
       .signalled_ms = 1000},
      {.what = "a terminate while the identity provider's TLS handshake hangs, and a kill 0.5 s "
               "later",
       .prepare = StoppedInTheHandshake(true),
       .runs = 1,
       .status = -1,
       .refreshes = 0,
       .kept = false,
       .check = [this](const Setting& s) { NothingSentFromTheHandshake(s); },
       .signal = SIGTERM,
       .signalled_ms = 1000},
      // A run that refreshes nothing, or that waits for another's refresh, ends at once: the
      // interrupt comes once the list's call has reached the peer, whose page never comes, or
      // once the run has opened the lock that another run holds.
      {"an interrupt while a list waits on a slow page, refreshing nothing", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         StartPeer(std::string(R"(call /quarnel.gentest.ProbeService/ListProbes
hold
)") + kAnswer);
         environment_ = UserEnvironment(*idp_);
         const fs::path file = folder / "config.json";
         json account = Account("r0");
         account["user"]["expiry"] = "2999-01-01T00:00:00Z";
         WriteConfig(environment_, account, file);
         fs::permissions(file, kOwnerRw);
         Setting s{file, file, {}, nullptr};
         s.control.signals = {{0, SIGINT, peer_->record()}};
         // A run that the interrupt does not end waits for the page without end: it is killed.
         s.control.guard_ms = 30'000;
         return s;
       },
       1, -1, "", "", 0, false, nullptr, list, 0, true, SIGINT, 0, 1000},
      {"an interrupt while waiting for another run's turn",
       false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path file = folder / "c.json", lock = folder / ".c.json.lock";
         WriteOwnConfig(file);
         auto holder = std::make_shared<vantle::testing::LockHolder>(
             geteuid(), std::vector<std::string>{lock.string()});
         if (!holder->holds()) return Unmade("no process can hold the lock here");
         const fs::path waiting = dir_ / "lock-opened";
         Setting s{file,
                   file,
                   {},
                   std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(
                       holder, WhenOpened(lock, waiting))};
         s.control.signals = {{0, SIGINT, waiting.string()}};
         return s;
       },
       1,
       -1,
       "",
       "",
       0,
       false,
       nullptr,
       {"v1alpha2", "get-test-probe", kProbe, "--timeout", "10s"},
       0,
       true,
       SIGINT,
       0,
       1000},
      // A file system mounted read-only serves the run, and the file stays as it was; where the
      // provider rotates refresh tokens, the warning says what that cost.
      {"three runs in a row on a read-only mount, with a provider that keeps refresh tokens",
       false,
       OnAReadOnlyMount(3, /*rotates=*/false),
       1,
       0,
       refreshed + not_saved_at + "open " + (at / "ro" / "config.json").string() + read_only +
           refreshed + not_saved_at + "open " + (at / "ro" / "config.json").string() + read_only +
           refreshed + not_saved_at + "open " + (at / "ro" / "config.json").string() + read_only,
       read_only,
       3,
       false,
       [this](const Setting& s) {
         EXPECT_EQ(TextOf(s.file), untouched_text_);
         EXPECT_TRUE(provider_->Honours(Stored(s.file)));
       },
       {},
       0,
       false},
      {"a run on a read-only mount, with a provider that rotates refresh tokens",
       false,
       OnAReadOnlyMount(1, /*rotates=*/true),
       1,
       0,
       refreshed + not_saved_at + "open " + (at / "ro" / "config.json").string() +
           ": Read-only file system; the identity provider gave a new refresh token, so the one "
           "the file keeps may no longer be honoured\n",
       "may no longer be honoured\n",
       1,
       false,
       [this](const Setting& s) { EXPECT_EQ(TextOf(s.file), untouched_text_); },
       {},
       0,
       false},
      // A file that others may read is saved through a staged copy, which a disk without room for
      // it cannot take: refused before the provider is asked.
      {"a file others may read on a full disk with inodes left",
       false,
       OnAFullDisk("644"),
       1,
       1,
       not_refreshed + "write " + (at / "disk" / "config.json").string() +
           ": No space left on device\n",
       ": No space left on device\n",
       0,
       false,
       nullptr,
       {},
       0,
       false},
      // Root under sudo: the user's link pointed, between two pages, at a name that leads
      // nowhere in a folder of root's. Root's run makes nothing there: the second page refreshes
      // in the user's own file, where the first page's save went, and says so.
      {"the user's link pointed at a missing file in a folder of root's under sudo between two "
       "pages",
       true, LinkRepointedUnderSudo(0, "missing.json"), 1, 0,
       refreshed + refreshed_in_mine + refreshed, refreshed, 2, false, untouched_by_root, list},
      {"the user's link pointed at a missing folder in a folder of root's under sudo between two "
       "pages",
       true, LinkRepointedUnderSudo(0, fs::path("gone") / "config.json"), 1, 0,
       refreshed + refreshed_in_mine + refreshed, refreshed, 2, false, untouched_by_root, list},
      // What the user does to the file itself while the provider answers: the new tokens follow
      // the file the run read, through a link put at its name, or under the name it has now.
      {"the file renamed and a link to it put at its name during the refresh", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         WriteOwnConfig(folder / "c.json");
         provider_->Start("r0", FirstOnly([folder] {
                            Shell(folder, "mv c.json real.json && ln -s real.json c.json");
                          }));
         return Setting{folder / "real.json", folder / "c.json", {}, nullptr};
       },
       1, 0, refreshed, refreshed, 1, true,
       [](const Setting& s) {
         EXPECT_EQ(fs::read_symlink(s.path), "real.json");
         MadeNothing(s.file.parent_path(), {"c.json", "real.json"});
         OwnerOnly(s);
       }},
      {"the file moved into a dotfiles folder and linked back during the refresh", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path cfg = folder / "cfg", kept = folder / "dotfiles" / "vantle";
         fs::create_directories(cfg);
         fs::create_directories(kept);
         WriteOwnConfig(cfg / "c.json");
         provider_->Start("r0", FirstOnly([folder] {
                            Shell(folder,
                                  "mv cfg/c.json dotfiles/vantle/c.json && "
                                  "ln -s ../dotfiles/vantle/c.json cfg/c.json");
                          }));
         return Setting{kept / "c.json", cfg / "c.json", {}, nullptr};
       },
       1, 0, refreshed, refreshed, 1, true,
       [](const Setting& s) {
         EXPECT_TRUE(fs::is_symlink(s.path));
         MadeNothing(s.path.parent_path(), {"c.json"});
         MadeNothing(s.file.parent_path(), {"c.json"});
         OwnerOnly(s);
       }},
      {"profiles switched by renaming their files during the refresh", false,
       FilesSwitchedDuringRefresh(/*held_by_another=*/false), 1, 0,
       refreshed + renamed_to(at / "work.json",
                              "write " + (at / "c.json").string() + ": " + another_profiles),
       ")\n", 1, true, files_switched, {}, 0, false},
      // The run's file others may read is replaced, so that another user's reader that held it
      // open from before reads no new token.
      {"profiles switched by renaming their files during the refresh, the run's file others may "
       "read held open by another user",
       true, FilesSwitchedDuringRefresh(/*held_by_another=*/true), 1, 0,
       refreshed + renamed_to(at / "work.json",
                              "write " + (at / "c.json").string() + ": " + another_profiles),
       ")\n", 1, true, files_switched, {}, 0, false},
      // Where the file read has no name left, nothing is written, and the run says so.
      {"the file replaced by another profile's moved over it during the refresh", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         WorkAndHomeFiles(folder);
         provider_->Start("r0", FirstOnly([folder] { Shell(folder, "mv home.json c.json"); }));
         return Setting{folder / "c.json", folder / "c.json", {}, nullptr};
       },
       1, 0, refreshed + not_saved + (at / "c.json").string() + ": " + another_profiles + read_gone,
       read_gone, 1, false,
       [this](const Setting& s) {
         EXPECT_EQ(TextOf(s.file), untouched_text_);
         MadeNothing(s.file.parent_path(), {"c.json"});
       }},
      // ext4 gives a removed file's inode to the next file made: the run holds the file it read
      // open, so that another profile's file made meanwhile is never taken for it.
      {"on an ext4 image, the file removed and another profile's copied in its place during the "
       "refresh",
       false,
       OnAnExt4Image([this](const fs::path& seed) { WorkAndHomeFiles(seed); },
                     [](const fs::path& folder) {
                       InRunsNamespace(folder,
                                       "cd mnt && rm c.json; cp home.json c.json.new; "
                                       "mv c.json.new c.json");
                     }),
       1, 0,
       refreshed + not_saved + (at / "mnt" / "c.json").string() + ": " + another_profiles +
           read_gone,
       read_gone, 1, false,
       [this](const Setting& s) {
         EXPECT_EQ(TextOf(s.file), untouched_text_);
         EXPECT_EQ(TextOf(s.file.parent_path() / "home.json"), untouched_text_);
         MadeNothing(s.file.parent_path(), {"c.json", "home.json", "lost+found"});
       }},
      // Root under sudo with the user's HOME: the user renames the file and puts a link at its
      // name to another user's copy of it, which holds the very record the run read. Root's run
      // writes nothing of theirs: the new token goes into the user's file, and stays the user's.
      {"root under sudo, the user's file renamed and a link to another user's copy of it put at "
       "its name during the refresh",
       true,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path user = folder / "user", theirs = folder / "theirs";
         fs::create_directories(user);
         fs::create_directories(theirs);
         fs::permissions(user, fs::perms::owner_all);
         fs::permissions(theirs, fs::perms::owner_all);
         WriteOwnConfig(user / "c.json");
         fs::copy_file(user / "c.json", theirs / "c.json");
         their_text_ = TextOf(theirs / "c.json");
         EXPECT_EQ(chown(user.c_str(), kOther, kOther), 0);
         EXPECT_EQ(chown((user / "c.json").c_str(), kOther, kOther), 0);
         EXPECT_EQ(chown(theirs.c_str(), kAttacker, kAttacker), 0);
         EXPECT_EQ(chown((theirs / "c.json").c_str(), kAttacker, kAttacker), 0);
         watched_ = std::make_unique<FolderWatch>(theirs);
         provider_->Start("r0", FirstOnly([user, theirs] {
                            fs::rename(user / "c.json", user / "real.json");
                            fs::create_symlink(theirs / "c.json", user / "c.json");
                            if (lchown((user / "c.json").c_str(), kOther, kOther) != 0) {
                              throw std::runtime_error("the user's link cannot be made the user's");
                            }
                          }));
         return Setting{user / "real.json", user / "c.json", {}, nullptr};
       },
       1, 0,
       refreshed + renamed_to(at / "user" / "real.json", "write " +
                                                             (at / "user" / "c.json").string() +
                                                             ": the file is another user's"),
       ")\n", 1, true,
       [this](const Setting& s) {
         EXPECT_EQ(watched_->Seen(), std::vector<std::string>{});
         watched_.reset();
         const fs::path theirs = CaseFolder() / "theirs" / "c.json";
         EXPECT_EQ(TextOf(theirs), their_text_);
         MadeNothing(theirs.parent_path(), {"c.json"});
         MadeNothing(s.file.parent_path(), {"c.json", "real.json"});
         struct stat st {};
         ASSERT_EQ(stat(s.file.c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, kOther);
         EXPECT_EQ(st.st_mode & 0777, 0600u);
       },
       {}, 0, false},
      // A relative name is the working folder's, wherever that went; only a working folder that
      // was removed sends the save to the path it had, where a copy of it was put.
      {"a relative name, its working folder renamed during the refresh", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path work = folder / "work";
         fs::create_directories(work);
         WriteOwnConfig(work / "c.json");
         provider_->Start("r0",
                          FirstOnly([folder] { Shell(folder, "mv work work.renamed"); }));
         return Setting{work / "c.json", "c.json", {"/bin/sh", "-c", R"(cd "$0" && exec "$@")", work},
                        nullptr};
       },
       1, 0, refreshed, refreshed, 1, true,
       [this](const Setting& s) {
         const fs::path renamed = CaseFolder() / "work.renamed";
         MadeNothing(CaseFolder(), {"work.renamed"});
         MadeNothing(renamed, {"c.json"});
         EXPECT_EQ(Stored(renamed / "c.json"), provider_->last());
         fs::rename(renamed, s.file.parent_path());  // the user moves it back, for the run after
         OwnerOnly(s);
       }},
      {"a relative name, its working folder replaced by a copy during the refresh", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path work = folder / "work";
         fs::create_directories(work);
         WriteOwnConfig(work / "c.json");
         provider_->Start("r0", FirstOnly([folder] {
                            Shell(folder, "cp -a work work.copy && rm -rf work && mv work.copy work");
                          }));
         return Setting{work / "c.json", "c.json", {"/bin/sh", "-c", R"(cd "$0" && exec "$@")", work},
                        nullptr};
       },
       1, 0, refreshed, refreshed, 1, true,
       [this](const Setting& s) {
         MadeNothing(CaseFolder(), {"work"});
         MadeNothing(s.file.parent_path(), {"c.json"});
         OwnerOnly(s);
       }},
      // A volume detached while the provider answers keeps the new tokens in the folder the run
      // holds on it, and nothing goes onto the bare mount point beneath.
      {"a loop-mounted ext4 image unmounted lazily during the refresh, then mounted again", false,
       OnAnExt4Image([this](const fs::path& seed) { WriteOwnConfig(seed / "c.json"); },
                     [](const fs::path& folder) { InRunsNamespace(folder, "umount -l mnt"); }),
       1, 0,
       refreshed + unreachable("write " + (at / "mnt" / "c.json").string() + moved_away),
       unreachable("write " + (at / "mnt" / "c.json").string() + moved_away), 1, true,
       [this](const Setting& s) {
         MadeNothing(CaseFolder() / "mnt", {});
         MadeNothing(s.file.parent_path(), {"c.json", "lost+found"});
       },
       {}, 0, false},
      // A list whose folder is moved away during its first refresh keeps to that folder at its
      // second: nothing is made at the name, however many times the run refreshes.
      {"a list whose file's folder is moved away during its first refresh", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         TwoPages();
         const fs::path file = folder / "cfg" / "c.json";
         fs::create_directories(file.parent_path());
         WriteOwnConfig(file);
         provider_->Start("r0", FirstOnly([folder] { Shell(folder, "mv cfg cfg.away"); }), 5);
         return Setting{file, file, {}, nullptr};
       },
       1, 0,
       refreshed +
           moved_to(at / "cfg.away" / "c.json", "write " + (at / "cfg" / "c.json").string() +
                                                     moved_away) +
           "WARNING: the configuration is no longer at " + (at / "cfg" / "c.json").string() +
           ": the access token is refreshed in " + (at / "cfg.away" / "c.json").string() +
           ", where this run last saved it\n" + refreshed,
       refreshed, 2, true,
       [this](const Setting& s) {
         MadeNothing(CaseFolder(), {"cfg.away"});
         const fs::path away = CaseFolder() / "cfg.away";
         MadeNothing(away, {"c.json"});
         EXPECT_EQ(Stored(away / "c.json"), provider_->last());
         Shell(CaseFolder(), "mv cfg.away cfg");  // for the run after
         OwnerOnly(s);
       },
       list},
      // An editor that saves in place truncates the file and then writes it: a refresh that meets
      // the empty file waits for what the editor writes, and merges its buffer, the run's own
      // older record.
      {"an editor's save in place of the buffer it read at the start, during the refresh", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path file = folder / "c.json";
         WriteOwnConfig(file);
         auto editor = std::make_shared<Afterwards>();
         provider_->Start("r0", FirstOnly([file, buffer = TextOf(file), editor = editor.get()] {
                            std::ofstream(file, std::ios::trunc).close();
                            editor->In(600, [file, buffer] {
                              std::ofstream(file, std::ios::trunc) << buffer;
                            });
                            std::this_thread::sleep_for(std::chrono::milliseconds(400));
                          }));
         return Setting{file, file, {}, editor};
       },
       1, 0, refreshed, refreshed, 1, true,
       [](const Setting& s) {
         std::static_pointer_cast<Afterwards>(s.held)->Join();
         OwnerOnly(s);
       }},
      {"a list whose token runs out while an editor saves its file in place", false,
       LetGoBetweenPages(truncated, written_back, 600), 1, 0, refreshed + refreshed, refreshed, 2,
       true, editor_done, list},
      // The first save put a new file in place of one others could read: that one is the run's
      // now, and its editor is waited for as well.
      {"a list whose token runs out while an editor saves its file in place, the file others may "
       "read at the start",
       false,
       [this, truncated, written_back](const fs::path& folder) -> std::optional<Setting> {
         std::optional<Setting> s = LetGoBetweenPages(truncated, written_back, 600)(folder);
         fs::permissions(s->file, kAllRead);
         return s;
       },
       1, 0, refreshed + refreshed, refreshed, 2, true, editor_done, list},
      {"a list whose token runs out while its file's folder is moved away and back", false,
       LetGoBetweenPages(
           [](const fs::path& f) {
             fs::rename(f.parent_path(), f.parent_path().string() + ".away");
           },
           // Where a folder was made at the name meanwhile, `mv` would nest the user's in it.
           [](const fs::path& f) {
             if (fs::exists(f.parent_path())) {
               throw std::runtime_error("a folder was made at " + f.parent_path().string() +
                                        " while the user's was away");
             }
             fs::rename(f.parent_path().string() + ".away", f.parent_path());
           },
           600),
       1, 0, refreshed + refreshed, refreshed, 2, true,
       [this](const Setting& s) {
         LetGoSteps::Over(s);
         MadeNothing(CaseFolder(), {"cfg"});
         MadeNothing(s.file.parent_path(), {"c.json"});
         OwnerOnly(s);
       },
       list},
      // What stays as it is past that moment is judged as before, within moments of the look.
      {"a file left unparsable between two pages", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         std::optional<Setting> s = LetGoBetweenPages([](const fs::path& f) {
           std::ofstream(f, std::ios::trunc) << R"({"configVersion": "2", "acc)";
         })(folder);
         s->wrapper = {"/bin/sh", "-c", R"("$@"; status=$?; : > "$0"; exit $status)",
                       (dir_ / "run-ended").string()};
         return s;
       },
       1, 1, refreshed, ": the file does not parse as a configuration\n", 1, false,
       [this](const Setting& s) {
         EXPECT_EQ(TextOf(s.file), R"({"configVersion": "2", "acc)");
         EXPECT_LT(MadeAfter(FirstPageLetGo(), dir_ / "run-ended"), 1.5);
       },
       list},
      {"a file's folder removed for good between two pages", false,
       LetGoBetweenPages([](const fs::path& f) { RmRf(f.parent_path()); }), 1, 0,
       refreshed + refreshed, refreshed, 2, true,
       [this](const Setting& s) {
         EXPECT_LT(MadeAfter(FirstPageLetGo(), s.file.parent_path()), 1.5);
         EXPECT_EQ(fs::status(s.file.parent_path()).permissions() & fs::perms::all,
                   fs::perms::owner_all);
         OwnerOnly(s);
       },
       list},
      // The load at the start never waits for a file to be written.
      {"a half-written file at the start, read by --help", false,
       DamagedAtTheStart(R"({"configVersion": "2", "acc)"), 1, 0, "ERR IS ", "\n", 0, false,
       [this](const Setting& s) {
         EXPECT_EQ(TextOf(s.path), R"({"configVersion": "2", "acc)");
         MadeNothing(CaseFolder(), {"c.json", "c.json~"});
       },
       {"--help"}, 1, false},
      {"a file of an older version at the start, read by --help", false,
       DamagedAtTheStart(R"({"config_version": 1})"), 1, 0,
       "WARNING: This tool supports config version (2) newer than your current configuration's "
       "version (1). Your old configuration was saved in " +
           (at / "c.json.1").string() + "\n",
       (at / "c.json.1").string() + "\n", 0, false,
       [](const Setting& s) {
         EXPECT_EQ(TextOf(s.path.string() + ".1"), R"({"config_version": 1})");
         EXPECT_EQ(json::parse(TextOf(s.path), nullptr, false).value("configVersion", ""), "2");
         MadeNothing(s.path.parent_path(), {"c.json", "c.json.1", "c.json~"});
       },
       {"--help"}, 1, false},
      // Runs that waited for another's turn while the folder was put back from a backup take
      // their turns where the name leads now, and the token the first saved there.
      {"two runs waiting for a third's turn while the file's folder is replaced by a backup", false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path own = folder / "own", file = own / "sub" / "c.json";
         fs::create_directories(file.parent_path());
         fs::permissions(own, fs::perms::owner_all);
         fs::permissions(file.parent_path(), fs::perms::owner_all);
         WriteOwnConfig(file);
         Shell(own, "cp -a sub backup");
         provider_->Start("r0", FirstOnly([own] {
                            UntilHeldOpenBy(own / "sub" / ".c.json.lock", 3, 20);
                            Shell(own, "rm -rf sub && cp -a backup sub");
                          }));
         return Setting{file, file, {}, nullptr};
       },
       3, 0, refreshed, refreshed, 1, true, after_folder_command,
       {"v1alpha2", "get-test-probe", kProbe, "--timeout", "30s"}},
      // The room a save takes: the file's size rounded up to the file system's block, and one
      // block more. A file others may read is saved through a staged copy, refused before the
      // provider where the disk lacks that room.
      on_a_tmpfs("one", 1),
      on_a_tmpfs("two", 2),
      on_a_tmpfs("three", 3),
      on_a_tmpfs("four", 4),
      // A run stopped after a terminate, its answer there when it goes on: it is read, past the
      // bound, as it would have been a moment earlier, and the run ends by the terminate as it is
      // continued. The provider answers once the run is stopped, which is continued 10.5 s after
      // the terminate.
      {.what = "a terminate during the refresh, then a stop while the provider answers, and a "
               "continue 10.5 s after the terminate",
       .prepare = StoppedDuringRefresh(
           Stop{.signals = {{100, SIGTERM}, {0, SIGSTOP, {}, false, Noted("Finishing the refresh")}},
                .later = {{10600, SIGCONT}},
                .answer_once_stopped = true}),
       .runs = 1,
       .status = -1,
       .err = finishing_terminated + refreshed + saved_in,
       .ends = saved_in,
       .refreshes = 1,
       .kept = true,
       .signal = SIGTERM,
       .signalled_ms = 1000},
      // Nothing came meanwhile: the bound has passed, and the run ends as it goes on.
      {.what = "a terminate during the refresh, then a stop, and a continue 10.5 s after the "
               "terminate, with a provider that never answers",
       .prepare = StoppedDuringRefresh(
           Stop{.signals = {{100, SIGTERM}, {0, SIGSTOP, {}, false, Noted("Finishing the refresh")}},
                .noted = "Stopped during the refresh",
                .later = {{10600, SIGCONT}}}),
       .runs = 1,
       .status = -1,
       .err = finishing_terminated + stopped,
       .ends = stopped,
       .refreshes = 1,
       .kept = false,
       .again = false,
       .signal = SIGTERM,
       .signalled_ms = 1000},
      // An answer under way as the bound passes is waited for a second more, and no longer: its
      // status line 7 s after the terminate, then a byte a second.
      {.what = "a terminate during the refresh, with a provider that sends its status line 7 s "
               "later and then a byte a second",
       .prepare = StoppedDuringRefresh(
           Stop{.signals = {{100, SIGTERM}}, .answer_ms = 7100, .byte_ms = 1000}),
       .runs = 1,
       .status = -1,
       .err = finishing_terminated + stopped,
       .ends = stopped,
       .refreshes = 1,
       .kept = false,
       .again = false,
       .signal = SIGTERM,
       .signalled_ms = 10000},
      // Bytes of the answer that reached the machine count, whole TLS record or not; a provider's
      // session tickets do not.
      cut_answer(10, false),
      cut_answer(60, false),
      cut_answer(5, false),
      cut_answer(10, true),
      cut_answer(60, true),
      cut_answer(5, true),
      tickets_then_terminate(false),
      tickets_then_terminate(true),
      tickets_then_interrupt(false),
      tickets_then_interrupt(true),
      // The answer came while the run was stopped for more than 8 s after an interrupt: it has
      // answered, and the run does not say otherwise.
      {.what = "an interrupt during the refresh, then a stop of 9 s while the provider answers, and "
               "a continue",
       .prepare = StoppedDuringRefresh(
           Stop{.signals = {{100, SIGINT}, {0, SIGSTOP, {}, false, Noted("Finishing the refresh")}},
                .later = {{9100, SIGCONT}},
                .answer_once_stopped = true}),
       .runs = 1,
       .status = -1,
       .err = finishing + refreshed + saved_in,
       .ends = saved_in,
       .refreshes = 1,
       .kept = true,
       .signal = SIGINT,
       .signalled_ms = 1000},
      // After a terminate, the line says how to stop at once, and the first Ctrl-C says that it
      // was taken: a second one at least half a second after it (1 s after the run wrote its
      // line) stops the run at once.
      {.what = "a terminate during the refresh, then Ctrl-C twice at the run's terminal, the "
               "second 1 s after the line of the first",
       .prepare = StoppedDuringRefresh(
           Stop{.signals = {{100, SIGTERM}},
                .noted = "Stopped during the refresh",
                .typed = {{0, "\x03", Noted("Finishing the refresh")},
                          {1000, "\x03", Noted("Still finishing the refresh")}}}),
       .runs = 1,
       .status = -1,
       .err = finishing_terminated + still_finishing + stopped,
       .ends = stopped,
       .refreshes = 1,
       .kept = false,
       .again = false,
       .signal = SIGINT,
       .signalled_ms = 1000},
      // ... and two 0.2 s apart are one key press delivered twice: the run finishes, and no line
      // says that they would stop it.
      {.what = "a terminate during the refresh, then Ctrl-C twice 0.2 s apart at the run's "
               "terminal",
       .prepare = StoppedDuringRefresh(
           Stop{.signals = {{100, SIGTERM}},
                .answer_ms = 1500,
                .noted = "Still finishing the refresh",
                .typed = {{0, "\x03", Noted("Finishing the refresh")},
                          {200, "\x03", Noted("Finishing the refresh")}}}),
       .runs = 1,
       .status = -1,
       .err = finishing_terminated + still_finishing + refreshed + saved_in,
       .ends = saved_in,
       .refreshes = 1,
       .kept = true,
       .signal = SIGTERM,
       .answered_ms = 1000},
      // Every signal that would end the run is held as a terminate is, one signal each try: the
      // run keeps the token, leaves nothing beside the file, and ends by that signal.
      [this, finishing_terminated, refreshed, saved_in] {
        auto signals = std::make_shared<std::vector<int>>(std::vector<int>{
            SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGXCPU, SIGRTMIN,
            SIGRTMAX});
#ifdef SIGSTKFLT
        signals->push_back(SIGSTKFLT);
#endif
        auto tried = std::make_shared<size_t>(0);
        return Case{
            .what = "each other signal that would end the run, during the refresh",
            .prepare = [this, signals, tried](const fs::path& folder) -> std::optional<Setting> {
              const int signal = (*signals)[(*tried)++ % signals->size()];
              auto s = StoppedDuringRefresh(Stop{{{100, signal}}, 500})(folder);
              if (s) s->signal = signal;
              return s;
            },
            .runs = 1,
            .status = -1,
            .err = finishing_terminated + refreshed + saved_in,
            .ends = saved_in,
            .refreshes = 1,
            .kept = true,
            .check = [](const Setting& s) { MadeNothing(s.file.parent_path(), {"config.json"}); },
            .answered_ms = 1000,
            .tries = static_cast<int>(signals->size())};
      }(),
      // Faults, and what an abort sends, are never held: the run ends at once, the token spent.
      [this] {
        auto tried = std::make_shared<size_t>(0);
        return Case{
            .what = "SIGABRT, and SIGSEGV, sent during the refresh",
            .prepare = [this, tried](const fs::path& folder) -> std::optional<Setting> {
              const int signal = (*tried)++ % 2 == 0 ? SIGABRT : SIGSEGV;
              auto s = StoppedDuringRefresh(
                  Stop{.signals = {{100, signal}},
                       .noted = "",
                       .under = {"/bin/sh", "-c", R"(ulimit -c 0 && exec "$@")", "sh"}})(folder);
              if (s) s->signal = signal;
              return s;
            },
            .runs = 1,
            .status = -1,
            .refreshes = 1,
            .kept = false,
            .again = false,
            .signalled_ms = 1000,
            .tries = 2};
      }(),
      // A write past the file-size limit fails as a write to a pipe whose reader left does: the
      // run says nothing more of it, keeps the token, and ends by SIGXFSZ once it is saved.
      {.what = "a standard error at the file-size limit",
       .prepare = [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path file = folder / "config.json", err = folder / "full.err";
         WriteOwnConfig(file);
         std::ofstream(err) << std::string(65536, '.');
         Setting s{file, file, {}, nullptr};
         s.control.under = {"/bin/sh", "-c",
                            R"(exec 2>>"$0" && exec /usr/bin/prlimit --fsize=65536 -- "$@")",
                            err.string()};
         return s;
       },
       .runs = 1,
       .status = -1,
       .refreshes = 1,
       .kept = true,
       .check =
           [](const Setting& s) {
             EXPECT_EQ(fs::file_size(s.file.parent_path() / "full.err"), 65536u);
             fs::remove(s.file.parent_path() / "full.err");
             MadeNothing(s.file.parent_path(), {"config.json"});
           },
       .signal = SIGXFSZ},
      // The plan knows that a save would pass the file-size limit, whose writes count bytes and
      // not room: the file's size and room for longer tokens. Below that, the identity provider
      // is not asked, and the file is left as it was; a limit above it changes nothing. What the
      // run says goes to a pipe, as to a terminal, which the limit does not cut.
      [this, not_refreshed, at] {
        const std::string beyond =
            "/config.json: the file-size limit (RLIMIT_FSIZE; ulimit -f counts KiB) of 300 bytes "
            "is below what its save may need\n";
        return Case{
            .what = "a file-size limit below the file's size",
            .prepare = [this](const fs::path& folder) -> std::optional<Setting> {
              const fs::path file = folder / "config.json";
              WriteOwnConfig(file);
              untouched_text_ = TextOf(file);
              EXPECT_GT(untouched_text_.size(), 300u);
              Setting s{file, file, {}, nullptr};
              s.control.under = {"/usr/bin/prlimit", "--fsize=300", "--"};
              s.control.error_piped = true;
              return s;
            },
            .runs = 1,
            .status = 1,
            .err = not_refreshed + at.string() + beyond,
            .ends = beyond,
            .refreshes = 0,
            .kept = false,
            .check =
                [this](const Setting& s) {
                  EXPECT_EQ(TextOf(s.file), untouched_text_);
                  MadeNothing(s.file.parent_path(), {"config.json"});
                }};
      }(),
      {.what = "a file-size limit of 1 MiB",
       .prepare = [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path file = folder / "config.json";
         WriteOwnConfig(file);
         Setting s{file, file, {}, nullptr};
         s.control.under = {"/usr/bin/prlimit", "--fsize=1048576", "--"};
         s.control.error_piped = true;
         return s;
       },
       .runs = 1,
       .status = 0,
       .err = refreshed,
       .ends = refreshed,
       .refreshes = 1,
       .kept = true},
      // A profiler's handler, which a preloaded library installed before main, is the process's
      // own: it runs, and the run goes on.
      {.what = "a SIGPROF during the refresh of a run whose preloaded library handles it",
       .prepare = [this](const fs::path& folder) -> std::optional<Setting> {
         auto s = StoppedDuringRefresh(
             Stop{.signals = {{100, SIGPROF}}, .noted = "SIGPROF handled"})(folder);
         if (s) s->env["LD_PRELOAD"] = vantle::testing::ProfilerHandlerLibrary();
         return s;
       },
       .runs = 1,
       .status = 0,
       .err = "SIGPROF handled\n" + refreshed,
       .ends = refreshed,
       .refreshes = 1,
       .kept = true},
      // A signal that the run was started with ignored stays ignored.
      {.what = "a SIGUSR1 during the refresh of a run started with it ignored",
       .prepare = StoppedDuringRefresh(
           Stop{.signals = {{100, SIGUSR1}},
                .answer_ms = 1000,
                .noted = "",
                .under = {"/bin/sh", "-c", R"(trap '' USR1 && exec "$@")", "sh"}}),
       .runs = 1,
       .status = 0,
       .err = refreshed,
       .ends = refreshed,
       .refreshes = 1,
       .kept = true},
      // The identity provider is trusted by the store that the calls read from SSL_CERT_FILE or
      // SSL_CERT_DIR, and by nothing else; without them, by the HTTP library's own. The tests'
      // own CA file for the provider is left out, as a user's run has none.
      {.what = "an identity provider whose CA only the bundle that SSL_CERT_FILE names holds",
       .prepare = [this](const fs::path& folder) -> std::optional<Setting> {
         return TrustedBy(folder, {{"SSL_CERT_FILE", Ca()}});
       },
       .runs = 1,
       .status = 0,
       .err = refreshed,
       .ends = refreshed,
       .refreshes = 1,
       .kept = true},
      {.what = "an identity provider whose CA only a folder that SSL_CERT_DIR names holds",
       .prepare = [this](const fs::path& folder) -> std::optional<Setting> {
         fs::create_directories(folder / "certs");
         fs::copy_file(Ca(), folder / "certs" / "organisation.pem");
         return TrustedBy(folder, {{"SSL_CERT_DIR", (folder / "certs").string()}});
       },
       .runs = 1,
       .status = 0,
       .err = refreshed,
       .ends = refreshed,
       .refreshes = 1,
       .kept = true},
      {.what = "an identity provider whose CA the run is not told of",
       .prepare = [this](const fs::path& folder) -> std::optional<Setting> {
         return TrustedBy(folder, {});
       },
       .runs = 1,
       .status = 1,
       .err = untrusted,
       .ends = untrusted_end,
       .refreshes = 0,
       .kept = false,
       .again = false},
      trusted_narrowly(false),
      trusted_narrowly(true),
      trusted_by_the_librarys_own(missing_file_and_folder_named, false, missing_file_and_folder),
      trusted_by_the_librarys_own(missing_file_and_folder_named, true, missing_file_and_folder),
      trusted_by_the_librarys_own("SSL_CERT_FILE naming an empty file", false, empty_file),
      trusted_by_the_librarys_own("SSL_CERT_FILE naming an empty file", true, empty_file),
      // ... and where the library's own do not trust the provider either, the refusal says which
      // certificates were trusted, and why.
      {.what = missing_file_and_folder_named +
                ", the identity provider's CA not in the HTTP library's own store",
       .prepare = [this, missing_file_and_folder](const fs::path& folder) -> std::optional<Setting> {
         return TrustedBy(folder, missing_file_and_folder(folder));
       },
       .runs = 1,
       .status = 1,
       .err = untrusted,
       .ends = untrusted_end.substr(0, untrusted_end.size() - 1) + " (SSL_CERT_FILE=" +
               (CaseFolder() / "nonexistent.pem").string() +
               ": No such file or directory; SSL_CERT_DIR=" +
               (CaseFolder() / "nonexistent.d").string() +
               " gives no certificate, so the identity provider is trusted by the HTTP library's "
               "own certificates)\n",
       .refreshes = 0,
       .kept = false,
       .again = false},
      // A mistyped SSL_CERT_FILE is read past for the usual folders, as the calls read it.
      {.what = "SSL_CERT_FILE naming a file that is not there, SSL_CERT_DIR unset, beside an "
               "identity provider that the usual folders do not trust",
       .prepare = [this](const fs::path& folder) -> std::optional<Setting> {
         if (vantle::platform::ListFiles("/etc/ssl/certs").empty() ||
             fs::exists("/etc/pki/tls/certs")) {
           return Unmade("/etc/ssl/certs is not the one usual folder of certificates here");
         }
         return TrustedBy(folder, {{"SSL_CERT_FILE", (folder / "ca.pm").string()}});
       },
       .runs = 1,
       .status = 1,
       .err = untrusted,
       .ends = untrusted_end.substr(0, untrusted_end.size() - 1) + " (SSL_CERT_FILE=" +
               (CaseFolder() / "ca.pm").string() +
               ": No such file or directory; the certificates of /etc/ssl/certs were trusted)\n",
       .refreshes = 0,
       .kept = false,
       .again = false},
      // The provider is trusted by the certificates that the calls' transport reads from the
      // store: those before a block that does not parse.
      {.what = "SSL_CERT_FILE naming a bundle that holds the identity provider's CA and then a "
               "block that does not parse",
       .prepare = [this](const fs::path& folder) -> std::optional<Setting> {
         std::ofstream(folder / "bundle.pem")
             << TextOf(Ca())
             << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
         return TrustedBy(folder, {{"SSL_CERT_FILE", (folder / "bundle.pem").string()}});
       },
       .runs = 1,
       .status = 0,
       .err = kRefreshed,
       .ends = kRefreshed,
       .refreshes = 1,
       .kept = true},
      // The store is read within the first dial's deadline and the configuration's bound: a
      // FIFO that nobody writes holds the run up no longer than --timeout, and a device without
      // end fills no memory; neither is a store that gives no certificate.
      {.what = "SSL_CERT_FILE naming a FIFO that nobody writes, with --timeout 3s",
       .prepare = [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path fifo = folder / "bundle.fifo";
         if (mkfifo(fifo.c_str(), 0600) != 0) return Unmade("no FIFO can be made here");
         return TrustedBy(folder, {{"SSL_CERT_FILE", fifo.string()}});
       },
       .runs = 1,
       .status = 1,
       .err = "dial failed: context deadline exceeded\n",
       .ends = "dial failed: context deadline exceeded\n",
       .refreshes = 0,
       .kept = false,
       .args = {"v1alpha2", "get-test-probe", kProbe, "--timeout", "3s"},
       .within_s = 6,
       .again = false},
      {.what = "SSL_CERT_FILE naming a pipe whose writer comes, as <(cat bundle) makes it",
       .prepare = [this](const fs::path& folder) -> std::optional<Setting> {
         Setting s = TrustedBy(folder, {});
         s.wrapper = {"/bin/bash", "-c", R"(SSL_CERT_FILE=<(cat "$0") exec "$@")", Ca()};
         return s;
       },
       .runs = 1,
       .status = 0,
       .err = kRefreshed,
       .ends = kRefreshed,
       .refreshes = 1,
       .kept = true},
      {.what = "SSL_CERT_FILE=/dev/zero under a data limit of 1 GiB",
       .prepare = [this](const fs::path& folder) -> std::optional<Setting> {
         Setting s = TrustedBy(folder, {{"SSL_CERT_FILE", "/dev/zero"}});
         s.wrapper = {"/usr/bin/prlimit", "--data=1073741824", "--"};
         return s;
       },
       .runs = 1,
       .status = 1,
       .err = untrusted,
       .ends = "/oauth/token\": not sent, as the trusted certificates that SSL_CERT_FILE=/dev/zero "
               "names are past their bound: read /dev/zero: the file holds more than 16 MiB\n",
       .refreshes = 0,
       .kept = false,
       .again = false},
      // A file of the folders past the bound is left out, as one that cannot be read is; where
      // nothing else gives a certificate, the store is not one that gives none.
      {.what = "SSL_CERT_DIR naming a folder that holds the identity provider's CA beside a file "
               "past 16 MiB",
       .prepare = [this](const fs::path& folder) -> std::optional<Setting> {
         fs::create_directories(folder / "certs");
         fs::copy_file(Ca(), folder / "certs" / "organisation.pem");
         PastTheBound(folder / "certs" / "huge.pem");
         return TrustedBy(folder, {{"SSL_CERT_DIR", (folder / "certs").string()}});
       },
       .runs = 1,
       .status = 0,
       .err = kRefreshed,
       .ends = kRefreshed,
       .refreshes = 1,
       .kept = true},
      {.what = "SSL_CERT_FILE naming a file that is not there and SSL_CERT_DIR a folder whose one "
               "file is past 16 MiB",
       .prepare = [this](const fs::path& folder) -> std::optional<Setting> {
         fs::create_directories(folder / "certs");
         PastTheBound(folder / "certs" / "huge.pem");
         return TrustedBy(folder, {{"SSL_CERT_FILE", (folder / "nonexistent.pem").string()},
                                   {"SSL_CERT_DIR", (folder / "certs").string()}});
       },
       .runs = 1,
       .status = 1,
       .err = untrusted,
       .ends = "/oauth/token\": not sent, as the trusted certificates that SSL_CERT_DIR=" +
               (CaseFolder() / "certs").string() + " names are past their bound: read " +
               (CaseFolder() / "certs" / "huge.pem").string() +
               ": the file holds more than 16 MiB\n",
       .refreshes = 0,
       .kept = false,
       .again = false},
      // The tests' own CA file for the provider adds to the store that the variables give.
      {.what = "the tests' CA file for the identity provider, beside the bundle that SSL_CERT_FILE "
               "names, which holds the provider's CA",
       .prepare = [this](const fs::path& folder) -> std::optional<Setting> {
         return TrustedBy(folder, {{"SSL_CERT_FILE", Ca()}}, OtherCa(folder).string());
       },
       .runs = 1,
       .status = 0,
       .err = refreshed,
       .ends = refreshed,
       .refreshes = 1,
       .kept = true},
      // A libcurl that takes no certificates from memory reads the same store from a file of the
      // run's own.
      {.what = "an identity provider whose CA only the bundle that SSL_CERT_FILE names holds, "
               "reached through libcurl built with GnuTLS",
       .prepare = [this](const fs::path& folder) -> std::optional<Setting> {
         const fs::path lib = GnuTlsCurl(folder);
         if (lib.empty()) return Unmade("the GnuTLS build of libcurl is not installed here");
         Setting s = TrustedBy(folder, {{"SSL_CERT_FILE", Ca()}, {"LD_LIBRARY_PATH", lib}});
         NoteGnuTlsLoad(s);
         return s;
       },
       .runs = 1,
       .status = 0,
       .err = refreshed,
       .ends = refreshed,
       .refreshes = 1,
       .kept = true,
       .check = GnuTlsLoaded},
      // The user's `jq ... c.json > t && mv t c.json` landing between the save's read of the file and
      // its write, or between the plan's read and its save made ready: the file at the name is the
      // user's edit of the run's own record, which is looked at again, and takes the new tokens.
      {"a jq and mv edit of the file between the save's read and its write", false,
       GatedReads([edit = EndpointOf("audit", 1)](const fs::path& file, const Gate& g) {
         if (g.after == 0) Edited(edit)(file);
       }),
       1, 0, refreshed, refreshed, 1, true, HoldsEdit(EndpointOf("audit", 1))},
      {"a jq and mv edit of the file between the turn's read and the plan", false,
       GatedReads([edit = EndpointOf("audit", 1)](const fs::path& file, const Gate& g) {
         if (g.in_plan == 0) Edited(edit)(file);
       }),
       1, 0, refreshed, refreshed, 1, true, HoldsEdit(EndpointOf("audit", 1))},
      // The same edit where the turn was had only after another run of this user held it past the
      // plan's moment: that wait is no edit of the user's, and the change is looked past as ever.
      // The other run lets the turn go 1.5 s after this one came to wait for it; every close of the
      // file after that is in the turn, and the first is the turn's read.
      {"a jq and mv edit of the file between the turn's read and the plan, the turn had after "
       "another run held it past the plan's moment",
       false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         if (!CanTrace()) return Unmade("strace cannot trace a run here");
         const fs::path file = folder / "config.json", lock = folder / ".config.json.lock";
         WriteOwnConfig(file);
         struct Held {
           std::unique_ptr<vantle::testing::LockHolder> holder;
           std::atomic<bool> let_go{false}, edited{false};
           std::shared_ptr<void> opened;
           std::thread letting_go;
           std::optional<std::string> thrown;
           std::shared_ptr<ClosesGated> gate;
           ~Held() {
             if (letting_go.joinable()) letting_go.join();
             if (thrown) ADD_FAILURE() << "letting the turn go threw: " << *thrown;
           }
         };
         auto held = std::make_shared<Held>();
         held->holder = std::make_unique<vantle::testing::LockHolder>(
             geteuid(), std::vector<std::string>{lock.string()});
         if (!held->holder->holds()) return Unmade("no process can hold the lock here");
         const fs::path waiting = dir_ / "lock-opened";
         fs::remove(waiting);
         held->opened = WhenOpened(lock, waiting);
         Held* h = held.get();
         h->letting_go = std::thread([h, waiting] {
           h->thrown = Thrown([&] {
             WaitUntil([&] { return fs::exists(waiting); }, "the run to wait for the turn");
             std::this_thread::sleep_for(std::chrono::milliseconds(1500));
             h->let_go = true;
             h->holder.reset();
           });
         });
         h->gate = std::make_shared<ClosesGated>(file, dir_ / "gate.strace", [h, file](int) {
           if (h->let_go && !h->edited.exchange(true)) Edited(EndpointOf("audit", 1))(file);
         });
         Setting s{file, file, {}, held};
         s.control.under = h->gate->Under();
         return s;
       },
       1, 0, refreshed, refreshed, 1, true, HoldsEdit(EndpointOf("audit", 1))},
      // An edit at every look: the looks end a second after they began, one more look aside, and
      // the refresh is refused before the provider is asked, or the save given up after.
      {"a jq and mv edit of the file at every look of the plan", false,
       GatedReads([](const fs::path& file, const Gate& g) {
         if (g.in_plan >= 0) Edited(EndpointOf("audit", g.in_plan))(file);
       }),
       1, 1,
       not_refreshed + (at / "config.json").string() +
           ": the file was replaced or rewritten again at every look for a second\n",
       ": the file was replaced or rewritten again at every look for a second\n", 0, false,
       [this](const Setting& s) {
         EXPECT_LT(MadeAfter(PlanBegun(), RunEnded()), 2.0);
         // The user's last edit is there as they made it, after at least two.
         const json saved = json::parse(TextOf(s.file), nullptr, false);
         const std::string last =
             saved["environments"]["e"]["endpointConfigs"]["audit"].value("endpoint", "");
         EXPECT_GE(std::atoi(last.substr(last.rfind(':') + 1).c_str()), 1001) << last;
         EXPECT_EQ(Stored(s.file), "r0");
       }},
      {"a jq and mv edit of the file at every look of the save", false,
       GatedReads([](const fs::path& file, const Gate& g) {
         if (g.after >= 0) Edited(EndpointOf("audit", g.after))(file);
       }),
       1, 0,
       refreshed + not_saved + (at / "config.json").string() +
           ": the file was replaced or rewritten again at every look for a second\n",
       ": the file was replaced or rewritten again at every look for a second\n", 1, false,
       nullptr, {}, 0, true, 0, 2000},
      {"jq and mv edits of the file at the save's first two looks, then none", false,
       GatedReads([](const fs::path& file, const Gate& g) {
         if (g.after == 0) Edited(EndpointOf("audit", 1))(file);
         if (g.after == 1) Edited(EndpointOf("monitoring", 2))(file);
       }),
       1, 0, refreshed, refreshed, 1, true,
       HoldsEdit([](json& e, const fs::path& folder) {
         EndpointOf("audit", 1)(e, folder);
         EndpointOf("monitoring", 2)(e, folder);
       })},
      // The looks after the first keep to the file the plan read: a profile the run never held,
      // moved over the name while the save looks again, is refused as ever, and the tokens go to
      // the file read, under its new name.
      {"the file read renamed and a copy put at its name between the save's read and its write, "
       "then another profile moved over it during the next look",
       false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         std::optional<Setting> s =
             GatedReads([folder](const fs::path&, const Gate& g) {
               if (g.after == 0) Shell(folder, "mv config.json work.json && cp -p work.json config.json");
               if (g.after == 1) Shell(folder, "mv home.json config.json");
             })(folder);
         if (!s) return s;
         untouched_text_ =
             ConfigText(environment_, ProdUser("u@example.test", "2999-01-01T00:00:00Z"));
         std::ofstream(folder / "home.json") << untouched_text_;
         fs::permissions(folder / "home.json", kOwnerRw);
         s->file = folder / "work.json";
         return s;
       },
       1, 0,
       refreshed + renamed_to(at / "work.json",
                              "write " + (at / "config.json").string() + ": " + another_profiles),
       ")\n", 1, true,
       [this](const Setting& s) {
         EXPECT_EQ(TextOf(s.path), untouched_text_);
         MadeNothing(s.file.parent_path(), {"config.json", "work.json"});
         OwnerOnly(s);
       },
       {}, 0, false},
      // The same file with other bytes, looked at once more before the rename.
      {"an editor's save in place between the save's read and its rename", false,
       GatedReads([](const fs::path& file, const Gate& g) {
         if (g.after != 0) return;
         json config = json::parse(ContentOf(file));
         EndpointOf("audit", 1)(config["environments"]["e"], file.parent_path());
         std::ofstream(file, std::ios::trunc) << config.dump();
       }),
       1, 0, refreshed, refreshed, 1, true, HoldsEdit(EndpointOf("audit", 1))},
      // A staging file that root gave the user, left by a root run killed on its way, or copied
      // with the user's folder while root's run was refreshing, is taken away by root's next save
      // as one of root's own would be.
      {"root's run on the user's file others may read, beside a staging file of the user's left by "
       "a killed root run",
       true, BesideRootsLeftover(kAllRead), 1, 0, refreshed, refreshed, 1, true, UsersAlone},
      {"root's run on the user's owner-only file, beside a staging file of the user's left by a "
       "killed root run",
       true, BesideRootsLeftover(kOwnerRw), 1, 0, refreshed, refreshed, 1, true, UsersAlone},
      {"root's run on the user's file others may read, its folder renamed away and copied back with "
       "root's staging file during the refresh",
       true,
       [this](const fs::path& folder) -> std::optional<Setting> {
         std::optional<Setting> s =
             FolderCommandDuringRefresh("mv sub sub.old && cp -a sub.old sub")(folder);
         fs::permissions(s->file, kAllRead);
         for (const fs::path& users :
              {folder / "own", s->file.parent_path(), s->file, folder / "own" / "backup",
               folder / "own" / "backup" / "c.json"}) {
           EXPECT_EQ(chown(users.c_str(), kOther, kOther), 0);
         }
         return s;
       },
       1, 0, refreshed, refreshed, 1, true,
       [](const Setting& s) {
         AfterFolderCommand(s);
         struct stat st {};
         ASSERT_EQ(stat(s.file.c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, kOther);
       }},
      // A folder the run may write and search but not list: the file read is found by the name
      // the system gives the descriptor the run holds, where that is in the folder; elsewhere, it
      // is not written, and not said gone.
      {"profiles switched by renaming their files during the refresh, in a folder the run may not "
       "list",
       true,
       InAFolderNotListed("mv sub/c.json sub/work.json && mv sub/home.json sub/c.json",
                          fs::path("sub") / "work.json"),
       1, 0,
       refreshed + renamed_to(at / "sub" / "work.json",
                              "write " + (at / "sub" / "c.json").string() + ": " + another_profiles),
       ")\n", 1, true,
       [this](const Setting& s) {
         EXPECT_EQ(TextOf(s.path), untouched_text_);
         MadeNothing(s.path.parent_path(), {"c.json", "work.json"});
         struct stat st {};
         ASSERT_EQ(stat(s.file.c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, kOther);
         EXPECT_EQ(st.st_mode & 0777, 0600u);
       },
       {}, 0, false},
      {"the run's file moved out of a folder the run may not list and another profile moved in, "
       "during the refresh",
       true,
       InAFolderNotListed("mv sub/c.json moved.json && mv sub/home.json sub/c.json", "moved.json"),
       1, 0,
       refreshed + not_saved + (at / "sub" / "c.json").string() + ": " + another_profiles +
           "; and the file that was read could not be found in its folder, which cannot be "
           "listed\n",
       "which cannot be listed\n", 1, false,
       [this](const Setting& s) {
         EXPECT_EQ(TextOf(s.file), their_text_);
         EXPECT_EQ(TextOf(s.path), untouched_text_);
         MadeNothing(s.path.parent_path(), {"c.json"});
       },
       {}, 0, false},
      // A relative name is resolved at every look: a later page's plan finds the user's
      // configuration put back at the path the working folder had.
      {"a relative name, its working folder removed between two pages and the user's "
       "configuration put back at its path",
       false,
       [this](const fs::path& folder) -> std::optional<Setting> {
         TwoPages();
         const fs::path work = folder / "work", file = work / "c.json";
         fs::create_directories(work);
         WriteOwnConfig(file);
         provider_->Start("r0", nullptr, 5);
         return Setting{file,
                        "c.json",
                        {"/bin/sh", "-c", R"(cd "$0" && exec "$@")", work},
                        OnceSaved(file, [work, folder](const fs::path& f) {
                          fs::copy_file(f, folder / "kept.json");
                          RmRf(work);
                          fs::create_directories(work);
                          fs::rename(folder / "kept.json", f);
                        })};
       },
       1, 0, refreshed + refreshed, refreshed, 2, true,
       [this](const Setting& s) {
         MadeNothing(CaseFolder(), {"work"});
         MadeNothing(s.file.parent_path(), {"c.json"});
         OwnerOnly(s);
       },
       list},
  };
}

// The names of the table's cases, made from a fixture that is never set up. Two cases of the same
// name would leave one of them untried under the other's name: the binary stops at once, naming
// both.
std::vector<std::string> RotatedRefreshNames() {
  class Unset : public RotatedRefresh {
    void TestBody() override {}
  } table;
  std::vector<std::string> names;
  std::map<std::string, std::string> told;
  for (const RotatedRefresh::Case& c : table.Cases()) {
    const std::string name = RotatedRefresh::NameOf(c.what);
    const auto [at, added] = told.emplace(name, c.what);
    if (name.empty() || !added) {
      std::cerr << "the refresh table's case \"" << c.what << "\" has the name \"" << name << "\""
                << (added ? "" : ", as \"" + at->second + "\" has") << "\n";
      std::abort();
    }
    names.push_back(name);
  }
  return names;
}

TEST_P(RotatedRefresh, IsNeverSpentWithoutBeingKept) {
  const std::vector<Case> cases = Cases();
  const auto found = std::find_if(cases.begin(), cases.end(),
                                  [&](const Case& c) { return NameOf(c.what) == GetParam(); });
  ASSERT_NE(found, cases.end()) << GetParam();
  const Case& c = *found;
  SCOPED_TRACE(c.what);
  if (c.others && geteuid() != 0) GTEST_SKIP() << "only root makes another user's files";
  for (int i = 0; i < c.tries && !HasFailure(); ++i) {
    SCOPED_TRACE("try " + std::to_string(i + 1) + " of " + std::to_string(c.tries));
    RmRf(CaseFolder());
    if (!Try(c)) GTEST_SKIP() << "this machine cannot make the case: " << unmade_;
  }
}

bool RotatedRefresh::Try(const Case& c) {
  const fs::path folder = CaseFolder();
  fs::create_directories(folder);
  two_pages_ = between_pages_ = false;
  provider_->Start("r0");
  std::optional<Setting> setting = c.prepare(folder);
  if (!setting) return false;
  if (two_pages_ && !between_pages_) Touch(FirstPageLetGo());
  std::map<std::string, std::string> env = setting->env;
  env["PLX_VANTLE_CONFIG"] = setting->path.string();
  std::vector<ProgramRun> runs(c.runs);
  std::vector<double> took(c.runs);
  std::vector<std::optional<std::string>> thrown(c.runs);
  std::vector<std::thread> started;
  for (int i = 0; i < c.runs; ++i) {
    started.emplace_back([&, i] {
      thrown[i] = Thrown([&] {
        const auto start = std::chrono::steady_clock::now();
        runs[i] =
            Run(c.args.empty() ? std::vector<std::string>{"v1alpha2", "get-test-probe", kProbe}
                               : c.args,
                env, setting->wrapper, std::nullopt, setting->control);
        took[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      });
    });
  }
  for (std::thread& t : started) t.join();
  for (int i = 0; i < c.runs; ++i) {
    if (thrown[i]) ADD_FAILURE() << "starting run " << i << " threw: " << *thrown[i];
  }
  int printed = 0;
  for (int i = 0; i < c.runs; ++i) {
    const ProgramRun& run = runs[i];
    if (c.within_s > 0) {
      EXPECT_LT(took[i], c.within_s);
    }
    EXPECT_EQ(run.status, c.status) << run.err << "signal " << run.signal;
    EXPECT_EQ(run.signal, setting->signal != 0 ? setting->signal : c.signal) << run.err;
    // Its memory holds tokens: no run leaves it in a core.
    EXPECT_FALSE(run.dumped);
    if (c.signalled_ms > 0) {
      std::optional<std::chrono::steady_clock::time_point> last;
      for (const auto& given : run.signalled) {
        if (given && (!last || *given > *last)) last = given;
      }
      if (!last) {
        ADD_FAILURE() << "the run was given no signal";
      } else {
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(run.ended - *last).count(),
                  c.signalled_ms)
            << "after its last signal";
      }
    }
    if (c.answered_ms > 0) {
      const auto answered = provider_->answered();
      if (!answered) {
        ADD_FAILURE() << "the run ended before the identity provider answered";
      } else {
        const auto after =
            std::chrono::duration_cast<std::chrono::milliseconds>(run.ended - *answered);
        EXPECT_GE(after.count(), 0) << "the run ended before the identity provider answered";
        EXPECT_LT(after.count(), c.answered_ms) << "after the identity provider answered";
      }
    }
    if (run.err.empty()) continue;
    ++printed;
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
    EXPECT_TRUE(run.err.size() >= c.ends.size() &&
                run.err.compare(run.err.size() - c.ends.size(), c.ends.size(), c.ends) == 0)
        << run.err;
  }
  EXPECT_EQ(printed, c.err.empty() && c.ends.empty() ? 0 : c.status == 0 ? 1 : c.runs);
  EXPECT_EQ(provider_->refreshes(), c.refreshes);
  if (c.check) c.check(*setting);
  setting->held.reset();
  if (!c.kept && c.refreshes > 0) return true;
  // Whatever happened, the refresh token in the file is one the provider honours: the next run
  // that must refresh does so.
  const std::string token = Stored(setting->file);
  EXPECT_TRUE(provider_->Honours(token)) << token;
  if (c.kept) {
    EXPECT_EQ(token, provider_->last());
  }
  if (!c.again) return true;
  auto text = vantle::platform::ReadFileOrError(setting->file.string());
  if (!text.ok()) {
    ADD_FAILURE() << text.error().Text();
    return true;
  }
  json expired = json::parse(*text);
  expired["accounts"]["a"]["user"]["expiry"] = "1970-01-01T00:16:40Z";
  std::ofstream(setting->file, std::ios::trunc) << expired.dump();
  ProgramRun after = Run({"v1alpha2", "get-test-probe", kProbe}, env, setting->wrapper);
  EXPECT_EQ(after.status, 0) << after.err << "signal " << after.signal;
  EXPECT_EQ(after.err, kRefreshed);
  return true;
}

INSTANTIATE_TEST_SUITE_P(Rotated, RotatedRefresh, ::testing::ValuesIn(RotatedRefreshNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

}  // namespace
