#include "common/platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

namespace vantle::platform {

namespace {

constexpr int kHeld[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
constexpr size_t kCount = std::size(kHeld);

// How soon after a first interrupt another is the same key press delivered twice (a wrapper that
// forwards it, `timeout -s INT` to the child and to its group) rather than the user insisting.
constexpr int64_t kSamePressNs = 500'000'000;
constexpr int64_t kBoundNs = std::chrono::nanoseconds(kStopBound).count();

// What the handler reads: set before it is installed, and only by the outermost hold.
struct Line {
  static constexpr size_t kSize = 1024;
  char text[kSize];
  size_t size = 0;
  void Keep(const std::string& line) {
    size = std::min(line.size(), kSize);
    std::memcpy(text, line.data(), size);
  }
};
Line after_interrupt, after_terminate, stopped_line, not_answered;

// Where the hold stands: off; on, the request not yet gone (a stop ends the process at once); on,
// the request gone (a stop is noted); or a stop before the request is ending the process.
enum Stage : int { kOff, kBefore, kSent, kEnding };
std::atomic<int> stage{kOff};

std::atomic<int> first_signal{0};          // the first signal held, a broken pipe included
std::atomic<int> stops{0};                 // interrupts, terminates, hang-ups and quits held
std::atomic<int64_t> first_interrupt{0};   // when the first interrupt or quit came, or 0
std::atomic<int64_t> first_terminate{0};   // when the first terminate or hang-up came, or 0
std::atomic<bool> told_unanswered{false};  // the line of an unanswered request was written
std::atomic<int> writing{0};               // uncut writes under way
std::atomic<bool> wrote{false};            // a write of the save under way succeeded
std::atomic<bool> said{false};             // the save has said where it went: that stands last
std::atomic<int> after_write{0};           // the signal that ends the process once they are over

// Holds and their ends; never taken by the handler.
std::mutex holds_mu;
int depth = 0;
struct sigaction before[kCount];
bool installed[kCount];

// The files left to a process that a held signal ends.
struct Left {
  std::atomic<int> state{0};  // 0 free, 1 being filled or emptied, 2 in force
  int folder = -1;
  int fd = -1;
  bool lock = false;
  char name[256] = {};
};
Left left_files[16];

int64_t Now() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::max<int64_t>(1, int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec);
}

void WriteLine(const Line& line) {
  const char* text = line.text;
  size_t size = line.size;
  while (size > 0) {
    const ssize_t n = write(STDERR_FILENO, text, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    size -= static_cast<size_t>(n);
  }
}

// Takes away what LeftOnEnd names: every file but the locks first, then the locks.
void TakeAwayLeft() {
  for (const bool locks : {false, true}) {
    for (Left& left : left_files) {
      if (left.state.load() != 2 || left.lock != locks) continue;
      struct stat named {
      }, open{};
      if (fstatat(left.folder, left.name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          fstat(left.fd, &open) == 0 && named.st_dev == open.st_dev &&
          named.st_ino == open.st_ino) {
        unlinkat(left.folder, left.name, 0);
      }
    }
  }
}

// Ends the process by `signal`'s default action, from a handler or not, as a process that was
// not held would have ended, but for what the run left beside its file and a core dump: the
// process's memory holds tokens.
[[noreturn]] void EndBy(int signal) {
  TakeAwayLeft();
  struct rlimit none {};
  setrlimit(RLIMIT_CORE, &none);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(signal, &plain, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);
}

// Another thread is ending the process: this one waits for that.
[[noreturn]] void WaitForTheEnd() {
  while (true) pause();
}

// Ends the process after a stop that insists, unless a write of the save is under way, or one
// succeeded and the save has not said where yet: their ends do.
void Insisted(int signal) {
  after_write.store(signal);
  if (writing.load() > 0 || wrote.load()) return;
  if (const int ending = after_write.exchange(0)) {
    if (!said.load()) WriteLine(stopped_line);
    EndBy(ending);
  }
}

void Noted(int signal) {
  const int saved_errno = errno;
  int none = 0;
  if (signal == SIGPIPE) {
    first_signal.compare_exchange_strong(none, signal);
    errno = saved_errno;
    return;
  }
  int was = kBefore;
  if (stage.compare_exchange_strong(was, kEnding)) EndBy(signal);
  if (was == kEnding) WaitForTheEnd();
  first_signal.compare_exchange_strong(none, signal);
  const int64_t now = Now();
  const bool interrupt = signal == SIGINT || signal == SIGQUIT;
  if (!interrupt) {
    int64_t unset = 0;
    first_terminate.compare_exchange_strong(unset, now);
  }
  if (stops.fetch_add(1) == 0) WriteLine(interrupt ? after_interrupt : after_terminate);
  if (interrupt) {
    int64_t first = 0;
    if (!first_interrupt.compare_exchange_strong(first, now) && now - first >= kSamePressNs) {
      Insisted(signal);
    }
  }
  errno = saved_errno;
}

}  // namespace

EndingSignalsHeld::EndingSignalsHeld(const HoldLines& lines) {
  std::lock_guard<std::mutex> lock(holds_mu);
  if (depth++ > 0) return;
  // A stop before the request ends the process at once, from the handler: what was printed
  // before is out by then.
  std::fflush(nullptr);
  after_interrupt.Keep(lines.after_interrupt);
  after_terminate.Keep(lines.after_terminate);
  stopped_line.Keep(lines.stopped);
  not_answered.Keep(lines.not_answered);
  first_signal = 0;
  stops = 0;
  first_interrupt = 0;
  first_terminate = 0;
  told_unanswered = false;
  wrote = false;
  said = false;
  after_write = 0;
  stage = kBefore;
  struct sigaction noted {};
  noted.sa_handler = Noted;
  noted.sa_flags = SA_RESTART;
  sigemptyset(&noted.sa_mask);
  for (const int signal : kHeld) sigaddset(&noted.sa_mask, signal);
  for (size_t i = 0; i < kCount; ++i) {
    installed[i] = false;
    if (sigaction(kHeld[i], nullptr, &before[i]) != 0) continue;
    // A signal ignored from the start (nohup) is the user's choice, and stays so.
    if (before[i].sa_handler == SIG_IGN) continue;
    installed[i] = sigaction(kHeld[i], &noted, nullptr) == 0;
  }
}

EndingSignalsHeld::~EndingSignalsHeld() {
  std::lock_guard<std::mutex> lock(holds_mu);
  if (--depth > 0) return;
  for (size_t i = 0; i < kCount; ++i) {
    if (installed[i]) sigaction(kHeld[i], &before[i], nullptr);
  }
  int was = stage.exchange(kOff);
  if (was == kEnding) WaitForTheEnd();
}

bool RequestLeaves() {
  int was = kBefore;
  if (stage.compare_exchange_strong(was, kSent)) return true;
  if (was == kEnding) WaitForTheEnd();
  // A later request of the same hold (the grant asked for again another way) is not sent once a
  // stop has come.
  return was == kOff || !StopRequested();
}

void WhileWaiting() {
  if (stage.load() != kSent) return;
  const int64_t now = Now();
  const int64_t interrupted = first_interrupt.load();
  if (interrupted != 0 && now - interrupted >= kBoundNs && !told_unanswered.exchange(true)) {
    WriteLine(not_answered);
  }
  const int64_t terminated = first_terminate.load();
  if (terminated != 0 && now - terminated >= kBoundNs) {
    WriteLine(stopped_line);
    EndBy(first_signal.load() != 0 ? first_signal.load() : SIGTERM);
  }
}

bool StopRequested() { return stops.load() > 0; }

std::chrono::steady_clock::time_point StopBound() {
  const int64_t terminated = first_terminate.load();
  if (terminated == 0 || stage.load() == kOff) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(terminated + kBoundNs));
}

void EndIfStopped() {
  {
    std::lock_guard<std::mutex> lock(holds_mu);
    if (depth > 0) return;
  }
  const int signal = first_signal.exchange(0);
  if (signal == 0) return;
  // What the run printed is out before it ends; a pipe whose reader left fails the flush.
  std::fflush(nullptr);
  EndBy(signal);
}

UncutWrite::UncutWrite() { ++writing; }

UncutWrite::~UncutWrite() {
  if (--writing > 0 || wrote.load()) return;
  if (const int ending = after_write.exchange(0)) {
    WriteLine(stopped_line);
    EndBy(ending);
  }
}

void UncutWrite::Succeeded() { wrote = true; }

SaveInHold::SaveInHold() {
  wrote = false;
  said = false;
}

SaveInHold::~SaveInHold() {
  said = true;
  wrote = false;
  if (const int ending = after_write.exchange(0)) EndBy(ending);
}

LeftOnEnd::LeftOnEnd(int folder, const std::string& name, int fd, bool lock) {
  if (name.size() >= sizeof(Left::name)) return;
  for (int i = 0; i < static_cast<int>(std::size(left_files)); ++i) {
    int free = 0;
    Left& left = left_files[i];
    if (!left.state.compare_exchange_strong(free, 1)) continue;
    left.folder = folder;
    left.fd = fd;
    left.lock = lock;
    std::memcpy(left.name, name.c_str(), name.size() + 1);
    left.state = 2;
    slot_ = i;
    return;
  }
}

LeftOnEnd::~LeftOnEnd() {
  if (slot_ < 0) return;
  left_files[slot_].state = 1;
  left_files[slot_].state = 0;
}

}  // namespace vantle::platform
