// The processes a test starts, as testing/process.h starts them: each ends with the test however
// the test ends, a run is reported as its program ended, its signals reach the program, and it
// starts with every signal at its default.
#include "testing/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using vantle::testing::LockHolder;
using vantle::testing::PeerProcess;
using vantle::testing::ProgramRun;
using vantle::testing::RunControl;
using vantle::testing::RunProgram;

constexpr char kStarter[] = "--start-and-stay";
constexpr char kStrace[] = "/usr/bin/strace";

// Whom the runs and lock holders of another user run as: nobody where the test is root, else the
// test's own user, who is all it may become.
uid_t Other() { return geteuid() == 0 ? 65534 : geteuid(); }

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder of the test's own that every user may write in.
fs::path Folder() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const fs::path dir =
      fs::temp_directory_path() / ("process_test." + std::to_string(getpid()) + "." + test->name());
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);
  return dir;
}

[[noreturn]] void Fail(const std::string& why) {
  std::cerr << "starter: " << why << "\n";
  _exit(1);
}

// A test process of its own, killed by the test below: it starts one of each kind of process in
// `dir`, says "ready" on its standard output once they all run, and stays. Each run writes its
// shell's pid to a file of `dir` and waits for a child of its own.
[[noreturn]] void StartAndStay(const fs::path& dir) {
  const auto peer = PeerProcess::Start(GRPC_PEER_PATH, dir.string(), "", false);
  if (peer == nullptr) Fail("no peer");
  const std::string stay = R"(sleep 60 & echo $$ > "$0.new" && mv "$0.new" "$0"; wait)";
  std::vector<std::string> pid_files{(dir / "setpriv.pid").string()};
  RunControl as_other;
  as_other.user = Other();
  std::thread(RunProgram, std::vector<std::string>{"/bin/sh", "-c", stay, pid_files.back()},
              std::map<std::string, std::string>{}, std::nullopt, as_other)
      .detach();
  if (access(kStrace, X_OK) == 0) {
    pid_files.push_back((dir / "strace.pid").string());
    std::thread(RunProgram,
                std::vector<std::string>{kStrace, "-f", "-o", "/dev/null", "/bin/sh", "-c", stay,
                                         pid_files.back()},
                std::map<std::string, std::string>{}, std::nullopt, RunControl{})
        .detach();
  }
  LockHolder holder(Other(), {(dir / "locked").string()});
  if (!holder.holds()) Fail("no lock holder");
  for (const std::string& file : pid_files) {
    const auto limit = steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(file)) {
      if (steady_clock::now() > limit) Fail("no " + file);
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  std::cout << "ready" << std::endl;
  while (true) pause();
}

// A process as /proc shows it.
struct Process {
  pid_t pid = 0, ppid = 0, pgid = 0;
  uid_t uid = 0;
  char state = '?';
  unsigned long long start = 0;  // since boot, which tells it from a later one of the same pid
  std::string comm;

  bool alive() const { return state != 'Z' && state != 'X'; }
};

std::optional<Process> Look(pid_t pid) {
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  Process p;
  p.pid = pid;
  p.comm = stat.substr(open + 1, close - open - 1);
  std::istringstream fields(stat.substr(close + 2));
  fields >> p.state >> p.ppid >> p.pgid;
  std::string skipped;
  for (int field = 6; field < 22; ++field) fields >> skipped;
  fields >> p.start;
  std::istringstream status(Slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) {
      uid_t real = 0;
      std::istringstream(line.substr(4)) >> real >> p.uid;  // the effective one
    }
  }
  if (!fields) return std::nullopt;
  return p;
}

std::vector<Process> Everyone() {
  std::vector<Process> all;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto p = Look(std::stoi(name))) all.push_back(*p);
  }
  return all;
}

// The processes below `root`, by their parents.
std::vector<Process> Descendants(pid_t root) {
  const std::vector<Process> all = Everyone();
  std::set<pid_t> below{root};
  std::vector<Process> found;
  for (bool more = true; more;) {
    more = false;
    for (const Process& p : all) {
      if (below.count(p.ppid) > 0 && below.insert(p.pid).second) {
        found.push_back(p);
        more = true;
      }
    }
  }
  return found;
}

std::string Describe(const Process& p) {
  return std::to_string(p.pid) + " " + p.comm + " (group " + std::to_string(p.pgid) + ", user " +
         std::to_string(p.uid) + ")";
}

