// test-supervisor: starts a program for a test and ends it with the test.
//
//   test-supervisor [--terminal=PATH] LIFELINE_FD REPORT_FD PROGRAM [ARG...]
//
// PROGRAM starts with this process's environment and descriptors (less the two given), in a
// process group of its own, with every signal at its default and none blocked. With --terminal,
// that group is the first of a session of its own, whose controlling terminal is PATH (a
// pseudo-terminal's slave), opened as the program's standard input: the program is in the
// terminal's foreground, as a command that a shell started there, and gets what the terminal sends
// its session's leader. Its pid is written to REPORT_FD as an int32_t (minus the errno when it
// cannot start, after which this exits 127). LIFELINE_FD is the reading end of a pipe whose
// writing end only the test holds: once the test is gone, however it ended, the program's group is
// killed and this exits. When the program ends first, what is left of its group is killed, how it
// ended (the si_code of its wait: exited, killed, or killed with a core dumped) is written to
// REPORT_FD as an int32_t, and this ends as the program did, with its exit status or by its
// signal, so that whoever waits for this process learns how the program ended.
//
// The program's pid, not this one's, is the one to signal: this process ignores the signals that
// a terminal sends to the test's group, so that it stays to end the program, and a SIGKILL of it
// leaves the program running.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

extern char** environ;

namespace {

int Descriptor(const char* text) {
  char* end = nullptr;
  const long fd = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && fd >= 0 && fd < 1 << 20 ? static_cast<int>(fd) : -1;
}

// Whether the lifeline is gone: its writer ended or closed it.
bool LifelineGone(int lifeline) {
  char byte;
  const ssize_t n = read(lifeline, &byte, 1);
  return n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
}

// Ends this process as the program ended, as `info` of its wait says.
[[noreturn]] void EndAs(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) _exit(info.si_status);
  const int signal = info.si_status;
  // The program's core, if it left one, is the one to look at.
  const rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  struct sigaction by_default = {};
  by_default.sa_handler = SIG_DFL;
  sigaction(signal, &by_default, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  kill(getpid(), signal);
  _exit(128 + signal);
}

}  // namespace

int main(int argc, char** argv) {
  constexpr char kTerminal[] = "--terminal=";
  const char* terminal = nullptr;
  if (argc > 1 && std::strncmp(argv[1], kTerminal, sizeof kTerminal - 1) == 0) {
    terminal = argv[1] + sizeof kTerminal - 1;
    --argc;
    ++argv;
  }
  if (argc < 4) return 127;
  const int lifeline = Descriptor(argv[1]);
  const int report = Descriptor(argv[2]);
  if (lifeline < 0 || report < 0 || fcntl(lifeline, F_SETFD, FD_CLOEXEC) != 0 ||
      fcntl(report, F_SETFD, FD_CLOEXEC) != 0) {
    return 127;
  }
  // Ctrl-C at a terminal, a hangup or a SIGTERM to the test's group would otherwise end this
  // process before the program; the test's end is what ends it. A report to a test that is gone
  // fails instead of ending it. A SIGCHLD the test ignored would have the program reaped unseen.
  for (const int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE, SIGTTIN, SIGTTOU, SIGTSTP}) {
    ::signal(signal, SIG_IGN);
  }
  ::signal(SIGCHLD, SIG_DFL);
  sigset_t none, all;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Every bit, not sigfillset's: it leaves out the two signals the C library keeps for itself,
  // which posix_spawn then hands to the program ignored.
  std::memset(&all, 0xff, sizeof all);

  // A process group of its own, so that what the program starts ends with it; signals as a shell
  // gives them to a command, whatever the test had ignored or blocked in the thread that started
  // this. A session's leader leads its group already; the terminal, opened without O_NOCTTY by
  // the leader of a session without one, becomes its controlling terminal, with the program's
  // group in its foreground.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           (terminal != nullptr ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) |
                               POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (terminal != nullptr) posix_spawn_file_actions_addopen(&actions, 0, terminal, O_RDWR, 0);
  pid_t child = 0;
  const int failed = posix_spawn(&child, argv[3], &actions, &attr, argv + 3, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  const int32_t said = failed == 0 ? child : -failed;
  (void)!write(report, &said, sizeof said);
  if (failed != 0) return 127;
  // The program's descriptors are its own now: a pipe it was given reaches end of file, or
  // fails a write, as it would without this process.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  int kept[] = {lifeline, report, pidfd};
  std::sort(std::begin(kept), std::end(kept));
  unsigned from = 0;
  for (const int fd : kept) {
    if (fd < 0) continue;
    if (static_cast<unsigned>(fd) > from) close_range(from, static_cast<unsigned>(fd) - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  close_range(from, ~0U, 0);

  pollfd watched[2] = {{lifeline, POLLIN, 0}, {pidfd, POLLIN, 0}};
  siginfo_t info = {};
  while (true) {
    // Without a pidfd (an old kernel), the program is looked at every 10 ms.
    const int ready = poll(watched, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 10);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && watched[0].revents != 0 && LifelineGone(lifeline)) {
      kill(-child, SIGKILL);
      _exit(128 + SIGKILL);
    }
    // Not reaped yet, so that the group's id is still the program's and no other's.
    info.si_pid = 0;
    if (waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child) {
      break;
    }
  }
  kill(-child, SIGKILL);
  if (waitid(P_PID, child, &info, WEXITED) != 0) _exit(127);
  const int32_t ended = info.si_code;
  (void)!write(report, &ended, sizeof ended);
  EndAs(info);
}
