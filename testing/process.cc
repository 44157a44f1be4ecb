#include "testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

extern char** environ;

namespace vantle::testing {

namespace fs = std::filesystem;

namespace {

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// What comes on the pipe `fd` until `ended` can be read (the writer is done, though a fork that
// never execs may still hold the pipe's writing end): then what is left in the pipe.
std::string Drain(int fd, int ended) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string text;
  bool over = false;
  char buffer[4096];
  while (true) {
    if (!over) {
      pollfd ready[2] = {{fd, POLLIN, 0}, {ended, POLLIN, 0}};
      if (poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      over = ready[1].revents != 0;
    }
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && (errno != EAGAIN || over))) {
      break;
    }
  }
  return text;
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes `text` into the pipe `fd` `delay_ms` after it is called, closing the pipe afterwards when
// `close_after`. A run that ended before reading fails the write instead of ending the test.
void WriteLate(int fd, const std::string& text, int delay_ms, bool close_after) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  if (close_after) close(fd);
}

// The lifeline of this process's supervisors: a pipe whose writing end this process alone holds
// (close-on-exec, and closed in a fork), so that the reading end each supervisor holds reaches
// its end when this process ends, however it ends.
std::mutex lifeline_mutex;
int lifeline[2] = {-1, -1};

void HoldLifeline() { lifeline_mutex.lock(); }
void ReleaseLifeline() { lifeline_mutex.unlock(); }
// A fork of the test does not keep the test's supervisors going; it makes a lifeline of its own
// once it starts a program.
void DropLifeline() {
  for (int& end : lifeline) {
    if (end >= 0) close(end);
    end = -1;
  }
  lifeline_mutex.unlock();
}

// The reading end of the lifeline, made at the first call; -1 when it cannot be.
int LifelineReader() {
  static std::once_flag forks;
  std::call_once(forks, [] { pthread_atfork(HoldLifeline, ReleaseLifeline, DropLifeline); });
  std::lock_guard<std::mutex> hold(lifeline_mutex);
  if (lifeline[0] < 0 && pipe2(lifeline, O_CLOEXEC) != 0) return -1;
  return lifeline[0];
}

// Makes the file `path` (empty) where it is not there yet.
void Touch(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

pid_t WaitPid(pid_t pid, int* status, int options) {
  pid_t ended;
  while ((ended = waitpid(pid, status, options)) < 0 && errno == EINTR) {
  }
  return ended;
}

}  // namespace

std::unique_ptr<SupervisedProcess> SupervisedProcess::Start(const std::vector<std::string>& argv,
                                                            char* const envp[],
                                                            posix_spawn_file_actions_t* actions,
                                                            int free_fd,
                                                            const std::string& terminal) {
  const int lifeline_reader = LifelineReader();
  int report[2];
  if (argv.empty() || lifeline_reader < 0 || pipe2(report, O_CLOEXEC) != 0) return nullptr;
  // Copies above where they go, so that neither is put over the other before it is in place;
  // added last, so that no descriptor the program is given is taken from where these go.
  const int reader = fcntl(lifeline_reader, F_DUPFD_CLOEXEC, free_fd + 2);
  const int writer = fcntl(report[1], F_DUPFD_CLOEXEC, free_fd + 2);
  close(report[1]);
  if (reader < 0 || writer < 0) {
    for (const int fd : {reader, writer, report[0]}) {
      if (fd >= 0) close(fd);
    }
    return nullptr;
  }
  posix_spawn_file_actions_t own;
  if (actions == nullptr) {
    posix_spawn_file_actions_init(&own);
    posix_spawn_file_actions_addopen(&own, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&own, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&own, 2, "/dev/null", O_WRONLY, 0);
    actions = &own;
  }
  posix_spawn_file_actions_adddup2(actions, reader, free_fd);
  posix_spawn_file_actions_adddup2(actions, writer, free_fd + 1);
  std::vector<std::string> args{TEST_SUPERVISOR_PATH};
  if (!terminal.empty()) args.push_back("--terminal=" + terminal);
  args.insert(args.end(), {std::to_string(free_fd), std::to_string(free_fd + 1)});
  args.insert(args.end(), argv.begin(), argv.end());
  auto arg_pointers = Pointers(args);
  auto process = std::unique_ptr<SupervisedProcess>(new SupervisedProcess);
  const int spawned = posix_spawn(&process->supervisor_, arg_pointers[0], actions, nullptr,
                                  arg_pointers.data(), envp);
  if (actions == &own) posix_spawn_file_actions_destroy(&own);
  close(reader);
  close(writer);
  if (spawned != 0) {
    close(report[0]);
    return nullptr;
  }
  int32_t said = 0;
  ssize_t n;
  while ((n = read(report[0], &said, sizeof said)) < 0 && errno == EINTR) {
  }
  // Kept for what the supervisor reports of the program's end, which is there once it is reaped:
  // not waited for, as a fork of the test's made meanwhile may hold the writing end too.
  fcntl(report[0], F_SETFL, fcntl(report[0], F_GETFL) | O_NONBLOCK);
  process->report_ = report[0];
  process->pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, process->supervisor_, 0));
  if (n != sizeof said || said <= 0) {
    process->Wait();
    return nullptr;
  }
  process->pid_ = said;
  return process;
}

