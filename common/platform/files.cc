#include "common/platform/files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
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
using quarnel::utils::MaybeError;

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

// A descriptor closed when it goes out of scope, with any lock it holds.
struct Descriptor {
  explicit Descriptor(int fd) : fd(fd) {}
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  const int fd;
};

// Writes all of `bytes` where the file's offset stands; the system's error number, or 0.
int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// The name a save is written under beside its target before it takes the target's place. One
// name for every save, so that a save killed on its way leaves no copy of the content (tokens,
// keys) under a name that nothing knows: the next save takes that file over.
fs::path StagingPath(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".saving");
}

// The staging file, open and locked for this save alone; -1 with errno set when there can be
// none, EBUSY when other saves kept taking it. A save that waited for the lock finds the file
// renamed over the target or removed, and opens the name again. A file there that is not this
// user's own (another user's, planted in a shared folder) is not written.
int OpenStaging(const fs::path& staging) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int fd = open(staging.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
    if (fd < 0) return -1;
    int locked = 0;
    do {
      locked = flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    struct stat have {
    }, named{};
    if (locked != 0 || fstat(fd, &have) != 0) {
      const int err = errno;
      close(fd);
      errno = err;
      return -1;
    }
    if (lstat(staging.c_str(), &named) != 0 || named.st_dev != have.st_dev ||
        named.st_ino != have.st_ino) {
      close(fd);
      continue;
    }
    if (!S_ISREG(have.st_mode) || have.st_uid != geteuid() || have.st_nlink != 1) {
      close(fd);
      errno = EEXIST;
      return -1;
    }
    return fd;
  }
  errno = EBUSY;
  return -1;
}

// Gives the file the owner, group and permission bits `want` holds; false when the system does
// not let this user do so.
bool TakeOwnerAndMode(int fd, const struct stat& want) {
  struct stat have {};
  if (fstat(fd, &have) != 0) return false;
  if ((want.st_uid != have.st_uid || want.st_gid != have.st_gid) &&
      fchown(fd, want.st_uid, want.st_gid) != 0) {
    return false;
  }
  return fchmod(fd, want.st_mode & 07777) == 0;
}

// Writes `content` under the staging name and renames it over `target`, with the owner, group
// and mode of `existing` (the target's, when there is one). The target is touched only by the
// rename. `in_place_may_do`: the failure came before any byte was at risk, from something only
// the target itself can get round (a folder this user cannot write, an owner this user cannot
// give, a rename the system refuses).
MaybeError SaveStaged(const fs::path& target, const std::string& content,
                      const struct stat* existing, bool* in_place_may_do) {
  *in_place_may_do = false;
  // Saves into one folder take their turns on the folder's lock where its file system has one:
  // on the staging file's lock alone, a save that waited finds the file renamed away, again and
  // again while others save.
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const Descriptor folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd >= 0) {
    while (flock(folder.fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  const fs::path staging = StagingPath(target);
  const int fd = OpenStaging(staging);
  if (fd < 0) {
    // Writing in place while other saves rename files over the target would mix the two.
    *in_place_may_do = errno != EBUSY;
    return Errno("create", target.string(), errno);
  }
  int err = 0;
  if (ftruncate(fd, 0) != 0 || fchmod(fd, S_IRUSR | S_IWUSR) != 0) err = errno;
  if (err == 0) err = WriteAll(fd, content);
  if (err == 0 && existing != nullptr && !TakeOwnerAndMode(fd, *existing)) {
    err = errno;
    *in_place_may_do = true;
  }
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (err == 0 && rename(staging.c_str(), target.c_str()) != 0) {
    err = errno;
    *in_place_may_do = existing != nullptr;
  }
  if (err != 0) unlink(staging.c_str());
  close(fd);  // and with it the lock, once the name is settled
  if (err != 0) return Errno("write", target.string(), err);
  return std::nullopt;
}

// Writes `content` over the file's own content, keeping the file itself, where no file can take
// its place. Nothing of the old content is touched before the space of the new one is had: a
// longer content first takes its room as blanks after the old one (a full disk or a size limit
// then only costs those blanks, which are cut again), and a shorter one is written with blanks
// up to the old length, so that no old tail shows after it while it waits to be cut.
MaybeError WriteInPlace(const std::string& path, const std::string& content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Errno("open", path, errno);
  struct stat st {};
  int err = fstat(fd, &st) != 0 ? errno : 0;
  // Saves in place take turns on the file's own lock, so that none cuts another's text short, and
  // ReadSavedFile waits for them. The old length is the one the turn finds.
  if (err == 0 && S_ISREG(st.st_mode)) {
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (fstat(fd, &st) != 0) err = errno;
  }
  if (err == 0 && !S_ISREG(st.st_mode)) {
    err = WriteAll(fd, content);
  } else if (err == 0) {
    const size_t old_size = static_cast<size_t>(st.st_size);
    if (content.size() > old_size) {
      if (lseek(fd, st.st_size, SEEK_SET) < 0) err = errno;
      if (err == 0) err = WriteAll(fd, std::string(content.size() - old_size, ' '));
      if (err == 0 && fdatasync(fd) != 0) err = errno;
      if (err != 0) (void)ftruncate(fd, st.st_size);
    }
    if (err == 0 && lseek(fd, 0, SEEK_SET) < 0) err = errno;
    if (err == 0) {
      std::string padded = content;
      padded.resize(std::max(content.size(), old_size), ' ');
      err = WriteAll(fd, padded);
    }
    if (err == 0 && content.size() < old_size &&
        ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
      err = errno;
    }
    if (err == 0 && fsync(fd) != 0) err = errno;
  }
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return Errno("write", path, err);
  return std::nullopt;
}

// The whole content of the file at `path`; with `after_saves`, once no save in place is under way.
quarnel::utils::Result<std::string> ReadAll(const std::string& path, bool after_saves) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open", path, errno);
  struct stat st {};
  if (after_saves && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
  }
  std::string content;
  const int err = ReadToEnd(fd, content);
  close(fd);
  if (err != 0) return Errno("read", path, err);
  return content;
}

}  // namespace

