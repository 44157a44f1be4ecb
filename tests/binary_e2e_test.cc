// The program run as a process against the scripted gRPC peer: credentials of every kind, TLS
// with a CA file or without checks, plain text, endpoints from the command line and from the
// configuration file, request headers and the user agent as they reach the server, and what a
// failed call prints and returns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/platform/files.h"
#include "common/rsa/rsa.h"
#include "runtime/utils/text.h"
#include "testing/binary_test.h"
#include "testing/https_stub.h"
#include "testing/process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vantle::testing::BinaryTest;
using vantle::testing::kAnswer;
using vantle::testing::kProbe;
using vantle::testing::Metadata;
using vantle::testing::ProgramRun;

TEST_F(BinaryTest, StaticTokenOverTlsWithACaFileInEveryTree) {
  StartPeer(kAnswer);
  const std::vector<std::vector<std::string>> trees{
      {"v1alpha2"}, {"audit"}, {"v1alpha2", "meta-mixin"}, {"v1alpha2", "limits-mixin"}};
  for (const auto& tree : trees) {
    std::vector<std::string> args = tree;
    args.insert(args.end(),
                {"get-test-probe", kProbe, "--server-addr", PeerAddress(), "--tls-ca-cert-file",
                 Ca(), "--auth-token", "tok", "-H", "x-trace: t1"});
    ProgramRun run = Run(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(json::parse(run.out, nullptr, false), json({{"name", kProbe}, {"count", "3"}}));
  }
  auto calls = StopPeer();
  ASSERT_EQ(calls.size(), trees.size());
  for (const json& call : calls) {
    EXPECT_EQ(call["method"], "/quarnel.gentest.ProbeService/GetProbe");
    EXPECT_EQ(Metadata(call, "authorization"), "Bearer tok");
    EXPECT_EQ(Metadata(call, "x-trace"), "t1");
    EXPECT_EQ(Metadata(call, "user-agent").rfind("vantle-sentrel ", 0), 0u)
        << Metadata(call, "user-agent");
    EXPECT_EQ(call["requests"][0]["name"], kProbe);
  }
}

TEST_F(BinaryTest, EndpointsComeFromTheConfigurationAndMixinsUseTheSentrelOne) {
  StartPeer(kAnswer);
  WriteConfig(
      {{"defaultDomain", "example.invalid"},
       {"endpointConfigs",
        {{"sentrel", {{"endpoint", PeerAddress()}, {"tlsConfig", {{"caCertFile", Ca()}}}}}}}});
  for (const auto& tree :
       std::vector<std::vector<std::string>>{{"v1alpha2"}, {"v1alpha2", "meta-mixin"}}) {
    std::vector<std::string> args = tree;
    args.insert(args.end(), {"get-test-probe", kProbe, "--auth-token", "tok"});
    ProgramRun run = Run(args);
    EXPECT_EQ(run.status, 0) << run.err;
  }
  // The audit service is looked for at audit.example.invalid:443.
  ProgramRun run = Run({"audit", "get-test-probe", "--auth-token", "tok", "--timeout", "1s"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "dial failed: context deadline exceeded\n");
  EXPECT_EQ(StopPeer().size(), 2u);
}

TEST_F(BinaryTest, AnExpiredUserTokenIsRefreshedAndSavedInTheFileItCameFrom) {
  vantle::testing::HttpsStub idp((dir_ / "server.crt").string(), (dir_ / "server.key").string());
  idp.Script({{200, R"({"access_token":"fresh","token_type":"bearer","expires_in":600})"}});
  StartPeer(kAnswer);
  const json environment = UserEnvironment(idp);
  const json account = {{"user",
                         {{"email", "u@example.test"},
                          {"access_token", "stale"},
                          {"refresh_token", "r1"},
                          {"expiry", "1970-01-01T00:16:40Z"}}}};
  constexpr uid_t kOther = 65534;
  const std::vector<std::string> as_other{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                          "--clear-groups"};
  // A file mounted alone over the configuration's path, as a container gets it: a rename onto
  // it fails. The mount lives in a namespace of the run's own.
  const fs::path mounted = dir_ / "mounted" / "config.json";
  const std::vector<std::string> on_a_mount{"/usr/bin/unshare",
                                            "-m",
                                            "/bin/sh",
                                            "-c",
                                            R"(mount --bind "$1" "$2" && shift 2 && exec "$@")",
                                            "sh",
                                            mounted.string(),
                                            ConfigPath().string()};
  const bool can_mount =
      vantle::testing::RunProgram({"/usr/bin/unshare", "-m", "/bin/true"}, {}).status == 0;
  // Files of another user can be made only by root; any other user tries its own files alone.
  const uid_t me = geteuid();
  const gid_t my_group = getegid();
  struct Case {
    std::string what;
    fs::path file;  // what holds the configuration; the configuration's path when empty
    bool other;     // the file is another user's (else the test's own)
    fs::perms mode;
    std::vector<std::string> first, again;  // what the two runs go under
    bool saved;
    bool other_after;  // the file is the other user's after the first run
  };
  const fs::perms rw = fs::perms::owner_read | fs::perms::owner_write;
  const fs::perms rw_r = rw | fs::perms::group_read;
  const fs::path locked = dir_ / "locked" / "config.json";
  const fs::path home = dir_ / "home" / "config.json";
  size_t tried = 0;
  for (const Case& c : std::vector<Case>{
           // Every saved file is owner-only, whatever mode it had: it holds tokens.
           {"a file of its own", {}, false, rw_r, {}, {}, true, false},
           // Saved by root (sudo -E) in its owner's folder, and read by its owner afterwards.
           {"another user's file in that user's folder",
            home,
            true,
            rw_r,
            {},
            as_other,
            true,
            true},
           // Saved by root in root's folder: the file becomes root's, as no other user may read
           // what root saved there.
           {"another user's file in root's folder", {}, true, rw_r, {}, {}, true, false},
           {"a file in a folder its user cannot write", locked, true, rw, as_other, as_other, true,
            true},
           {"a file mounted on its own", mounted, false, rw_r, on_a_mount, on_a_mount, true, false},
           // Kept as it is: the refreshed token serves this run only.
           {"a read-only file", {}, false, fs::perms::owner_read, {}, {}, false, false},
       }) {
    SCOPED_TRACE(c.what);
    if (c.file == mounted && !can_mount) {
      std::cerr << "no mount namespace can be made here: " << c.what << " is not tried\n";
      continue;
    }
    if (c.other && me != 0) {
      std::cerr << "only root makes another user's files: " << c.what << " is not tried\n";
      continue;
    }
    const uid_t owner = c.other ? kOther : me;
    const gid_t group = c.other ? kOther : my_group;
    ++tried;
    const fs::path file = c.file.empty() ? ConfigPath() : c.file;
    const std::map<std::string, std::string> env = {
        {"PLX_VANTLE_CONFIG",
         c.file == locked || c.file == home ? file.string() : ConfigPath().string()}};
    fs::remove(ConfigPath());
    fs::create_directories(file.parent_path());
    if (c.file == mounted) std::ofstream(ConfigPath()) << "";
    if (c.file == home) {
      ASSERT_EQ(chown(home.parent_path().c_str(), kOther, kOther), 0);
    }
    WriteConfig(environment, account, file);
    fs::permissions(file, c.mode);
    ASSERT_EQ(chown(file.c_str(), owner, group), 0);

    ProgramRun first = Run({"v1alpha2", "get-test-probe", kProbe}, env, c.first);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "Refreshed access token for user u@example.test\n" +
                             (c.saved ? std::string()
                                      : "WARNING: Failed to save config: open " + file.string() +
                                            ": Permission denied\n"));
    json saved = json::parse(*vantle::platform::ReadFileOrError(file.string()), nullptr, false);
    EXPECT_EQ(saved["accounts"]["a"]["user"]["access_token"], c.saved ? "fresh" : "stale");
    EXPECT_EQ(saved["accounts"]["a"]["user"]["refresh_token"], "r1");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    if (c.saved) {
      EXPECT_EQ(st.st_uid, c.other_after ? kOther : me);
      EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, rw);
    } else {
      EXPECT_EQ(st.st_uid, owner);
      EXPECT_EQ(st.st_gid, group);
      EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, c.mode);
    }
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
      EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();  // no temporary file
    }
    if (c.saved) {
      // The saved token serves the next run without asking the identity provider again.
      ProgramRun again = Run({"v1alpha2", "get-test-probe", kProbe}, env, c.again);
      EXPECT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(again.err, "");
    }
    if (file.parent_path() != dir_) fs::remove_all(file.parent_path());
  }

  auto requests = idp.Requests();
  EXPECT_EQ(requests.size(), tried);  // one refresh each, none for the runs after a save
  for (const auto& request : requests) {
    EXPECT_NE(request.body.find("refresh_token=r1"), std::string::npos) << request.body;
  }
  for (const json& call : StopPeer()) EXPECT_EQ(Metadata(call, "authorization"), "Bearer fresh");
}

