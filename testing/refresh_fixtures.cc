/*
 * Lets a test catch a program between two steps on a file and see what it did there. A stubbed
 * token provider rotates refresh tokens and runs callbacks in the middle of an exchange, strace
 * wrappers stop a program after a stat or a close, and background threads act once a file is
 * opened or saved. Callbacks run on those other threads go through Thrown, which turns an
 * exception into text that is reported later instead of ending the test program. Watching ends
 * when its guard object is dropped, so the guard has to live as long as the run it watches.
 */
#include "testing/refresh_fixtures.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "common/platform/files.h"
#include "testing/end_with_test.h"

namespace vantle::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// The descriptor does not block, so that Seen can drain the queue and return. Only the folder
// itself and its direct entries are watched, from this moment on.
FolderWatch::FolderWatch(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  EXPECT_GE(fd_, 0);
  EXPECT_GE(inotify_add_watch(fd_, folder.c_str(),
                              IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_CLOSE_WRITE),
            0);
}

FolderWatch::~FolderWatch() { close(fd_); }

// Takes the queued events off the descriptor, so a second call gives only what happened since the
// first. Each event becomes one string: a new file that is written and closed shows as "f
// created", "f written", "f closed".
std::vector<std::string> FolderWatch::Seen() {
  std::vector<std::string> seen;
  alignas(inotify_event) char buffer[8192];
  ssize_t n;
  while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      // The kernel sends no name for an event on the watched folder itself; "." stands for it.
      std::string what = event->len > 0 ? event->name : ".";
      for (const auto& [bit, name] :
           std::vector<std::pair<uint32_t, const char*>>{{IN_CREATE, "created"},
                                                         {IN_DELETE, "removed"},
                                                         {IN_MODIFY, "written"},
                                                         {IN_ATTRIB, "changed"},
                                                         {IN_MOVED_FROM, "moved out"},
                                                         {IN_MOVED_TO, "moved in"},
                                                         {IN_CLOSE_WRITE, "closed"}}) {
        if ((event->mask & bit) != 0) what += std::string(" ") + name;
      }
      seen.push_back(what);
      // len counts the null bytes that pad the name, so the step uses it and not the length of the
      // string.
      at += sizeof(inotify_event) + event->len;
    }
  }
  return seen;
}

// Gives nothing when body returns normally, and the message when it throws. An exception that left
// a std::thread would end the whole program, so callbacks run on threads are wrapped in this.
std::optional<std::string> Thrown(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of no standard type";
  }
  return std::nullopt;
}

// The stub's callback holds this, so the provider must stay where it is and outlive the requests
// the stub answers.
RotatingProvider::RotatingProvider(HttpsStub& stub) {
  stub.Answer([this](const HttpsStub::Request& r) { return Answer(r); });
}

// Resets the honoured tokens, the count, the pace and the time of the last answer, so Pace has to
// be called after it. issued_ and thrown_ carry over: if the last token was rot-3, the first one
// after a new Start is rot-4, while refreshes() counts from 0 again.
void RotatingProvider::Start(const std::string& token, std::function<void()> during, int expires_in,
                             std::function<bool()> before, bool rotates) {
  std::lock_guard<std::mutex> lock(mu_);
  honoured_ = {token};
  refreshes_ = 0;
  during_ = std::move(during);
  expires_in_ = expires_in;
  before_ = std::move(before);
  rotates_ = rotates;
  byte_ms_ = 0;
  answered_.reset();
}

void RotatingProvider::Pace(int byte_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  byte_ms_ = byte_ms;
}

bool RotatingProvider::Honours(const std::string& token) {
  std::lock_guard<std::mutex> lock(mu_);
  return honoured_.count(token) > 0;
}

int RotatingProvider::refreshes() {
  std::lock_guard<std::mutex> lock(mu_);
  return refreshes_;
}

// Empty until a refresh has succeeded since Start; refusals with 400 or 503 do not set it.
std::optional<std::chrono::steady_clock::time_point> RotatingProvider::answered() {
  std::lock_guard<std::mutex> lock(mu_);
  return answered_;
}

// With rotation off, this name only went into an access token, and Honours does not know it.
std::string RotatingProvider::last() {
  std::lock_guard<std::mutex> lock(mu_);
  return "rot-" + std::to_string(issued_);
}

std::vector<std::string> RotatingProvider::thrown() {
  std::lock_guard<std::mutex> lock(mu_);
  return thrown_;
}

