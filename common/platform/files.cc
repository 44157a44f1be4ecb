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
  std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(temp.data());
  if (fd < 0) return Errno("create", temp, errno);
  fchmod(fd, S_IRUSR | S_IWUSR);
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      unlink(temp.c_str());
      return Errno("write", temp, err);
    }
    written += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    const int err = errno;
    unlink(temp.c_str());
    return Errno("write", temp, err);
  }
  if (rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    unlink(temp.c_str());
    return Errno("rename", target.string(), err);
  }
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