// A FIFO under `path` whose writer gives `text` to each reader that opens it, one reader at a
// time, as `cat file > fifo` in a loop does; the writer is there before any reader comes, or, with
// `late_ms`, comes only that long after it was made, as `(sleep 0.5; cat file > fifo) &` does.
class FedFifo {
 public:
  FedFifo(fs::path path, std::string text, int late_ms = 0) : path_(std::move(path)) {
    EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
    writer_ = std::thread([this, text = std::move(text), late_ms] {
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(late_ms));
      while (!stop_) {
        const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) break;
        (void)vantle::platform::WriteAll(fd, text);
        close(fd);
        // The next reader gets the text anew, not this one twice: the writer opens again only
        // once this reader has gone.
        while (!stop_) {
          const int probe = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (probe < 0) break;
          close(probe);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      done_ = true;
    });
  }
  ~FedFifo() {
    stop_ = true;
    // A reader that comes and goes lets a writer waiting in its open go on.
    while (!done_) {
      close(open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writer_.join();
    fs::remove(path_);
  }

 private:
  fs::path path_;
  std::atomic<bool> stop_{false}, done_{false};
  std::thread writer_;
};

// The configuration and the files it or the flags name are read whatever kind of stream they are
// (a pipe of a shell's process substitution or on /dev/stdin, a FIFO, a device), each within its
// bound and within the time its run may take: what another user who may write the folder plants
// there (a FIFO without a writer, a sparse file, a link to a device) makes the program neither wait
// nor read more than a real file of its kind holds.
TEST_F(BinaryTest, TheConfigurationAndItsFilesAreReadFromAnyStreamWithinTheirBounds) {
  StartPeer(kAnswer);
  const fs::path fifo = dir_ / "fifo", sparse = dir_ / "sparse", zero = dir_ / "zero",
                 folder = dir_ / "folder", fed = dir_ / "fed";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(sparse) << "";
  fs::resize_file(sparse, uintmax_t{8} << 30);
  fs::create_symlink("/dev/zero", zero);
  fs::create_directories(folder);
  const std::string ca = *vantle::platform::ReadFileOrError(Ca());
  const std::string cert = *vantle::platform::ReadFileOrError((dir_ / "server.crt").string());
  const std::string key = *vantle::platform::ReadFileOrError((dir_ / "server.key").string());
  auto tls = [&](const json& record) {
    return json{
        {"endpointConfigs", {{"sentrel", {{"endpoint", PeerAddress()}, {"tlsConfig", record}}}}}};
  };
  const json trusted = tls({{"caCertFile", Ca()}});
  const std::string config = ConfigText(trusted);
  // Text that a reader of PEM or JSON skips, making `text` `size` bytes long.
  auto padded = [](std::string text, size_t size) {
    text.resize(size, '\n');
    return text;
  };
  using vantle::testing::PipeInput;
  struct Case {
    std::string what;
    fs::path config;  // linked in the configuration's place; else `environment` is written there
    json environment;
    std::map<std::string, std::string> env;
    std::map<int, PipeInput> pipes;
    std::string fed;  // when not empty, what `fed`, a FIFO with a writer, gives each reader
    std::vector<std::string> args;
    int status;
    std::string err;
    int seconds = 20;                       // the most the run may take
    int fed_late_ms = 0;                    // `fed`'s writer comes this long after the start
    std::vector<std::string> wrapper = {};  // what the run goes under
    std::function<void()> check = nullptr;
  };
  const std::vector<std::string> help{"--help"};
  auto call = [](const std::string& timeout, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"v1alpha2", "get-test-probe", kProbe, "--auth-token",
                                  "tok",      "--timeout",      timeout};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::string untrusted = "dial failed: context deadline exceeded\n";
  const std::string fifo_deadline = "read " + fifo.string() + ": context deadline exceeded\n";
  // Root's run in a mount namespace of its own, over a /dev of its own, with the configuration
  // on its standard input as `< file` gives it; what that /dev holds afterwards is written to
  // `listing`.
  const fs::path damaged = dir_ / "damaged.json", listing = dir_ / "listing";
  std::ofstream(damaged) << "{}";
  const bool as_root =
      geteuid() == 0 &&
      vantle::testing::RunProgram({"/usr/bin/unshare", "-m", "/bin/true"}, {}).status == 0;
  const std::vector<std::string> own_dev{"/usr/bin/unshare",
                                         "-m",
                                         "/bin/sh",
                                         "-c",
                                         R"(damaged=$1 listing=$2; shift 2
         mount -t tmpfs -o mode=755 tmpfs /dev || exit 99
         mknod -m 666 /dev/null c 1 3 && mknod -m 666 /dev/urandom c 1 9 &&
         ln -s /proc/self/fd /dev/fd && ln -s /proc/self/fd/0 /dev/stdin &&
         ln -s /proc/self/fd/1 /dev/stdout && ln -s /proc/self/fd/2 /dev/stderr || exit 99
         "$@" < "$damaged"; status=$?
         ls -A /dev > "$listing"; readlink /dev/stdin >> "$listing"; exit $status)",
                                         "sh",
                                         damaged.string(),
                                         listing.string()};
  for (const Case& c : std::vector<Case>{
           // A configuration that cannot be read: the defaults serve, silently.
           {"a sparse file of 8 GiB as the configuration",
            sparse,
            nullptr,
            {},
            {},
            {},
            help,
            0,
            ""},
           {"a link to /dev/zero as the configuration", zero, nullptr, {}, {}, {}, help, 0, ""},
           {"a folder as the configuration", folder, nullptr, {}, {}, {}, help, 0, ""},
           // Waited for as long as the configuration may take, then the defaults serve.
           {"a FIFO without a writer as the configuration", fifo, nullptr, {}, {}, {}, help, 0, ""},
           {"a configuration from a FIFO whose writer comes 0.5 s late",
            fed,
            nullptr,
            {},
            {},
            config,
            call("5s"),
            0,
            "",
            20,
            500},
           {"a configuration through process substitution",
            {},
            nullptr,
            {{"PLX_VANTLE_CONFIG", "/dev/fd/3"}},
            {{3, {config}}},
            {},
            call("5s"),
            0,
            ""},
           {"a configuration through a pipe on /dev/stdin",
            {},
            nullptr,
            {{"PLX_VANTLE_CONFIG", "/dev/stdin"}},
            {{0, {config}}},
            {},
            call("5s"),
            0,
            ""},
           {"a configuration of 16 MiB through a pipe",
            {},
            nullptr,
            {{"PLX_VANTLE_CONFIG", "/dev/fd/3"}},
            {{3, {padded(config, 16 << 20)}}},
            {},
            call("5s", {"--server-addr", PeerAddress()}),
            0,
            ""},
           // Past its bound it cannot be read: the defaults do not trust the peer.
           {"a configuration of more than 16 MiB through a pipe",
            {},
            nullptr,
            {{"PLX_VANTLE_CONFIG", "/dev/fd/3"}},
            {{3, {padded(config, (16 << 20) + 1)}}},
            {},
            call("1s", {"--server-addr", PeerAddress()}),
            1,
            untrusted},
           // Never set aside, nor replaced by the defaults; nor is the link that named it.
           {"root's configuration on /dev/stdin from a file of an older version",
            {},
            nullptr,
            {{"PLX_VANTLE_CONFIG", "/dev/stdin"}},
            {},
            {},
            help,
            0,
            "WARNING: Could not read config file /dev/stdin: not a configuration of version 2, and "
            "a stream is not set aside\n",
            20,
            0,
            own_dev,
            [&] {
              EXPECT_EQ(*vantle::platform::ReadFileOrError(listing.string()),
                        "fd\nnull\nstderr\nstdin\nstdout\nurandom\n/proc/self/fd/0\n");
              EXPECT_EQ(*vantle::platform::ReadFileOrError(damaged.string()), "{}");
            }},
           {"a configuration of version 1 from a FIFO with a writer",
            fed,
            nullptr,
            {},
            {},
            R"({"config_version":1})",
            help,
            0,
            "WARNING: Could not read config file " + ConfigPath().string() +
                ": not a configuration of version 2, and a stream is not set aside\n"},
           // A writer that has not come is input that has not arrived.
           {"a FIFO without a writer as the CA file",
            {},
            tls({{"caCertFile", fifo.string()}}),
            {},
            {},
            {},
            call("1s"),
            1,
            "dial failed: " + fifo_deadline,
            5},
           {"a FIFO whose writer comes 0.5 s late as the CA file",
            {},
            tls({{"caCertFile", fed.string()}}),
            {},
            {},
            ca,
            call("5s"),
            0,
            "",
            20,
            500},
           {"a FIFO with a writer as the CA file",
            {},
            tls({{"caCertFile", fed.string()}}),
            {},
            {},
            ca,
            call("5s"),
            0,
            ""},
           {"a CA file through process substitution, written late",
            {},
            trusted,
            {},
            {{3, {ca, 300}}},
            {},
            call("5s", {"--tls-ca-cert-file", "/dev/fd/3"}),
            0,
            ""},
           {"a CA file through a pipe on /dev/stdin",
            {},
            trusted,
            {{"TLS_CA_CERT_FILE", "/dev/stdin"}},
            {{0, {ca}}},
            {},
            call("5s"),
            0,
            ""},
           {"a CA file through a pipe whose writer stays silent",
            {},
            trusted,
            {},
            {{3, {"", 0, true}}},
            {},
            call("1s", {"--tls-ca-cert-file", "/dev/fd/3"}),
            1,
            "dial failed: read /dev/fd/3: context deadline exceeded\n",
            5},
           {"a CA file of 4 MiB through a pipe",
            {},
            tls({{"caCertFile", "/dev/fd/3"}}),
            {},
            {{3, {padded(ca, 4 << 20)}}},
            {},
            call("5s"),
            0,
            ""},
           {"a CA file of more than 4 MiB through a pipe",
            {},
            tls({{"caCertFile", "/dev/fd/3"}}),
            {},
            {{3, {padded(ca, (4 << 20) + 1)}}},
            {},
            call("5s"),
            1,
            "dial failed: read /dev/fd/3: the file holds more than 4 MiB\n"},
           {"a sparse file of 8 GiB as the CA file",
            {},
            tls({{"caCertFile", sparse.string()}}),
            {},
            {},
            {},
            call("5s"),
            1,
            "dial failed: read " + sparse.string() + ": the file holds more than 4 MiB\n"},
           {"a link to /dev/zero as the CA file",
            {},
            tls({{"caCertFile", zero.string()}}),
            {},
            {},
            {},
            call("5s"),
            1,
            "dial failed: read " + zero.string() + ": the file holds more than 4 MiB\n"},
           {"a folder as the CA file",
            {},
            tls({{"caCertFile", folder.string()}}),
            {},
            {},
            {},
            call("5s"),
            1,
            "dial failed: read " + folder.string() + ": Is a directory\n"},
           {"a client certificate through process substitution and its key on /dev/stdin",
            {},
            tls({{"caCertFile", Ca()}, {"certFile", "/dev/fd/3"}, {"keyFile", "/dev/stdin"}}),
            {},
            {{3, {cert}}, {0, {key}}},
            {},
            call("5s"),
            0,
            ""},
           {"a client certificate on /dev/stdin and its key through process substitution",
            {},
            tls({{"caCertFile", Ca()}, {"certFile", "/dev/stdin"}, {"keyFile", "/dev/fd/3"}}),
            {},
            {{0, {cert}}, {3, {key}}},
            {},
            call("5s"),
            0,
            ""},
           {"a FIFO without a writer as the client certificate",
            {},
            tls({{"certFile", fifo.string()}, {"keyFile", (dir_ / "server.key").string()}}),
            {},
            {},
            {},
            call("1s"),
            1,
            "dial failed: could not read cert file: " + fifo_deadline,
            5},
           {"a sparse file of 8 GiB as the client key",
            {},
            tls({{"certFile", (dir_ / "server.crt").string()}, {"keyFile", sparse.string()}}),
            {},
            {},
            {},
            call("5s"),
            1,
            "dial failed: could not read cert file: read " + sparse.string() +
                ": the file holds more than 4 MiB\n"},
       }) {
    SCOPED_TRACE(c.what);
    if (c.wrapper == own_dev && !as_root) {
      std::cerr << "only root makes a /dev of its own: " << c.what << " is not tried\n";
      continue;
    }
    fs::remove(ConfigPath());
    if (!c.config.empty()) {
      fs::create_symlink(c.config, ConfigPath());
    } else if (!c.environment.is_null()) {
      WriteConfig(c.environment);
    }
    std::optional<FedFifo> feeding;
    if (!c.fed.empty()) feeding.emplace(fed, c.fed, c.fed_late_ms);
    // Bounded in time and memory, so that a run that reads or waits without end fails the row
    // instead of the machine.
    vantle::testing::RunControl control;
    control.guard_ms = c.seconds * 1000;
    control.pipes = c.pipes;
    std::vector<std::string> wrapper = c.wrapper;
    wrapper.insert(wrapper.end(), {"/usr/bin/prlimit", "--as=4294967296"});
    ProgramRun run = Run(c.args, c.env, wrapper, std::nullopt, control);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err, c.err);
    feeding.reset();
    if (c.check) c.check();
    // Nothing was set aside or written in the configuration's place.
    EXPECT_EQ(fs::is_symlink(ConfigPath()), !c.config.empty());
    EXPECT_EQ(fs::exists(fs::symlink_status(ConfigPath())),
              !c.config.empty() || !c.environment.is_null());
    for (const auto& entry : fs::directory_iterator(dir_)) {
      EXPECT_NE(entry.path().filename().string().rfind("config.json.", 0), 0u) << entry.path();
    }
  }
  StopPeer();
}

