#include "common/platform/files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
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
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/platform/files_internal.h"
#include "common/platform/signals.h"

namespace vantle::platform {

namespace detail {

using quarnel::utils::Error;

Error Errno(const std::string& what, const std::string& path, int err) {
  return Error::Plain(what + " " + path + ": " + std::strerror(err));
}

fs::path FolderOf(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

namespace {

// Whether the link `link` is one of the proc file system's (/proc/<pid>/fd/N, which /dev/stdin and
// /dev/fd/N lead to): it leads to whatever a descriptor has open, and its text is no name.
bool IsDescriptorLink(const fs::path& link) {
  struct statfs folder {};
  return statfs(FolderOf(link).c_str(), &folder) == 0 && folder.f_type == PROC_SUPER_MAGIC;
}

// Where a name's symbolic links lead, followed hop by hop as the system follows them, at most
// kMaxLinks in one name: the file named at the end, or the first link that leads to an open
// descriptor, where the walk stops (its text is no name).
struct Followed {
  fs::path file;
  bool descriptor = false;
};
quarnel::utils::Result<Followed> Follow(const std::string& path) {
  Followed followed{fs::path(path)};
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (lstat(followed.file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return followed;
    if (hops == kMaxLinks) return Errno("open", path, ELOOP);
    if (IsDescriptorLink(followed.file)) {
      followed.descriptor = true;
      return followed;
    }
    std::error_code ec;
    const fs::path text = fs::read_symlink(followed.file, ec);
    if (ec) return Errno("readlink", followed.file.string(), ec.value());
    followed.file = text.is_absolute() ? text : followed.file.parent_path() / text;
  }
}

// Whether `path` leads through a link of the proc file system to what an open descriptor holds.
bool LeadsToDescriptor(const std::string& path) {
  auto followed = Follow(path);
  return followed.ok() && followed->descriptor;
}

}  // namespace

quarnel::utils::Result<fs::path> FollowLinks(const std::string& path) {
  auto followed = Follow(path);
  if (!followed.ok()) return followed.error();
  if (followed->descriptor) {
    return Error::Plain("open " + path + ": the name leads to an open descriptor, not a file");
  }
  return std::move(followed->file);
}

namespace {

// Where a run waiting for a lock says so: a lock on a byte of the same file this far out, far past
// what a configuration holds. Such locks (of an open file description, F_OFD_SETLK) and flocks
// are apart on Linux, so runs that only flock go on as before, and each goes with the descriptor
// that holds it: a run that dies leaves none behind.
constexpr off_t kWaitSaid = off_t{1} << 40;
// How often a waiting run asks for the lock again: a fraction of what a save takes, so that a wait
// ends soon after the lock is let go.
constexpr auto kPoll = std::chrono::milliseconds(2);

}  // namespace

bool OthersWaiting(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kWaitSaid;
  probe.l_len = 0;  // to the end, however far
  return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

WaitSaid::WaitSaid(int fd) : fd_(fd) {
  // A byte of each waiter's own, so that waiters on descriptors open for writing alone, whose
  // locks can only be write locks, do not keep each other from saying so.
  static std::atomic<uint32_t> waits{0};
  byte_ = kWaitSaid + (static_cast<off_t>(getpid()) << 20) + (waits++ & 0xfffff);
  struct flock said {};
  said.l_type = (fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY ? F_WRLCK : F_RDLCK;
  said.l_whence = SEEK_SET;
  said.l_start = byte_;
  said.l_len = 1;
  if (fcntl(fd, F_OFD_SETLK, &said) != 0) fd_ = -1;
}

WaitSaid::~WaitSaid() {
  if (fd_ < 0) return;
  struct flock dropped {};
  dropped.l_type = F_UNLCK;
  dropped.l_whence = SEEK_SET;
  dropped.l_start = byte_;
  dropped.l_len = 1;
  (void)fcntl(fd_, F_OFD_SETLK, &dropped);
}

void GiveWay(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (now >= deadline) return;
  std::this_thread::sleep_for(std::min<Clock::duration>(2 * kPoll, deadline - now));
}

// Takes the flock `how` on `fd`, waiting at most until `deadline`: 0, ETIMEDOUT when the deadline
// passed, or the system's error number. The lock is asked for again every few milliseconds, so the
// wait ends soon after its holder lets the lock go, and the wait is fair: a run that has to wait
// says so on the file (WaitSaid) until it has the lock or gives up, and a run about to take the
// lock that finds others waiting joins them rather than asking at once (GiveWay). Each waiter asks
// again within one poll, and the run that finds them waits two before its first try, so a lock let
// go while others wait goes to one of them, however soon the run that let it go comes back for it:
// a holder that takes the lock again and again no longer beats every waiter to it. The lock itself
// is the flock alone, as older runs take it; they only do not give way.
int LockWithin(int fd, int how, Clock::time_point deadline) {
  // A run that is stopping waits no longer than its stop allows.
  deadline = std::min(deadline, StopBound());
  std::optional<WaitSaid> waiting;
  if (OthersWaiting(fd)) {
    waiting.emplace(fd);
    GiveWay(deadline);
  }
  while (flock(fd, how | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    if (Clock::now() >= deadline) return ETIMEDOUT;
    if (!waiting) waiting.emplace(fd);
    std::this_thread::sleep_for(kPoll);
  }
  return 0;
}

bool OwnerOnly(const struct stat& st, uid_t owner) {
  return st.st_uid == owner && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

FileId IdOf(const struct stat& st) {
  return FileId{static_cast<uint64_t>(st.st_dev),  static_cast<uint64_t>(st.st_ino),
                static_cast<uint32_t>(st.st_uid),  static_cast<uint32_t>(st.st_gid),
                static_cast<uint32_t>(st.st_mode), static_cast<uint64_t>(st.st_nlink)};
}

namespace {

Error TooLarge(const std::string& path, size_t bound) {
  return Error::Plain("read " + path + ": the file holds more than " + std::to_string(bound >> 20) +
                      " MiB");
}

}  // namespace

quarnel::utils::Result<std::string> ReadOpened(int fd, const std::string& path,
                                               const ReadRules& rules, FileId* read,
                                               bool through_descriptor) {
  const auto cut = [&rules](Error error) {
    if (rules.cut != nullptr) *rules.cut = true;
    return error;
  };
  if (rules.bound) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return Errno("read", path, errno);
    if (S_ISREG(st.st_mode) && static_cast<uintmax_t>(st.st_size) > *rules.bound) {
      return cut(TooLarge(path, *rules.bound));
    }
    // A file opened by its name that has no name left was removed or replaced since (ReadAll
    // opens the name again for that): it is still no stream.
    const bool descriptor = through_descriptor;
    if (rules.after_saves && !descriptor && S_ISREG(st.st_mode) && OwnerOnly(st) &&
        LockWithin(fd, LOCK_SH, std::min(Clock::now() + kSaveWait, StopBound())) == ETIMEDOUT &&
        rules.still_saving != nullptr) {
      *rules.still_saving = true;
    }
    if (read != nullptr) {
      *read = IdOf(st);
      read->descriptor = descriptor;
    }
  }
  std::string content;
  const int err = ReadToEnd(fd, content, rules.bound.value_or(SIZE_MAX), rules.deadline);
  if (err == ETIMEDOUT && std::chrono::system_clock::now() >= rules.deadline) {
    return cut(Error::Plain("read " + path + ": context deadline exceeded"));
  }
  if (err != 0) return Errno("read", path, err);
  if (rules.bound && content.size() > *rules.bound) return cut(TooLarge(path, *rules.bound));
  return content;
}

}  // namespace detail

using namespace detail;  // NOLINT(google-build-using-namespace)
using quarnel::utils::Error;
using quarnel::utils::MaybeError;

namespace {

quarnel::utils::Result<std::string> ReadAll(const std::string& path, const ReadRules& rules,
                                            FileId* read) {
  // A bounded file's open waits for nothing: a FIFO's writer may never come (another user may have
  // put one under the name), and it is waited for as input that has not arrived, until the
  // deadline. Whatever kind of stream it is, the bound and the deadline are what keep the read
  // short.
  const bool through_descriptor = read != nullptr && LeadsToDescriptor(path);
  const int flags = O_RDONLY | O_CLOEXEC | (rules.bound ? O_NONBLOCK : 0);
  Descriptor file(open(path.c_str(), flags));
  if (file.fd < 0) return Errno("open", path, errno);
  // A name's file that has no name left once it is open was replaced meanwhile (another run's
  // save renamed over it): the file under the name now is read, where there is one, rather than
  // the old one as if it were a stream.
  struct stat opened {};
  for (int look = 0; !through_descriptor && look < 3 && fstat(file.fd, &opened) == 0 &&
                     S_ISREG(opened.st_mode) && opened.st_nlink == 0;
       ++look) {
    const int again = open(path.c_str(), flags);
    if (again < 0) break;
    file.Reset(again);
  }
  return ReadOpened(file.fd, path, rules, read, through_descriptor);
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

quarnel::utils::Result<std::string> ReadNamedFile(const std::string& path, Deadline deadline,
                                                  size_t bound, bool* cut) {
  if (cut != nullptr) *cut = false;
  return ReadAll(path, ReadRules{bound, false, nullptr, deadline, cut}, nullptr);
}

quarnel::utils::Result<std::string> ReadSavedFile(const std::string& path, FileId* read,
                                                  bool* still_saving, Deadline deadline) {
  if (still_saving != nullptr) *still_saving = false;
  return ReadAll(path, ReadRules{kSavedFileBound, true, still_saving, deadline}, read);
}

quarnel::utils::Result<std::string> LinksFollowed(const std::string& path) {
  auto followed = FollowLinks(path);
  if (!followed.ok()) return followed.error();
  return followed->string();
}

bool IsRegular(const FileId& file) { return S_ISREG(file.mode); }

uint32_t RunningUser() { return geteuid(); }

std::string UserName(uint32_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return "user " + std::to_string(uid);
}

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

int UnnamedFileWith(const std::string& content) {
  int fd = memfd_create("vantle", MFD_CLOEXEC);
  if (fd < 0) {
    const char* folder = std::getenv("TMPDIR");
    fd = open(folder != nullptr && *folder != '\0' ? folder : "/tmp",
              O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  }
  if (fd < 0) return -1;
  if (const int failed = WriteAll(fd, content); failed != 0) {
    close(fd);
    errno = failed;
    return -1;
  }
  return fd;
}

bool ReadableNow(int fd) {
  pollfd readable{fd, POLLIN, 0};
  return poll(&readable, 1, 0) > 0 && (readable.revents & POLLIN) != 0;
}

std::optional<std::chrono::milliseconds> SinceDataReceived(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  return std::chrono::milliseconds(info.tcpi_last_data_recv);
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
