#include "testing/process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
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

}  // namespace

std::unique_ptr<PeerProcess> PeerProcess::Start(const std::string& peer_path,
                                                const std::string& dir, const std::string& scenario,
                                                bool tls) {
  static int started = 0;
  const fs::path base = fs::path(dir) / ("peer" + std::to_string(++started));
  std::ofstream(base.string() + ".scenario") << scenario;
  auto peer = std::unique_ptr<PeerProcess>(new PeerProcess);
  peer->record_ = base.string() + ".record";
  const std::string port_file = base.string() + ".port";
  std::vector<std::string> args{peer_path, base.string() + ".scenario", peer->record_, port_file};
  if (tls) {
    args.push_back((fs::path(dir) / "server.crt").string());
    args.push_back((fs::path(dir) / "server.key").string());
  }
  auto argv = Pointers(args);
  if (posix_spawn(&peer->pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    peer->pid_ = 0;
    return nullptr;
  }
  for (int i = 0; i < 1000 && peer->port_ <= 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream(port_file) >> peer->port_;
  }
  if (peer->port_ <= 0) return nullptr;
  return peer;
}

PeerProcess::~PeerProcess() {
  if (pid_ > 0 && kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
}

bool PeerProcess::Stop(std::vector<nlohmann::json>* calls) {
  if (pid_ <= 0) return false;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = 0;
  std::ifstream lines(record_);
  for (std::string line; std::getline(lines, line);) {
    calls->push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

LockHolder::LockHolder(uid_t uid, const std::vector<std::string>& paths) {
  int ready[2];
  if (pipe(ready) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    if (uid != geteuid() && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
      _exit(1);
    }
    for (const std::string& path : paths) {
      int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
      if (fd < 0) fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    }
    if (write(ready[1], "x", 1) != 1) _exit(1);
    while (true) pause();
  }
  close(ready[1]);
  char byte;
  const bool held = pid_ > 0 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (!held && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (!held) pid_ = -1;
}

LockHolder::~LockHolder() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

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
  auto arg_pointers = Pointers(args);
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
  if (control.error_closed) {
    posix_spawn_file_actions_addclose(&actions, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, (out.string() + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  ProgramRun run;
  pid_t pid = 0;
  std::thread writer, reader;
  std::vector<std::thread> pipe_writers;
  if (posix_spawn(&pid, arg_pointers[0], &actions, nullptr, arg_pointers.data(),
                  env_pointers.data()) == 0) {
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
    int status = 0;
    pid_t ended = 0;
    if (!control.terminate_at.empty()) {
      // Bounded, so that a run whose output never comes still ends.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while ((ended = waitpid(pid, &status, WNOHANG)) == 0) {
        if (Slurp(out.string() + ".out").find(control.terminate_at) != std::string::npos ||
            std::chrono::steady_clock::now() > limit) {
          kill(pid, SIGTERM);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (control.guard_ms > 0) {
      const auto limit =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(control.guard_ms);
      while ((ended = waitpid(pid, &status, WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() > limit) {
          kill(pid, SIGKILL);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (ended != pid) ended = waitpid(pid, &status, 0);
    if (ended == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    if (ended == pid && WIFSIGNALED(status)) run.signal = WTERMSIG(status);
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
  run.err = Slurp(out.string() + ".err");
  fs::remove(out.string() + ".out");
  fs::remove(out.string() + ".err");
  if (input && !late && control.input_file.empty()) fs::remove(in);
  return run;
}

}  // namespace vantle::testing