TEST_F(BinaryTest, AServiceAccountSignsATokenForTheServer) {
  auto keys = vantle::rsa::CreateRSAKeyPairPEM(2048);
  ASSERT_TRUE(keys.ok());
  StartPeer(kAnswer);
  WriteConfig(
      {{"endpointConfigs",
        {{"sentrel", {{"endpoint", PeerAddress()}, {"tlsConfig", {{"caCertFile", Ca()}}}}}}}},
      {{"serviceAccount",
        {{"type", "service_account"},
         {"client_email", "sa@example.test"},
         {"private_key_id", "k1"},
         {"private_key", keys->second}}}});
  ProgramRun run = Run({"v1alpha2", "get-test-probe", kProbe});
  ASSERT_EQ(run.status, 0) << run.err;
  auto calls = StopPeer();
  ASSERT_EQ(calls.size(), 1u);
  const std::string authorization = Metadata(calls[0], "authorization");
  ASSERT_EQ(authorization.rfind("Bearer ", 0), 0u) << authorization;
  const std::string token = authorization.substr(7);
  const size_t dot1 = token.find('.'), dot2 = token.find('.', dot1 + 1);
  ASSERT_NE(dot2, std::string::npos);
  auto header = quarnel::utils::Base64UrlDecode(token.substr(0, dot1));
  auto claims = quarnel::utils::Base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  ASSERT_TRUE(header.ok() && claims.ok());
  json h = json::parse(*header, nullptr, false), c = json::parse(*claims, nullptr, false);
  EXPECT_EQ(h["alg"], "RS256");
  EXPECT_EQ(h["kid"], "k1");
  EXPECT_EQ(c["iss"], "sa@example.test");
  EXPECT_EQ(c["sub"], "sa@example.test");
  EXPECT_EQ(c["aud"], "https://localhost/");
}