// A test process killed with SIGKILL while it has a peer, a run under setpriv, a run under strace
// -f and a lock holder of another user: within 3 s, nothing that it started is left, in its
// process tree or in the groups of its programs.
TEST(ProcessTest, WhatAKilledTestStartedEndsWithinThreeSeconds) {
  const fs::path dir = Folder();
  // The orphans come here while it runs, so that each ends reaped rather than as a zombie of
  // nobody's.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Unreaper {
    ~Unreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } unreaper;
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const std::string log = (dir / "starter.log").string();
  const pid_t test = getpid();
  const pid_t starter = fork();
  if (starter == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != test) _exit(1);
    const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (dup2(ready[1], 1) < 0 || err < 0 || dup2(err, 2) < 0) _exit(1);
    execl("/proc/self/exe", "process_test", kStarter, dir.c_str(), nullptr);
    _exit(127);
  }
  ASSERT_GT(starter, 0);
  close(ready[1]);
  std::string said;
  for (const auto limit = steady_clock::now() + std::chrono::seconds(30);
       said.find('\n') == std::string::npos && steady_clock::now() < limit;) {
    pollfd readable = {ready[0], POLLIN, 0};
    if (poll(&readable, 1, 100) <= 0) continue;
    char buffer[64];
    const ssize_t n = read(ready[0], buffer, sizeof buffer);
    if (n <= 0) break;
    said.append(buffer, static_cast<size_t>(n));
  }
  close(ready[0]);
  // Every kind of process that it starts, once each has become what it runs.
  const bool strace = access(kStrace, X_OK) == 0;
  const std::map<std::string, size_t> kinds = {{"grpc-peer", 1},
                                               {"lock-holder", 1},
                                               {"strace", strace ? 1 : 0},
                                               {"test-supervisor", strace ? 4 : 3},
                                               {"sleep", strace ? 2 : 1}};
  std::vector<Process> started;
  std::map<std::string, size_t> seen;
  for (const auto limit = steady_clock::now() + std::chrono::seconds(10);
       said == "ready\n" && seen != kinds && steady_clock::now() < limit;) {
    started = Descendants(starter);
    seen.clear();
    for (const auto& [name, count] : kinds) seen[name] = 0;
    for (const Process& p : started) {
      if (kinds.count(p.comm) > 0) ++seen[p.comm];
    }
    if (seen != kinds) std::this_thread::sleep_for(milliseconds(10));
  }
  kill(starter, SIGKILL);
  const auto killed = steady_clock::now();
  waitpid(starter, nullptr, 0);
  ASSERT_EQ(said, "ready\n") << Slurp(log);
  EXPECT_EQ(seen, kinds);

  // Each program the leader of its own group, and of the user it was started as.
  std::map<pid_t, Process> by_pid;
  for (const Process& p : started) by_pid[p.pid] = p;
  for (const Process& p : started) {
    if (by_pid.count(p.ppid) > 0 && by_pid[p.ppid].comm == "test-supervisor") {
      EXPECT_EQ(p.pgid, p.pid) << Describe(p);
    }
    if (p.comm == "lock-holder") {
      EXPECT_EQ(p.uid, Other());
    }
  }
  const pid_t as_other = std::atoi(Slurp(dir / "setpriv.pid").c_str());
  ASSERT_EQ(by_pid.count(as_other), 1u) << as_other;
  EXPECT_EQ(by_pid[as_other].uid, Other());
  EXPECT_EQ(by_pid[as_other].pgid, as_other);
  if (strace) {
    const pid_t traced = std::atoi(Slurp(dir / "strace.pid").c_str());
    ASSERT_EQ(by_pid.count(traced), 1u) << traced;
    EXPECT_EQ(by_pid[by_pid[traced].ppid].comm, "strace");
    EXPECT_EQ(by_pid[traced].pgid, by_pid[traced].ppid);
  }

  // What is left of it, 3 s on at the latest.
  std::set<pid_t> groups;
  for (const Process& p : started) groups.insert(p.pgid);
  groups.erase(getpgrp());  // the supervisors' own, which the starter had from this test
  std::vector<std::string> left;
  do {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    left.clear();
    for (const Process& p : started) {
      const auto now = Look(p.pid);
      if (now && now->alive() && now->start == p.start) left.push_back(Describe(*now));
    }
    for (const Process& p : Everyone()) {
      if (groups.count(p.pgid) > 0 && p.alive() && by_pid.count(p.pid) == 0) {
        left.push_back(Describe(p));
      }
    }
    if (left.empty()) break;
    std::this_thread::sleep_for(milliseconds(20));
  } while (steady_clock::now() < killed + std::chrono::seconds(3));
  EXPECT_EQ(left, std::vector<std::string>{});
  fs::remove_all(dir);
  if (!strace) GTEST_SKIP() << kStrace << " is not installed: no run under it was tried";
}

