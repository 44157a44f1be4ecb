#include "common/platform/saves.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/platform/files_internal.h"

namespace vantle::platform {

using namespace detail;  // NOLINT(google-build-using-namespace)
using quarnel::utils::Error;
using quarnel::utils::MaybeError;

namespace {

// How often a name is looked at again when what stands there changes while the turn is taken.
constexpr int kLooks = 3;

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

// The file-size limit in bytes; none where there is none.
std::optional<uintmax_t> SizeLimit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return limit.rlim_cur;
}

// 0 when a file of `size` bytes stays within the file-size limit, else EFBIG: a write past the
// limit is cut part-way, and the signal it raises ends the program.
int WithinSizeLimit(uintmax_t size) {
  const auto limit = SizeLimit();
  return !limit || size <= *limit ? 0 : EFBIG;
}

// Why a save that a step which cannot be undone waits for could be cut by the file-size limit: a
// file of `size` bytes now, which the new tokens may lengthen. The limit counts the bytes a write
// reaches, so a staged copy and a file written in place need the same.
std::optional<Error> BeyondSizeLimit(const std::string& target, uintmax_t size) {
  const auto limit = SizeLimit();
  if (!limit || *limit >= size + kGrowthRoom) return std::nullopt;
  return Error::Plain(target + ": the file-size limit (RLIMIT_FSIZE; ulimit -f counts KiB) of " +
                      std::to_string(*limit) + " bytes is below what its save may need");
}

// Whether the regular file open on `fd` holds `text`, and nothing else.
bool StillHolds(int fd, const std::string& text) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uintmax_t>(st.st_size) != text.size()) {
    return false;
  }
  std::string now(text.size() + 1, '\0');
  size_t have = 0;
  while (have < now.size()) {
    const ssize_t n = pread(fd, now.data() + have, now.size() - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  return have == text.size() && now.compare(0, have, text) == 0;
}

// The save is not made: the name no longer holds what its content was made from.
Error Changed(const std::string& target, const SaveOptions& options) {
  if (options.changed != nullptr) *options.changed = true;
  return Error::Plain("write " + target + ": the file is no longer the one that was read");
}

// Whether what stands at the name (`at_name`, null where nothing does) is still the file that
// `options` says the content was made from, or still nothing.
bool StillThere(const struct stat* at_name, const SaveOptions& options) {
  if (options.only_into != nullptr) {
    return at_name != nullptr && SameFile(*at_name, *options.only_into);
  }
  return !options.only_new || at_name == nullptr;
}

// Whether the name `name` in the folder `dir` still holds what `options` says the content was made
// from: nothing, or that very file holding those very bytes. What is there is left open on
// `*looked`, so that the caller, keeping it open until its rename is over, closes nothing between
// this look and the rename.
bool AsMadeFrom(int dir, const std::string& name, const SaveOptions& options, Descriptor* looked) {
  if (options.only_into == nullptr && !options.only_new) return true;
  looked->Reset(
      openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (looked->fd < 0) return errno == ENOENT && StillThere(nullptr, options);
  struct stat st {};
  if (fstat(looked->fd, &st) != 0 || !StillThere(&st, options)) return false;
  return options.as_read == nullptr || StillHolds(looked->fd, *options.as_read);
}

Error NotOwn(const std::string& target) {
  return Error::Plain("write " + target +
                      ": the file is another user's, and its folder does not let it be replaced");
}

// Whether the file `name` in the folder `dir` is the root of a mount of its own (a configuration
// mounted into a container): no file can be renamed over it.
bool IsMountRoot(int dir, const std::string& name) {
  struct statx stx {};
  if (statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0) return false;
  return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// 0 when a file renamed into the folder `dir` can take the place of `name` there, else the
// system's error number that the rename would meet: a folder this user may not write, a sticky
// folder where the target is another user's, a target mounted on its own.
int RenameRefused(int dir, const struct stat& folder, const struct stat* existing,
                  const std::string& name) {
  if (faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) != 0) return errno;
  if (existing == nullptr) return 0;
  if ((folder.st_mode & S_ISVTX) != 0 && geteuid() != 0 && existing->st_uid != geteuid() &&
      folder.st_uid != geteuid()) {
    return EPERM;
  }
  if (existing->st_dev != folder.st_dev || IsMountRoot(dir, name)) return EBUSY;
  return 0;
}

// The names a save uses beside its target: one each for every save, so that a save killed on its
// way leaves no copy of the content (tokens, keys) under a name that nothing knows: the next save
// takes that file over.
std::string StagingName(const std::string& target) { return "." + target + ".saving"; }
std::string LockName(const std::string& target) { return "." + target + ".lock"; }

// Whether `name` in `dir` still names the file open on `fd`.
bool StillNamed(int dir, const std::string& name, int fd) {
  struct stat named {
  }, have{};
  return fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &have) == 0 &&
         named.st_dev == have.st_dev && named.st_ino == have.st_ino;
}

// The place of the folder `folder`: its absolute path with every link in it resolved, or empty
// where it has none (a working folder that was removed).
std::string PlaceOf(const fs::path& folder) {
  char* resolved = realpath(folder.c_str(), nullptr);
  if (resolved == nullptr) return "";
  std::string place = resolved;
  free(resolved);  // NOLINT(cppcoreguidelines-no-malloc)
  return place;
}

// Whether `place` leads to the folder open on `fd`, which is still in the file system.
bool Leads(const std::string& place, int fd) {
  struct stat there {
  }, held{};
  return stat(place.c_str(), &there) == 0 && fstat(fd, &held) == 0 && held.st_nlink > 0 &&
         there.st_dev == held.st_dev && there.st_ino == held.st_ino;
}

// When a turn taken by `rules` gives up waiting for other runs; no turn has timed out yet.
Clock::time_point Begun(const TurnRules& rules) {
  if (rules.timed_out != nullptr) *rules.timed_out = false;
  const auto start = Clock::now();
  return rules.wait > Clock::time_point::max() - start
             ? Clock::time_point::max()
             : start + std::max(rules.wait, Clock::duration::zero());
}

// Where the folder open on `fd` is now, as the system names it; `otherwise` where it names none.
std::string FolderNowOf(int fd, const std::string& otherwise) {
  std::error_code ec;
  const fs::path now = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? otherwise : now.string();
}

// A new staging file in `dir`, owner-only from its creation; -1 with errno set when there can be
// none. A staging file of this user's that is there already was left by a save killed on its way
// (no other save of this user's stages under that name outside the turn, which is this one's): it
// is taken away. So is one of `also`'s, the user whose file root saves in that user's own folder:
// root gave it to them, and a root run killed on its way left it. Anything else there (another
// user's file, a link, a folder, a file of other names) is left alone, and there is no staging.
// Without the turn's lock, the name is one of this save's own.
int CreateStaging(int dir, std::string& staging, bool own_name, uid_t also) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  if (own_name) {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = staging + ".";
      for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
      const int fd = openat(dir, name.c_str(), kFlags, S_IRUSR | S_IWUSR);
      if (fd >= 0) staging = name;
      if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = openat(dir, staging.c_str(), kFlags, S_IRUSR | S_IWUSR);
    if (fd >= 0 || errno != EEXIST) return fd;
    struct stat there {};
    if (fstatat(dir, staging.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(there.st_mode) || (there.st_uid != geteuid() && there.st_uid != also) ||
        there.st_nlink != 1) {
      break;
    }
    if (unlinkat(dir, staging.c_str(), 0) != 0 && errno != ENOENT) return -1;
  }
  errno = EEXIST;
  return -1;
}

// The owner root gives a file it saves for another user.
struct Owner {
  uid_t uid;
  gid_t gid;
};

// What stands at `name` in the folder `dir` (`folder`, `path` in errors), nothing followed.
quarnel::utils::Result<NameNow> LookIn(int dir, const struct stat& folder, const std::string& name,
                                       const std::string& path) {
  NameNow now;
  now.folder = IdOf(folder);
  now.folder_owner = folder.st_uid;
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    now.file = IdOf(st);
  } else if (errno != ENOENT) {
    return Errno("open", path, errno);
  }
  return now;
}