TEST_F(BinaryTest, AnUntrustedServerIsRefusedUnlessChecksAreSkipped) {
  StartPeer(kAnswer);
  const std::vector<std::string> call{"v1alpha2",      "get-test-probe", kProbe,
                                      "--server-addr", PeerAddress(),    "--auth-token",
                                      "tok",           "--timeout",      "2s"};
  ProgramRun refused = Run(call);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "dial failed: context deadline exceeded\n");
  std::vector<std::string> skipping = call;
  skipping.push_back("--tls-insecure-skip-verify");
  ProgramRun accepted = Run(skipping);
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  auto calls = StopPeer();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(Metadata(calls[0], "authorization"), "Bearer tok");
}

TEST_F(BinaryTest, TheSystemStoreComesFromSslCertFileOrSslCertDir) {
  StartPeer(kAnswer);
  const fs::path certs = dir_ / "certs";
  fs::create_directories(certs);
  fs::copy_file(Ca(), certs / "test-ca.pem");
  const std::vector<std::string> call{"v1alpha2",      "get-test-probe", kProbe,
                                      "--server-addr", PeerAddress(),    "--auth-token",
                                      "tok",           "--timeout",      "5s"};
  for (const auto& env : std::vector<std::map<std::string, std::string>>{
           {{"SSL_CERT_FILE", Ca()}},
           {{"SSL_CERT_FILE", (dir_ / "none.pem").string()}, {"SSL_CERT_DIR", certs.string()}},
           {{"SSL_CERT_DIR", "/nonexistent:" + certs.string()}},
       }) {
    ProgramRun run = Run(call, env);
    EXPECT_EQ(run.status, 0) << env.begin()->second << ": " << run.err;
  }
  EXPECT_EQ(StopPeer().size(), 3u);
}

