// Files the program writes: output files that take each write at once and keep what was written,
// and whole-file saves that leave the old content or the new one and nothing beside the file.
#include "common/platform/files.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "common/platform/files_internal.h"
#include "common/platform/saves.h"
#include "testing/end_with_test.h"
#include "testing/process.h"

namespace vantle::platform {
namespace {

namespace fs = std::filesystem;

// Ends a child process that writes `report` whole to `fd`: status 0, or 1 where it could not.
[[noreturn]] void Report(int fd, std::string_view report) {
  _exit(WriteAll(fd, report) == 0 ? 0 : 1);
}

class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("output_file." + std::to_string(getpid()));
    fs::create_directories(dir_);
    target_ = (dir_ / "cap.pcap").string();
    std::ofstream(target_) << "old";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Content() const {
    std::ifstream in(target_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  std::string target_;
};

TEST_F(OutputFileTest, EachWriteIsInTheFileAtOnce) {
  fs::permissions(target_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::group_write);
  auto file = OutputFile::Open(target_);
  ASSERT_TRUE(file.ok()) << file.error().Text();
  EXPECT_EQ(Content(), "");
  ASSERT_FALSE((*file)->Write("ne").has_value());
  EXPECT_EQ(Content(), "ne");
  ASSERT_FALSE((*file)->Write("w").has_value());
  EXPECT_EQ(Content(), "new");
  file->reset();
  EXPECT_EQ(Content(), "new");
  // The file itself stays, with its mode.
  EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::group_write);

  auto missing = OutputFile::Open((dir_ / "none" / "cap.pcap").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "No such file or directory");
}

TEST_F(OutputFileTest, AWriteBeyondWhatTheFileMayHoldIsReported) {
  // A file-size limit stands in for a full disk: the write fails as it would there, and what
  // was written before stays.
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  auto file = OutputFile::Open(target_);
  ASSERT_TRUE(file.ok());
  struct rlimit limit = before;
  limit.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto err = (*file)->Write("more than four bytes");
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "File too large");
  file->reset();
  EXPECT_EQ(Content(), "more");
}

// A whole-file save where no file can be renamed over the target (a folder its user may not
// write, a file mounted on its own) as well as where one can, and among other users: whatever
// stops it, the target holds the old content or the new one, nothing is left beside it, and the
// new content goes only into a file that is owner-only and the saver's own.
class WholeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("whole_file." + std::to_string(getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    target_ = (dir_ / "config.json").string();
  }
  void TearDown() override {
    EXPECT_EQ(chown(dir_.c_str(), geteuid(), getegid()), 0);
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }

  // Where a save puts its content, and whose files it meets there.
  enum class Where {
    kReplaced,    // a file renamed over the target
    kUnwritable,  // a folder its user may not write: the target's owner is another user than
                  // root, who would pass the folder's permission bits by
    kMounted,     // the target is a file of a small file system mounted on its own
    // Another user's file put in the target's place (while a refresh runs), in a folder that
    // user and the saver may both write; the same in a folder with the sticky bit, which keeps
    // the saver from replacing it; and in a folder the saver may not write.
    kSwapped,
    kSwappedSticky,
    kSwappedUnwritable,
    kRootSwapped,  // another user's file in root's folder that user may write, saved by root
    kSudo,         // a user's own file in that user's own folder, saved by root
  };
  // Who owns the folder and the target, with which permission bits, and who saves.
  struct Layout {
    uid_t folder;
    fs::perms folder_mode;
    uid_t file;
    fs::perms file_mode;
    uid_t saver;
  };
  // nullopt where only root could make it.
  static std::optional<Layout> LayoutOf(Where where) {
    const uid_t me = geteuid();
    const fs::perms rwxr_xr_x = fs::perms::owner_all | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec;
    const fs::perms rw_r = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    const fs::perms rw_rw_rw = fs::perms::owner_read | fs::perms::owner_write |
                               fs::perms::group_read | fs::perms::group_write |
                               fs::perms::others_read | fs::perms::others_write;
    if (me != 0 && where != Where::kReplaced && where != Where::kUnwritable &&
        where != Where::kMounted) {
      return std::nullopt;
    }
    switch (where) {
      case Where::kReplaced:
      case Where::kMounted:
        return Layout{me, rwxr_xr_x, me, rw_r, me};
      case Where::kUnwritable:
        if (me != 0) return Layout{me, fs::perms::owner_read | fs::perms::owner_exec, me, rw_r, me};
        return Layout{me, rwxr_xr_x, kOther, rw_r, kOther};
      case Where::kSwapped:
        return Layout{me, fs::perms::all, kAttacker, rw_rw_rw, kOther};
      case Where::kSwappedSticky:
        return Layout{me, fs::perms::all | fs::perms::sticky_bit, kAttacker, rw_rw_rw, kOther};
      case Where::kSwappedUnwritable:
        return Layout{me, rwxr_xr_x, kAttacker, rw_rw_rw, kOther};
      case Where::kRootSwapped:
        return Layout{me, fs::perms::all, kAttacker, rw_rw_rw, me};
      case Where::kSudo:
        return Layout{kOther, rwxr_xr_x, kOther, rw_r, me};
    }
    return std::nullopt;
  }
  // Whose the target is after a save: the saver's, but for root's save of a file whose owner
  // owns its folder.
  static uid_t OwnerAfterSave(const Layout& layout) {
    return layout.saver == 0 && layout.file == layout.folder ? layout.file : layout.saver;
  }
  struct Saved {
    std::string error, content;
  };

  // The target that Prepare made, holding `old`, saved with `content` by a process of its own,
  // with writes past `limit` bytes refused (the signal of such a write left as it is, so that it
  // ends the process) and, for a mounted target, `spare` bytes (whole pages) free on its file
  // system; nullopt when this machine cannot make such a target.
  std::optional<Saved> Save(Where where, const std::string& old, const std::string& content,
                            rlim_t limit, size_t spare) {
    return InChild(where, old, spare, [&] {
      if (limit != RLIM_INFINITY) {
        struct rlimit cap = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &cap);
      }
      auto err = WriteWholeFile(target_, content);
      auto now = ReadFileOrError(target_);
      return Saved{err ? err->Text() : "", now.ok() ? *now : now.error().Text()};
    });
  }

  // The target holding `content`, owned as `where` needs it; `stale`: a staging file left by a
  // save killed before the folder was closed to its user stands beside it, holding "stale".
  void Prepare(Where where, const std::string& content, bool stale = false) {
    const Layout layout = *LayoutOf(where);
    EXPECT_EQ(chown(dir_.c_str(), geteuid(), getegid()), 0);
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    std::ofstream(target_, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(target_, layout.file_mode);
    EXPECT_EQ(
        chown(target_.c_str(), layout.file, layout.file == geteuid() ? getegid() : layout.file), 0);
    if (stale) {
      std::ofstream(Staging(), std::ios::binary | std::ios::trunc) << "stale";
      fs::permissions(Staging(), fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_EQ(chown(Staging().c_str(), layout.saver,
                      layout.saver == geteuid() ? getegid() : layout.saver),
                0);
    }
    EXPECT_EQ(
        chown(dir_.c_str(), layout.folder, layout.folder == geteuid() ? getegid() : layout.folder),
        0);
    fs::permissions(dir_, layout.folder_mode);
  }
  fs::path Staging() const { return dir_ / ".config.json.saving"; }

  // Runs `body` in a child process that goes to the target as `where` says; nullopt when the
  // child cannot be set up so here.
  std::optional<Saved> InChild(Where where, const std::string& old, size_t spare,
                               const std::function<Saved()>& body) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return std::nullopt;
    const pid_t pid = fork();
    if (pid == 0) {
      vantle::testing::EndWithTest(test_);
      close(pipe_fds[0]);
      if (!GoTo(where, old, spare)) _exit(kCannot);
      const Saved saved = body();
      Report(pipe_fds[1], saved.error + '\0' + saved.content);
    }
    close(pipe_fds[1]);
    std::string report;
    (void)ReadToEnd(pipe_fds[0], report);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCannot) return std::nullopt;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const size_t nul = report.find('\0');
    if (nul == std::string::npos) return Saved{"<no report>", ""};
    return Saved{report.substr(0, nul), report.substr(nul + 1)};
  }

