#include "common/platform/files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace vantle::platform {

namespace fs = std::filesystem;
using quarnel::utils::Error;
using quarnel::utils::MaybeError;

namespace {

Error Errno(const std::string& what, const std::string& path, int err) {
  return Error::Plain(what + " " + path + ": " + std::strerror(err));
}

// The folder that holds `path`.
fs::path FolderOf(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// Whether the link `link` is one of the proc file system's (/proc/<pid>/fd/N, which /dev/stdin and
// /dev/fd/N lead to): it leads to whatever a descriptor has open, and its text is no name.
bool IsDescriptorLink(const fs::path& link) {
  struct statfs folder {};
  return statfs(FolderOf(link).c_str(), &folder) == 0 && folder.f_type == PROC_SUPER_MAGIC;
}

// Where a name's symbolic links lead, followed hop by hop: the file named at the end, or the first
// link that leads to an open descriptor, where the walk stops (its text is no name).
struct Followed {
  fs::path file;
  bool descriptor = false;
};
quarnel::utils::Result<Followed> Follow(const std::string& path) {
  Followed followed{fs::path(path)};
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(followed.file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return followed;
    if (IsDescriptorLink(followed.file)) {
      followed.descriptor = true;
      return followed;
    }
    std::error_code ec;
    const fs::path text = fs::read_symlink(followed.file, ec);
    if (ec) return Errno("readlink", followed.file.string(), ec.value());
    followed.file = text.is_absolute() ? text : followed.file.parent_path() / text;
  }
  return Errno("open", path, ELOOP);
}

// Whether `path` leads through a link of the proc file system to what an open descriptor holds.
bool LeadsToDescriptor(const std::string& path) {
  auto followed = Follow(path);
  return followed.ok() && followed->descriptor;
}

// The file a path names once symbolic links are followed. Writing to that file instead of over
// the link leaves the link (into a set of dotfiles, say) in place; a target that does not exist
// yet is created. A name that leads to an open descriptor names no file to write.
quarnel::utils::Result<fs::path> FollowLinks(const std::string& path) {
  auto followed = Follow(path);
  if (!followed.ok()) return followed.error();
  if (followed->descriptor) {
    return Error::Plain("open " + path + ": the name leads to an open descriptor, not a file");
  }
  return std::move(followed->file);
}

// A descriptor closed when it goes out of scope, with any lock it holds, unless it was handed on.
struct Descriptor {
  explicit Descriptor(int fd) : fd(fd) {}
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  // The descriptor, now the caller's to close.
  int Release() { return std::exchange(fd, -1); }
  int fd;
};

using Clock = std::chrono::steady_clock;

// Takes the flock `how` on `fd`, waiting at most until `deadline`: 0, ETIMEDOUT when the deadline
// passed, or the system's error number. The lock is asked for again every few milliseconds, a
// fraction of what a save takes, so the wait ends soon after its holder lets the lock go.
int LockWithin(int fd, int how, Clock::time_point deadline) {
  while (flock(fd, how | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    if (Clock::now() >= deadline) return ETIMEDOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return 0;
}

// Whether no user but `owner` (root aside) can open the file, so none can hold its lock: it is
// theirs and has no group or other permission bits.
bool OwnerOnly(const struct stat& st, uid_t owner = geteuid()) {
  return st.st_uid == owner && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

FileId IdOf(const struct stat& st) {
  return FileId{static_cast<uint64_t>(st.st_dev),  static_cast<uint64_t>(st.st_ino),
                static_cast<uint32_t>(st.st_uid),  static_cast<uint32_t>(st.st_gid),
                static_cast<uint32_t>(st.st_mode), static_cast<uint64_t>(st.st_nlink)};
}

bool SameFile(const struct stat& st, const FileId& id) {
  return static_cast<uint64_t>(st.st_dev) == id.device &&
         static_cast<uint64_t>(st.st_ino) == id.inode && st.st_uid == id.owner;
}

// Root saving a file whose owner also owns its folder (a user's own file under sudo) leaves the
// file that user's: the user's later runs must still read it.
bool KeptByRoot(uid_t file_owner, const struct stat& folder) {
  return geteuid() == 0 && file_owner != 0 && file_owner == folder.st_uid;
}

// Whether the content may be written into this very file: the tokens go into no file that another
// user owns (and could read, or hand on), root's case above aside.
bool MayWriteInto(const struct stat& file, const struct stat& folder) {
  return file.st_uid == geteuid() || KeptByRoot(file.st_uid, folder);
}

// Whether another user may read the file, and so may hold it open: the new content must then reach
// a new file, where the old one's readers cannot follow.
bool OthersMayRead(const struct stat& file) { return (file.st_mode & (S_IRGRP | S_IROTH)) != 0; }

// Whether a write failed for want of room, which the file itself may still have (its own blocks).
bool NoRoom(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

// 0 when a file of `size` bytes stays within the file-size limit, else EFBIG: a write past the
// limit is cut part-way, and the signal it raises ends the program.
int WithinSizeLimit(uintmax_t size) {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return size <= limit.rlim_cur ? 0 : EFBIG;
}

Error Changed(const fs::path& target) {
  return Error::Plain("write " + target.string() + ": the file is no longer the one that was read");
}

Error NotOwn(const fs::path& target) {
  return Error::Plain("write " + target.string() +
                      ": the file is another user's, and its folder does not let it be replaced");
}

// Whether the file is the root of a mount of its own (a configuration mounted into a container):
// no file can be renamed over it.
bool IsMountRoot(const fs::path& path) {
  struct statx stx {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0) {
    return false;
  }
  return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// 0 when a file renamed into the folder can take the target's place, else the system's error
// number that the rename would meet: a folder this user may not write, a sticky folder where the
// target is another user's, a target mounted on its own.
int RenameRefused(const fs::path& dir, const struct stat& folder, const struct stat* existing,
                  const fs::path& target) {
  if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
  if (existing == nullptr) return 0;
  if ((folder.st_mode & S_ISVTX) != 0 && geteuid() != 0 && existing->st_uid != geteuid() &&
      folder.st_uid != geteuid()) {
    return EPERM;
  }
  if (existing->st_dev != folder.st_dev || IsMountRoot(target)) return EBUSY;
  return 0;
}

// The names a save uses beside its target: one each for every save, so that a save killed on its
// way leaves no copy of the content (tokens, keys) under a name that nothing knows: the next save
// takes that file over.
fs::path StagingPath(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".saving");
}
fs::path LockPath(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".lock");
}

// A new staging file, owner-only from its creation; -1 with errno set when there can be none. A
// staging file of this user's that is there already was left by a save killed on its way (no other
// save of this user's stages under that name outside the turn, which is this one's): it is taken
// away. Anything else there (another user's file, a link, a folder) is left alone, and there is no
// staging. Without the turn's lock, the name is one of this save's own.
int CreateStaging(fs::path& staging, bool own_name) {
  if (own_name) {
    std::string name = staging.string() + ".XXXXXX";
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) staging = name;
    return fd;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
    if (fd >= 0 || errno != EEXIST) return fd;
    struct stat there {};
    if (lstat(staging.c_str(), &there) != 0) continue;
    if (!S_ISREG(there.st_mode) || there.st_uid != geteuid() || there.st_nlink != 1) break;
    if (unlink(staging.c_str()) != 0 && errno != ENOENT) return -1;
  }
  errno = EEXIST;
  return -1;
}

// The owner root gives a file it saves for another user.
struct Owner {
  uid_t uid;
  gid_t gid;
};

// Writes `content` under the staging name (one of its own without `turn_held`) and renames it over
// `target`, giving it `kept` when root keeps a file's owner. The target is touched only by the
// rename. `in_place_may_do`: the failure came before any byte was at risk, from something only the
// target itself can get round (a staging name taken by another user, an owner the system would not
// give, a rename the system refused, a disk without room for a second copy), and not from the size
// of the content.
MaybeError SaveStaged(const fs::path& target, const std::string& content,
                      const std::optional<Owner>& kept, bool turn_held, bool* in_place_may_do,
                      FileId* written) {
  *in_place_may_do = false;
  if (const int err = WithinSizeLimit(content.size())) return Errno("write", target.string(), err);
  fs::path staging = StagingPath(target);
  const int fd = CreateStaging(staging, !turn_held);
  if (fd < 0) {
    *in_place_may_do = true;
    return Errno("create", target.string(), errno);
  }
  // Owner-only whatever the umask took away, so that the next save may write it too.
  int err = fchmod(fd, S_IRUSR | S_IWUSR) != 0 ? errno : 0;
  if (err == 0 && kept && fchown(fd, kept->uid, kept->gid) != 0) {
    err = errno;
    *in_place_may_do = true;
  }
  if (err == 0) err = WriteAll(fd, content);
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (NoRoom(err)) *in_place_may_do = true;
  if (err == 0 && rename(staging.c_str(), target.c_str()) != 0) {
    err = errno;
    *in_place_may_do = true;
  }
  struct stat st {};
  if (err == 0 && written != nullptr && fstat(fd, &st) == 0) *written = IdOf(st);
  if (err != 0) unlink(staging.c_str());
  close(fd);
  if (err != 0) return Errno("write", target.string(), err);
  return std::nullopt;
}

// Writes `content` over the file's own content, keeping the file itself, where no file can take
// its place. Nothing is written before all of it is known to fit: the file-size limit must take the
// larger of the two texts, and the room for it is reserved on the disk. A longer content then
// first takes its room as blanks after the old one (cut again if even that fails), and a shorter
// one is written with blanks up to the old length, so that no old tail shows after it while it
// waits to be cut: at every step between writes the file holds whole JSON.
MaybeError WriteInPlace(const fs::path& target, const std::string& content,
                        const struct stat& folder, const SaveOptions& options) {
  const Descriptor file(open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) return Errno("open", target.string(), errno);
  struct stat st {};
  if (fstat(file.fd, &st) != 0) return Errno("write", target.string(), errno);
  // What was opened is what is written: the name may lead to another file since it was looked at.
  if (options.only_into != nullptr && !SameFile(st, *options.only_into)) return Changed(target);
  if (!MayWriteInto(st, folder)) return NotOwn(target);
  if (!S_ISREG(st.st_mode)) {
    if (const int err = WriteAll(file.fd, content)) return Errno("write", target.string(), err);
    return std::nullopt;
  }
  auto larger = [&] { return std::max<uintmax_t>(content.size(), st.st_size); };
  if (const int err = WithinSizeLimit(larger())) return Errno("write", target.string(), err);
  if (fchmod(file.fd, S_IRUSR | S_IWUSR) != 0) return Errno("write", target.string(), errno);
  // Saves in place take turns on the file's own lock, which none but its owner can take now that
  // the file is owner-only, and ReadSavedFile waits for them. The old length is the one the turn
  // finds.
  if (st.st_uid == geteuid()) {
    const int err = LockWithin(file.fd, LOCK_EX, Clock::now() + kSaveWait);
    if (err == ETIMEDOUT) return StillSaving(target.string());
    if (err != 0 && err != ENOLCK && err != EINVAL) return Errno("write", target.string(), err);
    if (fstat(file.fd, &st) != 0) return Errno("write", target.string(), errno);
    if (const int limit = WithinSizeLimit(larger())) {
      return Errno("write", target.string(), limit);
    }
  }
  const size_t old_size = static_cast<size_t>(st.st_size);
  if (fallocate(file.fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(larger())) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    return Errno("write", target.string(), errno);
  }
  int err = 0;
  if (content.size() > old_size) {
    if (lseek(file.fd, st.st_size, SEEK_SET) < 0) err = errno;
    if (err == 0) err = WriteAll(file.fd, std::string(content.size() - old_size, ' '));
    if (err == 0 && fdatasync(file.fd) != 0) err = errno;
    if (err != 0) (void)ftruncate(file.fd, st.st_size);
  }
  if (err == 0 && lseek(file.fd, 0, SEEK_SET) < 0) err = errno;
  if (err == 0) {
    std::string padded = content;
    padded.resize(std::max(content.size(), old_size), ' ');
    err = WriteAll(file.fd, padded);
  }
  if (err == 0 && content.size() < old_size &&
      ftruncate(file.fd, static_cast<off_t>(content.size())) != 0) {
    err = errno;
  }
  if (err == 0 && fsync(file.fd) != 0) err = errno;
  if (err != 0) return Errno("write", target.string(), err);
  if (options.written != nullptr && fstat(file.fd, &st) == 0) *options.written = IdOf(st);
  return std::nullopt;
}

// How a file is read: `bound` the most it may hold, opened without waiting and its input waited
// for until `deadline`; none, as a plain open reads it. With `after_saves`, once this user's save
// in place under way has ended, or kSaveWait has passed.
struct ReadRules {
  std::optional<size_t> bound;
  bool after_saves = false;
  bool* still_saving = nullptr;
  Deadline deadline = kNoDeadline;
};

Error TooLarge(const std::string& path, size_t bound) {
  return Error::Plain("read " + path + ": the file holds more than " + std::to_string(bound >> 20) +
                      " MiB");
}

quarnel::utils::Result<std::string> ReadAll(const std::string& path, const ReadRules& rules,
                                            FileId* read) {
  // A bounded file's open waits for nothing: a FIFO's writer may never come (another user may have
  // put one under the name), and it is waited for as input that has not arrived, until the
  // deadline. Whatever kind of stream it is, the bound and the deadline are what keep the read
  // short.
  const bool through_descriptor = read != nullptr && LeadsToDescriptor(path);
  const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | (rules.bound ? O_NONBLOCK : 0)));
  if (file.fd < 0) return Errno("open", path, errno);
  if (rules.bound) {
    struct stat st {};
    if (fstat(file.fd, &st) != 0) return Errno("read", path, errno);
    if (S_ISREG(st.st_mode) && static_cast<uintmax_t>(st.st_size) > *rules.bound) {
      return TooLarge(path, *rules.bound);
    }
    const bool descriptor = through_descriptor || st.st_nlink == 0;
    if (rules.after_saves && !descriptor && S_ISREG(st.st_mode) && OwnerOnly(st) &&
        LockWithin(file.fd, LOCK_SH, Clock::now() + kSaveWait) == ETIMEDOUT &&
        rules.still_saving != nullptr) {
      *rules.still_saving = true;
    }
    if (read != nullptr) {
      *read = IdOf(st);
      read->descriptor = descriptor;
    }
  }
  std::string content;
  const int err = ReadToEnd(file.fd, content, rules.bound.value_or(SIZE_MAX), rules.deadline);
  if (err == ETIMEDOUT && std::chrono::system_clock::now() >= rules.deadline) {
    return Error::Plain("read " + path + ": context deadline exceeded");
  }
  if (err != 0) return Errno("read", path, err);
  if (rules.bound && content.size() > *rules.bound) return TooLarge(path, *rules.bound);
  return content;
}

}  // namespace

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

int ReadToEnd(int fd, std::string& content, size_t limit, Deadline deadline) {
  // A FIFO reads as ended both before its first writer has come and after its last has gone; only
  // the second is a hang-up, which a pipe reports as soon as it has no writer left.
  struct stat st {};
  const bool fifo = fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
  char buffer[65536];
  while (content.size() <= limit) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0 && !fifo) return 0;
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) return err;
    }
    int wait_ms = -1;
    if (deadline != kNoDeadline) {
      const auto left = deadline - std::chrono::system_clock::now();
      if (left <= Deadline::duration::zero()) return ETIMEDOUT;
      // Rounded up, so that the wait does not end just short of the deadline and poll again.
      wait_ms = static_cast<int>(
          std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), INT_MAX));
    }
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, wait_ms);
    if (polled < 0 && errno != EINTR) return errno;
    if (n == 0 && polled > 0 && (ready.revents & POLLIN) == 0) return 0;
  }
  return 0;
}