// A run ends as its program ended, whatever it ran under: the same exit status, or the same
// signal, sent by the test or by the program itself; and each signal it is given comes at its
// time.
TEST(RunProgramTest, ARunEndsAsItsProgramEnded) {
  auto control = [](auto set) {
    RunControl c;
    set(c);
    return c;
  };
  struct Case {
    std::string what;
    std::vector<std::string> argv;
    RunControl control;
    int status, signal;
    std::string out;
    int takes_ms = 0;  // at least, by ProgramRun::ended
  };
  const fs::path marker =
      fs::temp_directory_path() / ("process_test.marker." + std::to_string(getpid()));
  const fs::path started = marker.string() + ".started";
  const fs::path said = marker.string() + ".err", taken = marker.string() + ".taken";
  fs::remove(marker);
  fs::remove(started);
  fs::remove(said);
  fs::remove(taken);
  // Whoever waits without end for a child of its own waits for what the test sends.
  const std::string twice_interrupted =
      R"(n=0; trap 'n=$((n+1)); echo "got $n"; [ $n -lt 2 ] || exit 7' INT; )"
      R"(while :; do sleep 5 & wait; done)";
  for (const Case& c : std::vector<Case>{
           {"an exit status", {"/bin/sh", "-c", "exit 3"}, {}, 3, 0, ""},
           {"an exit under setpriv",
            {"/bin/sh", "-c", "exit 4"},
            control([](RunControl& c) { c.user = Other(); }),
            4,
            0,
            ""},
           {"a signal of its own", {"/bin/sh", "-c", "kill -USR1 $$"}, {}, -1, SIGUSR1, ""},
           {"an abort", {"/bin/sh", "-c", "ulimit -c 0; kill -ABRT $$"}, {}, -1, SIGABRT, ""},
           {"SIGTERM once its output holds a text",
            {"/bin/sh", "-c", "echo up; sleep 5 & wait"},
            control([](RunControl& c) { c.terminate_at = "up"; }),
            -1,
            SIGTERM,
            "up\n"},
           {"SIGKILL past the guard",
            {"/bin/sh", "-c", "sleep 5 & wait"},
            control([](RunControl& c) { c.guard_ms = 300; }),
            -1,
            SIGKILL,
            "",
            300},
           {"two SIGINTs, the second one ending it",
            {"/bin/sh", "-c", twice_interrupted},
            control([](RunControl& c) {
              c.signals = {{1000, SIGINT}, {1500, SIGINT}};
            }),
            7,
            0,
            "got 1\ngot 2\n",
            1500},
           // Counted from when the file is made, however long the program took to make it.
           {"a SIGINT after a file that the program makes",
            {"/bin/sh", "-c", "trap 'exit 7' INT; sleep 0.5; : > \"$0\"; sleep 5 & wait",
             marker.string()},
            control([&](RunControl& c) {
              c.signals = {{200, SIGINT, marker.string()}};
            }),
            7,
            0,
            "",
            700},
           // The group's signal reaches the child that the shell waits for, as well as the shell,
           // which outlives it. The child says that it runs once it no longer has the shell's trap.
           {"a SIGTERM to the group",
            {"/bin/sh", "-c",
             "trap 'echo trapped' TERM; sh -c ': > \"$0\"; exec sleep 5' \"$0\" & "
             "wait $!; wait $!; echo $?",
             started.string()},
            control([&](RunControl& c) {
              c.signals = {{0, SIGTERM, started.string(), /*group=*/true}};
            }),
            0,
            0,
            "trapped\n143\n"},
           // What the test does once the program has said that it took a signal, which its
           // standard error, watched while the run goes, tells: the program waits for that.
           {"a SIGINT that the program takes, which it waits to be known",
            {"/bin/sh", "-c",
             R"(trap 'echo took >&2' INT; : > "$0"; until [ -e "$1" ]; do sleep 0.01; done)",
             marker.string(), taken.string()},
            control([&](RunControl& c) {
              c.error_watched = said.string();
              c.signals = {{0, SIGINT, marker.string()},
                           {0, 0, {}, false,
                            [&] { return Slurp(said).find("took") != std::string::npos; },
                            [&] { std::ofstream(taken) << ""; }}};
              c.guard_ms = 20'000;
            }),
            0,
            0,
            ""},
           {"a program that is not there", {"/nonexistent/program"}, {}, -1, 0, ""},
       }) {
    SCOPED_TRACE(c.what);
    const auto start = steady_clock::now();
    const ProgramRun run = RunProgram(c.argv, {}, std::nullopt, c.control);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.signal, c.signal);
    EXPECT_EQ(run.out, c.out);
    fs::remove(marker);
    fs::remove(said);
    fs::remove(taken);
    if (c.status == -1 && c.signal == 0) continue;  // never ran
    // None waits for the child it leaves: the run ends with the program.
    EXPECT_GE(run.ended - start, milliseconds(c.takes_ms));
    EXPECT_LT(run.ended - start, milliseconds(c.takes_ms + 3000));
    EXPECT_FALSE(run.dumped);
    EXPECT_EQ(run.signalled.size(), c.control.signals.size());
    for (const auto& given : run.signalled) {
      EXPECT_TRUE(given && *given >= start && *given <= run.ended);
    }
  }
  fs::remove(marker);
  fs::remove(started);
}