// Works in three steps: before may refuse the request, then the token is exchanged under the lock,
// then during runs. The callbacks are copied out and called without mu_, so that they may call
// Honours, refreshes or last, which take the same mutex, and so that other requests can be
// answered meanwhile.
HttpsStub::Response RotatingProvider::Answer(const HttpsStub::Request& r) {
  std::function<void()> during;
  std::function<bool()> before;
  std::string fresh;
  int expires_in = 0, byte_ms = 0;
  bool rotates = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    before = before_;
  }
  bool answered = true;
  // If before throws, answered stays true and the exchange goes on; the exception is only kept for
  // thrown().
  if (before) Keep(Thrown([&] { answered = before(); }));
  // Returned ahead of the exchange, so the token is not spent and the client can try again with
  // it.
  if (!answered) return {503, R"({"error":"temporarily_unavailable"})"};
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The value runs from 14 characters on, the length of "refresh_token=", to the next & or the
    // end of the body. In "refresh_token=tok&x=1" the & is at 17, so 17 - 0 - 14 = 3 characters
    // are taken. The token is compared as sent, without percent-decoding.
    const size_t at = r.body.find("refresh_token=");
    const std::string token =
        at == std::string::npos ? "" : r.body.substr(at + 14, r.body.find('&', at) - at - 14);
    if (honoured_.count(token) == 0) return {400, R"({"error":"invalid_grant"})"};
    fresh = "rot-" + std::to_string(++issued_);
    rotates = rotates_;
    // Spending and replacing happen under one lock, so of two requests with the same token one
    // gets the fresh token and the other invalid_grant. Without rotation the old token stays good
    // and the response names no refresh token.
    if (rotates) {
      honoured_.erase(token);
      honoured_.insert(fresh);
    }
    ++refreshes_;
    during = during_;
    expires_in = expires_in_;
    byte_ms = byte_ms_;
  }
  // At this point the old token is already spent, if tokens rotate, and the client does not have
  // the new one yet.
  if (during) Keep(Thrown(during));
  {
    std::lock_guard<std::mutex> lock(mu_);
    answered_ = std::chrono::steady_clock::now();
  }
  // For rot-4 the access token is "arot-4" and the refresh token "rot-4", so a test can tell which
  // pairs belong together.
  return {200,
          R"({"access_token":"a)" + fresh + R"(","token_type":"bearer",)" +
              (rotates ? R"("refresh_token":")" + fresh + R"(",)" : std::string()) +
              R"("expires_in":)" + std::to_string(expires_in) + "}",
          {},
          byte_ms};
}

void RotatingProvider::Keep(const std::optional<std::string>& thrown) {
  if (!thrown) return;
  std::lock_guard<std::mutex> lock(mu_);
  thrown_.push_back(*thrown);
}

// The flag is shared because std::function copies its target, and all copies must count as one. It
// is cleared before action runs, so concurrent callers return at once without waiting for it, and
// an action that throws is not tried again.
std::function<void()> FirstOnly(std::function<void()> action) {
  auto first = std::make_shared<std::atomic<bool>>(true);
  return [first, action = std::move(action)] {
    if (first->exchange(false)) action();
  };
}

// The expiry is 1000 seconds after the epoch, so the access token counts as long expired.
json Account(const std::string& refresh_token) {
  return json{{"user",
               {{"email", "u@example.test"},
                {"access_token", "stale"},
                {"refresh_token", refresh_token},
                {"expiry", "1970-01-01T00:16:40Z"}}}};
}

// Gives "" for a file that cannot be read or does not parse to an object. In an object without
// this account, operator[] puts null in its place and value throws a type error.
std::string Stored(const fs::path& file) {
  auto text = vantle::platform::ReadFileOrError(file.string());
  json saved = json::parse(text.ok() ? *text : "", nullptr, false);
  return saved.is_object() ? saved["accounts"]["a"]["user"].value("refresh_token", "") : "";
}

// An error comes back as text in angle brackets, so a failed comparison shows why the file could
// not be read.
std::string TextOf(const fs::path& file) {
  auto text = vantle::platform::ReadFileOrError(file.string());
  return text.ok() ? *text : "<" + text.error().Text() + ">";
}

std::string ContentOf(const fs::path& file) {
  auto text = vantle::platform::ReadFileOrError(file.string());
  if (!text.ok()) throw std::runtime_error(text.error().Text());
  return *text;
}