  // Makes the calling process the saver of `where`'s layout and, for a mounted target, meet it
  // (in a mount namespace of its own) as a file holding `old` on a file system of its own with
  // `spare` bytes free, as a container gets its configuration. False when this machine cannot.
  bool GoTo(Where where, const std::string& old, size_t spare) {
    const std::optional<Layout> layout = LayoutOf(where);
    if (!layout) return false;
    if (layout->saver != geteuid()) {
      if (setgroups(0, nullptr) != 0 || setgid(layout->saver) != 0 || setuid(layout->saver) != 0) {
        return false;
      }
      // Its tie to the test went with its credentials.
      vantle::testing::EndWithTest(test_);
      return true;
    }
    if (where != Where::kMounted) return true;
    const fs::path small = dir_ / "small";
    std::error_code ec;
    fs::create_directories(small, ec);
    const std::string size = "size=" + std::to_string(RoundUp(old.size()) + RoundUp(spare));
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", small.c_str(), "tmpfs", 0, size.c_str()) != 0) {
      return false;
    }
    const fs::path file = small / "config.json";
    std::ofstream(file, std::ios::binary) << old;
    return mount(file.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  static size_t RoundUp(size_t bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
  }

  // What `body` answers, run by a process of its own; nullopt when that process has not ended
  // within the bound of its waits: a load waits at most kSaveWait, a save at most twice that (its
  // turn, then the file's own lock), and a margin as long again stands for the rest.
  static std::optional<std::string> WithinGuard(const std::function<std::string()>& body) {
    int out[2];
    if (pipe(out) != 0) return std::nullopt;
    const pid_t test = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      vantle::testing::EndWithTest(test);
      close(out[0]);
      Report(out[1], body());
    }
    close(out[1]);
    std::string report;
    const auto guard = std::chrono::steady_clock::now() + 3 * kSaveWait;
    bool ended = false;
    while (std::chrono::steady_clock::now() < guard) {
      pollfd readable{out[0], POLLIN, 0};
      if (poll(&readable, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) {
        ended = true;
        break;
      }
      report.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    if (!ended) kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (!ended) return std::nullopt;
    return report;
  }

  // What stands in the target's folder besides the target.
  std::vector<std::string> Beside() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name != "config.json" && name != "small") names.push_back(name);
    }
    return names;
  }

  static std::string Named(Where where) {
    switch (where) {
      case Where::kReplaced:
        return "replaced";
      case Where::kUnwritable:
        return "in a folder its user may not write";
      case Where::kMounted:
        return "mounted on its own";
      case Where::kSwapped:
        return "another user's file in a folder both may write";
      case Where::kSwappedSticky:
        return "another user's file in a sticky folder both may write";
      case Where::kSwappedUnwritable:
        return "another user's file in a folder its saver may not write";
      case Where::kRootSwapped:
        return "another user's file in root's folder, saved by root";
      case Where::kSudo:
        return "a user's file in the user's folder, saved by root";
    }
    return "";
  }

  static constexpr uid_t kOther = 65534;
  static constexpr uid_t kAttacker = 65533;
  static constexpr int kCannot = 77;
  // Whose forks end with it.
  const pid_t test_ = getpid();
  fs::path dir_;
  std::string target_;
};

// A JSON text of about `size` bytes.
std::string Json(size_t size, char fill) {
  return "{\"configVersion\":\"2\",\"activeContextName\":\"" + std::string(size, fill) + "\"}";
}

