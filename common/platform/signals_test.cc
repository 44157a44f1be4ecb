// The signals that end a run, held while a step that cannot be undone finishes.
#include "common/platform/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "testing/end_with_test.h"

namespace vantle::platform {
namespace {

// A process of its own that runs `body` with its standard error in a file, and what came of it:
// how it ended, what it printed there, and what `body` reported on `report` (a descriptor).
struct Ended {
  int status = -1;    // the exit status; -1 when it did not exit by itself
  int signal = 0;     // the signal that ended it, or 0
  bool core = false;  // it dumped core
  std::string err, reported;
};

std::string Drain(int fd) {
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  return text;
}

Ended RunAlone(const std::function<void(int report)>& body) {
  const pid_t test = getpid();
  char err_name[] = "/tmp/signals_test.XXXXXX";
  const int err = mkstemp(err_name);
  int report[2];
  EXPECT_EQ(pipe(report), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    vantle::testing::EndWithTest(test);
    dup2(err, STDERR_FILENO);
    close(report[0]);
    body(report[1]);
    _exit(0);
  }
  close(report[1]);
  Ended ended;
  ended.reported = Drain(report[0]);
  close(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) ended.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
  ended.core = WIFSIGNALED(status) && WCOREDUMP(status);
  lseek(err, 0, SEEK_SET);
  ended.err = Drain(err);
  close(err);
  unlink(err_name);
  return ended;
}

// A hold whose lines the rows look for.
struct Held : EndingSignalsHeld {
  Held()
      : EndingSignalsHeld({"interrupted\n", "terminated\n", "stopped\n", "unanswered\n",
                           "interrupted after a terminate\n"}) {}
};

void Say(int fd, const char* text) {
  if (write(fd, text, std::char_traits<char>::length(text)) < 0) _exit(9);
}

// Longer than the same key press delivered twice.
void Later() { std::this_thread::sleep_for(std::chrono::milliseconds(600)); }

// A row of the signal table: what a run does, by what it ends, and what it printed and reported.
struct Case {
  std::string what;
  std::function<void(int report)> body;
  int signal;  // what ends the run; 0: it exits 0
  std::string err, reported;
};

void ExpectEach(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Ended ended = RunAlone(c.body);
    EXPECT_EQ(ended.signal, c.signal);
    EXPECT_EQ(ended.status, c.signal == 0 ? 0 : -1);
    EXPECT_FALSE(ended.core);
    EXPECT_EQ(ended.err, c.err);
    EXPECT_EQ(ended.reported, c.reported);
  }
}

TEST(SignalsTest, AStopDuringTheExchangeEndsTheRunOnceItIsOverUnlessTheUserInsists) {
  std::vector<Case> cases;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    const bool interrupt = signal == SIGINT || signal == SIGQUIT;
    cases.push_back({"one " + std::string(strsignal(signal)) + " during the exchange",
                     [signal](int report) {
                       {
                         Held held;
                         if (!RequestLeaves()) Say(report, "not sent;");
                         kill(getpid(), signal);
                         Say(report, "went on;");
                       }
                       Say(report, "after the hold;");
                       EndIfStopped();
                       Say(report, "not ended;");
                     },
                     signal, interrupt ? "interrupted\n" : "terminated\n",
                     "went on;after the hold;"});
  }
  // The same key press, forwarded by a wrapper: one stop.
  cases.push_back({"two interrupts at once",
                   [](int report) {
                     {
                       Held held;
                       RequestLeaves();
                       kill(getpid(), SIGINT);
                       kill(getpid(), SIGINT);
                       Say(report, "went on;");
                     }
                     EndIfStopped();
                   },
                   SIGINT, "interrupted\n", "went on;"});
  cases.push_back({"a second interrupt",
                   [](int report) {
                     Held held;
                     RequestLeaves();
                     kill(getpid(), SIGINT);
                     Say(report, "went on;");
                     Later();
                     kill(getpid(), SIGQUIT);
                     Say(report, "after the second;");
                   },
                   SIGQUIT, "interrupted\nstopped\n", "went on;"});
  // Whatever stops a run by terminating or hanging it up does so as often as it likes, and
  // insists with SIGKILL.
  cases.push_back({"a terminate twice, and a hang-up",
                   [](int report) {
                     {
                       Held held;
                       RequestLeaves();
                       kill(getpid(), SIGTERM);
                       Later();
                       kill(getpid(), SIGTERM);
                       kill(getpid(), SIGHUP);
                       Say(report, "went on;");
                     }
                     EndIfStopped();
                   },
                   SIGTERM, "terminated\n", "went on;"});
  cases.push_back({"a terminate, then an interrupt, then another",
                   [](int report) {
                     Held held;
                     RequestLeaves();
                     kill(getpid(), SIGTERM);
                     Later();
                     kill(getpid(), SIGINT);
                     Say(report, "went on;");
                     Later();
                     kill(getpid(), SIGINT);
                     Say(report, "after the second;");
                   },
                   SIGINT, "terminated\ninterrupted after a terminate\nstopped\n", "went on;"});
  // The save: a second interrupt during one of its writes ends the run once the write is over,
  // and once the save has said where it went where the write succeeded; before any write, at
  // once.
  cases.push_back({"a second interrupt during a write of the save",
                   [](int report) {
                     Held held;
                     RequestLeaves();
                     kill(getpid(), SIGINT);
                     Later();
                     SaveInHold saving;
                     {
                       UncutWrite uncut;
                       kill(getpid(), SIGINT);
                       Say(report, "wrote;");
                       uncut.Succeeded();
                     }
                     Say(report, "said where;");
                   },
                   SIGINT, "interrupted\n", "wrote;said where;"});
  cases.push_back({"a second interrupt during a write of the save that fails",
                   [](int report) {
                     Held held;
                     RequestLeaves();
                     kill(getpid(), SIGINT);
                     Later();
                     SaveInHold saving;
                     {
                       UncutWrite uncut;
                       kill(getpid(), SIGINT);
                       Say(report, "failed;");
                     }
                     Say(report, "after the write;");
                   },
                   SIGINT, "interrupted\nstopped\n", "failed;"});
  cases.push_back({"a second interrupt during the save, before it writes",
                   [](int report) {
                     Held held;
                     RequestLeaves();
                     kill(getpid(), SIGINT);
                     Later();
                     SaveInHold saving;
                     kill(getpid(), SIGINT);
                     Say(report, "went on;");
                   },
                   SIGINT, "interrupted\nstopped\n", ""});
  cases.push_back({"a second interrupt once the save is over",
                   [](int report) {
                     Held held;
                     RequestLeaves();
                     kill(getpid(), SIGINT);
                     {
                       SaveInHold saving;
                       UncutWrite uncut;
                       uncut.Succeeded();
                     }
                     Later();
                     kill(getpid(), SIGINT);
                     Say(report, "after the second;");
                   },
                   SIGINT, "interrupted\n", ""});
  // Before the request leaves, nothing is spent: a stop ends the run at once, and nothing is sent.
  cases.push_back({"a terminate before the request leaves",
                   [](int report) {
                     Held held;
                     kill(getpid(), SIGTERM);
                     Say(report, "went on;");
                     if (RequestLeaves()) Say(report, "sent;");
                   },
                   SIGTERM, "", ""});
  cases.push_back({"a request asked for again after a stop",
                   [](int report) {
                     {
                       Held held;
                       if (RequestLeaves()) Say(report, "sent;");
                       kill(getpid(), SIGHUP);
                       if (!RequestLeaves()) Say(report, "not sent again;");
                       const auto left = StopBound() - std::chrono::steady_clock::now();
                       if (left > std::chrono::seconds(7) && left <= kStopBound)
                         Say(report, "bound;");
                     }
                     if (StopBound() == std::chrono::steady_clock::time_point::max()) {
                       Say(report, "unbound after;");
                     }
                     EndIfStopped();
                   },
                   SIGHUP, "terminated\n", "sent;not sent again;bound;unbound after;"});
  // Given to a thread other than the one that holds it, as the system may give it.
  cases.push_back({"an interrupt that another thread takes",
                   [](int report) {
                     {
                       Held held;
                       RequestLeaves();
                       sigset_t all;
                       sigfillset(&all);
                       pthread_sigmask(SIG_BLOCK, &all, nullptr);
                       std::thread other([] {
                         sigset_t none;
                         sigemptyset(&none);
                         pthread_sigmask(SIG_SETMASK, &none, nullptr);
                         std::this_thread::sleep_for(std::chrono::milliseconds(300));
                       });
                       kill(getpid(), SIGINT);
                       other.join();
                       Say(report, "went on;");
                       sigset_t none;
                       sigemptyset(&none);
                       pthread_sigmask(SIG_SETMASK, &none, nullptr);
                     }
                     EndIfStopped();
                   },
                   SIGINT, "interrupted\n", "went on;"});
  // A run started under nohup: the hang-up is the user's to ignore, before the hold and after.
  cases.push_back({"a hang-up ignored from the start",
                   [](int report) {
                     signal(SIGHUP, SIG_IGN);
                     {
                       Held held;
                       kill(getpid(), SIGHUP);
                       RequestLeaves();
                       kill(getpid(), SIGHUP);
                     }
                     EndIfStopped();
                     kill(getpid(), SIGHUP);
                     Say(report, "went on;");
                   },
                   0, "", "went on;"});
  // A pipe whose reader left fails the write; the run ends by the broken pipe after the hold, and
  // nothing is said of it, as a broken pipe is no stop.
  cases.push_back({"a write to a pipe whose reader left",
                   [](int report) {
                     int ends[2];
                     if (pipe(ends) != 0) _exit(8);
                     close(ends[0]);
                     {
                       Held held;
                       if (write(ends[1], "x", 1) < 0 && errno == EPIPE) Say(report, "EPIPE;");
                       if (RequestLeaves()) Say(report, "sent;");
                       kill(getpid(), SIGINT);
                       Say(report, "went on;");
                     }
                     EndIfStopped();
                   },
                   SIGPIPE, "interrupted\n", "EPIPE;sent;went on;"});
  cases.push_back({"nothing during the hold",
                   [](int report) {
                     { Held held; }
                     EndIfStopped();
                     Say(report, "after the hold;");
                   },
                   0, "", "after the hold;"});
  // Outside a hold, an interrupt ends the run as ever.
  cases.push_back({"an interrupt after the hold",
                   [](int report) {
                     { Held held; }
                     kill(getpid(), SIGINT);
                     Say(report, "after the interrupt;");
                   },
                   SIGINT, "", ""});
  ExpectEach(cases);
}