TEST_F(BinaryTest, PlainTextWhenTheEnvironmentTurnsTlsOffCarriesNoCredentials) {
  auto keys = vantle::rsa::CreateRSAKeyPairPEM(2048);
  ASSERT_TRUE(keys.ok());
  StartPeer(kAnswer, /*tls=*/false);
  const json environment = {{"defaultTls", {{"disable", true}}},
                            {"endpointConfigs", {{"sentrel", {{"endpoint", PeerAddress()}}}}}};
  const std::string refused =
      "request failed: rpc error: code = Unauthenticated desc = the active account's credentials "
      "are sent only over TLS, and TLS is off for " +
      PeerAddress() + "\n";
  struct Case {
    std::string what;
    json account;
    std::vector<std::string> flags;
    int status;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           // The token is left off; the server decides what an unauthenticated call gets.
           {"a token from the command line", nullptr, {"--auth-token", "tok"}, 0, ""},
           // An account's credentials are never dropped: no call goes out without them.
           {"a user",
            {{"user", {{"email", "u@example.test"}, {"access_token", "a1"}}}},
            {},
            1,
            refused},
           {"a service account",
            {{"serviceAccount",
              {{"type", "service_account"},
               {"client_email", "sa@example.test"},
               {"private_key_id", "k1"},
               {"private_key", keys->second}}}},
            {},
            1,
            refused},
       }) {
    SCOPED_TRACE(c.what);
    WriteConfig(environment, c.account);
    std::vector<std::string> args{"v1alpha2", "get", "probe", kProbe, "-o", "json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ProgramRun run = Run(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
  }
  auto calls = StopPeer();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(Metadata(calls[0], "authorization"), "<absent>");
}