TEST_F(WholeFileTest, ASaveThatFailsLeavesTheFileAsItWas) {
  const std::string old = Json(3000, 'o');
  struct Case {
    Where where;
    std::string content;
    rlim_t limit;  // how large a file the save may write
    size_t spare;  // what its file system has free, for a mounted target
    bool saved;
    bool stale = false;  // a staging file left before the folder was closed to its user
  };
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (const Case& c : std::vector<Case>{
           // Cut short by a file-size limit just above the old size, or by a full file system.
           {Where::kReplaced, Json(6000, 'n'), old.size() + 8, 1 << 20, false},
           {Where::kUnwritable, Json(6000, 'n'), old.size() + 8, 1 << 20, false},
           {Where::kMounted, Json(6000, 'n'), RLIM_INFINITY, 0, false},
           // A file-size limit below the old size cuts the overwrite of a text of any length.
           {Where::kUnwritable, Json(3000, 'n'), 2048, 1 << 20, false},
           {Where::kUnwritable, Json(1500, 'n'), 2048, 1 << 20, false},
           {Where::kMounted, Json(1500, 'n'), 2048, 1 << 20, false},
           // Room enough: the new content exactly, shorter or longer than the old.
           {Where::kReplaced, Json(100, 'n'), RLIM_INFINITY, 1 << 20, true},
           {Where::kUnwritable, Json(100, 'n'), RLIM_INFINITY, 1 << 20, true},
           {Where::kUnwritable, Json(6000, 'n'), RLIM_INFINITY, 1 << 20, true},
           {Where::kMounted, Json(100, 'n'), RLIM_INFINITY, 0, true},
           {Where::kMounted, Json(6000, 'n'), RLIM_INFINITY, 2 * page, true},
           // A staging file where no rename can follow is neither written nor needed.
           {Where::kUnwritable, Json(100, 'n'), RLIM_INFINITY, 1 << 20, true, true},
           // Another user's file: replaced by the saver's own where the folder lets it, never
           // written into.
           {Where::kSwapped, Json(100, 'n'), RLIM_INFINITY, 1 << 20, true},
           {Where::kSwappedSticky, Json(100, 'n'), RLIM_INFINITY, 1 << 20, false},
           {Where::kSwappedUnwritable, Json(100, 'n'), RLIM_INFINITY, 1 << 20, false},
           {Where::kRootSwapped, Json(100, 'n'), RLIM_INFINITY, 1 << 20, true},
           {Where::kSudo, Json(100, 'n'), RLIM_INFINITY, 1 << 20, true},
       }) {
    const std::string what =
        Named(c.where) + ", " + std::to_string(c.content.size()) + " bytes over " +
        std::to_string(old.size()) +
        (c.limit == RLIM_INFINITY ? "" : ", limit " + std::to_string(c.limit)) +
        (c.stale ? ", a stale staging file beside it" : "");
    SCOPED_TRACE(what);
    const std::optional<Layout> layout = LayoutOf(c.where);
    if (!layout) {
      std::cerr << "only root makes another user's files: " << what << " is not tried\n";
      continue;
    }
    // What the file there holds, seen through a descriptor of its own: another user's file must
    // not receive the new content.
    Prepare(c.where, old, c.stale);
    const int before = open(target_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(before, 0);
    auto saved = Save(c.where, old, c.content, c.limit, c.spare);
    if (!saved) {
      close(before);
      std::cerr << "no mount namespace can be made here: " << what << " is not tried\n";
      continue;
    }
    std::string held(old.size() + 1, '\0');
    held.resize(std::max<ssize_t>(pread(before, held.data(), held.size(), 0), 0));
    close(before);
    const bool own = layout->file == OwnerAfterSave(*layout);
    if (!own) {
      EXPECT_TRUE(held == old) << "another user's file received the save";
    }
    if (c.saved) {
      EXPECT_EQ(saved->error, "");
      EXPECT_EQ(saved->content, c.content);
    } else {
      EXPECT_NE(saved->error.rfind("write " + target_ + ": ", 0), std::string::npos)
          << saved->error;
      EXPECT_EQ(saved->content.size(), old.size());
      EXPECT_TRUE(saved->content == old) << "the old content is lost";
    }
    EXPECT_EQ(Beside(), c.stale ? std::vector<std::string>{".config.json.saving"}
                                : std::vector<std::string>{});
    if (c.stale) {
      EXPECT_EQ(ReadFileOrError(Staging().string()).value(), "stale");
    }
    if (c.where != Where::kMounted) {
      // A saved file is owner-only and the saver's (root keeps the owner of a file in its
      // owner's folder); a file the save gave up stays as it was.
      struct stat st {};
      ASSERT_EQ(stat(target_.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.saved ? 0600u : static_cast<unsigned>(layout->file_mode));
      EXPECT_EQ(st.st_uid, c.saved ? OwnerAfterSave(*layout) : layout->file);
    }
  }
}

// Saves killed at random moments, two texts in turn: after each, the target holds one of them
// whole (blanks after JSON change nothing), and the next save leaves nothing else behind.
TEST_F(WholeFileTest, ASaveKilledOnItsWayLeavesTheOldContentOrTheNew) {
  // Below a page each, as the system writes a page at once.
  const std::string first = Json(3000, 'a'), second = Json(1000, 'b');
  std::mt19937 random(39);
  for (const Where where : {Where::kReplaced, Where::kUnwritable}) {
    SCOPED_TRACE(Named(where));
    Prepare(where, first);
    int mixed = 0;
    for (int kill_count = 0; kill_count < 200; ++kill_count) {
      const pid_t pid = fork();
      if (pid == 0) {
        vantle::testing::EndWithTest(test_);
        if (!GoTo(where, first, 0)) _exit(kCannot);
        for (unsigned n = 0;; ++n) (void)WriteWholeFile(target_, n % 2 ? first : second);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      std::string content = ReadFileOrError(target_).value();
      content.erase(content.find_last_not_of(' ') + 1);
      if (content != first && content != second) ++mixed;
    }
    EXPECT_EQ(mixed, 0);
    auto saved = InChild(where, first, 0, [&] {
      auto err = WriteWholeFile(target_, first);
      return Saved{err ? err->Text() : "", ReadFileOrError(target_).value()};
    });
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->error, "");
    EXPECT_EQ(saved->content, first);
    EXPECT_EQ(Beside(), std::vector<std::string>{});
  }
}

// What a name leads to says where a missing file may be made: in a folder of the running user's
// own, or, where its folder is gone too, under the nearest folder left when that is the user's.
// A turn is taken in the folder that was looked at, or nowhere.
// A turn looks at its name once, says what it found before it makes anything, and then works in
// the folder it found (or made) whatever the name leads to afterwards.
TEST_F(WholeFileTest, ATurnJudgesItsNameBeforeItMakesAnythingAndStaysInItsFolder) {
  const fs::path mine = dir_ / "mine", other = dir_ / "other";
  fs::create_directories(mine);
  fs::create_directories(other);
  // What a turn saw, and a refusal, so that nothing is made.
  auto seen_by = [](const fs::path& name) -> std::optional<NameNow> {
    std::optional<NameNow> seen;
    TurnRules rules;
    rules.admit = [&](const NameNow& now) -> quarnel::utils::MaybeError {
      seen = now;
      return quarnel::utils::Error::Plain("refused");
    };
    auto turn = SaveTurn::Take(name.string(), rules);
    EXPECT_FALSE(turn.ok());
    if (!turn.ok() && turn.error().Text() != "refused") ADD_FAILURE() << turn.error().Text();
    return seen;
  };
  struct Case {
    std::string what;
    fs::path name;
    bool file, folder, own;
  };
  for (const Case& c : std::vector<Case>{
           {"a file in the user's folder", mine / "config.json", true, true, true},
           {"no file in the user's folder", mine / "gone.json", false, true, true},
           {"no folder, in the user's folder", mine / "a" / "b" / "c.json", false, false, true},
           {"no folder under a relative name",
            fs::relative(mine, fs::current_path()) / "x" / "c.json", false, false, true},
       }) {
    SCOPED_TRACE(c.what);
    if (c.file) std::ofstream(c.name) << "{}";
    auto now = seen_by(c.name);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->file.has_value(), c.file);
    EXPECT_EQ(now->folder.has_value(), c.folder);
    EXPECT_EQ(now->folder_owner == geteuid(), c.own);
  }
  EXPECT_FALSE(fs::exists(mine / "a")) << "a refused turn made a folder";
  EXPECT_FALSE(fs::exists(mine / ".config.json.lock"));
  // A folder that is not one, and a link to a folder that is gone, are said, not taken for a
  // missing folder to make.
  std::ofstream(dir_ / "plain") << "";
  auto not_folder = SaveTurn::Take((dir_ / "plain" / "c.json").string());
  ASSERT_FALSE(not_folder.ok());
  EXPECT_EQ(not_folder.error().Text(), "open " + (dir_ / "plain").string() + ": Not a directory");
  fs::create_directory_symlink(dir_ / "removed", dir_ / "cfg");
  auto dangling = SaveTurn::Take((dir_ / "cfg" / "c.json").string());
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error().Text(), "open " + (dir_ / "cfg").string() +
                                         ": the folder is a link to " +
                                         (dir_ / "removed").string() + ", which is gone");
  EXPECT_FALSE(fs::exists(dir_ / "removed"));
  // A missing folder is made, every level owner-only, and the turn's lock is in it.
  {
    auto made = SaveTurn::Take((mine / "a" / "b" / "c.json").string());
    ASSERT_TRUE(made.ok()) << made.error().Text();
    EXPECT_TRUE(fs::exists(mine / "a" / "b" / ".c.json.lock"));
    for (const fs::path& level : {mine / "a", mine / "a" / "b"}) {
      EXPECT_EQ(fs::status(level).permissions() & fs::perms::all, fs::perms::owner_all) << level;
    }
  }
  // As many links as the system follows in one name lead to the file; one more does not.
  fs::path link = mine / "config.json";
  for (int n = 1; n <= 41; ++n) {
    const fs::path next = mine / ("link" + std::to_string(n));
    fs::create_symlink(link, next);
    link = next;
    if (n < 40) continue;
    std::ifstream through(link);
    EXPECT_EQ(through.good(), n == 40) << n << " links";
    auto turn = SaveTurn::Take(link.string());
    EXPECT_EQ(turn.ok(), n == 40) << n << " links";
    if (turn.ok()) {
      EXPECT_EQ((*turn)->path(), (mine / "config.json").string());
    }
  }
  if (geteuid() == 0) {
    // Another user's folder, or the nearest one left above a missing folder, is none of root's.
    ASSERT_EQ(chown(other.c_str(), kOther, kOther), 0);
    for (const fs::path& name : {other / "c.json", other / "gone" / "c.json"}) {
      SCOPED_TRACE(name);
      auto now = seen_by(name);
      ASSERT_TRUE(now.has_value());
      EXPECT_EQ(now->folder_owner, kOther);
    }
    // A folder that another user makes while the turn makes it is not the turn's: the name is
    // looked at and judged again, and nothing is made in that folder.
    const fs::path shared = dir_ / "shared", taken = shared / "x";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    std::vector<NameNow> looks;
    TurnRules rules;
    rules.admit = [&](const NameNow& now) -> quarnel::utils::MaybeError {
      looks.push_back(now);
      if (looks.size() == 1) {
        fs::create_directory(taken);
        EXPECT_EQ(chown(taken.c_str(), kOther, kOther), 0);
        return std::nullopt;
      }
      return quarnel::utils::Error::Plain("another user's");
    };
    auto turn = SaveTurn::Take((taken / "c.json").string(), rules);
    ASSERT_FALSE(turn.ok());
    EXPECT_EQ(turn.error().Text(), "another user's");
    ASSERT_EQ(looks.size(), 2u);
    EXPECT_FALSE(looks[0].folder.has_value());
    ASSERT_TRUE(looks[1].folder.has_value());
    EXPECT_EQ(looks[1].folder->owner, kOther);
    EXPECT_TRUE(fs::is_empty(taken));
  } else {
    std::cerr << "only root makes another user's folder: its rows are not tried\n";
  }

  // The turn stays in the folder it found: a link pointed at another folder since leads its save
  // nowhere else, and nothing is made in that folder.
  const fs::path config = dir_ / "link.json";
  fs::create_symlink(mine / "config.json", config);
  {
    auto turn = SaveTurn::Take(config.string());
    ASSERT_TRUE(turn.ok()) << turn.error().Text();
    EXPECT_TRUE((*turn)->held());
    EXPECT_TRUE(fs::exists(mine / ".config.json.lock"));
    ASSERT_FALSE((*turn)->Prepare());
    std::ofstream(other / "config.json") << "{}";
    fs::remove(config);
    fs::create_symlink(other / "config.json", config);
    EXPECT_FALSE((*turn)->Write("{\"saved\":1}"));
  }
  EXPECT_EQ(*ReadFileOrError((mine / "config.json").string()), "{\"saved\":1}");
  EXPECT_EQ(*ReadFileOrError((other / "config.json").string()), "{}");
  for (const fs::path& folder : {mine, other}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_EQ(entry.path().filename().string()[0] == '.', false) << entry.path();
    }
  }
}

