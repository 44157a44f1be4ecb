// Preloaded into a program (LD_PRELOAD), installs a handler of SIGPROF before main, as a sampling
// profiler does; each signal it takes writes "SIGPROF handled" on standard error, so that a test
// sees that the handler ran and that the program went on.
#include <signal.h>
#include <unistd.h>

namespace {

void Handled(int) {
  static constexpr char kLine[] = "SIGPROF handled\n";
  if (write(STDERR_FILENO, kLine, sizeof kLine - 1) < 0) return;
}

__attribute__((constructor)) void Install() {
  struct sigaction action {};
  action.sa_handler = Handled;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPROF, &action, nullptr);
}

}  // namespace