// A run on a terminal has it as its standard input and controlling terminal, in its foreground:
// Ctrl-C typed there interrupts it, and the terminal closed hangs it up; what it writes elsewhere
// is still collected.
TEST(RunProgramTest, ARunOnATerminalGetsWhatTheTerminalSends) {
  const fs::path dir = Folder();
  const fs::path ready = dir / "ready", interrupted = dir / "interrupted";
  auto terminal = std::make_shared<vantle::testing::Terminal>();
  ASSERT_TRUE(terminal->ok());
  RunControl control;
  control.terminal = terminal;
  control.signals = {
      {0, 0, ready.string(), false, nullptr, [terminal] { terminal->Type("\x03"); }},
      {0, 0, interrupted.string(), false, nullptr, [terminal] { terminal->Close(); }}};
  const ProgramRun run = RunProgram(
      {"/bin/sh", "-c",
       R"([ -t 0 ] && echo terminal; trap 'echo interrupted; : > "$1"' INT; )"
       R"(trap 'echo hung up >&2; exit 3' HUP; : > "$0"; while :; do sleep 1 & wait; done)",
       ready.string(), interrupted.string()},
      {}, std::nullopt, control);
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(run.out, "terminal\ninterrupted\n");
  EXPECT_EQ(run.err, "hung up\n");
  EXPECT_FALSE(terminal->Type("x"));
  fs::remove_all(dir);
}

// A run tells whether its program dumped core, which the supervisor's own end cannot: not where
// the core limit is 0, and so where the system wrote one (in the program's working folder, where
// the system's pattern is a plain name).
TEST(RunProgramTest, ARunTellsWhetherItsProgramDumpedCore) {
  const fs::path dir = Folder();
  std::string pattern = Slurp("/proc/sys/kernel/core_pattern");
  if (!pattern.empty() && pattern.back() == '\n') pattern.pop_back();
  const bool here = !pattern.empty() && pattern.find_first_of("|/%") == std::string::npos;
  for (const std::string limit : {"0", "unlimited"}) {
    SCOPED_TRACE(limit);
    const ProgramRun run =
        RunProgram({"/bin/sh", "-c", "ulimit -c " + limit + " && cd \"$0\" && exec kill -QUIT $$",
                    dir.string()},
                   {});
    EXPECT_EQ(run.signal, SIGQUIT) << run.err;
    bool core = false;
    for (const auto& entry : fs::directory_iterator(dir)) {
      core = core || entry.path().filename().string().rfind(pattern, 0) == 0;
    }
    if (limit == "0") {
      EXPECT_FALSE(run.dumped);
      EXPECT_FALSE(core);
    } else if (here) {
      EXPECT_TRUE(run.dumped);
      EXPECT_TRUE(core);
    }
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
  }
  fs::remove_all(dir);
  if (!here) GTEST_SKIP() << "cores go to " << pattern << ": none was looked for";
}

