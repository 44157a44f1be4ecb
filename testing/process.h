// Child processes for end-to-end tests: the scripted gRPC peer, and runs of a program with
// their output and exit status. Each is started through the test supervisor, so that it ends with
// the test process however that ends (a failed assertion, an uncaught exception, an abort, a
// SIGKILL), and so does what it started.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vantle::testing {

// A program started through the test supervisor (testing/test_supervisor.cc), in a process group
// of its own, with every signal at its default and none blocked. It is killed, with whatever is
// left in its group, once the test process is gone, and what is left in its group is killed when
// it ends; killed when dropped.
class SupervisedProcess {
 public:
  // Starts `argv` (argv[0] a path) with the environment `envp` and the descriptors that `actions`
  // gives it; without `actions`, its standard streams are /dev/null, so that it never holds the
  // test's output open. The supervisor's two descriptors are added to `actions`, at `free_fd` and
  // the one after it: give no descriptor there or above. With `terminal`, a pseudo-terminal's
  // slave, the program starts in a session of its own whose controlling terminal that is, as its
  // standard input. nullptr when the program does not start.
  static std::unique_ptr<SupervisedProcess> Start(const std::vector<std::string>& argv,
                                                  char* const envp[],
                                                  posix_spawn_file_actions_t* actions = nullptr,
                                                  int free_fd = 3,
                                                  const std::string& terminal = {});
  ~SupervisedProcess();
  SupervisedProcess(const SupervisedProcess&) = delete;
  SupervisedProcess& operator=(const SupervisedProcess&) = delete;

  // The program's pid, the one to signal: a SIGKILL of the supervisor would leave it running.
  pid_t pid() const { return pid_; }
  // Sends `signal` to the program; false when it has ended.
  bool Signal(int signal);
  // Sends `signal` to the program's whole process group, as a terminal, a service manager or
  // kill(1) with a negative pid sends it; false when the program has ended.
  bool SignalGroup(int signal);
  // Whether the program has ended, waiting for that at most `timeout_ms` (without end when -1).
  bool Wait(int timeout_ms = -1);
  // Once it has ended: its wait status, as waitpid gives it, and when the test saw it end.
  int status() const { return status_; }
  std::chrono::steady_clock::time_point ended() const { return ended_; }
  // Once it has ended: whether the program dumped core as it ended (WCOREDUMP of its own wait,
  // which the supervisor reports, as its own end cannot show it).
  bool dumped() const { return dumped_; }

 private:
  SupervisedProcess() = default;
  bool Running();
  void Reaped();

  pid_t supervisor_ = -1;
  pid_t pid_ = -1;
  int pidfd_ = -1;   // the supervisor's
  int report_ = -1;  // what the supervisor reports of the program's end
  bool reaped_ = false;
  bool dumped_ = false;
  int status_ = 0;
  std::chrono::steady_clock::time_point ended_;
};

// A running grpc-peer; killed when dropped.
class PeerProcess {
 public:
  // Starts `peer_path` with the scenario text, recording into `dir`, where its standard output
  // and error go too; TLS with `dir`'s server.crt/server.key when `tls`. nullptr when it does not
  // come up.
  static std::unique_ptr<PeerProcess> Start(const std::string& peer_path, const std::string& dir,
                                            const std::string& scenario, bool tls);
  ~PeerProcess();

  int port() const { return port_; }
  // The file it records calls into: one is there once its requests have all arrived, so that a
  // test may wait for a call to reach it.
  const std::string& record() const { return record_; }
  // Stops the peer (SIGTERM) and returns the calls it recorded; false when it did not end well.
  bool Stop(std::vector<nlohmann::json>* calls);

 private:
  std::unique_ptr<SupervisedProcess> process_;
  int port_ = 0;
  std::string record_;
};

// A process of `uid` holding an exclusive lock on each of `paths` (a file missing there is made,
// owner-only), as another user, or a run of the same user stopped inside a save, holds them; ended
// when dropped. It runs testing/lock_holder.cc through the supervisor.
class LockHolder {
 public:
  LockHolder(uid_t uid, const std::vector<std::string>& paths);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Whether it holds them all.
  bool holds() const { return process_ != nullptr; }

 private:
  std::unique_ptr<SupervisedProcess> process_;
};

struct ProgramRun {
  int status = -1;      // the exit status; -1 when the program did not exit by itself
  int signal = 0;       // the signal that ended the program, or 0
  bool dumped = false;  // the program dumped core as it ended
  std::string out, err;
  // When the test saw the run end.
  std::chrono::steady_clock::time_point ended;
  // When each of RunControl::signals was given, in their order there; none for one never given.
  std::vector<std::optional<std::chrono::steady_clock::time_point>> signalled;
};

// A pseudo-terminal that a run may have as its controlling terminal (RunControl::terminal), as a
// command typed in a terminal window has it: the test types into it as a user at its keyboard
// does, and closes it as the window is closed. Its master is closed when dropped.
class Terminal {
 public:
  // ok() is false when no pseudo-terminal can be had.
  Terminal();
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool ok() const { return !slave_.empty(); }
  // The slave's path, which the run opens.
  const std::string& slave() const { return slave_; }
  // Writes `keys` to the master as typed: "\x03", Ctrl-C, has the terminal send SIGINT to its
  // foreground process group. False once the terminal is closed, or where the write fails.
  bool Type(const std::string& keys);
  // Closes the master, as a terminal window is closed or an ssh session drops: the system hangs
  // the terminal up, which sends SIGHUP to its session's leader.
  void Close();