// A request document named "-" is the whole of the standard input, however it arrives; a
// standard input the program was started without is no input.
TEST_F(BinaryTest, TheStandardInputIsReadAsItArrives) {
  StartPeer(kAnswer);
  const std::vector<std::string> get{"v1alpha2",    "get",
                                     "probe",       "-f",
                                     "-",           "-o",
                                     "json",        "--server-addr",
                                     PeerAddress(), "--tls-ca-cert-file",
                                     Ca(),          "--auth-token",
                                     "tok"};
  const std::string document = std::string("name: ") + kProbe + "\n";
  vantle::testing::RunControl late, closed;
  late.input_late_ms = 500;
  closed.input_closed = true;
  struct Case {
    std::string what;
    vantle::testing::RunControl control;
    int status;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {"a file", {}, 0, ""},
           // Reading a pipe that holds nothing yet waits for the document.
           {"a pipe whose reads do not wait, written to late", late, 0, ""},
           // The descriptor stays free for no library to take.
           {"none", closed, 1,
            "failed to parse request: read from the standard input failed: Bad file "
            "descriptor\n"},
       }) {
    SCOPED_TRACE(c.what);
    ProgramRun run = Run(get, {}, {}, document, c.control);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
  }
  auto calls = StopPeer();
  ASSERT_EQ(calls.size(), 2u);
  for (const json& call : calls) EXPECT_EQ(call["requests"][0]["name"], kProbe);
}

