#include "common/platform/signals.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

namespace vantle::platform {

namespace {

constexpr int kHeld[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
constexpr size_t kCount = std::size(kHeld);

// What the handler reads: set before it is installed, and only by the outermost hold.
constexpr size_t kLine = 1024;
char finishing_line[kLine];
size_t finishing_size = 0;
char insisted_line[kLine];
size_t insisted_size = 0;

std::atomic<int> first_signal{0};  // the first signal held, or 0
std::atomic<int> interrupts{0};    // interrupts, terminates, hang-ups and quits held
std::atomic<int> writing{0};       // uncut writes under way
std::atomic<int> after_write{0};   // the signal that ends the process once they are over

// Holds and their ends; never taken by the handler.
std::mutex holds_mu;
int depth = 0;
struct sigaction before[kCount];
bool installed[kCount];

void Keep(const std::string& text, char* line, size_t* size) {
  *size = std::min(text.size(), kLine);
  std::memcpy(line, text.data(), *size);
}

void WriteLine(const char* text, size_t size) {
  while (size > 0) {
    const ssize_t n = write(STDERR_FILENO, text, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    size -= static_cast<size_t>(n);
  }
}

// Ends the process by `signal`'s default action, from a handler or not.
[[noreturn]] void EndBy(int signal) {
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

// Ends the process after a second interrupt, unless an uncut write is under way: its end does.
void Insisted(int signal) {
  after_write.store(signal);
  if (writing.load() > 0) return;
  if (const int ending = after_write.exchange(0)) {
    WriteLine(insisted_line, insisted_size);
    EndBy(ending);
  }
}

void Noted(int signal) {
  const int saved_errno = errno;
  int none = 0;
  first_signal.compare_exchange_strong(none, signal);
  if (signal != SIGPIPE) {
    if (interrupts.fetch_add(1) == 0) {
      WriteLine(finishing_line, finishing_size);
    } else {
      Insisted(signal);
    }
  }
  errno = saved_errno;
}

}  // namespace

EndingSignalsHeld::EndingSignalsHeld(const std::string& finishing, const std::string& insisted) {
  std::lock_guard<std::mutex> lock(holds_mu);
  if (depth++ > 0) return;
  Keep(finishing, finishing_line, &finishing_size);
  Keep(insisted, insisted_line, &insisted_size);
  first_signal = 0;
  interrupts = 0;
  after_write = 0;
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
  // What the run printed is out before it ends; a pipe whose reader left fails the flush, as the
  // broken pipe is still held.
  if (first_signal.load() != 0) std::fflush(nullptr);
  for (size_t i = 0; i < kCount; ++i) {
    if (installed[i]) sigaction(kHeld[i], &before[i], nullptr);
  }
  if (const int signal = first_signal.exchange(0)) EndBy(signal);
}

UncutWrite::UncutWrite() { ++writing; }

UncutWrite::~UncutWrite() {
  --writing;
  if (writing.load() > 0) return;
  if (const int ending = after_write.exchange(0)) {
    WriteLine(insisted_line, insisted_size);
    EndBy(ending);
  }
}

}  // namespace vantle::platform