quarnel::utils::Result<std::string> ReadFileOrError(const std::string& path) {
  return ReadAll(path, ReadRules{}, nullptr);
}

quarnel::utils::Result<std::string> ReadNamedFile(const std::string& path, Deadline deadline) {
  return ReadAll(path, ReadRules{kNamedFileBound, false, nullptr, deadline}, nullptr);
}

quarnel::utils::Result<std::string> ReadSavedFile(const std::string& path, FileId* read,
                                                  bool* still_saving, Deadline deadline) {
  if (still_saving != nullptr) *still_saving = false;
  return ReadAll(path, ReadRules{kSavedFileBound, true, still_saving, deadline}, read);
}

bool IsRegular(const FileId& file) { return S_ISREG(file.mode); }

uint32_t RunningUser() { return geteuid(); }

bool IsStream(const FileId& read) {
  return read.descriptor || S_ISFIFO(read.mode) || S_ISCHR(read.mode) || S_ISBLK(read.mode) ||
         S_ISSOCK(read.mode);
}

Error StillSaving(const std::string& path) {
  return Error::Plain("write " + path + ": another run of this user has been saving it for " +
                      std::to_string(kSaveWait.count()) + " seconds");
}

namespace {

// The standard streams whose files OutputFile::Open refuses, one bit each. Set before any static
// initialiser runs, so constant-initialised.
std::atomic<unsigned> refused_streams{0};

// Whether `opened` is the very file that a refused standard stream is open on.
bool IsFileOfRefusedStream(const struct stat& opened) {
  const unsigned refused = refused_streams.load();
  for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
    struct stat held {};
    if ((refused >> fd & 1) != 0 && fstat(fd, &held) == 0 && held.st_dev == opened.st_dev &&
        held.st_ino == opened.st_ino) {
      return true;
    }
  }
  return false;
}

}  // namespace

