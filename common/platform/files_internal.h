// What the file helpers (files.cc) and the saves (saves.cc) share: the system's errors said with
// their file, descriptors closed on the way out, link walks, flock waits that take turns fairly,
// and bounded reads of what a descriptor holds.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/platform/files.h"
#include "runtime/utils/error.h"

namespace vantle::platform::detail {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// "<what> <path>: <the system's reason>".
quarnel::utils::Error Errno(const std::string& what, const std::string& path, int err);

// The folder that holds `path`.
fs::path FolderOf(const fs::path& path);

// A descriptor closed when it goes out of scope, with any lock it holds, unless it was handed on.
struct Descriptor {
  explicit Descriptor(int fd = -1) : fd(fd) {}
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  // Closes the one held and holds `other`.
  void Reset(int other) {
    if (fd >= 0) close(fd);
    fd = other;
  }
  // The descriptor, now the caller's to close.
  int Release() { return std::exchange(fd, -1); }
  int fd;
};

// As many symbolic links as the system follows in one name.
inline constexpr int kMaxLinks = 40;

// The file a path names once its symbolic links are followed, as many as the system follows in
// one name. Writing to that file instead of over the link leaves the link (into a set of
// dotfiles, say) in place; a target that does not exist yet is created. A name that leads to an
// open descriptor names no file to write.
quarnel::utils::Result<fs::path> FollowLinks(const std::string& path);

// Takes the flock `how` on `fd`, waiting at most until `deadline`: 0, ETIMEDOUT when the deadline
// passed, or the system's error number. A run that waits gets the lock in its turn with the other
// waiters, however soon its holder takes it again.
int LockWithin(int fd, int how, Clock::time_point deadline);

// A run's wait for a lock, said on the file open on `fd` (a lock far past its content, which goes
// with the descriptor) from construction until the object is dropped; nothing where the file takes
// no such lock. `fd` stays open meanwhile.
class WaitSaid {
 public:
  explicit WaitSaid(int fd);
  ~WaitSaid();
  WaitSaid(const WaitSaid&) = delete;
  WaitSaid& operator=(const WaitSaid&) = delete;

 private:
  int fd_;
  off_t byte_ = 0;
};

// Whether a wait is said on the file open on `fd` through another open description: another run's.
bool OthersWaiting(int fd);

// What a run about to take a lock that others wait for waits first, at most until `deadline`, so
// that one of them takes it before it asks: twice the time in which each of them asks again.
void GiveWay(Clock::time_point deadline);

// Whether no user but `owner` (root aside) can open the file, so none can hold its lock: it is
// theirs and has no group or other permission bits.
bool OwnerOnly(const struct stat& st, uid_t owner = geteuid());

FileId IdOf(const struct stat& st);

// How a file is read: `bound` the most it may hold, opened without waiting and its input waited
// for until `deadline`; none, as a plain open reads it. With `after_saves`, once this user's save
// in place under way has ended, or kSaveWait or a stop's bound has passed. `*cut`, when not null,
// is set where the read is refused for the bound or the deadline.
struct ReadRules {
  std::optional<size_t> bound;
  bool after_saves = false;
  bool* still_saving = nullptr;
  Deadline deadline = kNoDeadline;
  bool* cut = nullptr;
};

// What is left to read on `fd`, opened on `path` (which errors name), by `rules`; `read`, when not
// null, takes which file it was (a descriptor's, where `through_descriptor`).
quarnel::utils::Result<std::string> ReadOpened(int fd, const std::string& path,
                                               const ReadRules& rules, FileId* read,
                                               bool through_descriptor);

}  // namespace vantle::platform::detail