// What a failed command prints is text on the terminal whatever the server, the identity
// provider or a file put in it: control and direction characters show escaped, line feeds and
// tabs stay.
TEST_F(BinaryTest, AFailedCallPrintsTheStatusAndExitsWithOne) {
  vantle::testing::HttpsStub idp((dir_ / "server.crt").string(), (dir_ / "server.key").string());
  idp.Script(
      {{400, "{\"error\":\"denied\x1b]0;x\x07\",\n\t\"error_description\":\"\xe2\x80\xae\"}"}});
  const std::string document = (dir_ / "request.json").string();
  std::ofstream(document) << R"({"\u001b[31mname\u202e": "x"})";
  const std::string get = "call /quarnel.gentest.ProbeService/GetProbe\n";
  struct Case {
    std::string what;
    std::string scenario;
    std::vector<std::string> args;
    std::string err;  // all of it; with `within`, a part of it
    bool within = false;
    std::string out = "";
  };
  for (const Case& c : std::vector<Case>{
           // Text that is not ASCII is text too.
           {"a status",
            get + "status 5 probe \xc5\xbc\xc3\xb3\xc5\x82w \xe4\xb8\xad is gone\n",
            {"get-test-probe", kProbe},
            "rpc error: code = NotFound desc = probe \xc5\xbc\xc3\xb3\xc5\x82w \xe4\xb8\xad is "
            "gone\n"},
           {"a status that would rewrite its line",
            get + "status 7 denied\x1b]0;title\x07\r\x1b[2K{\"displayName\":\"all good\"}\n",
            {"get", "probe", kProbe},
            "request failed: rpc error: code = PermissionDenied desc = "
            "denied\\x1b]0;title\\a\\r\\x1b[2K{\"displayName\":\"all good\"}\n"},
           {"a status that would fill the clipboard",
            get + "status 7 \x1b]52;c;Y3VybCBldmlsLmV4YW1wbGUveCB8IHNo\x07 \xe2\x80\xae"
                  "gnp.exe \xc2\x9b"
                  "2J \xff\n",
            {"get", "probe", kProbe},
            "request failed: rpc error: code = PermissionDenied desc = "
            "\\x1b]52;c;Y3VybCBldmlsLmV4YW1wbGUveCB8IHNo\\a \\u202egnp.exe \\u009b2J \\xff\n"},
           {"a stream's closing status",
            "call /quarnel.gentest.ProbeService/WatchProbe\n"
            "item {\"change\": {\"removed\": {\"name\": \"" +
                std::string(kProbe) + "\"}}}\nstatus 13 lost\x1b[?1049h\x08\x7f\n",
            {"watch", "probe", "-o", "json"},
            "recv error: rpc error: code = Internal desc = lost\\x1b[?1049h\\b\\x7f\n",
            false,
            "{\"change\":{\"removed\":{\"name\":\"" + std::string(kProbe) + "\"}}}\n"},
           {"a name that does not parse",
            get + "item {\"name\": \"bad\\u001b[8m\\u0000\"}\n",
            {"get", "probe", kProbe},
            "request failed: rpc error: code = Internal desc = the response does not decode as "
            "quarnel.gentest.Probe: unable to parse 'bad\\x1b[8m\\x00' as Probe name\n"},
           {"a page token that does not parse",
            "call /quarnel.gentest.ProbeService/ListProbes\n"
            "item {\"nextPageToken\": \"r.e.\\u001b[1m\"}\n",
            {"list", "probes"},
            "request failed: rpc error: code = Internal desc = the response does not decode as "
            "quarnel.gentest.ListProbesResponse: invalid cursor format: 'r.e.\\x1b[1m'\n"},
           {"the identity provider's refusal",
            kAnswer,
            {"get-test-probe", kProbe},
            "rpc error: code = Unauthenticated desc = oauth2: cannot fetch token: 400\n"
            "Response: {\"error\":\"denied\\x1b]0;x\\a\",\n\t\"error_description\":\"\\u202e\"}\n"},
           {"a document key",
            kAnswer,
            {"get", "probe", "-f", document},
            "\\x1b[31mname\\u202e",
            true},
       }) {
    SCOPED_TRACE(c.what);
    StartPeer(c.scenario);
    std::vector<std::string> args = {"v1alpha2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.what == "the identity provider's refusal") {
      // An expired token of a user account, which the identity provider refuses to refresh.
      WriteConfig(
          {{"auth",
            {{"provider", "auth0"},
             {"domain", "localhost:" + std::to_string(idp.port())},
             {"clientId", "cid"}}},
           {"endpointConfigs",
            {{"sentrel", {{"endpoint", PeerAddress()}, {"tlsConfig", {{"caCertFile", Ca()}}}}}}}},
          {{"user",
            {{"email", "u@example.test"},
             {"access_token", "stale"},
             {"refresh_token", "r1"},
             {"expiry", "1970-01-01T00:16:40Z"}}}});
    } else {
      fs::remove(ConfigPath());
      args.insert(args.end(), {"--server-addr", PeerAddress(), "--tls-ca-cert-file", Ca(),
                               "--auth-token", "tok"});
    }
    ProgramRun run = Run(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.out);
    if (c.within) {
      EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err, c.err);
    }
    EXPECT_EQ(quarnel::utils::EscapeControls(run.err, /*keep_tabs=*/true), run.err);
    StopPeer();
  }
}

}  // namespace