// A turn knows whether its folder is still where it found it: a folder renamed away or removed is
// not, and a turn that waited for another run's while its folder was replaced (a backup put back)
// is taken anew in the folder at the name.
TEST_F(WholeFileTest, ATurnKnowsWhetherItsFolderIsStillWhereItWas) {
  const fs::path sub = dir_ / "sub", file = sub / "c.json";
  auto fresh = [&] {
    fs::remove_all(sub);
    fs::remove_all(dir_ / "sub.old");
    fs::create_directories(sub);
    std::ofstream(file) << "{}";
  };
  {
    fresh();
    auto turn = SaveTurn::Take(file.string());
    ASSERT_TRUE(turn.ok()) << turn.error().Text();
    EXPECT_TRUE((*turn)->AtPlace());
    fs::rename(sub, dir_ / "sub.old");
    EXPECT_FALSE((*turn)->AtPlace());
    EXPECT_EQ((*turn)->FolderNow(), (dir_ / "sub.old").string());
    EXPECT_FALSE((*turn)->FolderRemoved());
    fs::create_directories(sub);  // another folder at the place
    EXPECT_FALSE((*turn)->AtPlace());
    fs::remove_all(dir_ / "sub.old");
    EXPECT_TRUE((*turn)->FolderRemoved());
  }
  // Through a link to the folder, the place is where the link led.
  {
    fresh();
    fs::create_directory_symlink("sub", dir_ / "cfg");
    auto turn = SaveTurn::Take((dir_ / "cfg" / "c.json").string());
    ASSERT_TRUE(turn.ok()) << turn.error().Text();
    fs::remove(dir_ / "cfg");
    fs::create_directory_symlink(dir_, dir_ / "cfg");
    EXPECT_TRUE((*turn)->AtPlace());
    fs::remove(dir_ / "cfg");
  }
  // The folder renamed away, or removed with the lock waited on in it, and put back from a copy.
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed" : "renamed away");
    fresh();
    const std::string lock = (sub / ".c.json.lock").string();
    const int held = open(lock.c_str(), O_RDONLY | O_CREAT | O_EXCL, S_IRUSR);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    std::optional<std::string> read;
    std::thread taker([&] {
      TurnRules rules;
      rules.wait = std::chrono::seconds(20);
      auto turn = SaveTurn::Take(file.string(), rules);
      if (!turn.ok()) return;
      auto content = (*turn)->Read(nullptr, nullptr, kNoDeadline);
      if (content.ok() && *content) read = **content;
      if (!(*turn)->AtPlace()) read = "<not at its place>";
    });
    // Once the turn waits on the lock (it holds it open), the folder is put back from a copy.
    auto waiting = [&] {
      int opened = 0;
      for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        opened += fs::read_symlink(fd.path(), ec) == fs::path(lock);
      }
      return opened > 1;
    };
    for (int i = 0; i < 2000 && !waiting(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(waiting());
    if (removed) {
      fs::remove_all(sub);
    } else {
      fs::rename(sub, dir_ / "sub.old");
    }
    fs::create_directories(sub);
    std::ofstream(file) << "{\"put back\":1}";
    close(held);
    taker.join();
    EXPECT_EQ(read.value_or("<no turn>"), "{\"put back\":1}");
  }
}