void OutputFile::RefuseFileOfStream(int fd) {
  if (fd >= 0 && fd <= STDERR_FILENO) refused_streams |= 1u << fd;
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
    if (IsFileOfRefusedStream(opened)) {
      close(fd);
      return Error::Plain(std::strerror(EBADF));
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

quarnel::utils::Result<std::unique_ptr<SaveTurn>> SaveTurn::Take(const std::string& path,
                                                                 bool follow_links,
                                                                 Clock::duration wait,
                                                                 bool* timed_out,
                                                                 const FileId* expected_folder) {
  if (timed_out != nullptr) *timed_out = false;
  fs::path named(path);
  if (follow_links) {
    auto followed = FollowLinks(path);
    if (!followed.ok()) return followed.error();
    named = *std::move(followed);
  }
  const std::string lock = LockPath(named).filename().string();
  const std::string base = named.filename().string();
  auto none = [] { return std::unique_ptr<SaveTurn>(new SaveTurn(-1, "", -1)); };
  // Everything below is done in the folder opened here, whatever its name leads to meanwhile: the
  // lock is made, looked at and removed in the folder the caller looked at, or nowhere.
  Descriptor opened(open(FolderOf(named).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const int dir = opened.fd;
  struct stat folder {};
  if (dir < 0 || fstat(dir, &folder) != 0) return none();
  if (expected_folder != nullptr &&
      (static_cast<uint64_t>(folder.st_dev) != expected_folder->device ||
       static_cast<uint64_t>(folder.st_ino) != expected_folder->inode)) {
    return Error::Plain(named.string() + ": the name led to another folder while it was looked at");
  }
  // The lock is its file's owner's, as the file stays theirs when root saves it for them: a
  // lock that root's run left beside it (stopped in its turn) is then the user's to take.
  uid_t owner = geteuid();
  gid_t group = getegid();
  struct stat guarded {};
  if (fstatat(dir, base.c_str(), &guarded, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(guarded.st_mode) &&
      KeptByRoot(guarded.st_uid, folder)) {
    owner = guarded.st_uid;
    group = guarded.st_gid;
  }
  const auto start = Clock::now();
  const auto deadline = wait > Clock::time_point::max() - start
                            ? Clock::time_point::max()
                            : start + std::max(wait, Clock::duration::zero());
  auto busy = [&] {
    if (timed_out != nullptr) *timed_out = true;
    return StillSaving(named.string());
  };
  // In a folder of this user's own, a lock that cannot serve (another user's, root's from a build
  // that kept it, one others may open) can only have been left there: it is taken away, and the
  // turn rests on a new one. Elsewhere it means there is no turn to take.
  int replaced = 0;
  auto replace = [&] {
    return folder.st_uid == geteuid() && replaced++ < 3 && unlinkat(dir, lock.c_str(), 0) == 0;
  };
  // A lock removed between the two opens below is made again, a few times at most.
  int vanished = 0;
  while (true) {
    // Made anew (O_EXCL follows no link), or else opened as it is, never through a link.
    int fd =
        openat(dir, lock.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, S_IRUSR);
    const bool made = fd >= 0;
    if (!made && errno == EEXIST) {
      fd = openat(dir, lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT && vanished++ < 100) continue;
    }
    if (fd < 0) {
      if ((errno == EACCES || errno == ELOOP) && replace()) continue;
      return none();
    }
    // Checked before anything waits on it: a file there that another user made, or could open,
    // is none of this user's turns. Only the lock this run made is given to the file's owner:
    // anything found there (another name of a file of root's, say) is left as it was.
    struct stat have {};
    const bool seen = fstat(fd, &have) == 0;
    if (seen && made && owner != geteuid() && fchown(fd, owner, group) == 0) {
      have.st_uid = owner;
    }
    if (!seen || !S_ISREG(have.st_mode) || !OwnerOnly(have, owner) || have.st_nlink != 1) {
      close(fd);
      if (replace()) continue;
      return none();
    }
    const int err = LockWithin(fd, LOCK_EX, deadline);
    if (err != 0) {
      close(fd);
      if (err == ETIMEDOUT) return busy();
      return none();
    }
    // The run whose turn ended removed the file: the turn is on the one under the name now.
    struct stat now {};
    if (fstatat(dir, lock.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == have.st_dev &&
        now.st_ino == have.st_ino) {
      return std::unique_ptr<SaveTurn>(new SaveTurn(opened.Release(), lock, fd));
    }
    close(fd);
    if (Clock::now() >= deadline) return busy();
  }
}

SaveTurn::~SaveTurn() {
  if (fd_ < 0) return;
  // Removed while still locked, so that a run waiting on it finds the name gone and takes it anew.
  struct stat have {
  }, named{};
  if (fstat(fd_, &have) == 0 && fstatat(folder_, lock_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_dev == have.st_dev && named.st_ino == have.st_ino) {
    unlinkat(folder_, lock_.c_str(), 0);
  }
  close(fd_);
  close(folder_);
}

MaybeError WriteWholeFile(const std::string& path, const std::string& content, SaveTurn* turn,
                          const SaveOptions& options) {
  fs::path target(path);
  if (!options.new_file) {
    auto followed = FollowLinks(path);
    if (!followed.ok()) return followed.error();
    target = *std::move(followed);
  }
  const fs::path dir = FolderOf(target);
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
  std::unique_ptr<SaveTurn> own_turn;
  if (turn == nullptr) {
    auto taken = SaveTurn::Take(target.string(), /*follow_links=*/false);
    if (!taken.ok()) return taken.error();
    own_turn = std::move(taken).value();
    turn = own_turn.get();
  }
  struct stat folder {};
  if (stat(dir.c_str(), &folder) != 0) return Errno("open", dir.string(), errno);
  struct stat st {};
  const bool exists = lstat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return Errno("open", target.string(), errno);
  if (options.only_into != nullptr && (!exists || !SameFile(st, *options.only_into))) {
    return Changed(target);
  }
  if (!options.new_file) {
    if (exists && S_ISLNK(st.st_mode)) return Errno("open", target.string(), ELOOP);
    if (exists && (st.st_mode & 0222) == 0) return Errno("open", target.string(), EACCES);
    // Anything but a regular file (a device, say) is only ever written into.
    if (exists && !S_ISREG(st.st_mode)) {
      if (!MayWriteInto(st, folder)) return NotOwn(target);
      return WriteInPlace(target, content, folder, options);
    }
  }
  const bool into = !options.new_file && exists && MayWriteInto(st, folder);
  // A file that others may read is replaced wherever the folder lets it be: written into, its new
  // content would reach whoever holds it open.
  const bool shared = exists && OthersMayRead(st);
  int refused = RenameRefused(dir, folder, exists ? &st : nullptr, target);
  // A file with other names is written in place, so that every name keeps leading to the tokens
  // in force (an identity provider may revoke the old refresh token).
  if (refused == 0 && into && st.st_nlink > 1 && !shared) refused = EMLINK;
  if (refused == 0) {
    std::optional<Owner> kept;
    if (options.new_file && options.replaces != nullptr &&
        KeptByRoot(options.replaces->owner, folder)) {
      kept = Owner{options.replaces->owner, options.replaces->group};
    } else if (!options.new_file && exists && KeptByRoot(st.st_uid, folder)) {
      kept = Owner{st.st_uid, st.st_gid};
    }
    bool in_place_may_do = false;
    auto err = SaveStaged(target, content, kept, turn->held(), &in_place_may_do, options.written);
    if (!err || !into || !in_place_may_do || shared) return err;
  }
  if (into) return WriteInPlace(target, content, folder, options);
  if (exists && !options.new_file) return NotOwn(target);
  return Errno("create", target.string(), refused);
}

quarnel::utils::Result<NameNow> LookAt(const std::string& path) {
  auto followed = FollowLinks(path);
  if (!followed.ok()) return followed.error();
  const fs::path& target = *followed;
  const fs::path dir = FolderOf(target);
  NameNow now;
  // Where the folder is gone, the nearest one above it that is left holds what would be made.
  fs::path nearest = dir;
  struct stat folder {};
  while (stat(nearest.c_str(), &folder) != 0) {
    const int err = errno;
    if (err != ENOENT || FolderOf(nearest) == nearest) return Errno("open", nearest.string(), err);
    nearest = FolderOf(nearest);
  }
  if (nearest == dir) now.folder = IdOf(folder);
  now.own_folder = folder.st_uid == geteuid();
  struct stat st {};
  if (lstat(target.c_str(), &st) == 0) {
    now.file = IdOf(st);
  } else if (errno != ENOENT) {
    return Errno("open", target.string(), errno);
  }
  return now;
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

quarnel::utils::Result<FileId> MoveOwnerOnly(const std::string& from, const std::string& to) {
  struct stat st {};
  if (lstat(from.c_str(), &st) != 0) return Errno("rename", from, errno);
  // The mode is set on the file that moves, before it moves, and never through a link: set by name
  // afterwards, it would follow a link put under the target's name meanwhile; and a link moves as
  // it is, leaving what it leads to alone.
  if (S_ISREG(st.st_mode) &&
      fchmodat(AT_FDCWD, from.c_str(), S_IRUSR | S_IWUSR, AT_SYMLINK_NOFOLLOW) != 0) {
    // Without /proc the C library cannot do that: through a descriptor of the file instead.
    const Descriptor moving(open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (moving.fd >= 0) (void)fchmod(moving.fd, S_IRUSR | S_IWUSR);
  }
  if (rename(from.c_str(), to.c_str()) != 0) return Errno("rename", from, errno);
  return IdOf(st);
}

std::optional<std::string> HomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::string(home);
}

}  // namespace vantle::platform