// The file `name` in `dir` (`path` in errors), opened for its content to be written into it, where
// it may be: what is opened is what is written, and the name may lead to another file since it was
// looked at.
// `*read_only` tells a file on a file system mounted read-only.
quarnel::utils::Result<int> OpenInPlace(int dir, const std::string& name, const std::string& path,
                                        const SaveOptions& options, const struct stat& folder,
                                        bool* read_only = nullptr) {
  Descriptor file(openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) {
    if (read_only != nullptr) *read_only = errno == EROFS;
    return Errno("open", path, errno);
  }
  struct stat opened {};
  if (fstat(file.fd, &opened) != 0) return Errno("write", path, errno);
  if (options.only_into != nullptr && !SameFile(opened, *options.only_into)) {
    return Changed(path, options);
  }
  if (!MayWriteInto(opened, folder)) return NotOwn(path);
  return file.Release();
}

// Writes `content` over the file's own content on `fd`, keeping the file itself, where no file can
// take its place. Nothing is written before all of it is known to fit: the file-size limit must
// take the larger of the two texts, and the room for it is reserved on the disk. A longer content
// then first takes its room as blanks after the old one (cut again if even that fails), and a
// shorter one is written with blanks up to the old length, so that no old tail shows after it while
// it waits to be cut: at every step between writes the file holds whole JSON. `looked`, when not
// -1, is the file opened for reading, whose bytes are looked at again once its lock is had.
MaybeError WriteInPlace(int fd, const std::string& target, const std::string& content,
                        const SaveOptions& options, int looked) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Errno("write", target, errno);
  if (!S_ISREG(st.st_mode)) {
    if (const int err = WriteAll(fd, content)) return Errno("write", target, err);
    return std::nullopt;
  }
  auto larger = [&] { return std::max<uintmax_t>(content.size(), st.st_size); };
  if (const int err = WithinSizeLimit(larger())) return Errno("write", target, err);
  if (fchmod(fd, S_IRUSR | S_IWUSR) != 0) return Errno("write", target, errno);
  // Saves in place take turns on the file's own lock, which none but its owner can take now that
  // the file is owner-only, and ReadSavedFile waits for them, neither past a stop's bound. The old
  // length is the one the turn finds.
  if (st.st_uid == geteuid()) {
    const int err = LockWithin(fd, LOCK_EX, std::min(Clock::now() + kSaveWait, StopBound()));
    if (err == ETIMEDOUT) return StillSaving(target);
    if (err != 0 && err != ENOLCK && err != EINVAL) return Errno("write", target, err);
    if (fstat(fd, &st) != 0) return Errno("write", target, errno);
    if (const int limit = WithinSizeLimit(larger())) return Errno("write", target, limit);
    // What another save in place wrote meanwhile is looked at before it is written over.
    if (looked >= 0 && options.as_read != nullptr && !StillHolds(looked, *options.as_read)) {
      return Changed(target, options);
    }
  }
  const size_t old_size = static_cast<size_t>(st.st_size);
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(larger())) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    return Errno("write", target, errno);
  }
  int err = 0;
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
  if (err != 0) return Errno("write", target, err);
  if (options.written != nullptr && fstat(fd, &st) == 0) *options.written = IdOf(st);
  return std::nullopt;
}

}  // namespace