// What a save can be made ready for is known before it writes: where it cannot be made, Prepare
// says so and leaves nothing; where it can, what Prepare made is taken away when no save follows.
TEST_F(WholeFileTest, APreparedSaveIsKnownToBePossibleBeforeItWrites) {
  struct Case {
    std::string what;
    std::function<fs::path()> make;  // the name of the file
    fs::perms mode;
    std::string error;  // what Prepare says, or empty where it can be made
  };
  // Under a name of 250 bytes, the staging name beside it is too long: a file only the user may
  // read is written in place, one that others may read cannot be, and the error names the staging
  // file that could not be made.
  const std::string long_name(250, 'c');
  // The folder's path, such that the name reaches `length` bytes.
  auto deep = [&](size_t length) {
    fs::path folder = dir_;
    while (folder.string().size() + 1 + 200 + 1 + 11 < length) folder /= std::string(200, 'd');
    const size_t rest = length - folder.string().size() - 1 - 1 - 11;
    folder /= std::string(rest, 'e');
    fs::create_directories(folder);
    return folder / "config.json";
  };
  const fs::perms rw = fs::perms::owner_read | fs::perms::owner_write;
  const fs::perms rw_r_r = rw | fs::perms::group_read | fs::perms::others_read;
  for (const Case& c : std::vector<Case>{
           {"a name within 8 bytes of PATH_MAX", [&] { return deep(4090); }, rw_r_r, ""},
           {"a name of 250 bytes, owner-only", [&] { return dir_ / long_name; }, rw, ""},
           {"a name of 250 bytes that others may read", [&] { return dir_ / long_name; }, rw_r_r,
            "create " + (dir_ / ("." + long_name + ".saving")).string() + ": File name too long"},
       }) {
    SCOPED_TRACE(c.what);
    const fs::path name = c.make();
    ASSERT_EQ(name.string().size() <= 4090, true);
    std::ofstream(name) << "{}";
    fs::permissions(name, c.mode);
    auto turn = SaveTurn::Take(name.string());
    ASSERT_TRUE(turn.ok()) << turn.error().Text();
    auto prepared = (*turn)->Prepare();
    EXPECT_EQ(prepared ? prepared->Text() : "", c.error);
    if (!prepared) {
      EXPECT_FALSE((*turn)->Write("{\"saved\":1}"));
      EXPECT_EQ(*ReadFileOrError(name.string()), "{\"saved\":1}");
      EXPECT_EQ(fs::status(name).permissions() & fs::perms::all, rw);
    }
    turn->reset();
    for (const auto& entry : fs::directory_iterator(name.parent_path())) {
      EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
    }
    fs::remove(name);
  }
  // Made ready and dropped: the staging file made for it goes with the turn.
  {
    auto turn = SaveTurn::Take(target_);
    ASSERT_TRUE(turn.ok());
    ASSERT_FALSE((*turn)->Prepare());
    EXPECT_TRUE(fs::exists(Staging()));
  }
  EXPECT_FALSE(fs::exists(Staging()));
  EXPECT_FALSE(fs::exists(target_));
  // A folder whose user may not make a file in it, and a working folder that is gone, refuse the
  // save before it writes.
  if (geteuid() != 0) {
    const fs::path locked = dir_ / "locked";
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    auto turn = SaveTurn::Take((locked / "c.json").string());
    ASSERT_TRUE(turn.ok());
    auto prepared = (*turn)->Prepare();
    EXPECT_EQ(prepared ? prepared->Text() : "",
              "create " + (locked / "c.json").string() + ": Permission denied");
    fs::permissions(locked, fs::perms::owner_all);
  }
  const pid_t child = fork();
  if (child == 0) {
    vantle::testing::EndWithTest(test_);
    const fs::path gone = dir_ / "gone";
    fs::create_directories(gone);
    if (chdir(gone.c_str()) != 0) _exit(2);
    fs::remove(gone);
    auto turn = SaveTurn::Take("c.json");
    if (!turn.ok()) _exit(3);
    auto prepared = (*turn)->Prepare();
    _exit(prepared && prepared->Text() == "create .c.json.saving: No such file or directory" ? 0
                                                                                             : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A save made ready before a step that cannot be undone is refused where the file-size limit
// leaves the file no room to grow by kGrowthRoom, staged or written in place, a file it makes
// counting as empty; the limit at that bound lets it be. A save the plan already knows will be
// refused (a file nobody may write, a read-only mount) is still served, and a save made ready
// without `reserve` (the one after the exchange) has its write's own look at the limit.
TEST_F(WholeFileTest, APlanIsRefusedWhereTheFileSizeLimitLeavesItsSaveNoRoomToGrow) {
  const std::string old = Json(3000, 'o');
  const rlim_t room = old.size() + kGrowthRoom;
  // What stands at the name besides what `where` makes there.
  enum class Then { kAsMade, kNoFile, kNobodyWrites, kReadOnly };
  struct Case {
    std::string what;
    Where where;
    Then then;
    rlim_t limit;
    bool refused;
    std::string served = {};  // why the save will be refused, where the plan knows it will
    bool reserve = true;
  };
  for (const Case& c : std::vector<Case>{
           {"a staged copy, the limit at the bound", Where::kReplaced, Then::kAsMade, room, false},
           {"a staged copy, the limit a byte short", Where::kReplaced, Then::kAsMade, room - 1,
            true},
           {"a file written in place, the limit at the bound", Where::kUnwritable, Then::kAsMade,
            room, false},
           {"a file written in place, the limit a byte short", Where::kUnwritable, Then::kAsMade,
            room - 1, true},
           {"a file made, the limit at the bound", Where::kReplaced, Then::kNoFile, kGrowthRoom,
            false},
           {"a file made, the limit a byte short", Where::kReplaced, Then::kNoFile, kGrowthRoom - 1,
            true},
           {"a file nobody may write", Where::kReplaced, Then::kNobodyWrites, 1, false,
            "Permission denied"},
           {"a file mounted read-only", Where::kMounted, Then::kReadOnly, 1, false,
            "Read-only file system"},
           {"a save after the exchange", Where::kReplaced, Then::kAsMade, 1, false, {}, false},
       }) {
    SCOPED_TRACE(c.what);
    Prepare(c.where, old);
    if (c.then == Then::kNoFile) fs::remove(target_);
    if (c.then == Then::kNobodyWrites) fs::permissions(target_, fs::perms::owner_read);
    auto prepared = InChild(c.where, old, 1 << 20, [&] {
      if (c.then == Then::kReadOnly && mount(nullptr, target_.c_str(), nullptr,
                                             MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        _exit(kCannot);
      }
      struct rlimit cap = {c.limit, c.limit};
      setrlimit(RLIMIT_FSIZE, &cap);
      auto turn = SaveTurn::Take(target_);
      if (!turn.ok()) return Saved{turn.error().Text(), ""};
      SaveOptions options;
      options.reserve = c.reserve;
      auto err = (*turn)->Prepare(options);
      // The refusal that the save will answer stands for the content.
      auto refusal = (*turn)->Refusal();
      return Saved{err ? err->Text() : "", refusal ? refusal->Text() : ""};
    });
    if (fs::exists(target_)) {
      fs::permissions(target_, fs::perms::owner_read | fs::perms::owner_write);
    }
    if (!prepared) {
      std::cerr << "this machine cannot make " << c.what << "\n";
      continue;
    }
    EXPECT_EQ(prepared->error,
              c.refused
                  ? target_ + ": the file-size limit (RLIMIT_FSIZE; ulimit -f counts KiB) of " +
                        std::to_string(c.limit) + " bytes is below what its save may need"
                  : "");
    EXPECT_TRUE(c.served.empty() ? prepared->content.empty()
                                 : prepared->content.find(c.served) != std::string::npos)
        << prepared->content;
    // Nothing made for a refused save stays, and the plan wrote nothing.
    EXPECT_EQ(Beside(), std::vector<std::string>{});
    EXPECT_EQ(fs::exists(target_), c.then != Then::kNoFile);
  }
}

// A save is made only where the name still holds what its content was made from: the very file,
// with the very bytes read, or nothing. A file moved over the name, rewritten in place (looked at
// once more before the rename, or before the first byte written in place), or made where there
// was none, is left as it is, and the caller is told, to look again.
TEST_F(WholeFileTest, ASaveIsNotMadeWhereTheNameNoLongerHoldsWhatItWasMadeFrom) {
  const std::string old = "{\"old\":1}", edited = "{\"edited\":1}", content = "{\"saved\":1}";
  const fs::path second = dir_ / "second";
  auto moved_over = [&] {
    std::ofstream(dir_ / "t") << edited;
    fs::rename(dir_ / "t", target_);
  };
  auto in_place = [&] { std::ofstream(target_, std::ios::trunc) << edited; };
  struct Case {
    std::string what;
    bool none;    // nothing is at the name when the content is made
    bool linked;  // the file has a second name, so that it is written in place
    std::function<void()> meanwhile;
    bool changed;
  };
  for (const Case& c : std::vector<Case>{
           {"left as it was", false, false, [] {}, false},
           {"a file moved over it", false, false, moved_over, true},
           {"rewritten in place", false, false, in_place, true},
           {"rewritten in place, a file of two names", false, true, in_place, true},
           {"still nothing there", true, false, [] {}, false},
           {"a file made where there was none", true, false, in_place, true},
       }) {
    SCOPED_TRACE(c.what);
    fs::remove(target_);
    fs::remove(second);
    if (!c.none) {
      std::ofstream(target_) << old;
      fs::permissions(target_, fs::perms::owner_read | fs::perms::owner_write);
      if (c.linked) fs::create_hard_link(target_, second);
    }
    auto turn = SaveTurn::Take(target_);
    ASSERT_TRUE(turn.ok()) << turn.error().Text();
    FileId read;
    auto text = (*turn)->Read(&read, nullptr, kNoDeadline, /*hold=*/true);
    ASSERT_TRUE(text.ok()) << text.error().Text();
    SaveOptions options;
    bool changed = false;
    options.changed = &changed;
    const std::string as_read = text->value_or("");
    if (c.none) {
      options.only_new = true;
    } else {
      options.only_into = &read;
      options.as_read = &as_read;
    }
    ASSERT_FALSE((*turn)->Prepare(options));
    c.meanwhile();
    const auto err = (*turn)->Write(content, options);
    EXPECT_EQ(
        err ? err->Text() : "",
        c.changed ? "write " + target_ + ": the file is no longer the one that was read" : "");
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(ReadFileOrError(target_).value(), c.changed ? edited : content);
    turn->reset();
    EXPECT_EQ(Beside(), c.linked ? std::vector<std::string>{"second"} : std::vector<std::string>{});
  }
}

// Root saving a file for the user who owns it and its folder gives that user the staging file it
// makes; one that a root run killed on its way left is taken away by root's next save as root's
// own would be. A staging file that is anyone else's, or that has another name, or stands in a
// folder that is not the file's owner's, is left as it is, and the save says which file is in
// its way.
TEST_F(WholeFileTest, RootTakesAwayTheStagingFileLeftForTheUserItSavesFor) {
  if (geteuid() != 0) GTEST_SKIP() << "only root saves another user's file";
  const std::string old = "{\"old\":1}", content = "{\"saved\":1}", left = "left";
  const fs::path linked = dir_ / "linked";
  struct Case {
    std::string what;
    uid_t folder, staging;  // whose they are; the file is kOther's
    bool two_names;         // the staging file has another name
    bool taken;
  };
  for (const Case& c : std::vector<Case>{
           {"the user's, in the user's folder", kOther, kOther, false, true},
           {"another user's, in the user's folder", kOther, kAttacker, false, false},
           {"the user's, of two names, in the user's folder", kOther, kOther, true, false},
           {"the user's, in a folder of root's", 0, kOther, false, false},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(chown(dir_.c_str(), 0, 0), 0);
    fs::remove(linked);
    std::ofstream(target_, std::ios::trunc) << old;
    fs::permissions(target_, fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::others_read);
    std::ofstream(Staging(), std::ios::trunc) << left;
    fs::permissions(Staging(), fs::perms::owner_read | fs::perms::owner_write);
    if (c.two_names) fs::create_hard_link(Staging(), linked);
    EXPECT_EQ(chown(target_.c_str(), kOther, kOther), 0);
    EXPECT_EQ(chown(Staging().c_str(), c.staging, c.staging), 0);
    EXPECT_EQ(chown(dir_.c_str(), c.folder, c.folder), 0);
    const auto err = WriteWholeFile(target_, content);
    if (c.taken) {
      EXPECT_EQ(err ? err->Text() : "", "");
      EXPECT_EQ(ReadFileOrError(target_).value(), content);
      EXPECT_EQ(Beside(), std::vector<std::string>{});
      struct stat st {};
      ASSERT_EQ(stat(target_.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kOther);
    } else {
      EXPECT_EQ(err ? err->Text() : "", "create " + Staging().string() + ": File exists");
      EXPECT_EQ(ReadFileOrError(target_).value(), old);
      EXPECT_EQ(ReadFileOrError(Staging().string()).value(), left);
    }
    fs::remove(Staging());
  }
}

// The file a turn read, held, is found under the name it has in the turn's folder now: among the
// folder's entries, or, where its user may write and search the folder but not list it, by the
// name the system gives the descriptor held, taken only where that is a name in the folder. A
// file moved out of the folder has no name there, and only one that has no link left is gone.
TEST_F(WholeFileTest, TheFileReadIsFoundUnderItsNameInAFolderThatCannotBeListed) {
  if (geteuid() != 0) GTEST_SKIP() << "only root runs a save as another user";
  const fs::path sub = dir_ / "sub", out = dir_ / "out", file = sub / "c.json";
  const fs::perms unlisted = fs::perms::owner_write | fs::perms::owner_exec;
  struct Case {
    std::string what;
    fs::perms mode;  // the folder's
    fs::path to;     // where the file is moved; none: it is removed
    std::string found;
  };
  for (const Case& c : std::vector<Case>{
           {"renamed in a folder listed", fs::perms::owner_all, sub / "work.json", "work.json"},
           {"renamed in a folder not listed", unlisted, sub / "work.json", "work.json"},
           {"moved out of a folder listed", fs::perms::owner_all, out / "c.json", "<none>"},
           {"moved out of a folder not listed", unlisted, out / "c.json", "<none>, unlisted"},
           {"removed from a folder not listed", unlisted, {}, "<gone>"},
       }) {
    SCOPED_TRACE(c.what);
    fs::remove_all(sub);
    fs::remove_all(out);
    fs::create_directories(sub);
    fs::create_directories(out);
    std::ofstream(file) << "{}";
    for (const fs::path& theirs : {sub, out, file}) {
      EXPECT_EQ(chown(theirs.c_str(), kOther, kOther), 0);
    }
    fs::permissions(sub, c.mode);
    const auto found = WithinGuard([&]() -> std::string {
      if (setgroups(0, nullptr) != 0 || setgid(kOther) != 0 || setuid(kOther) != 0) {
        return "<not the user>";
      }
      vantle::testing::EndWithTest(test_);
      auto turn = SaveTurn::Take(file.string());
      if (!turn.ok()) return turn.error().Text();
      FileId read;
      if (!(*turn)->Read(&read, nullptr, kNoDeadline, /*hold=*/true).ok()) return "<not read>";
      std::error_code ec;
      if (c.to.empty()) {
        fs::remove(file, ec);
      } else {
        fs::rename(file, c.to, ec);
      }
      if (ec) return ec.message();
      bool not_listed = false;
      const auto name = (*turn)->NameOfRead(&not_listed);
      const auto now = (*turn)->ReadNow();
      if (now && now->links == 0) return "<gone>";
      return name.value_or("<none>") + (not_listed ? ", unlisted" : "");
    });
    EXPECT_EQ(found.value_or("<no end>"), c.found);
    fs::permissions(sub, fs::perms::owner_all);
  }
  fs::remove_all(sub);
  fs::remove_all(out);
}

// Saves run at once by several processes (commands of one script refreshing the same token) take
// their turns, one at a time, however their turns follow one another: the target is always one of
// them whole, and nothing is left beside it.
TEST_F(WholeFileTest, SavesAtOnceTakeTheirTurn) {
  const std::string first = Json(3000, 'a'), second = Json(1000, 'b');
  for (const Where where : {Where::kReplaced, Where::kUnwritable}) {
    SCOPED_TRACE(Named(where));
    Prepare(where, first);
    std::vector<pid_t> savers;
    for (int k = 0; k < 8; ++k) {
      const pid_t pid = fork();
      if (pid == 0) {
        vantle::testing::EndWithTest(test_);
        if (!GoTo(where, first, 0)) _exit(kCannot);
        for (int n = 0; n < 300; ++n) {
          if (auto err = WriteWholeFile(target_, (n + k) % 2 ? first : second)) {
            std::cerr << err->Text() << "\n";
            _exit(1);
          }
        }
        _exit(0);
      }
      savers.push_back(pid);
    }
    // The reader is a run of the savers' user, as a run waits for its own user's saves alone.
    int stop[2], report[2];
    ASSERT_EQ(pipe(stop), 0);
    ASSERT_EQ(pipe(report), 0);
    const pid_t reader = fork();
    if (reader == 0) {
      vantle::testing::EndWithTest(test_);
      close(stop[1]);
      close(report[0]);
      if (!GoTo(where, first, 0)) _exit(kCannot);
      fcntl(stop[0], F_SETFL, O_NONBLOCK);
      int mixed = 0;
      char byte;
      while (read(stop[0], &byte, 1) < 0 && errno == EAGAIN) {
        auto content = ReadSavedFile(target_);
        if (!content.ok()) {
          ++mixed;
        } else {
          content->erase(content->find_last_not_of(' ') + 1);
          mixed += *content != first && *content != second;
        }
      }
      _exit(write(report[1], &mixed, sizeof mixed) == sizeof mixed ? 0 : 1);
    }
    close(stop[0]);
    close(report[1]);
    int failed = 0;
    for (const pid_t pid : savers) {
      int status = 0;
      waitpid(pid, &status, 0);
      failed += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    close(stop[1]);
    int mixed = -1;
    EXPECT_EQ(read(report[0], &mixed, sizeof mixed), static_cast<ssize_t>(sizeof mixed));
    close(report[0]);
    waitpid(reader, nullptr, 0);
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(failed, 0);
    std::string last = ReadFileOrError(target_).value();
    last.erase(last.find_last_not_of(' ') + 1);
    EXPECT_TRUE(last == first || last == second);
    EXPECT_EQ(Beside(), std::vector<std::string>{});
  }

  // A lock held by another user, or by one of the user's own runs stopped inside a save (Ctrl-Z),
  // keeps no load and no save waiting without end: a load reads the file as it stands, a save
  // goes on where the lock is another user's and is given up where it is the user's own.
  const fs::perms rwxr_xr_x = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
  const fs::perms rw = fs::perms::owner_read | fs::perms::owner_write;
  struct Holder {
    std::string what;
    bool other;  // the holder is another user; else the saver's own run
    fs::perms folder_mode, file_mode;
    std::vector<std::string> locked;  // names in the folder it holds locked; "." the folder
    bool saved;
  };
  for (const Holder& h : std::vector<Holder>{
           {"another user locks the folder", true, rwxr_xr_x, rw, {"."}, true},
           {"another user locks a configuration others may read",
            true,
            rwxr_xr_x,
            rw | fs::perms::group_read | fs::perms::others_read,
            {"config.json"},
            true},
           {"another user locks a staging file of their own in a folder both may write",
            true,
            fs::perms::all,
            rw,
            {".config.json.saving"},
            true},
           {"another user locks a lock file of their own in a folder both may write",
            true,
            fs::perms::all,
            rw,
            {".config.json.lock"},
            true},
           {"a run of the same user stopped inside a save",
            false,
            rwxr_xr_x,
            rw,
            {".", "config.json", ".config.json.saving", ".config.json.lock"},
            false},
       }) {
    SCOPED_TRACE(h.what);
    if (h.other && geteuid() != 0) {
      std::cerr << "only root runs a process of another user: " << h.what << " is not tried\n";
      continue;
    }
    fs::permissions(dir_, fs::perms::owner_all);
    std::ofstream(target_, std::ios::binary | std::ios::trunc) << first;
    fs::permissions(target_, h.file_mode);
    fs::permissions(dir_, h.folder_mode);
    std::vector<std::string> locked;
    for (const std::string& name : h.locked) {
      locked.push_back(name == "." ? dir_.string() : (dir_ / name).string());
    }
    auto holder =
        std::make_unique<vantle::testing::LockHolder>(h.other ? kOther : geteuid(), locked);
    ASSERT_TRUE(holder->holds());

    auto loaded = WithinGuard([&] {
      auto content = ReadSavedFile(target_);
      return content.ok() ? *content : content.error().Text();
    });
    EXPECT_TRUE(loaded.has_value()) << "the load did not end within its bound";
    if (loaded) {
      EXPECT_TRUE(*loaded == first) << *loaded;
    }
    auto saved = WithinGuard([&] {
      auto err = WriteWholeFile(target_, second);
      return err ? err->Text() : "";
    });
    EXPECT_TRUE(saved.has_value()) << "the save did not end within its bound";
    if (saved && h.saved) {
      EXPECT_EQ(*saved, "");
    }
    if (saved && !h.saved) {
      EXPECT_NE(saved->rfind("write " + target_ + ": ", 0), std::string::npos) << *saved;
    }
    EXPECT_TRUE(ReadFileOrError(target_).value() == (h.saved ? second : first));

    holder.reset();
    for (const std::string& path : locked) {
      if (path != dir_.string() && path != target_) fs::remove(path);
    }
    fs::permissions(dir_, rwxr_xr_x);
    EXPECT_EQ(Beside(), std::vector<std::string>{});
  }

  // Nor does another user's FIFO put in the file's place, in a folder that user may write: opened
  // without waiting for a writer, it is waited for until the read's deadline only.
  if (geteuid() != 0) {
    std::cerr << "only root makes another user's files: a FIFO in the file's place is not tried\n";
    return;
  }
  fs::remove(target_);
  ASSERT_EQ(mkfifo(target_.c_str(), 0666), 0);
  ASSERT_EQ(chown(target_.c_str(), kOther, kOther), 0);
  auto loaded = WithinGuard([&] {
    auto content = ReadSavedFile(target_, nullptr, nullptr,
                                 std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    return content.ok() ? "read: " + *content : content.error().Text();
  });
  EXPECT_TRUE(loaded.has_value()) << "the load did not end within its bound";
  if (loaded) {
    EXPECT_EQ(*loaded, "read " + target_ + ": context deadline exceeded");
  }
  fs::remove(target_);
}

// Busy loops on `count` processes of the test's own, as other work loads the machine; they end
// when dropped, or with the test.
class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    const pid_t test = getpid();
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        vantle::testing::EndWithTest(test);
        volatile unsigned spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) loops_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (const pid_t pid : loops_) kill(pid, SIGKILL);
    for (const pid_t pid : loops_) waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<pid_t> loops_;
};

// A run that waits for the turn of a file's saves, or for a save in place to end, gets it within
// its bound while another run gives it up and takes it again at once, over and over (a script whose
// commands each refresh, or save, in a row), with half the machine's cores busy: the waiter is not
// kept out by a holder that always asks first. The holder holds each turn as long as an identity
// provider takes to answer, and takes the next one through the same waits that saves take.
TEST_F(WholeFileTest, AWaitEndsInItsTurnWhileAnotherRunTakesTheTurnAgainAndAgain) {
  const std::string first = Json(3000, 'a'), second = Json(1000, 'b');
  const BusyLoops busy(std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 2));
  constexpr auto kHeld = std::chrono::milliseconds(100);
  // The file's own lock, as a save in place takes it.
  const std::function<void()> in_place = [&] {
    const int fd = open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || detail::LockWithin(fd, LOCK_EX, detail::Clock::now() + kSaveWait) != 0) _exit(1);
    std::this_thread::sleep_for(kHeld);
    close(fd);
  };
  struct Case {
    std::string what;
    Where where;
    std::function<void()> hold;         // what the holder does again and again
    std::function<std::string()> wait;  // the waiter's one try: "" when it got its turn
  };
  for (const Case& c : std::vector<Case>{
           {"the turn of a save, made anew each time", Where::kReplaced,
            [&] {
              auto turn = SaveTurn::Take(target_);
              if (!turn.ok() || !(*turn)->held()) _exit(1);
              std::this_thread::sleep_for(kHeld);
            },
            [&] {
              bool timed_out = false;
              TurnRules rules;
              rules.timed_out = &timed_out;
              auto turn = SaveTurn::Take(target_, rules);
              if (!turn.ok()) return turn.error().Text();
              return std::string(timed_out ? "timed out" : (*turn)->held() ? "" : "no lock");
            }},
           {"a save in place", Where::kUnwritable, in_place,
            [&] {
              auto err = WriteWholeFile(target_, second);
              return err ? err->Text() : "";
            }},
           {"a load, which waits for saves in place", Where::kUnwritable, in_place,
            [&] {
              bool still_saving = false;
              auto content = ReadSavedFile(target_, nullptr, &still_saving);
              if (!content.ok()) return content.error().Text();
              return std::string(still_saving ? "still saving" : "");
            }},
       }) {
    SCOPED_TRACE(c.what);
    Prepare(c.where, first);
    // A load waits only for a file that is owner-only, as saves leave it.
    if (c.where == Where::kUnwritable)
      fs::permissions(target_, fs::perms::owner_read | fs::perms::owner_write);
    int started[2];
    ASSERT_EQ(pipe(started), 0);
    const pid_t holder = fork();
    if (holder == 0) {
      vantle::testing::EndWithTest(test_);
      close(started[0]);
      if (!GoTo(c.where, first, 0)) _exit(kCannot);
      c.hold();
      if (write(started[1], "+", 1) != 1) _exit(1);
      close(started[1]);
      for (;;) c.hold();
    }
    close(started[1]);
    char byte = 0;
    const bool holding = read(started[0], &byte, 1) == 1;
    close(started[0]);
    for (int tries = 0; holding && tries < 20; ++tries) {
      auto waited = InChild(c.where, first, 0, [&] { return Saved{c.wait(), ""}; });
      if (!waited) {
        ADD_FAILURE() << "the waiter could not be set up";
        break;
      }
      EXPECT_EQ(waited->error, "") << "try " << tries + 1;
    }
    kill(holder, SIGKILL);
    int status = 0;
    waitpid(holder, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCannot) {
      std::cerr << "this machine cannot make the holder's layout: " << c.what << " is not tried\n";
      continue;
    }
    EXPECT_TRUE(holding) << "the holder did not take its first turn: status " << status;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the holder failed a turn: status " << status;
  }
}

// A file that a setting names, or the configuration, is read whatever kind of stream it is (a
// pipe, a FIFO, a device, a file reached through an open descriptor), each within its bound and by
// its deadline, and what it was is told: a FIFO's writer that has not come is input that has not
// arrived, and a folder is an error.
TEST_F(WholeFileTest, ASettingsFileIsReadFromAnyStreamWithinItsBoundAndDeadline) {
  const std::string fifo = (dir_ / "fifo").string(), regular = (dir_ / "regular").string(),
                    link = (dir_ / "link").string(), gone = (dir_ / "gone").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(regular) << "text";
  fs::create_symlink(regular, link);
  std::ofstream(gone) << "text";
  // The regular file as a descriptor holds it (`exec 3<file`), and one whose name is gone since
  // (a shell's here-document, `exec 3<file; rm file`).
  const int held = open(regular.c_str(), O_RDONLY | O_CLOEXEC);
  const int deleted = open(gone.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_GE(deleted, 0);
  fs::remove(gone);
  const std::string by_descriptor = "/dev/fd/" + std::to_string(held);
  const std::string deleted_by_descriptor = "/proc/self/fd/" + std::to_string(deleted);
  const std::string named_past = "the file holds more than 4 MiB";
  const std::string saved_past = "the file holds more than 16 MiB";
  struct Case {
    std::string what;
    bool saved;        // read as the configuration is, else as a file that a setting names
    std::string path;  // "" for a pipe written `text`, at /dev/fd/N
    std::string text;
    int late_ms = 0;
    bool held_open = false;  // the pipe's writer stays, silent, after `text`
    std::string want;        // the content; else, after "<path>: ", the error
    bool fails = false;
    mode_t kind = S_IFIFO;  // of the file the configuration was read from
    bool stream = true;     // and whether it was a stream
    int deadline_ms = 5000;
  };
  const std::string deadline = "context deadline exceeded";
  for (const Case& c : std::vector<Case>{
           {"a regular file", true, regular, "", 0, false, "text", false, S_IFREG, false},
           {"a link to a regular file", true, link, "", 0, false, "text", false, S_IFREG, false},
           {"a regular file through an open descriptor", true, by_descriptor, "", 0, false, "text",
            false, S_IFREG},
           {"a deleted file through an open descriptor", true, deleted_by_descriptor, "", 0, false,
            "text", false, S_IFREG},
           {"a pipe", false, "", "pem", 0, false, "pem"},
           {"a pipe written late, within the deadline", false, "", "pem", 300, false, "pem"},
           {"a pipe whose writer stays silent", false, "", "pem", 0, true, deadline, true, S_IFIFO,
            true, 200},
           {"a pipe of 4 MiB", false, "", std::string(4 << 20, 'a'), 0, false,
            std::string(4 << 20, 'a')},
           {"a pipe of more than 4 MiB", false, "", std::string((4 << 20) + 1, 'a'), 0, false,
            named_past, true},
           {"a configuration of 16 MiB through a pipe", true, "", std::string(16 << 20, 'a'), 0,
            false, std::string(16 << 20, 'a')},
           {"a configuration of more than 16 MiB through a pipe", true, "",
            std::string((16 << 20) + 1, 'a'), 0, false, saved_past, true},
           {"a FIFO without a writer", false, fifo, "", 0, false, deadline, true, S_IFIFO, true,
            200},
           {"a configuration from a FIFO without a writer", true, fifo, "", 0, false, deadline,
            true, S_IFIFO, true, 200},
           {"a FIFO whose writer comes late", false, fifo, "pem", 300, false, "pem"},
           {"a configuration from a FIFO whose writer comes late", true, fifo, "pem", 300, false,
            "pem"},
           {"a FIFO whose writer comes late and writes nothing", true, fifo, "", 300, false, ""},
           {"/dev/null", true, "/dev/null", "", 0, false, "", false, S_IFCHR},
           {"/dev/zero", false, "/dev/zero", "", 0, false, named_past, true},
           {"a configuration from /dev/zero", true, "/dev/zero", "", 0, false, saved_past, true},
           {"a folder", false, dir_.string(), "", 0, false, "Is a directory", true},
       }) {
    SCOPED_TRACE(c.what);
    int ends[2] = {-1, -1};
    std::thread writer;
    std::string path = c.path;
    if (path == fifo && c.late_ms > 0) {
      // The FIFO's writer opens it only once the read is under way.
      writer = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.late_ms));
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        (void)WriteAll(fd, c.text);
        close(fd);
      });
    }
    if (path.empty()) {
      ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
      path = "/dev/fd/" + std::to_string(ends[0]);
      writer = std::thread([&] {
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.late_ms));
        (void)WriteAll(ends[1], c.text);
        if (!c.held_open) close(ends[1]);
      });
    }
    const auto start = std::chrono::steady_clock::now();
    const Deadline by = std::chrono::system_clock::now() + std::chrono::milliseconds(c.deadline_ms);
    FileId id;
    auto content = c.saved ? ReadSavedFile(path, &id, nullptr, by) : ReadNamedFile(path, by);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    if (c.fails) {
      EXPECT_EQ(content.ok() ? "read: " + content->substr(0, 40) : content.error().Text(),
                "read " + path + ": " + c.want);
    } else {
      EXPECT_TRUE(content.ok() && *content == c.want)
          << (content.ok() ? "read " + std::to_string(content->size()) + " bytes"
                           : content.error().Text());
    }
    if (c.saved && !c.fails) {
      EXPECT_EQ(id.mode & S_IFMT, c.kind);
      EXPECT_EQ(IsStream(id), c.stream);
    }
    if (ends[0] >= 0) close(ends[0]);
    if (writer.joinable()) writer.join();
    if (c.held_open) close(ends[1]);
  }

  // A file opened by its name that a save renamed another over, or that was removed, once it was
  // open is the file it was, in its folder: no stream, which would never be saved back.
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed once open" : "replaced once open");
    std::ofstream(regular) << "text";
    const int opened = open(regular.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    if (removed) {
      fs::remove(regular);
    } else {
      std::ofstream(regular + ".new") << "new";
      fs::rename(regular + ".new", regular);
    }
    FileId id;
    auto content =
        detail::ReadOpened(opened, regular, detail::ReadRules{kSavedFileBound, true}, &id, false);
    close(opened);
    EXPECT_EQ(content.ok() ? *content : content.error().Text(), "text");
    EXPECT_FALSE(IsStream(id));
  }

  // Nor is anything written through a descriptor's link, whose text names no file: a save there
  // makes no file of a deleted file's name.
  auto saved = WriteWholeFile(deleted_by_descriptor, "{}");
  EXPECT_EQ(saved ? saved->Text() : "saved",
            "open " + deleted_by_descriptor + ": the name leads to an open descriptor, not a file");
  EXPECT_FALSE(fs::exists(fs::symlink_status(gone + " (deleted)")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(gone)));
  close(held);
  close(deleted);
}

}  // namespace
}  // namespace vantle::platform