SupervisedProcess::~SupervisedProcess() {
  Signal(SIGKILL);
  Wait();
  if (pidfd_ >= 0) close(pidfd_);
  if (report_ >= 0) close(report_);
}

// The supervisor, still there, has not reaped the program: the pid, and the group of that number,
// are still the program's.
bool SupervisedProcess::Running() {
  if (reaped_ || pid_ <= 0) return false;
  siginfo_t info = {};
  return waitid(P_PID, supervisor_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

bool SupervisedProcess::Signal(int signal) { return Running() && kill(pid_, signal) == 0; }

bool SupervisedProcess::SignalGroup(int signal) { return Running() && kill(-pid_, signal) == 0; }

// Once the supervisor is reaped: what it wrote of the program's end is all there is to read.
void SupervisedProcess::Reaped() {
  reaped_ = true;
  ended_ = std::chrono::steady_clock::now();
  if (report_ < 0) return;
  int32_t code = 0;
  ssize_t n;
  while ((n = read(report_, &code, sizeof code)) < 0 && errno == EINTR) {
  }
  dumped_ = n == sizeof code && code == CLD_DUMPED;
  close(report_);
  report_ = -1;
}

bool SupervisedProcess::Wait(int timeout_ms) {
  if (reaped_) return true;
  if (pidfd_ >= 0 && timeout_ms >= 0) {
    pollfd ended = {pidfd_, POLLIN, 0};
    if (poll(&ended, 1, timeout_ms) == 0) return false;
  } else if (pidfd_ < 0 && timeout_ms >= 0) {
    // Without a pidfd (an old kernel), looked at every 10 ms.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (WaitPid(supervisor_, &status_, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Reaped();
    return true;
  }
  WaitPid(supervisor_, &status_, 0);
  Reaped();
  return true;
}

Terminal::Terminal() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return;
  char name[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    close(master);
    return;
  }
  master_ = master;
  slave_ = name;
}

Terminal::~Terminal() { Close(); }

bool Terminal::Type(const std::string& keys) {
  std::lock_guard<std::mutex> lock(mu_);
  if (master_ < 0) return false;
  for (size_t at = 0; at < keys.size();) {
    const ssize_t n = write(master_, keys.data() + at, keys.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

void Terminal::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (master_ >= 0) close(master_);
  master_ = -1;
}

std::unique_ptr<PeerProcess> PeerProcess::Start(const std::string& peer_path,
                                                const std::string& dir, const std::string& scenario,
                                                bool tls) {
  static int started = 0;
  const fs::path base = fs::path(dir) / ("peer" + std::to_string(++started));
  std::ofstream(base.string() + ".scenario") << scenario;
  auto peer = std::unique_ptr<PeerProcess>(new PeerProcess);
  peer->record_ = base.string() + ".record";
  const std::string port_file = base.string() + ".port";
  const std::string log = base.string() + ".log";
  std::vector<std::string> args{peer_path, base.string() + ".scenario", peer->record_, port_file};
  if (tls) {
    args.push_back((fs::path(dir) / "server.crt").string());
    args.push_back((fs::path(dir) / "server.key").string());
  }
  // What it says goes to a file of the test's, not to the test's own output: a peer outliving
  // the test for a moment would keep the test's output open for whoever reads it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  peer->process_ = SupervisedProcess::Start(args, environ, &actions);
  posix_spawn_file_actions_destroy(&actions);
  if (peer->process_ == nullptr) return nullptr;
  for (int i = 0; i < 1000 && peer->port_ <= 0; ++i) {
    if (peer->process_->Wait(10)) break;
    std::ifstream(port_file) >> peer->port_;
  }
  if (peer->port_ <= 0) {
    std::cerr << "grpc-peer did not come up; it said:\n" << Slurp(log);
    return nullptr;
  }
  return peer;
}

PeerProcess::~PeerProcess() = default;

bool PeerProcess::Stop(std::vector<nlohmann::json>* calls) {
  if (process_ == nullptr) return false;
  process_->Signal(SIGTERM);
  process_->Wait();
  const int status = process_->status();
  process_.reset();
  std::ifstream lines(record_);
  for (std::string line; std::getline(lines, line);) {
    calls->push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

LockHolder::LockHolder(uid_t uid, const std::vector<std::string>& paths) {
  // It says on its standard output that it holds them all; what else it says is of no use.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args{LOCK_HOLDER_PATH, std::to_string(uid)};
  args.insert(args.end(), paths.begin(), paths.end());
  process_ = SupervisedProcess::Start(args, environ, &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(ready[1]);
  char byte;
  ssize_t n = -1;
  while (process_ != nullptr && (n = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  if (n != 1) process_.reset();
}

LockHolder::~LockHolder() = default;

ProgramRun RunProgram(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env,
                      const std::optional<std::string>& input, const RunControl& control) {
  static std::atomic<int> runs{0};
  const fs::path out = fs::temp_directory_path() /
                       ("run." + std::to_string(getpid()) + "." + std::to_string(++runs));
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name.rfind("PLX_", 0) != 0 && env.count(name) == 0) environment.push_back(entry);
  }
  for (const auto& [k, v] : env) environment.push_back(k + "=" + v);
  std::vector<std::string> args = argv;
  args.insert(args.begin(), control.under.begin(), control.under.end());
  if (control.user) {
    const std::string id = std::to_string(*control.user);
    args.insert(args.begin(),
                {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
  }
  std::vector<std::string> limits;
  if (control.data_mib > 0) limits.push_back("--data=" + std::to_string(control.data_mib << 20));
  if (control.tasks > 0) limits.push_back("--nproc=" + std::to_string(control.tasks));
  if (!limits.empty()) {
    limits.insert(limits.begin(), "/usr/bin/prlimit");
    limits.push_back("--");
    args.insert(args.begin(), limits.begin(), limits.end());
  }
  auto env_pointers = Pointers(environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const bool late = control.input_late_ms > 0 && input && control.input_file.empty();
  const std::string in = !control.input_file.empty() ? control.input_file
                         : input && !late            ? out.string() + ".in"
                                                     : "/dev/null";
  if (input && !late && control.input_file.empty()) {
    std::ofstream(in, std::ios::binary) << *input;
  }
  // Each pipe's ends are moved above the descriptors they go to, so that no end is dup'ed over
  // another's before that one is in place.
  std::map<int, std::pair<int, int>> given_pipes;  // the program's descriptor: reading, writing end
  for (const auto& entry : control.pipes) {
    const int fd = entry.first;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) continue;
    for (int& end : ends) {
      const int high = fcntl(end, F_DUPFD_CLOEXEC, 100);
      close(end);
      end = high;
    }
    given_pipes[fd] = {ends[0], ends[1]};
    posix_spawn_file_actions_adddup2(&actions, ends[0], fd);
  }
  int pipe_fds[2] = {-1, -1};
  if (given_pipes.count(0) > 0) {
    // Standard input is one of the pipes.
  } else if (control.input_closed) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else if (late && pipe2(pipe_fds, O_CLOEXEC) == 0) {
    fcntl(pipe_fds[0], F_SETFL, fcntl(pipe_fds[0], F_GETFL) | O_NONBLOCK);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  }
  // The reader's end stays in this process alone: a program that held it would be a reader of
  // its own output.
  int output_pipe[2] = {-1, -1};
  if (control.output_closed) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else if (control.output_reader_takes > 0 && pipe2(output_pipe, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&actions, output_pipe[1], 1);
  } else {
    const std::string output =
        control.output_file.empty() ? out.string() + ".out" : control.output_file;
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  const std::string error =
      control.error_watched.empty() ? out.string() + ".err" : control.error_watched;
  int error_pipe[2] = {-1, -1};
  if (control.error_closed) {
    posix_spawn_file_actions_addclose(&actions, 2);
  } else if (control.error_reader_gone && pipe2(error_pipe, O_CLOEXEC) == 0) {
    close(error_pipe[0]);
    error_pipe[0] = -1;
    posix_spawn_file_actions_adddup2(&actions, error_pipe[1], 2);
  } else if (control.error_piped && pipe2(error_pipe, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&actions, error_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, error.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  ProgramRun run;
  std::thread writer, reader;
  std::vector<std::thread> pipe_writers;
  const int free_fd = control.pipes.empty() ? 3 : std::max(3, control.pipes.rbegin()->first + 1);
  const auto start = std::chrono::steady_clock::now();
  const std::unique_ptr<SupervisedProcess> process = SupervisedProcess::Start(
      args, env_pointers.data(), &actions, free_fd,
      control.terminal != nullptr ? control.terminal->slave() : std::string());
  if (error_pipe[1] >= 0) close(error_pipe[1]);
  // The standard error read as it comes, so that a run that writes much of it is not held up.
  int error_ended[2] = {-1, -1};
  std::string error_text;
  std::thread error_reader;
  if (error_pipe[0] >= 0 && pipe2(error_ended, O_CLOEXEC) == 0) {
    error_reader = std::thread([fd = error_pipe[0], ended = error_ended[0], &error_text] {
      error_text = Drain(fd, ended);
    });
  }
  if (process != nullptr && !control.pid_file.empty()) {
    // Whole once it is there: written aside, then renamed into place.
    const std::string aside = control.pid_file + ".new";
    std::ofstream(aside) << process->pid() << "\n";
    fs::rename(aside, control.pid_file);
  }
  if (process != nullptr) {
    if (output_pipe[0] >= 0) {
      close(output_pipe[1]);
      output_pipe[1] = -1;
      reader = std::thread([fd = output_pipe[0], wanted = control.output_reader_takes, &run] {
        std::string taken(wanted, '\0');
        size_t at = 0;
        while (at < wanted) {
          const ssize_t n = read(fd, taken.data() + at, wanted - at);
          if (n <= 0) break;
          at += static_cast<size_t>(n);
        }
        taken.resize(at);
        run.out = std::move(taken);
        close(fd);
      });
    }
    for (auto& [fd, ends] : given_pipes) {
      close(ends.first);
      const PipeInput& given = control.pipes.at(fd);
      pipe_writers.emplace_back(WriteLate, ends.second, given.text, given.late_ms,
                                !given.held_open);
    }
    if (pipe_fds[1] >= 0) {
      close(pipe_fds[0]);
      writer = std::thread(WriteLate, pipe_fds[1], *input, control.input_late_ms, true);
    }
    using std::chrono::milliseconds;
    using Clock = std::chrono::steady_clock;
    // Each signal's time, once it is known: from the start, or from when its file is first seen
    // and its test first holds.
    const std::vector<LateSignal>& signals = control.signals;
    std::vector<std::optional<Clock::time_point>> signal_at(signals.size());
    std::vector<bool> sent(signals.size());
    run.signalled.resize(signals.size());
    auto time_signals = [&](Clock::time_point now) {
      for (size_t i = 0; i < signals.size(); ++i) {
        const LateSignal& late = signals[i];
        if (signal_at[i]) continue;
        if (late.after.empty() && !late.when) {
          signal_at[i] = start + milliseconds(late.at_ms);
        } else if ((late.after.empty() || access(late.after.c_str(), F_OK) == 0) &&
                   (!late.when || late.when())) {
          signal_at[i] = now + milliseconds(late.at_ms);
        }
      }
    };
    bool terminated = control.terminate_at.empty(), guarded = control.guard_ms <= 0;
    // Bounded, so that a run whose output never comes still ends.
    const auto terminate_limit = start + std::chrono::seconds(30);
    const auto guard_limit = start + milliseconds(control.guard_ms);
    while (true) {
      const auto now = Clock::now();
      time_signals(now);
      // In their order of time, those of one time in the order given.
      while (true) {
        std::optional<size_t> due;
        for (size_t i = 0; i < signals.size(); ++i) {
          if (!sent[i] && signal_at[i] && *signal_at[i] <= now &&
              (!due || *signal_at[i] < *signal_at[*due])) {
            due = i;
          }
        }
        if (!due) break;
        const LateSignal& late = signals[*due];
        if (late.signal != 0 && late.group) {
          process->SignalGroup(late.signal);
        } else if (late.signal != 0) {
          process->Signal(late.signal);
        }
        run.signalled[*due] = Clock::now();
        sent[*due] = true;
        if (late.then) late.then();
      }
      if (!terminated &&
          (now > terminate_limit ||
           Slurp(out.string() + ".out").find(control.terminate_at) != std::string::npos)) {
        process->Signal(SIGTERM);
        terminated = true;
      }
      if (!guarded && now > guard_limit) {
        process->Signal(SIGKILL);
        guarded = true;
      }
      // Until what comes next; the output is looked at every 10 ms.
      std::optional<Clock::time_point> next;
      auto sooner = [&next](Clock::time_point at) { next = next ? std::min(*next, at) : at; };
      for (size_t i = 0; i < signals.size(); ++i) {
        if (sent[i]) continue;
        // A file not seen yet, or a test that does not hold yet, is looked at every 10 ms.
        sooner(signal_at[i] ? *signal_at[i] : now + milliseconds(10));
      }
      if (!terminated) sooner(now + milliseconds(10));
      if (!guarded) sooner(guard_limit + milliseconds(1));
      const int timeout_ms =
          next ? static_cast<int>(std::max<int64_t>(
                     0, std::chrono::ceil<milliseconds>(*next - Clock::now()).count()))
               : -1;
      if (process->Wait(timeout_ms)) break;
    }
    const int status = process->status();
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    run.dumped = process->dumped();
    run.ended = process->ended();
  }
  if (!control.ended_file.empty()) Touch(control.ended_file);
  if (error_reader.joinable()) {
    (void)!write(error_ended[1], "", 1);
    error_reader.join();
  }
  for (const int fd : {error_pipe[0], error_ended[0], error_ended[1]}) {
    if (fd >= 0) close(fd);
  }
  if (reader.joinable()) {
    reader.join();
  } else if (output_pipe[0] >= 0) {
    close(output_pipe[0]);
    close(output_pipe[1]);
  }
  posix_spawn_file_actions_destroy(&actions);
  // A writer still writing when the run ended has its write fail; one held open is closed now.
  for (std::thread& t : pipe_writers) t.join();
  for (const auto& [fd, ends] : given_pipes) {
    if (pipe_writers.empty()) close(ends.first);
    if (pipe_writers.empty() || control.pipes.at(fd).held_open) close(ends.second);
  }
  if (writer.joinable()) {
    writer.join();
  } else if (pipe_fds[0] >= 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
  }
  if (output_pipe[0] < 0) run.out = Slurp(out.string() + ".out");
  run.err = control.error_piped ? error_text : Slurp(error);
  fs::remove(out.string() + ".out");
  if (control.error_watched.empty()) fs::remove(error);
  if (input && !late && control.input_file.empty()) fs::remove(in);
  return run;
}

}  // namespace vantle::testing