 private:
  std::mutex mu_;
  int master_ = -1;
  std::string slave_;
};

// A signal sent to a running program this long after its start, or, with `after` or `when`, after
// that file first exists (one that the test makes once what the signal must come after has
// happened) and that test first holds.
struct LateSignal {
  int at_ms = 0;
  int signal = 0;  // none where 0: `then` alone is done at its time
  std::string after = {};
  // Sent to the run's whole process group, as a terminal, a service manager or `timeout` sends it,
  // and not only to the process started.
  bool group = false;
  // Looked at every 10 ms until it holds, from the thread that runs the program.
  std::function<bool()> when = nullptr;
  // Done right after the signal is sent, on that thread: a key typed or a terminal closed, or a
  // server let through once the signal has come.
  std::function<void()> then = nullptr;
};

// A pipe whose reading end the program starts with.
struct PipeInput {
  std::string text;
  // Written this long after the start, as a slow secret store answers.
  int late_ms = 0;
  // The writer then stays, silent, until the run ends, instead of closing its end.
  bool held_open = false;
};

// Where a run's standard output goes other than to ProgramRun::out, and how a run is ended other
// than by itself.
struct RunControl {
  // The standard input reads this file (a folder, say) instead of the given input.
  std::string input_file;
  // The run starts with its standard input closed.
  bool input_closed = false;
  // The standard input is a pipe on which reads do not wait (O_NONBLOCK), and the given input is
  // written into it only this long after the start.
  int input_late_ms = 0;
  // The standard output is written to this file ("/dev/full") and not collected.
  std::string output_file;
  // The run starts with its standard output closed.
  bool output_closed = false;
  // The run starts with its standard error closed (ProgramRun::err is then empty).
  bool error_closed = false;
  // The standard error is written to this file, which the test may look at while the run goes and
  // which is left afterwards; ProgramRun::err still holds what it got.
  std::string error_watched;
  // The standard error is a pipe whose reader has left before the run starts, as `program 2>&1 |
  // head` has once head is gone: a write to it fails (EPIPE, SIGPIPE). ProgramRun::err is empty.
  bool error_reader_gone = false;
  // The standard error is a pipe that the test reads, as a terminal takes what is written to it:
  // a file-size limit that the run goes under does not cut it. ProgramRun::err holds what came.
  bool error_piped = false;
  // When not 0: the standard output is a pipe whose reader takes this many bytes (what
  // ProgramRun::out then holds) and leaves, as `head -c` does.
  size_t output_reader_takes = 0;
  // When not 0: a run still going this long after its start is killed (SIGKILL), so that a run
  // that would wait without end fails its test instead of hanging it.
  int guard_ms = 0;
  // The run gets SIGTERM as soon as its standard output holds this text (when not empty), as a
  // user stops a command once what they wait for has arrived; at the latest 30 s after its start.
  std::string terminate_at;
  // Signals the run gets while it goes, each at its time, as a user presses Ctrl-C (SIGINT) once
  // and again.
  std::vector<LateSignal> signals;
  // The program starts in a session of its own, this pseudo-terminal its controlling terminal and
  // its standard input (in place of the given input), and its process group in the terminal's
  // foreground, as a shell at a terminal starts a command.
  std::shared_ptr<Terminal> terminal;
  // Descriptors the program starts with as the reading ends of pipes: 0, its standard input
  // (instead of the given input), as `cat file | program` gives it; 3 and up as a shell's process
  // substitution gives them (`<(cat file)` is /dev/fd/3).
  std::map<int, PipeInput> pipes;
  // When not 0: the program may take no more than this many MiB for its data (RLIMIT_DATA) from
  // its start, and this process keeps its own. It starts as prlimit(1), which sets the limit and
  // becomes the program.
  size_t data_mib = 0;
  // When not 0: the program's user may have no more than this many tasks, threads included, as
  // processes of its own (RLIMIT_NPROC, which root is exempt from), set as data_mib is.
  size_t tasks = 0;
  // When given: the program runs as this user, in the group of the same number, without
  // supplementary groups. It starts as setpriv(1), which becomes the program.
  std::optional<uid_t> user;
  // The program starts under this command line, followed by its own: a tool that runs it (env(1)
  // with a library to preload, a memory profiler), started as the user above.
  std::vector<std::string> under;
  // When given: a file made once the run has ended, for what waits on it elsewhere (a server that
  // holds its answer until then).
  std::string ended_file;
  // When given: a file that holds the pid of the process started, and a newline, once it has
  // started, for what looks at it in /proc meanwhile.
  std::string pid_file;
};

// Runs `argv` to its end with the test's environment, less every variable starting with "PLX_",
// plus `env`; its standard input reads `input` (nothing when none is given). It starts as a shell
// starts a command, with every signal at its default and none blocked; a wrapper in
// RunControl::under may set its own. The signals of `control` go to the process started: the
// program itself where its wrappers become it, as setpriv, prlimit and env do.
ProgramRun RunProgram(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env,
                      const std::optional<std::string>& input = std::nullopt,
                      const RunControl& control = {});

}  // namespace vantle::testing
