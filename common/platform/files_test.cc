// Files the program writes: output files that take each write at once and keep what was written,
// and whole-file saves that leave the old content or the new one and nothing beside the file.
#include "common/platform/files.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace vantle::platform {
namespace {

namespace fs = std::filesystem;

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
// write, a file mounted on its own) as well as where one can: whatever stops it, the target holds
// the old content or the new one, and nothing is left beside it.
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
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }

  // Where a save puts its content.
  enum class Where {
    kReplaced,    // a file renamed over the target
    kUnwritable,  // a folder its user may not write: the target's owner is another user than
                  // root, who would pass the folder's permission bits by
    kMounted,     // the target is a file of a small file system mounted on its own
  };
  struct Saved {
    std::string error, content;
  };

  // The target holding `old`, saved with `content` by a process of its own, with writes past
  // `limit` bytes refused and, for a mounted target, `spare` bytes (whole pages) free on its file
  // system; nullopt when this machine cannot make such a target.
  std::optional<Saved> Save(Where where, const std::string& old, const std::string& content,
                            rlim_t limit = RLIM_INFINITY, size_t spare = 1 << 20) {
    Prepare(where, old);
    return InChild(where, old, spare, [&] {
      if (limit != RLIM_INFINITY) {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit cap = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &cap);
      }
      auto err = WriteWholeFile(target_, content);
      auto now = ReadFileOrError(target_);
      return Saved{err ? err->Text() : "", now.ok() ? *now : now.error().Text()};
    });
  }

  // The target holding `content`, owned as `where` needs it.
  void Prepare(Where where, const std::string& content) {
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    std::ofstream(target_, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(target_,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const bool lent = where == Where::kUnwritable && geteuid() == 0;
    EXPECT_EQ(chown(target_.c_str(), lent ? kOther : geteuid(), lent ? kOther : getegid()), 0);
    if (where == Where::kUnwritable && !lent) {
      fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    }
  }

  // Runs `body` in a child process that goes to the target as `where` says; nullopt when the
  // child cannot be set up so here.
  std::optional<Saved> InChild(Where where, const std::string& old, size_t spare,
                               const std::function<Saved()>& body) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return std::nullopt;
    const pid_t pid = fork();
    if (pid == 0) {
      close(pipe_fds[0]);
      if (!GoTo(where, old, spare)) _exit(kCannot);
      const Saved saved = body();
      const std::string report = saved.error + '\0' + saved.content;
      for (size_t at = 0; at < report.size();) {
        const ssize_t n = write(pipe_fds[1], report.data() + at, report.size() - at);
        if (n <= 0) _exit(1);
        at += static_cast<size_t>(n);
      }
      _exit(0);
    }
    close(pipe_fds[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCannot) return std::nullopt;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const size_t nul = report.find('\0');
    if (nul == std::string::npos) return Saved{"<no report>", ""};
    return Saved{report.substr(0, nul), report.substr(nul + 1)};
  }

  // Makes the child process meet the target as `where` says: as its owner when the folder is
  // not that user's to write, or (in a mount namespace of the child's own) as a file holding
  // `old` on a file system of its own with `spare` bytes free, as a container gets its
  // configuration. False when this machine cannot.
  bool GoTo(Where where, const std::string& old, size_t spare) {
    if (where == Where::kUnwritable && geteuid() == 0) {
      return setgroups(0, nullptr) == 0 && setgid(kOther) == 0 && setuid(kOther) == 0;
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
    }
    return "";
  }

  static constexpr uid_t kOther = 65534;
  static constexpr int kCannot = 77;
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
  };
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (const Case& c : std::vector<Case>{
           // Cut short by a file-size limit just above the old size, or by a full file system.
           {Where::kReplaced, Json(6000, 'n'), old.size() + 8, 1 << 20, false},
           {Where::kUnwritable, Json(6000, 'n'), old.size() + 8, 1 << 20, false},
           {Where::kMounted, Json(6000, 'n'), RLIM_INFINITY, 0, false},
           // Room enough: the new content exactly, shorter or longer than the old.
           {Where::kReplaced, Json(100, 'n'), RLIM_INFINITY, 1 << 20, true},
           {Where::kUnwritable, Json(100, 'n'), RLIM_INFINITY, 1 << 20, true},
           {Where::kUnwritable, Json(6000, 'n'), RLIM_INFINITY, 1 << 20, true},
           {Where::kMounted, Json(100, 'n'), RLIM_INFINITY, 0, true},
           {Where::kMounted, Json(6000, 'n'), RLIM_INFINITY, 2 * page, true},
       }) {
    const std::string what = Named(c.where) + ", " + std::to_string(c.content.size()) +
                             " bytes over " + std::to_string(old.size());
    SCOPED_TRACE(what);
    auto saved = Save(c.where, old, c.content, c.limit, c.spare);
    if (!saved) {
      std::cerr << "no mount namespace can be made here: " << what << " is not tried\n";
      continue;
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
    EXPECT_EQ(Beside(), std::vector<std::string>{});
    if (c.where != Where::kMounted) {
      // The file itself stays, with its owner and mode.
      struct stat st {};
      ASSERT_EQ(stat(target_.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      EXPECT_EQ(st.st_uid, c.where == Where::kUnwritable && geteuid() == 0 ? kOther : geteuid());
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

// Saves run at once by several processes (commands of one script refreshing the same token) take
// their turns: the target is always one of them whole, and nothing is left beside it.
TEST_F(WholeFileTest, SavesAtOnceTakeTheirTurn) {
  const std::string first = Json(3000, 'a'), second = Json(1000, 'b');
  for (const Where where : {Where::kReplaced, Where::kUnwritable}) {
    SCOPED_TRACE(Named(where));
    Prepare(where, first);
    std::vector<pid_t> savers;
    for (int k = 0; k < 3; ++k) {
      const pid_t pid = fork();
      if (pid == 0) {
        if (!GoTo(where, first, 0)) _exit(kCannot);
        for (int n = 0; n < 300; ++n) {
          if (WriteWholeFile(target_, (n + k) % 2 ? first : second)) _exit(1);
        }
        _exit(0);
      }
      savers.push_back(pid);
    }
    int mixed = 0, failed = 0;
    while (!savers.empty()) {
      auto content = ReadSavedFile(target_);
      if (!content.ok()) {
        ++mixed;
      } else {
        content->erase(content->find_last_not_of(' ') + 1);
        mixed += *content != first && *content != second;
      }
      std::erase_if(savers, [&](pid_t pid) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) != pid) return false;
        failed += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        return true;
      });
    }
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(failed, 0);
    std::string last = ReadFileOrError(target_).value();
    last.erase(last.find_last_not_of(' ') + 1);
    EXPECT_TRUE(last == first || last == second);
    EXPECT_EQ(Beside(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vantle::platform