// The condition is tested before the time, so one that already holds returns at once.
void WaitUntil(const std::function<bool()>& holds, const std::string& what) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > limit) {
      throw std::runtime_error("waited a minute for " + what);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Shows(const fs::path& file, const std::string& text) {
  auto content = vantle::platform::ReadFileOrError(file.string());
  return content.ok() && content->find(text) != std::string::npos;
}

// Gives a name only when the pattern is a plain file name: "core" stays "core". A pipe to a
// program, a path, a % specifier or the "<" of an error from TextOf gives "".
std::string CoreName() {
  std::string pattern = TextOf("/proc/sys/kernel/core_pattern");
  if (!pattern.empty() && pattern.back() == '\n') pattern.pop_back();
  return pattern.find_first_of("|/%<") == std::string::npos ? pattern : "";
}

// Gives 0 when the pid file is missing or empty, or the process is gone. The last parenthesis ends
// the name: in "42 (a) b) S 1" it is the one after b, and the state S stands two characters
// further.
char StateOf(const fs::path& pid_file) {
  std::ifstream pid(pid_file);
  std::string number;
  if (!std::getline(pid, number) || number.empty()) return 0;
  std::ifstream stat("/proc/" + number + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state follows the command's name, in parentheses, which may hold anything.
  const size_t name_end = line.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= line.size() ? 0 : line[name_end + 2];
}

std::string ProfilerHandlerLibrary() { return PROFILER_HANDLER_PATH; }

// Removal fails when something is still being made inside the folder, so it is tried up to 101
// times before the error is thrown. A path that does not exist counts as removed.
void RmRf(const fs::path& path) {
  std::error_code failed;
  for (int tries = 0; fs::remove_all(path, failed) == static_cast<uintmax_t>(-1); ++tries) {
    if (tries == 100) throw fs::filesystem_error("cannot remove all", path, failed);
  }
}

// Opened to append, so an existing file keeps its content.
void Touch(const fs::path& path) { std::ofstream(path, std::ios::app).flush(); }

// A prefix for the command to run: the script takes the log as $0 and the file as $1, and the rest
// is the command. mkdir succeeds for one caller only, so the first run is traced and later ones
// start directly. The signal goes with the first newfstatat of the file, which leaves the program
// stopped before it opens it.
std::vector<std::string> HeldBeforeOpen::Under() const {
  return {"/bin/sh", "-c",
          R"(log=$0 file=$1; shift
               mkdir "$log.once" 2>/dev/null || exec "$@"
               exec /usr/bin/strace -f -o "$log" -P "$file" -e trace=newfstatat,openat \
                 -e inject=newfstatat:signal=SIGSTOP:when=1 "$@")",
          log_.string(), file_.string()};
}

// Waits until the log shows the stop, or until ended exists. The log is read once more after ended
// is seen, as the stop may have been written between the two checks.
bool HeldBeforeOpen::Stopped(const fs::path& ended) {
  while (!Pid()) {
    if (fs::exists(ended)) return Pid().has_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void HeldBeforeOpen::Go() {
  if (const auto pid = Pid()) kill(*pid, SIGCONT);
}

// With -f and -o strace starts each line with the process number, and atol stops at the space
// after it.
std::optional<pid_t> HeldBeforeOpen::Pid() {
  std::ifstream log(log_);
  for (std::string line; std::getline(log, line);) {
    if (line.find("--- stopped by SIGSTOP ---") != std::string::npos) {
      return static_cast<pid_t>(std::atol(line.c_str()));
    }
  }
  return std::nullopt;
}

// An old log is removed before the thread starts, because Watch reads from the beginning and would
// take its stops for new ones.
ClosesGated::ClosesGated(const fs::path& file, const fs::path& log,
                         std::function<void(int stop)> at_stop)
    : file_(file), log_(log), at_stop_(std::move(at_stop)) {
  fs::remove(log_);
  watcher_ = std::thread([this] { Watch(); });
}

// The run must be over by now: once the watcher ends, nothing continues a stopped thread. thrown_
// needs no lock, since it is read after the join.
ClosesGated::~ClosesGated() {
  done_ = true;
  watcher_.join();
  for (const std::string& thrown : thrown_) {
    ADD_FAILURE() << "what was done while the run was stopped after a close of " << file_
                  << " threw: " << thrown;
  }
}

std::vector<std::string> ClosesGated::Under() const {
  return {"/usr/bin/strace", "-f", "-o",          log_.string(), "-P",
          file_.string(),    "-e", "trace=close", "-e",          "inject=close:signal=SIGSTOP"};
}

void ClosesGated::Watch() {
  // Each stop is the signal strace injects into the thread that closed the file, and then that
  // thread's report that it is stopped; the other threads stop with it, and go on with it.
  std::string seen;
  // Counts the bytes already taken from the log, which is opened anew each round. A line strace
  // has half written stays in seen until its newline arrives.
  size_t read = 0;
  std::optional<std::string> injected;  // the thread the last injected signal went to
  int stops = 0;
  while (!done_) {
    std::ifstream log(log_);
    log.seekg(static_cast<std::streamoff>(read));
    std::string more((std::istreambuf_iterator<char>(log)), {});
    read += more.size();
    seen += more;
    for (size_t end; (end = seen.find('\n')) != std::string::npos; seen.erase(0, end + 1)) {
      const std::string line = seen.substr(0, end);
      const std::string tid = line.substr(0, line.find(' '));
      if (line.find("--- SIGSTOP {si_signo=SIGSTOP, si_code=SI_KERNEL") != std::string::npos) {
        injected = tid;
      } else if (injected == tid && line.find("--- stopped by SIGSTOP ---") != std::string::npos) {
        // Forgetting the thread makes one close count once: after "71 --- SIGSTOP", the report of
        // thread 71 calls at_stop_(0), and the report of thread 72, stopped along with it, is
        // passed over.
        injected.reset();
        if (auto thrown = Thrown([&] { at_stop_(stops); })) thrown_.push_back(*thrown);
        ++stops;
        // Sent only after at_stop_ has returned or thrown, so its work is done while the program
        // stands still; SIGCONT wakes the whole process.
        kill(static_cast<pid_t>(std::atol(tid.c_str())), SIGCONT);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The watch is set before this returns, so an open right afterwards is not missed. It follows the
// file that is at the path now, not one renamed over it later. marker is made at the first open.
std::shared_ptr<void> WhenOpened(const fs::path& file, const fs::path& marker) {
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(watch, 0);
  EXPECT_GE(inotify_add_watch(watch, file.c_str(), IN_OPEN), 0) << file;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto watcher = std::make_shared<std::thread>([=] {
    while (!*stop) {
      pollfd opened{watch, POLLIN, 0};
      if (poll(&opened, 1, 20) > 0) {
        Touch(marker);
        return;
      }
    }
  });
  // The pointer is null, yet its deleter still runs when the last copy is dropped. The thread is
  // joined before the descriptor it polls is closed; that takes about 20 ms at most.
  return std::shared_ptr<void>(nullptr, [stop, watcher, watch](void*) {
    *stop = true;
    watcher->join();
    close(watch);
  });
}

// Calls how once, when the stored refresh token differs from the one there at the start. An empty
// token is passed over, as a file caught half written gives one: from "tok" through "" to "rot-1",
// how runs at "rot-1". done is made even if how threw.
std::shared_ptr<void> OnceSaved(const fs::path& file, std::function<void(const fs::path&)> how,
                                const fs::path& done) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto thrown = std::make_shared<std::optional<std::string>>();
  const std::string first = Stored(file);
  auto watcher = std::make_shared<std::thread>([=] {
    bool saved = false;
    *thrown = Thrown([&] {
      while (!*stop) {
        const std::string now = Stored(file);
        if (!now.empty() && now != first) {
          saved = true;
          return how(file);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    if (saved && !done.empty()) Touch(done);
  });
  return std::shared_ptr<void>(nullptr, [stop, watcher, thrown, file](void*) {
    *stop = true;
    watcher->join();
    if (*thrown) {
      ADD_FAILURE() << "what was done to " << file << " once a run saved there threw: " << **thrown;
    }
  });
}

// Puts the same content in a new file with mode 0644 and renames it over the old one, so readers
// find either file whole. The stream is a temporary, closed at the end of its statement and so
// flushed before the rename.
void Rewritten(const fs::path& file) {
  const fs::path copy = file.string() + ".new";
  std::ofstream(copy) << ContentOf(file);
  fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  fs::rename(copy, file);
}

// Names under .invalid never resolve, so a run that picks up these settings reaches no real
// server.
json ProdEnvironment() {
  return {{"auth", {{"provider", "auth0"}, {"domain", "prod.invalid:1"}, {"clientId", "prod"}}},
          {"endpointConfigs", {{"sentrel", {{"endpoint", "prod.invalid:443"}}}}}};
}

json ProdUser(const std::string& email, const std::string& expiry) {
  return json{{"user",
               {{"email", email},
                {"access_token", "PROD-ACCESS"},
                {"refresh_token", "PROD-REFRESH"},
                {"expiry", expiry}}}};
}

// A symlink cannot be created over an existing name, so it is made beside it and renamed; at never
// goes missing in between.
void Repoint(const fs::path& at, const fs::path& to) {
  const fs::path next = at.string() + ".next";
  fs::create_symlink(to, next);
  fs::rename(next, at);
}

void MadeNothing(const fs::path& folder, const std::set<std::string>& expected) {
  std::set<std::string> there;
  for (const auto& entry : fs::directory_iterator(folder)) {
    there.insert(entry.path().filename().string());
  }
  EXPECT_EQ(there, expected);
}

// Only builds the path, creating nothing. size must equal the length of folder/name or exceed it
// by at least 2, a slash and one letter; a smaller one wraps the unsigned left. For "/tmp/t", "f"
// and 300, left is 292 and gives a part of 200, then 91 gives one of 90, and 298 + 1 + 1 = 300.
fs::path AtLength(const fs::path& folder, const std::string& name, size_t size) {
  fs::path at = folder;
  for (size_t left; (left = size - at.string().size() - 1 - name.size()) > 0;) {
    size_t part = std::min<size_t>(left - 1, 200);
    // With left at 202 a part of 200 would leave 1, room for a slash alone; 199 leaves 2, a slash
    // and one letter.
    if (left - part - 1 == 1) --part;  // no name of length 0 is left for the last folder
    at /= std::string(part, 'd');
  }
  return at / name;
}

Afterwards::~Afterwards() { Join(); }

void Afterwards::In(int ms, std::function<void()> what) {
  std::lock_guard<std::mutex> lock(mu_);
  threads_.emplace_back([this, ms, what = std::move(what)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const std::optional<std::string> thrown = Thrown(what);
    std::lock_guard<std::mutex> lock(mu_);
    if (thrown) thrown_.push_back(*thrown);
  });
}

void Afterwards::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The threads are joined without mu_ held, since each one takes it at its end and a join under
    // the lock would never return.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  std::lock_guard<std::mutex> lock(mu_);
  for (const std::string& thrown : thrown_) {
    ADD_FAILURE() << "what was done afterwards threw: " << thrown;
  }
  // Cleared so that the Join in the destructor does not report the same failures again.
  thrown_.clear();
}

HeldOpenBy::HeldOpenBy(uid_t uid, const fs::path& file) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  const char* path = file.c_str();
  // Taken before the fork, as the child would get its own number.
  const pid_t test = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    EndWithTest(test);
    // Groups go first: after the user changes, the process may no longer have the right to change
    // them.
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      _exit(1);
    }
    EndWithTest(test);  // the change of credentials cleared it
    const int fd = open(path, O_RDONLY);
    if (write(ready[1], &fd, sizeof fd) != sizeof fd) _exit(1);
    while (true) pause();
  }
  // Without this the read below would wait forever if the child exited before writing, because the
  // parent itself would keep the pipe open.
  close(ready[1]);
  if (pid_ > 0 && read(ready[0], &fd_, sizeof fd_) != sizeof fd_) fd_ = -1;
  close(ready[0]);
}

HeldOpenBy::~HeldOpenBy() {
  // A kill with -1 or 0 would reach many processes instead of one child.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

// Opens the file the child's descriptor refers to, even if it has since been renamed or removed,
// and reads it from the start. Gives "" if it cannot be opened.
std::string HeldOpenBy::Reads() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd_));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// In seconds, negative if later is in fact the older. A file system that records no birth time
// gives the time of the last write instead.
double MadeAfter(const fs::path& earlier, const fs::path& later) {
  auto born = [](const fs::path& path) {
    struct statx st {};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &st) != 0) {
      throw std::runtime_error("statx " + path.string() + ": " + std::strerror(errno));
    }
    const statx_timestamp& at = (st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime : st.stx_mtime;
    return static_cast<double>(at.tv_sec) + at.tv_nsec / 1e9;
  };
  return born(later) - born(earlier);
}

// Counts distinct processes, not descriptors, and starts afresh each round, so they must be found
// holding the file in one and the same scan. file has to be the absolute path without symlinks, as
// /proc shows it.
void UntilHeldOpenBy(const fs::path& file, size_t processes, int guard_s) {
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(guard_s);
  std::set<std::string> holders;
  while (holders.size() < processes) {
    if (std::chrono::steady_clock::now() > guard) {
      throw std::runtime_error(std::to_string(holders.size()) + " processes held " + file.string() +
                               " open, not " + std::to_string(processes));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    holders.clear();
    std::error_code failed;
    for (const auto& process : fs::directory_iterator("/proc", failed)) {
      const std::string pid = process.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code gone;
      for (const auto& fd : fs::directory_iterator(process.path() / "fd", gone)) {
        std::error_code unread;
        if (fs::read_symlink(fd.path(), unread) == file) holders.insert(pid);
      }
    }
  }
}

}  // namespace vantle::testing