// What a run leaves behind in its process group ends with it, before the run is reported ended.
TEST(RunProgramTest, WhatARunLeavesInItsGroupEndsWithIt) {
  const ProgramRun run = RunProgram({"/bin/sh", "-c", "sleep 60 & echo $!"}, {});
  ASSERT_EQ(run.status, 0) << run.err;
  const pid_t left = std::atoi(run.out.c_str());
  ASSERT_GT(left, 0) << run.out;
  // Killed already; gone once the system has had a moment to end it.
  std::optional<Process> sleep;
  for (const auto limit = steady_clock::now() + std::chrono::seconds(3);
       (sleep = Look(left)) && sleep->alive() && sleep->comm == "sleep" &&
       steady_clock::now() < limit;) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_FALSE(sleep && sleep->alive() && sleep->comm == "sleep") << Describe(*sleep);
}

// A run whose standard error has lost its reader fails a write to it: by SIGPIPE, which it gets
// at its default even where the test ignores it, or with EPIPE where the program ignores it.
TEST(RunProgramTest, AWriteToAStandardErrorWithoutAReaderFails) {
  struct sigaction ignore = {}, before = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &before);
  RunControl gone;
  gone.error_reader_gone = true;
  const ProgramRun raised =
      RunProgram({"/bin/sh", "-c", "echo x >&2; echo written"}, {}, std::nullopt, gone);
  const ProgramRun failed =
      RunProgram({"/bin/sh", "-c", "trap '' PIPE; echo x >&2; echo $?"}, {}, std::nullopt, gone);
  sigaction(SIGPIPE, &before, nullptr);
  EXPECT_EQ(raised.signal, SIGPIPE);
  EXPECT_EQ(raised.out, "");
  EXPECT_EQ(raised.err, "");
  EXPECT_EQ(failed.status, 0);
  EXPECT_EQ(failed.out, "1\n");
  EXPECT_EQ(failed.err, "");
}

// A run starts as a shell starts a command: no signal ignored or blocked, whatever the test
// process ignores or the thread that starts it blocks; a wrapper may still ignore one of its own.
TEST(RunProgramTest, ARunStartsWithEverySignalAtItsDefault) {
  struct sigaction ignore = {}, pipe_before = {}, hangup_before = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &pipe_before);
  sigaction(SIGHUP, &ignore, &hangup_before);
  sigset_t blocked, mask_before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &mask_before);
  const std::vector<std::string> look{"/bin/grep", "^Sig\\(Blk\\|Ign\\):", "/proc/self/status"};
  const ProgramRun plain = RunProgram(look, {});
  RunControl under_nohup;
  under_nohup.under = {"/usr/bin/nohup"};
  const ProgramRun nohup = RunProgram(look, {}, std::nullopt, under_nohup);
  RunControl as_other;
  as_other.user = Other();
  const ProgramRun other = RunProgram(look, {}, std::nullopt, as_other);
  pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
  sigaction(SIGHUP, &hangup_before, nullptr);
  sigaction(SIGPIPE, &pipe_before, nullptr);
  const std::string none = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
  EXPECT_EQ(plain.out, none) << plain.err;
  EXPECT_EQ(other.out, none) << other.err;
  EXPECT_EQ(nohup.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000001\n") << nohup.err;
}

// A lock holder of another user holds each lock, on a file that was there and on one it made
// owner-only, until it is dropped; one that cannot lock them all holds none.
TEST(LockHolderTest, HoldsEachLockUntilDropped) {
  const fs::path dir = Folder();
  const std::string there = (dir / "there").string(), made = (dir / "made").string();
  std::ofstream(there) << "x";
  fs::permissions(there, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
  auto locked = [](const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    const bool held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (fd >= 0) close(fd);
    return held;
  };
  {
    LockHolder holder(Other(), {there, made});
    ASSERT_TRUE(holder.holds());
    EXPECT_TRUE(locked(there));
    EXPECT_TRUE(locked(made));
    struct stat st = {};
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, Other());
  }
  EXPECT_FALSE(locked(there));
  EXPECT_FALSE(locked(made));
  LockHolder cannot(Other(), {there, (dir / "missing" / "file").string()});
  EXPECT_FALSE(cannot.holds());
  EXPECT_FALSE(locked(there));
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == kStarter) StartAndStay(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