// The runs of this table allow no core dump: the faults among their signals would leave one.
void NoCore() {
  struct rlimit none {};
  setrlimit(RLIMIT_CORE, &none);
}

void Handled(int) { Say(STDERR_FILENO, "handled\n"); }

// A handler of `signal` of the process's own, as a profiler's is.
void Handle(int signal) {
  struct sigaction action {};
  action.sa_handler = Handled;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// Every signal whose default would end the run is held as a terminate is, where the process left
// it at its default; the ones that the process handles, ignores or blocks are its own, and faults
// end it at once.
TEST(SignalsTest, EverySignalThatWouldEndARunIsHeldAlike) {
  std::vector<Case> cases;
  std::vector<int> held = {SIGALRM, SIGUSR1, SIGUSR2,  SIGVTALRM,    SIGPROF, SIGIO,
                           SIGPWR,  SIGXCPU, SIGRTMIN, SIGRTMIN + 1, SIGRTMAX};
#ifdef SIGSTKFLT
  held.push_back(SIGSTKFLT);
#endif
  for (const int signal : held) {
    cases.push_back({"signal " + std::to_string(signal) + " (" + strsignal(signal) +
                         ") during the exchange, and again",
                     [signal](int report) {
                       NoCore();
                       {
                         Held held;
                         RequestLeaves();
                         kill(getpid(), signal);
                         Later();
                         kill(getpid(), signal);
                         Say(report, "went on;");
                         const auto left = StopBound() - std::chrono::steady_clock::now();
                         if (left > std::chrono::seconds(6) && left <= kStopBound) {
                           Say(report, "bound;");
                         }
                       }
                       EndIfStopped();
                       Say(report, "not ended;");
                     },
                     signal, "terminated\n", "went on;bound;"});
  }
  cases.push_back({"a signal of the added ones before the request leaves",
                   [](int report) {
                     Held held;
                     kill(getpid(), SIGUSR2);
                     Say(report, "went on;");
                   },
                   SIGUSR2, "", ""});
  // The first interrupt after such a signal is the first of the two key presses.
  cases.push_back({"an alarm, then an interrupt",
                   [](int report) {
                     {
                       Held held;
                       RequestLeaves();
                       kill(getpid(), SIGALRM);
                       kill(getpid(), SIGINT);
                       Say(report, "went on;");
                     }
                     EndIfStopped();
                   },
                   SIGALRM, "terminated\ninterrupted after a terminate\n", "went on;"});
  // A write past the file-size limit fails, and is no stop: the run ends by it once the hold is
  // over, as by a broken pipe.
  cases.push_back({"a write past the file-size limit",
                   [](int report) {
                     NoCore();
                     char name[] = "/tmp/signals_test.XXXXXX";
                     const int file = mkstemp(name);
                     unlink(name);
                     struct rlimit small {
                       4096, 4096
                     };
                     setrlimit(RLIMIT_FSIZE, &small);
                     {
                       Held held;
                       RequestLeaves();
                       const std::string page(8192, 'x');
                       if (write(file, page.data(), page.size()) == 4096) Say(report, "cut;");
                       if (write(file, "x", 1) < 0 && errno == EFBIG) Say(report, "EFBIG;");
                       if (!StopRequested()) Say(report, "no stop;");
                     }
                     EndIfStopped();
                     Say(report, "not ended;");
                   },
                   SIGXFSZ, "", "cut;EFBIG;no stop;"});
  // A profiler's handler, installed before the hold and during it: it runs, and the run goes on.
  cases.push_back({"a handler of the process's own, installed before the hold and during it",
                   [](int report) {
                     Handle(SIGPROF);
                     {
                       Held held;
                       RequestLeaves();
                       kill(getpid(), SIGPROF);
                       Handle(SIGUSR1);
                       Say(report, "went on;");
                     }
                     kill(getpid(), SIGUSR1);
                     EndIfStopped();
                     Say(report, "after the hold;");
                   },
                   0, "handled\nhandled\n", "went on;after the hold;"});
  // One that the process ignores or blocks stays so: a blocked one stays pending.
  cases.push_back({"a signal of the added ones ignored, and one blocked, from the start",
                   [](int report) {
                     signal(SIGUSR1, SIG_IGN);
                     sigset_t usr2;
                     sigemptyset(&usr2);
                     sigaddset(&usr2, SIGUSR2);
                     pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
                     {
                       Held held;
                       RequestLeaves();
                       kill(getpid(), SIGUSR1);
                       kill(getpid(), SIGUSR2);
                       if (!StopRequested()) Say(report, "no stop;");
                     }
                     EndIfStopped();
                     kill(getpid(), SIGUSR1);
                     sigset_t pending;
                     sigpending(&pending);
                     if (sigismember(&pending, SIGUSR2) == 1) Say(report, "pending;");
                     _exit(0);
                   },
                   0, "", "no stop;pending;"});
  // The signals that the hold always takes are held over a handler of the process's own, which
  // is theirs again after it.
  cases.push_back({"a terminate that the process handles",
                   [](int report) {
                     Handle(SIGTERM);
                     {
                       Held held;
                       RequestLeaves();
                       kill(getpid(), SIGTERM);
                       Say(report, "went on;");
                     }
                     kill(getpid(), SIGTERM);
                     Say(report, "handled after;");
                     EndIfStopped();
                   },
                   SIGTERM, "terminated\nhandled\n", "went on;handled after;"});
  // Faults, and what a debugger or the process's own abort sends, are never held.
  for (const int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
    cases.push_back({std::string(strsignal(signal)) + " during the exchange",
                     [signal](int report) {
                       NoCore();
                       Held held;
                       RequestLeaves();
                       kill(getpid(), signal);
                       Say(report, "went on;");
                     },
                     signal, "", ""});
  }
  ExpectEach(cases);
}

// A run ended by a held signal leaves nothing beside its file (the staged copy first, then the
// lock, each only while its name still names the file the run made), and no core dump, whose
// memory holds tokens; it still reads as ended by that signal.
TEST(SignalsTest, ARunEndedByAHeldSignalLeavesNoFileAndNoCore) {
  char folder_name[] = "/tmp/signals_test.XXXXXX";
  ASSERT_NE(mkdtemp(folder_name), nullptr);
  const std::string folder = folder_name;
  for (const bool before_request : {true, false}) {
    SCOPED_TRACE(before_request ? "before the request" : "once the hold is over");
    const Ended ended = RunAlone([&](int report) {
      struct rlimit unlimited {
        RLIM_INFINITY, RLIM_INFINITY
      };
      setrlimit(RLIMIT_CORE, &unlimited);
      if (chdir(folder.c_str()) != 0) _exit(7);
      const int dir = open(".", O_RDONLY | O_DIRECTORY);
      const int lock = open(".c.json.lock", O_RDONLY | O_CREAT, 0600);
      const int staged = open(".c.json.saving", O_WRONLY | O_CREAT, 0600);
      // Another file under a name that a left file had: left alone.
      const int other = open("c.json", O_WRONLY | O_CREAT, 0600);
      LeftOnEnd lock_left(dir, ".c.json.lock", lock, true);
      LeftOnEnd staged_left(dir, ".c.json.saving", staged);
      LeftOnEnd moved(dir, "c.json", lock);
      (void)other;
      Say(report, "made;");
      {
        Held held;
        if (!before_request) RequestLeaves();
        kill(getpid(), SIGQUIT);
      }
      EndIfStopped();
    });
    EXPECT_EQ(ended.signal, SIGQUIT);
    EXPECT_FALSE(ended.core);
    EXPECT_EQ(ended.reported, "made;");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"c.json"});
    std::filesystem::remove(std::filesystem::path(folder) / "c.json");
  }
  // Where the system dumps core at all, a run that was not held does, as the control.
  const Ended control = RunAlone([&](int) {
    struct rlimit unlimited {
      RLIM_INFINITY, RLIM_INFINITY
    };
    setrlimit(RLIMIT_CORE, &unlimited);
    if (chdir(folder.c_str()) != 0) _exit(7);
    raise(SIGQUIT);
  });
  EXPECT_EQ(control.signal, SIGQUIT);
  if (!control.core) std::cerr << "this machine writes no core dump: the control dumped none\n";
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vantle::platform
