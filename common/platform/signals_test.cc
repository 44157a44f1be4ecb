// The signals that end a run, held while a step that cannot be undone finishes.
#include "common/platform/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/end_with_test.h"

namespace vantle::platform {
namespace {

// A process of its own that runs `body` with its standard error in a file, and what came of it:
// how it ended, what it printed there, and what `body` reported on `report` (a descriptor).
struct Ended {
  int status = -1;  // the exit status; -1 when it did not exit by itself
  int signal = 0;   // the signal that ended it, or 0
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
  lseek(err, 0, SEEK_SET);
  ended.err = Drain(err);
  close(err);
  unlink(err_name);
  return ended;
}

// A hold whose lines the rows look for.
struct Held : EndingSignalsHeld {
  Held() : EndingSignalsHeld("finishing\n", "insisted\n") {}
};

void Say(int fd, const char* text) {
  if (write(fd, text, std::char_traits<char>::length(text)) < 0) _exit(9);
}

TEST(SignalsTest, ASignalHeldEndsTheRunOnceTheHoldEndsUnlessTheUserInsists) {
  struct Case {
    std::string what;
    std::function<void(int report)> body;
    int signal;  // what ends the run; 0: it exits 0
    std::string err, reported;
  };
  std::vector<Case> cases;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    cases.push_back({"one " + std::string(strsignal(signal)) + " during the hold",
                     [signal](int report) {
                       {
                         Held held;
                         kill(getpid(), signal);
                         Say(report, "went on;");
                       }
                       Say(report, "after the hold;");
                     },
                     signal, "finishing\n", "went on;"});
  }
  cases.push_back({"a second interrupt",
                   [](int report) {
                     Held held;
                     kill(getpid(), SIGINT);
                     Say(report, "went on;");
                     kill(getpid(), SIGTERM);
                     Say(report, "after the second;");
                   },
                   SIGTERM, "finishing\ninsisted\n", "went on;"});
  cases.push_back({"a second interrupt during an uncut write",
                   [](int report) {
                     Held held;
                     kill(getpid(), SIGINT);
                     {
                       UncutWrite uncut;
                       kill(getpid(), SIGINT);
                       Say(report, "wrote;");
                     }
                     Say(report, "after the write;");
                   },
                   SIGINT, "finishing\ninsisted\n", "wrote;"});
  // Given to a thread other than the one that holds it, as the system may give it.
  cases.push_back({"an interrupt that another thread takes",
                   [](int report) {
                     Held held;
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
                   },
                   SIGINT, "finishing\n", "went on;"});
  // A run started under nohup: the hang-up is the user's to ignore, before the hold and after.
  cases.push_back({"a hang-up ignored from the start",
                   [](int report) {
                     signal(SIGHUP, SIG_IGN);
                     {
                       Held held;
                       kill(getpid(), SIGHUP);
                     }
                     kill(getpid(), SIGHUP);
                     Say(report, "went on;");
                   },
                   0, "", "went on;"});
  // A pipe whose reader left fails the write; the run ends by the broken pipe after the hold, and
  // nothing is said, as a broken pipe is no interrupt.
  cases.push_back({"a write to a pipe whose reader left",
                   [](int report) {
                     int ends[2];
                     if (pipe(ends) != 0) _exit(8);
                     close(ends[0]);
                     {
                       Held held;
                       if (write(ends[1], "x", 1) < 0 && errno == EPIPE) Say(report, "EPIPE;");
                       kill(getpid(), SIGINT);
                       Say(report, "went on;");
                     }
                     Say(report, "after the hold;");
                   },
                   SIGPIPE, "finishing\n", "EPIPE;went on;"});
  cases.push_back({"nothing during the hold",
                   [](int report) {
                     { Held held; }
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Ended ended = RunAlone(c.body);
    EXPECT_EQ(ended.signal, c.signal);
    EXPECT_EQ(ended.status, c.signal == 0 ? 0 : -1);
    EXPECT_EQ(ended.err, c.err);
    EXPECT_EQ(ended.reported, c.reported);
  }
}

}  // namespace
}  // namespace vantle::platform
