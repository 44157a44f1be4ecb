// Files written bit by bit: they replace their target whole or not at all, owner-only, and every
// failed write is reported.
#include "common/platform/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vantle::platform {
namespace {

namespace fs = std::filesystem;

class StagedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("staged_file." + std::to_string(getpid()));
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
  size_t Entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  fs::path dir_;
  std::string target_;
};

TEST_F(StagedFileTest, TheTargetChangesOnlyOnCommit) {
  {
    auto file = StagedFile::Create(target_);
    ASSERT_TRUE(file.ok()) << file.error().Text();
    ASSERT_FALSE((*file)->Write("half").has_value());
  }
  EXPECT_EQ(Content(), "old");
  EXPECT_EQ(Entries(), 1u);  // the unfinished file is gone

  auto file = StagedFile::Create(target_);
  ASSERT_TRUE(file.ok());
  ASSERT_FALSE((*file)->Write("ne").has_value());
  ASSERT_FALSE((*file)->Write("w").has_value());
  EXPECT_EQ(Content(), "old");
  ASSERT_FALSE((*file)->Commit().has_value());
  EXPECT_EQ(Content(), "new");
  EXPECT_EQ(Entries(), 1u);
  struct stat st {};
  ASSERT_EQ(stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto missing = StagedFile::Create((dir_ / "none" / "cap.pcap").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "No such file or directory");
}

TEST_F(StagedFileTest, AWriteBeyondWhatTheFileMayHoldIsReported) {
  // A file-size limit stands in for a full disk: the write fails as it would there.
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  auto file = StagedFile::Create(target_);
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
  EXPECT_EQ(Content(), "old");
  EXPECT_EQ(Entries(), 1u);
}

}  // namespace
}  // namespace vantle::platform
