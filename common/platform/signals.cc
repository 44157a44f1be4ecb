#include "common/platform/signals.h"

#include <fcntl.h>
#include <pthread.h>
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

// Held over any handler but an ignored one: what a user, a terminal, a service manager or
// `timeout` sends to stop a run, and a pipe whose reader left.
constexpr int kAlwaysHeld[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
// Held only where at its default and not blocked when the hold begins (as are SIGRTMIN to
// SIGRTMAX, known at run time): the other signals whose default action ends the process and that
// something other than a fault of its own sends, a timer, a script's kill, a CPU or file-size
// limit. One the process handles or blocks is its own business.
constexpr int kHeldAtDefault[] = {SIGALRM,   SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
#ifdef SIGSTKFLT
                                  SIGSTKFLT,
#endif
                                  SIGXCPU,   SIGXFSZ};

// What a held signal is to the hold: a key the user may press again, a failed write (a broken
// pipe, a file past its size limit), which is no stop, or a stop that never insists.
bool IsInterrupt(int signal) { return signal == SIGINT || signal == SIGQUIT; }
bool IsFailedWrite(int signal) { return signal == SIGPIPE || signal == SIGXFSZ; }

// How soon after a first interrupt another is the same key press delivered twice (a wrapper that
// forwards it, `timeout -s INT` to the child and to its group) rather than the user insisting.
constexpr int64_t kSamePressNs = 500'000'000;
constexpr int64_t kBoundNs = std::chrono::nanoseconds(kStopBound).count();
constexpr int64_t kLateNs = std::chrono::nanoseconds(kLateAnswer).count();
// How long a wait for the answer goes at most before it is looked at again: a stop that another
// thread took did not cut it short.
constexpr int64_t kLookNs = 1'000'000'000;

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
Line after_interrupt, after_terminate, stopped_line, not_answered, interrupt_after_terminate;

// Where the hold stands: off; on, the request not yet gone (a stop ends the process at once); on,
// the request gone (a stop is noted); or a stop before the request is ending the process.
enum Stage : int { kOff, kBefore, kSent, kEnding };
std::atomic<int> stage{kOff};

std::atomic<int> first_signal{0};          // the first signal held, a failed write included
std::atomic<int> stops{0};                 // the signals held but failed writes
std::atomic<int64_t> first_interrupt{0};   // when the first interrupt or quit came, or 0
std::atomic<int64_t> first_terminate{0};   // when the first other stop came, or 0
std::atomic<bool> told_unanswered{false};  // the line of an unanswered request was looked at
std::atomic<int64_t> late_until{0};        // till when an answer begun after the bound is read
std::atomic<int> writing{0};               // uncut writes under way
std::atomic<bool> wrote{false};            // a write of the save under way succeeded
std::atomic<bool> said{false};             // the save has said where it went: that stands last
std::atomic<int> after_write{0};           // the signal that ends the process once they are over

// Holds and their ends; never taken by the handler.
std::mutex holds_mu;
int depth = 0;
// The signals the outermost hold took, and what each was before.
int held[NSIG];
int held_count = 0;
struct sigaction before[NSIG];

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

// Ends the process once the bound after a terminate has passed, the request unanswered.
[[noreturn]] void BoundPassed() {
  WriteLine(stopped_line);
  EndBy(first_signal.load() != 0 ? first_signal.load() : SIGTERM);
}

void Noted(int signal) {
  const int saved_errno = errno;
  int none = 0;
  if (IsFailedWrite(signal)) {
    first_signal.compare_exchange_strong(none, signal);
    errno = saved_errno;
    return;
  }
  int was = kBefore;
  if (stage.compare_exchange_strong(was, kEnding)) EndBy(signal);
  if (was == kEnding) WaitForTheEnd();
  first_signal.compare_exchange_strong(none, signal);
  const int64_t now = Now();
  const bool interrupt = IsInterrupt(signal);
  if (!interrupt) {
    int64_t unset = 0;
    first_terminate.compare_exchange_strong(unset, now);
  }
  const int earlier = stops.fetch_add(1);
  if (earlier == 0) WriteLine(interrupt ? after_interrupt : after_terminate);
  if (interrupt) {
    int64_t first = 0;
    if (first_interrupt.compare_exchange_strong(first, now)) {
      // The first of the two presses that the terminate's line told of: the user sees it taken.
      if (earlier > 0 && first_terminate.load() != 0) WriteLine(interrupt_after_terminate);
    } else if (now - first >= kSamePressNs) {
      Insisted(signal);
    }
  }
  errno = saved_errno;
}

// Whether the outermost hold takes `signal`, which is at `action` and, where `blocked`, blocked.
bool Takes(int signal, const struct sigaction& action, bool blocked) {
  // An action with SA_SIGINFO holds a handler in the same place, never one of these two values.
  if (action.sa_handler == SIG_IGN) return false;
  if (std::find(std::begin(kAlwaysHeld), std::end(kAlwaysHeld), signal) != std::end(kAlwaysHeld)) {
    return true;
  }
  return action.sa_handler == SIG_DFL && !blocked;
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
  interrupt_after_terminate.Keep(lines.interrupt_after_terminate);
  first_signal = 0;
  stops = 0;
  first_interrupt = 0;
  first_terminate = 0;
  told_unanswered = false;
  wrote = false;
  said = false;
  after_write = 0;
  late_until = 0;
  stage = kBefore;
  struct sigaction noted {};
  noted.sa_handler = Noted;
  noted.sa_flags = SA_RESTART;
  sigemptyset(&noted.sa_mask);
  sigset_t blocked;
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  held_count = 0;
  auto consider = [&](int signal) {
    if (signal <= 0 || signal >= NSIG || sigaction(signal, nullptr, &before[signal]) != 0) return;
    if (!Takes(signal, before[signal], sigismember(&blocked, signal) == 1)) return;
    held[held_count++] = signal;
    sigaddset(&noted.sa_mask, signal);
  };
  for (const int signal : kAlwaysHeld) consider(signal);
  for (const int signal : kHeldAtDefault) consider(signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) consider(signal);
  // Each is taken once the handler blocks them all: none of them cuts another's handling short.
  int taken = 0;
  for (int i = 0; i < held_count; ++i) {
    if (sigaction(held[i], &noted, nullptr) == 0) held[taken++] = held[i];
  }
  held_count = taken;
}

EndingSignalsHeld::~EndingSignalsHeld() {
  std::lock_guard<std::mutex> lock(holds_mu);
  if (--depth > 0) return;
  for (int i = 0; i < held_count; ++i) {
    // A handler that the process installed meanwhile (a profiler started) is its own, and stays.
    struct sigaction now {};
    if (sigaction(held[i], nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 &&
        now.sa_handler == Noted) {
      sigaction(held[i], &before[held[i]], nullptr);
    }
  }
  held_count = 0;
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

std::chrono::milliseconds WhileWaiting(const std::function<bool()>& begun) {
  const int64_t now = Now();
  int64_t next = now + kLookNs;
  if (stage.load() == kSent) {
    const int64_t interrupted = first_interrupt.load();
    if (interrupted != 0 && !told_unanswered.load()) {
      if (now - interrupted < kBoundNs) {
        next = std::min(next, interrupted + kBoundNs);
      } else if (!told_unanswered.exchange(true) && !begun()) {
        WriteLine(not_answered);
      }
    }
    const int64_t terminated = first_terminate.load();
    if (terminated != 0 && now - terminated < kBoundNs) {
      next = std::min(next, terminated + kBoundNs);
    } else if (terminated != 0) {
      // Stopped time counts as any other: a run continued past the bound gets its second once it
      // goes on.
      int64_t late = late_until.load();
      if (late == 0) {
        if (!begun()) BoundPassed();
        late = now + kLateNs;
        late_until = late;
      }
      if (now >= late) BoundPassed();
      next = std::min(next, late);
    }
  }
  return std::chrono::ceil<std::chrono::milliseconds>(std::chrono::nanoseconds(next - now));
}

bool StopRequested() { return stops.load() > 0; }

std::optional<std::chrono::nanoseconds> SinceFirstStop() {
  if (stage.load() == kOff) return std::nullopt;
  const int64_t interrupted = first_interrupt.load(), terminated = first_terminate.load();
  const int64_t first = interrupted != 0 && terminated != 0 ? std::min(interrupted, terminated)
                                                            : std::max(interrupted, terminated);
  if (first == 0) return std::nullopt;
  return std::chrono::nanoseconds(Now() - first);
}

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