int ReadToEnd(int fd, std::string& content) {
  char buffer[65536];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return errno;
  }
}

quarnel::utils::Result<std::string> ReadFileOrError(const std::string& path) {
  return ReadAll(path, /*after_saves=*/false);
}

quarnel::utils::Result<std::string> ReadSavedFile(const std::string& path) {
  return ReadAll(path, /*after_saves=*/true);
}

quarnel::utils::Result<std::unique_ptr<OutputFile>> OutputFile::Open(const std::string& path) {
  // A pipe is opened for writing only: opened for reading too, the program would be a reader of
  // its own pipe, whose writes then neither fail when the real reader leaves nor end once its
  // buffer is full. Opened write-only, a FIFO waits for its reader as any writer does. The kind
  // is looked at before the open and checked on what was opened: a path that became another
  // kind in between is opened again, so that nothing is written through a descriptor opened for
  // the other kind. O_CREAT goes with both, so that the kernel's rules on pipes and files planted
  // in shared folders hold for both.
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct stat seen {};
    const bool pipe = stat(path.c_str(), &seen) == 0 && S_ISFIFO(seen.st_mode);
    // A pipe is not emptied: O_TRUNC means nothing to one, and a path that turned into a regular
    // file meanwhile is left as it was.
    const int fd =
        open(path.c_str(), (pipe ? O_WRONLY : O_RDWR | O_TRUNC) | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Error::Plain(std::strerror(errno));
    struct stat opened {};
    if (fstat(fd, &opened) != 0) {
      const int err = errno;
      close(fd);
      return Error::Plain(std::strerror(err));
    }
    if (S_ISFIFO(opened.st_mode) == pipe) return std::unique_ptr<OutputFile>(new OutputFile(fd));
    close(fd);
  }
  return Error::Plain(std::strerror(EAGAIN));
}

OutputFile::~OutputFile() { close(fd_); }

MaybeError OutputFile::Write(std::string_view bytes) {
  if (const int err = WriteAll(fd_, bytes)) return Error::Plain(std::strerror(err));
  return std::nullopt;
}

MaybeError WriteWholeFile(const std::string& path, const std::string& content) {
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
  struct stat st {};
  const bool exists = stat(target.c_str(), &st) == 0;
  if (exists && (st.st_mode & 0222) == 0) return Errno("open", target.string(), EACCES);
  // Anything but a regular file (a device, say) is only ever written into.
  if (exists && !S_ISREG(st.st_mode)) return WriteInPlace(target.string(), content);
  bool in_place_may_do = false;
  auto err = SaveStaged(target, content, exists ? &st : nullptr, &in_place_may_do);
  if (err && exists && in_place_may_do) return WriteInPlace(target.string(), content);
  return err;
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

MaybeError MoveOwnerOnly(const std::string& from, const std::string& to) {
  struct stat st {};
  if (lstat(from.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    auto content = ReadSavedFile(from);
    if (!content.ok()) return content.error();
    return WriteWholeFile(to, *content);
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
