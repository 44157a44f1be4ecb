// The fixtures of the end-to-end tests of a refresh and its save (the refresh table): an identity
// provider that rotates refresh tokens, a watch of what is done in a folder, runs held on their
// way to a file, processes of another user holding a file open, steps done once a run has saved
// or a moment after something, and the looks at files, folders and /proc that the checks make.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/https_stub.h"
#include "testing/process.h"

namespace vantle::testing {

// What is made, removed or changed in a folder while it is watched: each name and what was done to
// it, as the kernel reports it (inotify), so that what a run made and took away again shows too.
class FolderWatch {
 public:
  explicit FolderWatch(const std::filesystem::path& folder);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // What was seen since the watch began or since the last call: each as "name what...", "." the
  // folder itself.
  std::vector<std::string> Seen();

 private:
  int fd_;
};

// What `body` threw, as its text, or nullopt when it threw nothing. The threads that a test starts
// do their work through it: an exception that left one would end the whole test binary, and with
// it every test still to run, without naming the test it came from.
std::optional<std::string> Thrown(const std::function<void()>& body);

// An identity provider that rotates refresh tokens and honours each once, as providers with
// refresh-token rotation do: a refresh whose new refresh token is not kept loses the account.
class RotatingProvider {
 public:
  explicit RotatingProvider(HttpsStub& stub);
  // `token` becomes the only refresh token honoured; `during` runs as each refresh is answered,
  // and each new access token runs out after `expires_in` seconds. `before`, when given, runs as
  // each request comes, and a request that it answers false for is refused unanswered, spending
  // nothing, as a provider that never got to it. Without `rotates`, the provider keeps honouring
  // `token` and answers no refresh token, as providers without rotation do.
  void Start(const std::string& token, std::function<void()> during = nullptr, int expires_in = 600,
             std::function<bool()> before = nullptr, bool rotates = true);
  // Whether `token` is a refresh token that the provider honours now.
  bool Honours(const std::string& token);
  // How many refresh tokens were spent since the last Start.
  int refreshes();
  // When the last refresh was answered, once `during` was over: a run that waits for the answer
  // ends after it. None before the first.
  std::optional<std::chrono::steady_clock::time_point> answered();
  // The refresh token issued last.
  std::string last();
  // What `before` and `during` threw: they run on the stub's thread, which goes on answering.
  std::vector<std::string> thrown();
  // Until the next Start, each refresh is answered paced: its status line at once, then a byte
  // every `byte_ms` (HttpsStub::Response::byte_ms).
  void Pace(int byte_ms);

 private:
  HttpsStub::Response Answer(const HttpsStub::Request& r);

  void Keep(const std::optional<std::string>& thrown);

  std::mutex mu_;
  std::set<std::string> honoured_;
  int refreshes_ = 0, issued_ = 0, expires_in_ = 600;
  bool rotates_ = true;
  int byte_ms_ = 0;
  std::optional<std::chrono::steady_clock::time_point> answered_;
  std::function<void()> during_;
  std::function<bool()> before_;
  std::vector<std::string> thrown_;
};

// `action` at its first call alone: what a case does while the provider answers the refresh of
// the case's own run, and not that of the run after.
std::function<void()> FirstOnly(std::function<void()> action);

// The user's account, its access token run out, holding `refresh_token`.
nlohmann::json Account(const std::string& refresh_token);

// The refresh token that the file holds for the account, or "" when there is none.
std::string Stored(const std::filesystem::path& file);

// What the file holds, or why it cannot be read, in angle brackets.
std::string TextOf(const std::filesystem::path& file);

// What the file holds; what keeps it from being read is thrown, for the thread that reads it to
// report.
std::string ContentOf(const std::filesystem::path& file);

// Waits until `holds`, looked at every 5 ms: what the test does once a run has got somewhere
// (printed a line, written a file). A run that never gets there is not waited for past a minute:
// what it would be doing then is thrown, for the test to report.
void WaitUntil(const std::function<bool()>& holds, const std::string& what);

// Whether the file holds `text`; a file not there yet holds nothing.
bool Shows(const std::filesystem::path& file, const std::string& text);

// Where the system writes the core of a process that dumps one: the name it gives the file in the
// process's working folder, or "" where the core goes elsewhere (a pipe to a program, a folder of
// the system's), and only the dump itself tells.
std::string CoreName();

// The state that /proc/<pid>/stat gives the process whose pid the file holds, as RunControl::
// pid_file writes it ('T' where it is stopped); 0 while the file or the process is not there.
char StateOf(const std::filesystem::path& pid_file);

// The shared library that, preloaded (LD_PRELOAD), installs before main a handler of SIGPROF as a
// profiler does, which writes "SIGPROF handled" on standard error each time it runs.
std::string ProfilerHandlerLibrary();

// Removes `path` with all it holds, as `rm -rf` does, while a run may be taking its lock away
// there: an entry that is gone between the listing and its removal is tried again, not thrown.
void RmRf(const std::filesystem::path& path);

// Makes the file `path` (empty) where it is not there yet.
void Touch(const std::filesystem::path& path);

// A run held on its way to `file`, at its first look at it (the lstat that comes before its open),
// until Go: strace stops it there (SIGSTOP) and says so in its log, so that a test knows that the
// run has not opened the file yet, and goes no further. What the run goes under, as
// RunControl::under; only the first run under it is held.
class HeldBeforeOpen {
 public:
  HeldBeforeOpen(const std::filesystem::path& file, const std::filesystem::path& log)
      : file_(file), log_(log) {}
  std::vector<std::string> Under() const;
  // Waits until the run is stopped there: true; false where it ended first, which
  // RunControl::ended_file `ended` tells.
  bool Stopped(const std::filesystem::path& ended);
  // The held run goes on; nothing where it was never held.
  void Go();