// What a save writes through, made ready for the file that stood at the name then.
struct SaveTurn::Ready {
  bool new_file = false;
  std::optional<struct stat> file;  // the file at the name; none where there was none
  struct stat folder {};
  bool into = false;             // the file may be written in place, as the user's own
  bool shared = false;           // others may read it
  std::optional<Error> refused;  // what the save answers: a file nobody may write
  Descriptor staging;            // the staging file, where the content is staged
  std::string staging_name;
  bool reserved = false;  // the staging file holds the room its content will take
  Descriptor in_place;    // the file itself, where it is written in place
  std::unique_ptr<LeftOnEnd> staging_left;
};

SaveTurn::SaveTurn(int folder, std::string place, std::string path, std::string base,
                   std::string lock, int lock_fd)
    : folder_(folder),
      place_(std::move(place)),
      path_(std::move(path)),
      base_(std::move(base)),
      lock_(std::move(lock)),
      lock_fd_(lock_fd) {
  if (lock_fd_ >= 0) lock_left_ = std::make_unique<LeftOnEnd>(folder_, lock_, lock_fd_, true);
}

quarnel::utils::Result<std::unique_ptr<SaveTurn>> SaveTurn::Take(const std::string& path,
                                                                 const TurnRules& rules) {
  const auto deadline = Begun(rules);
  for (int look = 0;; ++look) {
    fs::path named(path);
    if (rules.follow_links) {
      auto followed = FollowLinks(path);
      if (!followed.ok()) return followed.error();
      named = *std::move(followed);
    }
    const std::string base = named.filename().string();
    if (base.empty() || base == "." || base == "..") return Errno("open", path, EISDIR);
    // The folder, or where it is gone the nearest one above it that is left, and the levels
    // between that are missing, innermost first.
    std::vector<std::string> missing;
    fs::path nearest = FolderOf(named);
    Descriptor dir(open(nearest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    bool appeared = false;
    int hops = 0;
    while (dir.fd < 0) {
      const int err = errno;
      if (err != ENOENT) return Errno("open", nearest.string(), err);
      struct stat there {};
      if (lstat(nearest.c_str(), &there) == 0) {
        if (S_ISLNK(there.st_mode)) {
          std::error_code ec;
          fs::path target = fs::read_symlink(nearest, ec);
          // A link to a folder that is gone names no place to make one, unless the rules say so:
          // the folder it led to was taken away, and is not made again through the link.
          if (!rules.through_dangling_links || ec || target.empty() || ++hops > kMaxLinks) {
            return Error::Plain("open " + nearest.string() + ": the folder is a link to " +
                                target.string() + ", which is gone");
          }
          if (target.filename().empty()) target = target.parent_path();
          nearest = target.is_absolute() ? target : FolderOf(nearest) / target;
          dir.Reset(open(nearest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
          continue;
        }
        appeared = true;
        break;
      }
      const fs::path up = FolderOf(nearest);
      const std::string level = nearest.filename().string();
      if (up == nearest || level.empty() || level == "." || level == "..") {
        return Errno("open", nearest.string(), err);
      }
      missing.push_back(level);
      nearest = up;
      dir.Reset(open(nearest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (appeared) {
      if (look < kLooks) continue;
      return Errno("open", nearest.string(), ENOENT);
    }
    struct stat folder {};
    if (fstat(dir.fd, &folder) != 0) return Errno("open", nearest.string(), errno);
    NameNow now;
    now.folder_owner = folder.st_uid;
    if (missing.empty()) {
      auto here = LookIn(dir.fd, folder, base, named.string());
      if (!here.ok()) return here.error();
      now = *std::move(here);
      // A link where the walk found none: the name changed meanwhile, and is followed again.
      if (rules.follow_links && now.file && S_ISLNK(now.file->mode) && look < kLooks) continue;
    }
    if (rules.admit) {
      if (auto refused = rules.admit(now)) return *refused;
    }
    // Every missing level is made owner-only, in the one above it and through no link. A level
    // that another user made meanwhile is not this turn's: nothing is made in it, and the name is
    // looked at, and judged, again.
    bool theirs = false;
    for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
      const fs::path shown = nearest / *level;
      const bool made = mkdirat(dir.fd, level->c_str(), S_IRWXU) == 0;
      if (!made && errno != EEXIST) return Errno("mkdir", shown.string(), errno);
      Descriptor opened(
          openat(dir.fd, level->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (opened.fd < 0 || fstat(opened.fd, &folder) != 0) {
        return Errno("open", shown.string(), errno);
      }
      if (folder.st_uid != geteuid()) {
        theirs = true;
        break;
      }
      if (made) (void)fchmod(opened.fd, S_IRWXU);  // whatever the umask took away
      dir.Reset(opened.Release());
      nearest = shown;
    }
    if (theirs) {
      if (look < kLooks) continue;
      return Error::Plain("mkdir " + FolderOf(named).string() +
                          ": another user made the folder while it was made");
    }
    // The folder's own place, which a save after a long wait (another run's turn, an identity
    // provider's answer) checks: a folder that is no longer there is not where the name leads.
    std::string place = PlaceOf(nearest);
    if (!place.empty() && !Leads(place, dir.fd)) {
      if (look < kLooks) continue;
      place.clear();
    }
    bool look_again = false;
    auto turn = LockIn(dir.fd, folder, place, named.string(), base, rules, deadline, look < kLooks,
                       &look_again);
    if (look_again) continue;
    if (turn.ok()) dir.Release();
    return turn;
  }
}

quarnel::utils::Result<std::unique_ptr<SaveTurn>> SaveTurn::TakeIn(int folder,
                                                                   const std::string& base,
                                                                   const TurnRules& rules) {
  const auto deadline = Begun(rules);
  Descriptor dir(fcntl(folder, F_DUPFD_CLOEXEC, 0));
  struct stat held {};
  if (dir.fd < 0 || fstat(dir.fd, &held) != 0) return Errno("open", base, errno);
  const std::string place = PlaceOf("/proc/self/fd/" + std::to_string(dir.fd));
  const std::string path =
      (fs::path(Leads(place, dir.fd) ? place : FolderNowOf(dir.fd, "")) / base).string();
  auto here = LookIn(dir.fd, held, base, path);
  if (!here.ok()) return here.error();
  if (rules.admit) {
    if (auto refused = rules.admit(*here)) return *refused;
  }
  bool look_again = false;
  auto turn = LockIn(dir.fd, held, Leads(place, dir.fd) ? place : "", path, base, rules, deadline,
                     /*may_look_again=*/false, &look_again);
  if (turn.ok()) dir.Release();
  return turn;
}

quarnel::utils::Result<std::unique_ptr<SaveTurn>> SaveTurn::Sibling(const std::string& base,
                                                                    const TurnRules& rules) const {
  return TakeIn(folder_, base, rules);
}

quarnel::utils::Result<std::unique_ptr<SaveTurn>> SaveTurn::LockIn(
    int dir, const struct stat& folder, const std::string& place, const std::string& path,
    const std::string& base, const TurnRules& rules, Clock::time_point deadline,
    bool may_look_again, bool* look_again) {
  const std::string lock = LockName(base);
  // The folder removed, or no longer at its place, while the turn was waited for (a backup put
  // back): where the name may be looked at again, the turn is taken anew where it leads now.
  auto gone = [&] {
    struct stat now {};
    return may_look_again &&
           ((fstat(dir, &now) == 0 && now.st_nlink == 0) || (!place.empty() && !Leads(place, dir)));
  };
  auto none = [&] {
    return std::unique_ptr<SaveTurn>(new SaveTurn(dir, place, path, base, "", -1));
  };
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
  auto busy = [&] {
    if (rules.timed_out != nullptr) *rules.timed_out = true;
    return StillSaving(path);
  };
  // In a folder of this user's own, a lock that cannot serve (another user's, root's from a
  // build that kept it, one others may open) can only have been left there: it is taken away,
  // and the turn rests on a new one. Elsewhere it means there is no turn to take.
  int replaced = 0;
  auto replace = [&] {
    return folder.st_uid == geteuid() && replaced++ < 3 && unlinkat(dir, lock.c_str(), 0) == 0;
  };
  // A lock removed between the two opens below is made again, a few times at most.
  int vanished = 0;
  // Each turn's lock is a file made anew, so a run on its way to the turn says so on the folder
  // too (as LockWithin says it on the lock) until it has the turn or gives up: a run about to
  // take the next turn then still sees a waiter whose lock the last turn removed, and gives way
  // to it, however soon it comes back.
  const Descriptor folder_open(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::optional<WaitSaid> waiting;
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
      if (gone()) {
        *look_again = true;
        return Error::Plain("");
      }
      return none();
    }
    // Checked before anything waits on it: a file there that another user made, or could open,
    // is none of this user's turns. Only the lock this run made is given to the file's owner:
    // anything found there (another name of a file of root's, say) is left as it was.
    struct stat have {};
    const bool seen = fstat(fd, &have) == 0;
    // Removed since it was opened, by the run whose turn ended: the name is taken anew, and
    // whatever is under it by now is left to the run that made it.
    if (seen && have.st_nlink == 0 && vanished++ < 100) {
      close(fd);
      continue;
    }
    if (seen && made && owner != geteuid() && fchown(fd, owner, group) == 0) {
      have.st_uid = owner;
    }
    if (!seen || !S_ISREG(have.st_mode) || !OwnerOnly(have, owner) || have.st_nlink != 1) {
      close(fd);
      if (replace()) continue;
      return none();
    }
    if (!waiting && folder_open.fd >= 0) {
      const bool others = OthersWaiting(folder_open.fd);
      waiting.emplace(folder_open.fd);
      if (others) GiveWay(deadline);
    }
    const int err = LockWithin(fd, LOCK_EX, deadline);
    if (err != 0) {
      close(fd);
      if (err == ETIMEDOUT) return busy();
      return none();
    }
    // The run whose turn ended removed the file: the turn is on the one under the name now.
    if (StillNamed(dir, lock, fd)) {
      if (gone()) {
        unlinkat(dir, lock.c_str(), 0);
        close(fd);
        *look_again = true;
        return Error::Plain("");
      }
      return std::unique_ptr<SaveTurn>(new SaveTurn(dir, place, path, base, lock, fd));
    }
    close(fd);
    if (gone()) {
      *look_again = true;
      return Error::Plain("");
    }
    if (Clock::now() >= deadline) return busy();
  }
}

SaveTurn::~SaveTurn() {
  Unready();
  // Removed while still locked, so that a run waiting on it finds the name gone and takes it anew.
  if (lock_fd_ >= 0) {
    if (StillNamed(folder_, lock_, lock_fd_)) unlinkat(folder_, lock_.c_str(), 0);
    lock_left_.reset();
    close(lock_fd_);
  }
  if (read_ >= 0) close(read_);
  close(folder_);
}

void SaveTurn::Unready() {
  if (ready_ && ready_->staging.fd >= 0 &&
      StillNamed(folder_, ready_->staging_name, ready_->staging.fd)) {
    unlinkat(folder_, ready_->staging_name.c_str(), 0);
  }
  ready_.reset();
}

bool SaveTurn::AtPlace() const { return !place_.empty() && Leads(place_, folder_); }

std::string SaveTurn::FolderNow() const { return FolderNowOf(folder_, FolderOf(path_).string()); }

std::optional<std::string> SaveTurn::Reachable() const {
  std::error_code ec;
  const fs::path now = fs::read_symlink("/proc/self/fd/" + std::to_string(folder_), ec);
  struct stat there {
  }, held{};
  if (ec || !now.is_absolute() || now.string().size() >= PATH_MAX ||
      stat(now.c_str(), &there) != 0 || fstat(folder_, &held) != 0 || held.st_nlink == 0 ||
      there.st_dev != held.st_dev || there.st_ino != held.st_ino) {
    return std::nullopt;
  }
  return now.string();
}

std::optional<FileId> SaveTurn::ReadNow() const {
  struct stat st {};
  if (read_ < 0 || fstat(read_, &st) != 0) return std::nullopt;
  return IdOf(st);
}

std::optional<std::string> SaveTurn::NameOfRead(bool* unlisted) const {
  if (unlisted != nullptr) *unlisted = false;
  struct stat read {};
  if (read_ < 0 || fstat(read_, &read) != 0 || read.st_nlink == 0) return std::nullopt;
  if (StillNamed(folder_, base_, read_)) return base_;
  const int listed = openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) {
    // A folder its user may write and search but not list: the name the system gives the file
    // held, where that is a name in this very folder that leads to it. Nothing is done through
    // the descriptor itself.
    std::error_code ec;
    const fs::path file = fs::read_symlink("/proc/self/fd/" + std::to_string(read_), ec);
    const fs::path folder = FolderNowOf(folder_, "");
    const std::string leaf = file.filename().string();
    if (!ec && !folder.empty() && file.is_absolute() && file.parent_path() == folder &&
        !leaf.empty() && leaf != "." && leaf != ".." && StillNamed(folder_, leaf, read_)) {
      return leaf;
    }
    if (unlisted != nullptr) *unlisted = true;
    return std::nullopt;
  }
  DIR* entries = fdopendir(listed);
  if (entries == nullptr) {
    close(listed);
    return std::nullopt;
  }
  std::optional<std::string> found;
  while (const dirent* entry = readdir(entries)) {
    if (entry->d_ino == read.st_ino && StillNamed(folder_, entry->d_name, read_)) {
      found = entry->d_name;
      break;
    }
  }
  closedir(entries);
  return found;
}

bool SaveTurn::FolderRemoved() const {
  struct stat st {};
  return fstat(folder_, &st) == 0 && st.st_nlink == 0;
}

bool SaveTurn::Holds(const FileId& folder) const {
  struct stat st {};
  return fstat(folder_, &st) == 0 && SameFile(st, folder);
}

std::optional<Error> SaveTurn::Refusal() const {
  if (!ready_ || !ready_->refused) return std::nullopt;
  return *ready_->refused;
}

quarnel::utils::Result<NameNow> SaveTurn::Now() const {
  struct stat folder {};
  if (fstat(folder_, &folder) != 0) return Errno("open", FolderOf(path_).string(), errno);
  return LookIn(folder_, folder, base_, path_);
}

quarnel::utils::Result<std::optional<std::string>> SaveTurn::Read(FileId* read, bool* still_saving,
                                                                  Deadline deadline, bool hold) {
  if (still_saving != nullptr) *still_saving = false;
  FileId unused;
  if (read == nullptr) read = &unused;
  // What a read that holds keeps is the file it read, or nothing where it read none.
  if (hold && read_ >= 0) {
    close(read_);
    read_ = -1;
  }
  const Descriptor file(
      openat(folder_, base_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (file.fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<std::string>();
    if (err == ELOOP && fstatat(folder_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      *read = IdOf(st);
      return std::optional<std::string>(std::string());
    }
    return Errno("open", path_, err);
  }
  if (fstat(file.fd, &st) != 0) return Errno("read", path_, errno);
  if (!S_ISREG(st.st_mode)) {
    *read = IdOf(st);
    return std::optional<std::string>(std::string());
  }
  auto content = ReadOpened(file.fd, path_,
                            ReadRules{kSavedFileBound, true, still_saving, deadline}, read, false);
  if (!content.ok()) return content.error();
  if (hold) {
    // Kept without the lock that the read waited for saves in place on, which would keep them out.
    (void)flock(file.fd, LOCK_UN);
    if (read_ >= 0) close(read_);
    read_ = fcntl(file.fd, F_DUPFD_CLOEXEC, 0);
  }
  return std::optional<std::string>(*std::move(content));
}

MaybeError SaveTurn::Prepare(const SaveOptions& options) {
  Unready();
  auto ready = std::make_unique<Ready>();
  ready->new_file = options.new_file;
  if (fstat(folder_, &ready->folder) != 0) return Errno("open", FolderOf(path_).string(), errno);
  struct stat st {};
  if (fstatat(folder_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    ready->file = st;
  } else if (errno != ENOENT) {
    return Errno("open", path_, errno);
  }
  const bool exists = ready->file.has_value();
  if (!StillThere(exists ? &st : nullptr, options)) return Changed(path_, options);
  // What the file holds now; a file the save makes holds nothing yet.
  const uintmax_t size = exists ? static_cast<uintmax_t>(st.st_size) : 0;
  auto open_in_place = [&]() -> MaybeError {
    bool read_only = false;
    auto file = OpenInPlace(folder_, base_, path_, options, ready->folder, &read_only);
    if (file.ok()) {
      ready->in_place.Reset(*file);
      // A device takes what is written whatever its size.
      if (options.reserve && S_ISREG(st.st_mode)) {
        if (auto over = BeyondSizeLimit(path_, size)) return over;
      }
    } else if (read_only) {
      // A file on a file system mounted read-only (a container's volume) is left so, as one that
      // nobody may write: the refresh serves the run, and its save says so.
      ready->refused = file.error();
    } else {
      return file.error();
    }
    ready_ = std::move(ready);
    return std::nullopt;
  };
  if (!options.new_file && exists) {
    if (S_ISLNK(st.st_mode)) return Errno("open", path_, ELOOP);
    // A file that nobody may write is left so: the user made it so, and its save says so.
    if ((st.st_mode & 0222) == 0) {
      ready->refused = Errno("open", path_, EACCES);
      ready_ = std::move(ready);
      return std::nullopt;
    }
    // Anything but a regular file (a device, say) is only ever written into.
    if (!S_ISREG(st.st_mode)) {
      if (!MayWriteInto(st, ready->folder)) return NotOwn(path_);
      ready->into = true;
      return open_in_place();
    }
  }
  ready->into = !options.new_file && exists && MayWriteInto(st, ready->folder);
  // A file that others may read is replaced wherever the folder lets it be: written into, its new
  // content would reach whoever holds it open.
  ready->shared = exists && OthersMayRead(st);
  int refused = RenameRefused(folder_, ready->folder, exists ? &st : nullptr, base_);
  // A file with other names is written in place, so that every name keeps leading to the tokens
  // in force (an identity provider may revoke the old refresh token).
  if (refused == 0 && ready->into && st.st_nlink > 1 && !ready->shared) refused = EMLINK;
  if (refused == 0) {
    std::optional<Owner> kept;
    if (options.new_file && options.replaces != nullptr &&
        KeptByRoot(options.replaces->owner, ready->folder)) {
      kept = Owner{options.replaces->owner, options.replaces->group};
    } else if (!options.new_file && exists && KeptByRoot(st.st_uid, ready->folder)) {
      kept = Owner{st.st_uid, st.st_gid};
    }
    // Made owner-only whatever the umask took away, so that the next save may write it too.
    std::string name = StagingName(base_);
    Descriptor staging(CreateStaging(folder_, name, !held(), kept ? kept->uid : geteuid()));
    int err = staging.fd < 0 ? errno : 0;
    // Whether the failure came before any byte was at risk, from something only the target
    // itself can get round (a staging name taken by another user, an owner the system would not
    // give).
    bool in_place_may_do = staging.fd < 0;
    if (err == 0 && fchmod(staging.fd, S_IRUSR | S_IWUSR) != 0) err = errno;
    if (err == 0 && kept && fchown(staging.fd, kept->uid, kept->gid) != 0) {
      err = errno;
      in_place_may_do = true;
    }
    if (err == 0 && options.reserve) {
      if (auto over = BeyondSizeLimit(path_, size)) {
        unlinkat(folder_, name.c_str(), 0);
        return over;
      }
    }
    // The room the copy needs is taken now where asked, so that a disk without it (inodes left,
    // blocks not) is known before anything that cannot be undone: the content there, and a margin
    // for what the save adds to it.
    if (err == 0 && options.reserve) {
      // The file's own blocks, and one more for what the save adds to it (longer tokens).
      struct statvfs disk {};
      const off_t block =
          fstatvfs(staging.fd, &disk) == 0 && disk.f_frsize > 0 ? disk.f_frsize : 4096;
      const off_t room = (static_cast<off_t>(size) + block - 1) / block * block + block;
      if (fallocate(staging.fd, FALLOC_FL_KEEP_SIZE, 0, room) == 0) {
        ready->reserved = true;
      } else if (NoRoom(errno)) {
        err = errno;
        in_place_may_do = true;
      }
    }
    if (err == 0) {
      ready->staging.Reset(staging.Release());
      ready->staging_name = std::move(name);
      ready->staging_left =
          std::make_unique<LeftOnEnd>(folder_, ready->staging_name, ready->staging.fd);
      ready_ = std::move(ready);
      return std::nullopt;
    }
    if (staging.fd >= 0) unlinkat(folder_, name.c_str(), 0);
    if (!ready->into || !in_place_may_do || ready->shared) {
      // A staging file that cannot be made is named: the name in the way may be its own.
      if (staging.fd < 0) {
        return Errno("create", (fs::path(path_).parent_path() / name).string(), err);
      }
      return Errno("write", path_, err);
    }
  }
  if (ready->into) return open_in_place();
  if (exists && !options.new_file) return NotOwn(path_);
  return Errno("create", path_, refused);
}

MaybeError SaveTurn::Write(const std::string& content, const SaveOptions& options) {
  struct stat st {};
  const bool exists = fstatat(folder_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return Errno("open", path_, errno);
  // Made ready for the file at the name, as it was: its owner, mode and names decide the way.
  auto as_ready = [&] {
    if (!ready_ || ready_->new_file != options.new_file || exists != ready_->file.has_value()) {
      return false;
    }
    const struct stat& was = *ready_->file;
    return !exists ||
           (st.st_dev == was.st_dev && st.st_ino == was.st_ino && st.st_uid == was.st_uid &&
            st.st_mode == was.st_mode && st.st_nlink == was.st_nlink);
  };
  if (!as_ready()) {
    if (auto err = Prepare(options)) return err;
  } else if (!StillThere(exists ? &st : nullptr, options)) {
    return Changed(path_, options);
  }
  const std::unique_ptr<Ready> ready = std::move(ready_);
  if (ready->refused) return *ready->refused;
  if (ready->staging.fd >= 0) {
    const int fd = ready->staging.fd;
    const std::string& name = ready->staging_name;
    // The staged copy is taken away while its name still names it.
    auto discard = [&] {
      if (StillNamed(folder_, name, fd)) unlinkat(folder_, name.c_str(), 0);
    };
    // Whether the failure came before any byte was at risk, from something only the target itself
    // can get round (a rename the system refused, a disk without room for a second copy), and not
    // from the size of the content.
    bool in_place_may_do = false;
    int err = WithinSizeLimit(content.size());
    if (err == 0) {
      err = WriteAll(fd, content);
      // The room taken beyond the content is given back.
      if (err == 0 && ready->reserved) (void)ftruncate(fd, static_cast<off_t>(content.size()));
      if (err == 0 && fsync(fd) != 0) err = errno;
      in_place_may_do = NoRoom(err);
    }
    // The file at the name is looked at once more, now that the copy is on the disk: where it is
    // not what the content was made from (a file moved over it, an editor's save in place), the
    // copy goes, and the caller looks again. What the look opened stays open until the rename is
    // over, so that nothing of the file is closed in between.
    Descriptor looked;
    if (err == 0 && !AsMadeFrom(folder_, base_, options, &looked)) {
      discard();
      return Changed(path_, options);
    }
    // The staging name is renamed only while it still names this save's file.
    if (err == 0 && !StillNamed(folder_, name, fd)) err = ENOENT;
    if (err == 0 && looked.fd >= 0 && !StillNamed(folder_, base_, looked.fd)) {
      discard();
      return Changed(path_, options);
    }
    if (err == 0) {
      // A new file takes the name only where nothing came there meanwhile, where the file system
      // can tell.
      int renamed = -1;
      if (options.only_new) {
        renamed = renameat2(folder_, name.c_str(), folder_, base_.c_str(), RENAME_NOREPLACE);
        if (renamed != 0 && errno == EEXIST) {
          discard();
          return Changed(path_, options);
        }
        if (renamed != 0 && errno != EINVAL && errno != ENOSYS) err = errno;
      }
      if (err == 0 && renamed != 0)
        renamed = renameat(folder_, name.c_str(), folder_, base_.c_str());
      if (err == 0 && renamed != 0) err = errno;
      if (err != 0) in_place_may_do = true;
    }
    if (err == 0) {
      if (options.written != nullptr && fstat(fd, &st) == 0) *options.written = IdOf(st);
      return std::nullopt;
    }
    discard();
    if (!ready->into || !in_place_may_do || ready->shared) return Errno("write", path_, err);
    auto file = OpenInPlace(folder_, base_, path_, options, ready->folder);
    if (!file.ok()) return file.error();
    ready->in_place.Reset(*file);
  }
  // Before the first byte goes in, as before a rename.
  Descriptor looked;
  if (!AsMadeFrom(folder_, base_, options, &looked)) return Changed(path_, options);
  return WriteInPlace(ready->in_place.fd, path_, content, options, looked.fd);
}

MaybeError WriteWholeFile(const std::string& path, const std::string& content,
                          const SaveOptions& options) {
  TurnRules rules;
  rules.follow_links = !options.new_file;
  auto turn = SaveTurn::Take(path, rules);
  if (!turn.ok()) return turn.error();
  return (*turn)->Write(content, options);
}

}  // namespace vantle::platform
