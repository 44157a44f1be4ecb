#include "common/platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace vantle::platform {

namespace fs = std::filesystem;
using quarnel::utils::Error;

namespace {

Error Errno(const std::string& what, const std::string& path, int err) {
  return Error::Plain(what + " " + path + ": " + std::strerror(err));
}

// The file a path names once symbolic links are followed. Writing to that file instead of over
// the link leaves the link (into a set of dotfiles, say) in place; a target that does not exist
// yet is created.
quarnel::utils::Result<fs::path> FollowLinks(const std::string& path) {
  fs::path file(path);
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return file;
    std::error_code ec;
    const fs::path link = fs::read_symlink(file, ec);
    if (ec) return Errno("readlink", file.string(), ec.value());
    file = link.is_absolute() ? link : file.parent_path() / link;
  }
  return Errno("open", path, ELOOP);
}

}  // namespace

quarnel::utils::Result<std::string> ReadFileOrError(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open", path, errno);
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      return Errno("read", path, err);
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return content;
}

quarnel::utils::Result<std::unique_ptr<StagedFile>> StagedFile::Create(const std::string& path) {
  auto followed = FollowLinks(path);
  if (!followed.ok()) return followed.error();
  const fs::path target = *std::move(followed);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(temp.data());
  if (fd < 0) return Error::Plain(std::strerror(errno));
  fchmod(fd, S_IRUSR | S_IWUSR);
  return std::unique_ptr<StagedFile>(new StagedFile(fd, std::move(temp), target.string()));
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) close(fd_);
  if (!committed_) unlink(temp_.c_str());
}

quarnel::utils::MaybeError StagedFile::Write(std::string_view bytes) {
  if (fd_ < 0) return Error::Plain(std::strerror(EBADF));
  while (!bytes.empty()) {
    const ssize_t n = write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Plain(std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

quarnel::utils::MaybeError StagedFile::Commit() {
  if (fd_ < 0) return Error::Plain(std::strerror(EBADF));
  int err = 0;
  if (fsync(fd_) != 0) err = errno;
  if (close(fd_) != 0 && err == 0) err = errno;
  fd_ = -1;
  if (err != 0) return Error::Plain(std::strerror(err));
  if (rename(temp_.c_str(), target_.c_str()) != 0) return Error::Plain(std::strerror(errno));
  committed_ = true;
  return std::nullopt;
}

quarnel::utils::MaybeError WriteFileAtomically(const std::string& path,
                                               const std::string& content) {
  auto followed = FollowLinks(path);
  if (!followed.ok()) return followed.error();
  const fs::path target = *std::move(followed);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    // Every missing level is made owner-only, not only the last one.
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (mkdir(it->c_str(), S_IRWXU) == 0) {
        chmod(it->c_str(), S_IRWXU);  // whatever the umask took away
      } else if (errno != EEXIST) {
        return Errno("mkdir", it->string(), errno);
      }
    }
  }
  auto file = StagedFile::Create(target.string());
  if (!file.ok()) return file.error().Wrap("create " + target.string() + ": ");
  if (auto err = (*file)->Write(content)) return err->Wrap("write " + target.string() + ": ");
  if (auto err = (*file)->Commit()) return err->Wrap("write " + target.string() + ": ");
  return std::nullopt;
}

std::vector<std::string> ListFiles(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (fs::is_regular_file(it->path(), type_ec)) files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

quarnel::utils::MaybeError MoveOwnerOnly(const std::string& from, const std::string& to) {
  struct stat st {};
  if (lstat(from.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    auto content = ReadFileOrError(from);
    if (!content.ok()) return content.error();
    return WriteFileAtomically(to, *content);
  }
  if (rename(from.c_str(), to.c_str()) != 0) return Errno("rename", from, errno);
  chmod(to.c_str(), S_IRUSR | S_IWUSR);
  return std::nullopt;
}

std::optional<std::string> HomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::string(home);
}

}  // namespace vantle::platform