 private:
  // The held run's pid, once strace has said that it stopped it.
  std::optional<pid_t> Pid();

  std::filesystem::path file_, log_;
};

// A run stopped after each close of a descriptor of `file` (each read of the file ends with one),
// until the test lets it go: strace stops it there (SIGSTOP) and says so in its log, and a thread
// of the test's own then calls `at_stop` with the number of stops before this one, while the run
// is stopped, and lets the run go on, whatever `at_stop` did or threw. What the run goes under,
// as RunControl::under; the thread stops when dropped, what `at_stop` threw failing the test.
class ClosesGated {
 public:
  ClosesGated(const std::filesystem::path& file, const std::filesystem::path& log,
              std::function<void(int stop)> at_stop);
  ~ClosesGated();
  ClosesGated(const ClosesGated&) = delete;
  ClosesGated& operator=(const ClosesGated&) = delete;
  std::vector<std::string> Under() const;

 private:
  void Watch();

  std::filesystem::path file_, log_;
  std::function<void(int)> at_stop_;
  std::atomic<bool> done_{false};
  std::vector<std::string> thrown_;
  std::thread watcher_;
};

// Makes `marker` once `file` is opened, by whoever opens it first after this call (a run that comes
// to wait on a lock), from a thread of the test's own that stops when dropped.
std::shared_ptr<void> WhenOpened(const std::filesystem::path& file,
                                 const std::filesystem::path& marker);

// Does `how` to the file from a thread of the test's own once a run has saved its first refresh
// there, and stops when dropped; then, when given, makes the file `done` (what waits for `how` to
// be over waits for it, even where `how` threw). What `how` throws fails the test when it is
// dropped.
std::shared_ptr<void> OnceSaved(const std::filesystem::path& file,
                                std::function<void(const std::filesystem::path&)> how,
                                const std::filesystem::path& done = {});

// The same content in a new file, readable by all, put in place of the old one by a rename, as
// an editor, `jq ... > t && mv t config.json` or a script save it.
void Rewritten(const std::filesystem::path& file);

// Another profile's environment: another identity provider and server.
nlohmann::json ProdEnvironment();

// The other profile's record of the account, its access token good until `expiry`.
nlohmann::json ProdUser(const std::string& email, const std::string& expiry);

// Points the link `at` to `to` in one step, as `ln -sfn` does.
void Repoint(const std::filesystem::path& at, const std::filesystem::path& to);

// Nothing was made beside what a case put in `folder` itself.
void MadeNothing(const std::filesystem::path& folder, const std::set<std::string>& expected);

// `name` under folders of long names in `folder`, `size` bytes in all.
std::filesystem::path AtLength(const std::filesystem::path& folder, const std::string& name,
                               size_t size);

// A run of the program beside the case's own, started by the case; what starting it threw fails
// the test when it is dropped.
struct Beside {
  std::thread thread;
  ProgramRun run;
  std::optional<std::string> thrown;
  std::shared_ptr<void> kept = nullptr;  // what the case keeps up beside it
};

// Threads of the test's own that act a moment after what starts them, as an editor writes back
// the file it truncated; joined when dropped, or by Join, what they threw failing the test.
class Afterwards {
 public:
  ~Afterwards();
  // Does `what` `ms` milliseconds from now.
  void In(int ms, std::function<void()> what);
  void Join();

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<std::string> thrown_;
};

// A process of `uid` that holds `file` open for reading from before a run, as another user's
// reader of a file that others may read does; it ends when dropped.
class HeldOpenBy {
 public:
  HeldOpenBy(uid_t uid, const std::filesystem::path& file);
  ~HeldOpenBy();
  HeldOpenBy(const HeldOpenBy&) = delete;
  HeldOpenBy& operator=(const HeldOpenBy&) = delete;

  bool holds() const { return pid_ > 0 && fd_ >= 0; }
  // What the process reads through the descriptor it holds.
  std::string Reads() const;

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// How many seconds after `earlier` was made `later` was, as the system stamped their births.
double MadeAfter(const std::filesystem::path& earlier, const std::filesystem::path& later);

// Waits until `processes` processes hold `file` open, as runs that wait for a turn hold its lock;
// thrown where they do not within `guard_s` seconds, so that a run that never comes there fails
// its test instead of hanging it.
void UntilHeldOpenBy(const std::filesystem::path& file, size_t processes, int guard_s);

}  // namespace vantle::testing
