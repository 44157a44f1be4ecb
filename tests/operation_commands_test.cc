// The Sentrel tree of the program as users run it, against the scripted peer: every operation
// on a probe and every leaf bound to no resource, run once from a table of their methods; streams
// that end with CANCELLED, and large ones read slowly; the hand-written agent-log and capture
// commands; the flags of the operation requests; and the tree's leaves against the list of the
// commands the Sentrel services make.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "runtime/client/registry.h"
#include "runtime/clipb/method_command.h"
#include "schemas.h"
#include "testing/delay_proxy.h"
#include "testing/https_stub.h"
#include "testing/tree_test.h"

namespace {

namespace fs = std::filesystem;
namespace qc = quarnel::clipb;
using nlohmann::json;
using vantle::testing::At;
using vantle::testing::HelpCommands;
using vantle::testing::ProgramRun;

const std::string kProbe = "projects/a/regions/r/probes/x";

class OperationCommandsTest : public vantle::testing::TreeTest {
 protected:
  OperationCommandsTest() : TreeTest(VANTLE_PATH, {"v1alpha2"}, "sentrel") {}
  static void SetUpTestSuite() { quarnel::generated::RegisterAll(); }
  void SetUp() override {
    TreeTest::SetUp();
    fs::create_directories(dir_ / "out");
  }

  // The path of a file of the folder "out", where the captures go.
  std::string Out(const std::string& name) const { return (dir_ / "out" / name).string(); }
  std::string Read(const std::string& name) const {
    std::ifstream in(Out(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(Out(name), std::ios::binary) << content;
  }
  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_ / "out")) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // Runs the tree's `args` as a user would, until the file `name` of the folder "out" holds
  // `arrived`, and then sends `signal`: the signal that ended the program, or 0.
  int Interrupted(int signal, std::vector<std::string> args, const std::string& name,
                  const std::string& arrived) {
    args.insert(args.begin(), {VANTLE_PATH, "v1alpha2"});
    std::vector<std::string> env{"HOME=" + dir_.string(),
                                 "PLX_VANTLE_CONFIG=" + (dir_ / "config.json").string(),
                                 "AUTH_TOKEN=tok"};
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // Started as a shell starts a command in the foreground, both signals at their defaults: the
    // supervisor starts every program with every signal at its default and none blocked.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto process = vantle::testing::SupervisedProcess::Start(args, envp.data(), &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (process == nullptr) return 0;
    for (int i = 0; i < 1000 && Read(name) != arrived; ++i) {
      if (process->Wait(10)) return 0;  // ended before it was stopped
    }
    process->Signal(signal);
    process->Wait();
    const int status = process->status();
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
};

// The leaves that the Sentrel services make, as (verb, noun, method); a leaf directly in the tree
// has no verb.
struct Leaf {
  std::string verb, noun, method;
};

// The operations on a probe and the leaves directly in the tree.
std::vector<Leaf> OperationLeaves() {
  return {
      {"bulk-resolve-geo-ip", "probe", "GeoResolverService/BulkResolveGeoIP"},
      {"check-pcap-is-running", "probe", "PcapService/CheckPcapIsRunning"},
      {"get-network-info", "probe", "NetworkInfoService/GetNetworkInfo"},
      {"get-pcap-file-from-agent", "probe", "PcapService/GetPcapFileFromAgent"},
      {"get-pcap-file-info-from-agent", "probe", "PcapService/GetPcapFileInfoFromAgent"},
      {"report-agent-log", "probe", "AgentLogService/ReportAgentLog"},
      {"report-hops", "probe", "HopReportService/ReportHops"},
      {"report-http-metrics", "probe", "HTTPMetricsService/ReportHTTPMetrics"},
      {"report-pcap", "probe", "PcapService/ReportPcap"},
      {"reset-activation", "probe", "ActivationService/ResetActivation"},
      {"resolve-environment", "probe", "GeoResolverService/ResolveEnvironment"},
      {"resolve-geo-ip", "probe", "GeoResolverService/ResolveGeoIP"},
      {"run-dns-query-test", "probe", "DNSQueryTestService/RunDNSQueryTest"},
      {"run-hop-monitor", "probe", "HopMonitorService/RunHopMonitor"},
      {"run-http-test", "probe", "HTTPTestService/RunHTTPTest"},
      {"run-ping-test", "probe", "PingTestService/RunPingTest"},
      {"run-speed-test", "probe", "SpeedTestService/RunSpeedTest"},
      {"send-activation-invitation", "probe", "ActivationService/SendActivationInvitation"},
      {"", "get-agent-logs", "AgentLogService/GetAgentLogs"},
      {"", "get-http-metrics", "HTTPMetricsService/GetHTTPMetrics"},
      {"", "get-hop-reports", "HopReportService/GetHopReports"},
      {"", "get-pcap", "PcapService/GetPcap"},
      {"", "probe-hardware-get", "ProbeHardwareService/ProbeHardwareGet"},
      {"", "probe-hardware-update", "ProbeHardwareService/ProbeHardwareUpdate"},
  };
}

const quarnel::client::MethodDescriptor* MethodOf(const Leaf& leaf) {
  return quarnel::client::FindMethodDescriptor("/ovex.sentrel.v1alpha2." + leaf.method);
}

TEST_F(OperationCommandsTest, EveryOperationRunsItsMethod) {
  std::vector<qc::MethodCommand> commands;
  std::string scenario;
  for (const Leaf& leaf : OperationLeaves()) {
    const quarnel::client::MethodDescriptor* method = MethodOf(leaf);
    ASSERT_NE(method, nullptr) << leaf.method;
    ASSERT_TRUE(qc::HasCommand(*method)) << leaf.method;
    // The capture commands write files; they have tests of their own.
    const std::string& name = method->GetMethodName();
    if (name == "GetPcap" || name == "GetPcapFileFromAgent") continue;
    commands.push_back(qc::DeriveMethodCommand(*method));
    scenario += "call " + method->GetFullMethodName() + "\nitem {}\n";
    if (method->IsServerStream()) scenario += "item {}\n";
  }
  Start(scenario, {{"project", "a"}, {"region", "r"}, {"probe", "x"}});
  for (const qc::MethodCommand& c : commands) {
    std::vector<std::string> args = {c.verb};
    if (!c.noun.empty()) args.push_back(c.noun);
    SCOPED_TRACE(args.size() > 1 ? c.verb + " " + c.noun : c.verb);
    // A positional argument is taken and plays no part.
    args.insert(args.end(), {"ignored", "-o", "json"});
    ProgramRun run = Run(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.kind == qc::RunKind::kStream ? "{}\n{}\n" : "{}\n");
  }
  std::vector<json> metadata;
  auto calls = Calls(&metadata);
  ASSERT_EQ(calls.size(), commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    const qc::MethodCommand& c = commands[i];
    SCOPED_TRACE(c.method->GetMethodName());
    EXPECT_EQ(calls[i].first, c.method->GetMethodName());
    // Every probe the request names is completed from the context's defaults.
    for (const qc::NameSlot& slot : c.names) {
      if (slot.type->GetResourceTypeName().singular == "Probe") {
        EXPECT_EQ(At(calls[i].second, slot.path), kProbe) << slot.path;
      }
    }
    // The hand-written command identifies itself as the program's own leaves do not.
    const std::string agent = metadata[i].value("user-agent", "");
    EXPECT_EQ(
        agent.rfind(c.method->GetMethodName() == "GetAgentLogs" ? "Vantle " : "vantle-sentrel ", 0),
        0u)
        << agent;
  }
}

TEST_F(OperationCommandsTest, StreamsEndAtCancelledWhereAgentLogsFail) {
  Start(R"(call /ovex.sentrel.v1alpha2.PingTestService/RunPingTest
item {"textResponse": "reply 1"}
item {"textResponse": "reply 2"}
status 1 stopped by the probe
call /ovex.sentrel.v1alpha2.AgentLogService/GetAgentLogs
header x-log: 1
item {"logEntries": [{"Time": "2024-05-01T10:00:00Z", "level": "InfoLevel", "payload": "aGVsbG8="}], "nextPageToken": "t1"}
status 1 stopped by the service
call /ovex.sentrel.v1alpha2.AgentLogService/GetAgentLogs
item {"logEntries": [{"payload": "G1syShtdMDtvd25lZAc="}]}
)");
  ProgramRun ping = Run({"run-ping-test", "probe", "--name", kProbe, "--count", "2", "-o", "json"});
  EXPECT_EQ(ping.status, 0) << ping.err;
  EXPECT_EQ(ping.out, "{\"textResponse\":\"reply 1\"}\n{\"textResponse\":\"reply 2\"}\n");

  ProgramRun logs =
      Run({"get-agent-logs", "--probe", kProbe, "-o", "json", "--with-response-headers"});
  EXPECT_EQ(logs.status, 1);
  EXPECT_EQ(logs.out,
            "{\"x-log\":[\"1\"]}\n"
            "{\"logEntries\":[{\"Time\":\"2024-05-01T10:00:00Z\",\"level\":\"InfoLevel\","
            "\"payload\":\"hello\"}],\"nextPageToken\":\"t1\"}\n");
  EXPECT_EQ(logs.err, "recv error: rpc error: code = Canceled desc = stopped by the service\n");

  // A payload that would drive the terminal shows its control characters escaped.
  ProgramRun table = Run({"get-agent-logs", "--probe", kProbe});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out.find('\x1b'), std::string::npos) << table.out;
  EXPECT_EQ(table.out.find('\a'), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("| \"\\033[2J\\033]0;owned\\007\"] |"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find(" LOG ENTRIES "), std::string::npos) << table.out;

  std::vector<json> metadata;
  auto calls = Calls(&metadata);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].second, json({{"name", kProbe}, {"count", 2}}));
  EXPECT_EQ(calls[1].second, json({{"probe", kProbe}}));
  EXPECT_EQ(metadata[1].value("user-agent", "").rfind("Vantle ", 0), 0u);
}

// A reader of the FIFO at `path` that waits `pause_ms` after each read (of what the FIFO holds,
// 64 KiB at most), as a slow consumer of a program's output does, counting what it took.
class SlowReader {
 public:
  SlowReader(const std::string& path, int pause_ms)
      : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    thread_ = std::thread([this, pause_ms] {
      std::string buffer(64 << 10, '\0');
      while (fd_ >= 0) {
        const ssize_t n = read(fd_, buffer.data(), buffer.size());
        if (n > 0) {
          taken_ += static_cast<uint64_t>(n);
          std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        } else if (n < 0) {
          pollfd more{fd_, POLLIN, 0};
          poll(&more, 1, 10);  // the writer is there, and has nothing written yet
        } else if (finished_) {
          break;  // no writer any more, and nothing left
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));  // no writer yet
        }
      }
    });
  }
  ~SlowReader() { Finish(); }

  // What was taken, once the run that wrote into the FIFO has ended.
  uint64_t Finish() {
    finished_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return taken_;
  }

 private:
  int fd_;
  std::atomic<bool> finished_{false};
  uint64_t taken_ = 0;
  std::thread thread_;
};

// However slowly the program's output is read, and however far the server is ahead of it, a
// stream whose messages are each within the receive limit arrives whole: what the transport reads
// ahead stays within its memory cap. Whether a transport that reads ahead runs into its cap
// depends on timing, so each stream is read several times at once, over TLS as services are
// reached (where reading ahead ran into the cap in about every other run). A server far away
// streams at the pace of the link, not of one window a round trip: the bound on the time is of an
// order of magnitude only.
TEST_F(OperationCommandsTest, StreamsWithinTheReceiveLimitArriveWholeHoweverSlowlyReadOrFarAway) {
  struct Stream {
    std::string what;
    std::string method;  // of the service answering the stream
    int field;           // of each message, holding its zeros
    uint64_t size;       // of each message's field
    int messages;
    std::vector<std::string> args;  // the capture goes into the FIFO, or else the output does
    bool capture;
    int runs;           // at once, each into a FIFO of its own
    int pause_ms;       // of the reader after each read of the output
    int round_trip_ms;  // to the server
    int within_ms;      // that each run takes at most
  };
  const std::vector<std::string> capture = {"get-pcap-file-from-agent", "--probe", "x"};
  const std::vector<std::string> ping = {"run-ping-test", "probe", "--name", kProbe, "-o", "json"};
  const std::string pcap = "PcapService/GetPcapFileFromAgent";
  const std::vector<Stream> streams = {
      {"a capture read slowly", pcap, 1, 20 << 20, 10, capture, true, 6, 1, 0, 120'000},
      {"JSON output of a slow program", "PingTestService/RunPingTest", 2, 20 << 20, 10, ping, false,
       2, 0, 0, 120'000},
      {"a capture from a server 40 ms away read slowly", pcap, 1, 20 << 20, 10, capture, true, 2, 1,
       40, 120'000},
      // 52 s when the transport takes one window of 64 KiB a round trip.
      {"a capture in chunks of 64 KiB from a server 100 ms away", pcap, 1, 64 << 10, 512, capture,
       true, 1, 0, 100, 10'000},
  };
  ASSERT_TRUE(vantle::testing::MakeCertificates(dir_.string()));
  std::vector<std::unique_ptr<vantle::testing::PeerProcess>> peers;
  std::vector<std::unique_ptr<vantle::testing::DelayProxy>> relays;
  struct Outcome {
    ProgramRun run;
    uint64_t taken = 0;
    int64_t ms = 0;
  };
  std::vector<std::vector<Outcome>> outcomes(streams.size());
  std::vector<std::function<void()>> runs;
  for (size_t i = 0; i < streams.size(); ++i) {
    const Stream& s = streams[i];
    std::string scenario = "call /ovex.sentrel.v1alpha2." + s.method + "\n";
    for (int m = 0; m < s.messages; ++m) {
      scenario += "fill " + std::to_string(s.field) + " " + std::to_string(s.size) + "\n";
    }
    outcomes[i].resize(s.runs);
    // A peer of its own for each run, so that each stream is sent as fast as one server sends.
    for (int r = 0; r < s.runs; ++r) {
      peers.push_back(
          vantle::testing::PeerProcess::Start(GRPC_PEER_PATH, dir_.string(), scenario, true));
      ASSERT_NE(peers.back(), nullptr);
      int port = peers.back()->port();
      if (s.round_trip_ms > 0) {
        relays.push_back(std::make_unique<vantle::testing::DelayProxy>(port, s.round_trip_ms));
        port = relays.back()->port();
        ASSERT_NE(port, 0);
      }
      const std::string run = std::to_string(i) + "." + std::to_string(r);
      const json endpoint = {{"endpoint", "localhost:" + std::to_string(port)},
                             {"tlsConfig", {{"caCertFile", (dir_ / "ca.crt").string()}}}};
      const std::string config = (dir_ / ("config." + run + ".json")).string();
      std::ofstream(config)
          << json({{"configVersion", "2"},
                   {"environments", {{"e", {{"endpointConfigs", {{"sentrel", endpoint}}}}}}},
                   {"contexts",
                    {{"c",
                      {{"selectedEnvName", "e"},
                       {"defaultValues", {{"project", "a"}, {"region", "r"}, {"probe", "x"}}}}}}},
                   {"activeContextName", "c"}})
                 .dump();
      const std::string fifo = Out("slow." + run);
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      runs.push_back([this, &s, fifo, config, &got = outcomes[i][r]] {
        SlowReader reader(fifo, s.pause_ms);
        std::vector<std::string> args = s.args;
        vantle::testing::RunControl control;
        if (s.capture) {
          args.insert(args.end(), {"-c", fifo});
        } else {
          control.output_file = fifo;
        }
        control.guard_ms = s.within_ms;
        const auto start = std::chrono::steady_clock::now();
        got.run = Run(args, std::nullopt, {{"PLX_VANTLE_CONFIG", config}}, control);
        got.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
        got.taken = reader.Finish();
      });
    }
  }
  std::vector<std::thread> threads(runs.begin(), runs.end());
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < streams.size(); ++i) {
    const Stream& s = streams[i];
    // A zero byte of a text is "\u0000" in JSON.
    const uint64_t message =
        s.capture ? s.size : std::string("{\"textResponse\":\"\"}\n").size() + 6 * s.size;
    for (int r = 0; r < s.runs; ++r) {
      SCOPED_TRACE(s.what + ", run " + std::to_string(r + 1));
      const Outcome& got = outcomes[i][r];
      EXPECT_EQ(got.run.status, 0) << got.run.err;
      EXPECT_EQ(got.taken, s.messages * message);
      EXPECT_LT(got.ms, s.within_ms);
    }
  }
}

TEST_F(OperationCommandsTest, ACaptureIsWrittenIntoItsFileAsItArrives) {
  const std::string bytes("\x00\x01\xff\xfe pcap", 9);
  const std::string first_chunk("\x00\x01\xff", 3);
  Start(R"(call /ovex.sentrel.v1alpha2.PcapService/GetPcap
item {"pcapBytes": "AAH//iBwY2Fw"}
call /ovex.sentrel.v1alpha2.PcapService/GetPcapFileFromAgent
item {"pcapBytes": "AAH/"}
item {"pcapBytes": "/iBwY2Fw"}
call /ovex.sentrel.v1alpha2.PcapService/GetPcapFileFromAgent
item {"pcapBytes": "AAH/"}
item {"pcapBytes": "/g=="}
item {"pcapBytes": "IHBjYXA="}
status 14 the probe went away
call /ovex.sentrel.v1alpha2.PcapService/GetPcapFileFromAgent
item {"pcapBytes": "AAH/"}
status 1 stopped
call /ovex.sentrel.v1alpha2.PcapService/GetPcapFileFromAgent
status 7 not yours
call /ovex.sentrel.v1alpha2.PcapService/GetPcapFileFromAgent
compress gzip
item {"pcapBytes": "AAH/"}
item {"pcapBytes": "/iBwY2Fw"}
call /ovex.sentrel.v1alpha2.PcapService/GetPcapFileFromAgent
compress deflate
item {"pcapBytes": "AAH/"}
call /ovex.sentrel.v1alpha2.PcapService/GetPcap
compress gzip
item {"pcapBytes": "AAH//iBwY2Fw"}
)",
        {{"project", "a"}, {"region", "r"}});
  // A new file is made as any plain open makes one: 0666 less the umask.
  const mode_t umask_before = umask(027);
  ProgramRun got = Run({"get-pcap", "-c", Out("cap.pcap"), "--probe-name", "x", "-o", "yaml"});
  umask(umask_before);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(Read("cap.pcap"), bytes);
  struct stat st {};
  ASSERT_EQ(stat(Out("cap.pcap").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // The word "probe" after the replaced verb is a positional argument, taken and ignored. The
  // request may come from a document, and headers go with it.
  Write("request.yaml", "name: " + kProbe + "\n");
  ProgramRun chunks = Run({"get-pcap-file-from-agent", "probe", "-f", Out("request.yaml"), "-H",
                           "x-trace: t1", "-c", Out("agent.pcap")});
  EXPECT_EQ(chunks.status, 0) << chunks.err;
  EXPECT_EQ(Read("agent.pcap"), bytes);

  // A stream that breaks leaves the chunks that came before it; the file is emptied once the
  // stream is open, so a refusal before the first chunk leaves it empty. A compressed answer is
  // refused before anything of it is inflated, also a chunk that came with the answer's headers.
  struct Broken {
    std::string command, end, kept;
  };
  for (const Broken& b : std::vector<Broken>{
           {"get-pcap-file-from-agent", "Unavailable desc = the probe went away",
            bytes},  // after three chunks
           {"get-pcap-file-from-agent", "Canceled desc = stopped", first_chunk},
           {"get-pcap-file-from-agent", "PermissionDenied desc = not yours", ""},
           {"get-pcap-file-from-agent",
            "Unimplemented desc = Compression algorithm 'gzip' is disabled.", ""},
           {"get-pcap-file-from-agent",
            "Unimplemented desc = Compression algorithm 'deflate' is disabled.", ""},
           {"get-pcap", "Unimplemented desc = Compression algorithm 'gzip' is disabled.", ""},
       }) {
    SCOPED_TRACE(b.command + " " + b.end);
    Write("agent.pcap", "old capture");
    const bool chunks = b.command == "get-pcap-file-from-agent";
    ProgramRun broken =
        Run({b.command, chunks ? "--probe" : "--probe-name", "x", "-c", Out("agent.pcap")});
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.err, (chunks ? "response failed: rpc error: code = "
                                  : "request failed: rpc error: code = ") +
                              b.end + "\n");
    EXPECT_EQ(Read("agent.pcap"), b.kept);
  }
  // Refused before any dial (the address would fail it), with the system's reason.
  fs::create_directories(Out("dir"));
  struct Refused {
    std::string file, reason;
  };
  for (const Refused& r : std::vector<Refused>{
           {Out("none/cap.pcap"), "No such file or directory"},
           {Out("dir"), "Is a directory"},
           {"", "No such file or directory"},
       }) {
    SCOPED_TRACE(r.file);
    ProgramRun refused = Run({"get-pcap", "-c", r.file, "--probe-name", "x", "--server-addr",
                              "127.0.0.1:1", "--timeout", "1s"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "error creating output file " + r.file + ": " + r.reason + "\n");
  }
  fs::remove(Out("dir"));

  std::vector<json> metadata;
  auto calls = Calls(&metadata);
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[0].second, json({{"probe", kProbe}}));
  EXPECT_EQ(calls[1].second, json({{"name", kProbe}}));
  for (const json& call : metadata) {
    EXPECT_EQ(call.value("user-agent", "").rfind("Vantle ", 0), 0u);
  }
  EXPECT_EQ(metadata[1].value("x-trace", ""), "t1");

  // Stopped while a capture comes in: the file keeps what arrived, as after a failure.
  Start(R"(call /ovex.sentrel.v1alpha2.PcapService/GetPcapFileFromAgent
item {"pcapBytes": "AAH/"}
hold
call /ovex.sentrel.v1alpha2.PcapService/GetPcap
hold
)",
        {{"project", "a"}, {"region", "r"}});
  for (const int signal : {SIGINT, SIGTERM}) {
    for (const std::string command : {"get-pcap", "get-pcap-file-from-agent"}) {
      SCOPED_TRACE(command + " " + strsignal(signal));
      Write("agent.pcap", "old capture");
      const bool chunks = command == "get-pcap-file-from-agent";
      const std::string arrived = chunks ? first_chunk : "";
      EXPECT_EQ(
          Interrupted(signal,
                      {command, chunks ? "--probe" : "--probe-name", "x", "-c", Out("agent.pcap")},
                      "agent.pcap", arrived),
          signal);
      EXPECT_EQ(Read("agent.pcap"), arrived);
      EXPECT_EQ(Files(), (std::set<std::string>{"agent.pcap", "cap.pcap", "request.yaml"}));
    }
  }

  // Nothing answers: get-pcap has emptied its file before it dialled; get-pcap-file-from-agent
  // opens its file only once its stream is open, and leaves it as it was.
  const std::string old("\x00old capture\xff", 13);
  for (const std::string command : {"get-pcap", "get-pcap-file-from-agent"}) {
    SCOPED_TRACE(command);
    Write("cap.pcap", old);
    const bool chunks = command == "get-pcap-file-from-agent";
    ProgramRun unreachable =
        Run({command, chunks ? "--probe" : "--probe-name", "x", "--server-addr", "127.0.0.1:1",
             "--timeout", "1s", "--pcap-output-file", Out("cap.pcap")});
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_EQ(unreachable.err.rfind("dial failed: ", 0), 0u) << unreachable.err;
    EXPECT_EQ(Read("cap.pcap"), chunks ? old : "");
  }
  EXPECT_EQ(Files(), (std::set<std::string>{"agent.pcap", "cap.pcap", "request.yaml"}));

  // A pipe (or a device) at the path is written into: nothing may take its place.
  Start(R"(call /ovex.sentrel.v1alpha2.PcapService/GetPcap
item {"pcapBytes": "AAH//iBwY2Fw"}
)",
        {{"project", "a"}, {"region", "r"}});
  ASSERT_EQ(mkfifo(Out("pipe.pcap").c_str(), 0600), 0);
  const int reader = open(Out("pipe.pcap").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ProgramRun piped = Run({"get-pcap", "-c", Out("pipe.pcap"), "--probe-name", "x"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  std::string received(64, '\0');
  const ssize_t n = read(reader, received.data(), received.size());
  close(reader);
  EXPECT_EQ(received.substr(0, n > 0 ? n : 0), bytes);
  ASSERT_EQ(stat(Out("pipe.pcap").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // Started without a standard output, the program holds a stand-in in its place that no write
  // gets through; a path that names the stream reaches the stand-in, and is refused as a file
  // that cannot be written, rather than taking the capture and losing it.
  Start(R"(call /ovex.sentrel.v1alpha2.PcapService/GetPcap
item {"pcapBytes": "AAH//iBwY2Fw"}
call /ovex.sentrel.v1alpha2.PcapService/GetPcapFileFromAgent
item {"pcapBytes": "AAH/"}
)",
        {{"project", "a"}, {"region", "r"}});
  vantle::testing::RunControl closed;
  closed.output_closed = true;
  for (const std::string command : {"get-pcap", "get-pcap-file-from-agent"}) {
    for (const std::string file : {"/dev/stdout", "/dev/fd/1"}) {
      SCOPED_TRACE(command + " -c " + file);
      const bool chunks = command == "get-pcap-file-from-agent";
      ProgramRun lost = Run({command, chunks ? "--probe" : "--probe-name", "x", "-c", file},
                            std::nullopt, {}, closed);
      EXPECT_EQ(lost.status, 1);
      EXPECT_EQ(lost.err, "error creating output file " + file + ": Bad file descriptor\n");
    }
  }
  // Only such a path is: /dev/null itself, and a standard stream that is open onto /dev/null,
  // are written as any file, whichever streams the program was started without.
  struct Open {
    std::string what, file;
    vantle::testing::RunControl control;
  };
  vantle::testing::RunControl no_input, no_error, no_input_output_nowhere;
  no_input.input_closed = true;
  no_error.error_closed = true;
  no_input_output_nowhere.input_closed = true;
  no_input_output_nowhere.output_file = "/dev/null";
  for (const Open& o : std::vector<Open>{
           {"/dev/null without a standard input", "/dev/null", no_input},
           {"/dev/null without a standard output", "/dev/null", closed},
           {"/dev/null without a standard error", "/dev/null", no_error},
           {"the standard output onto /dev/null, without a standard input", "/dev/stdout",
            no_input_output_nowhere},
       }) {
    for (const std::string command : {"get-pcap", "get-pcap-file-from-agent"}) {
      SCOPED_TRACE(command + ": " + o.what);
      const bool chunks = command == "get-pcap-file-from-agent";
      ProgramRun written = Run({command, chunks ? "--probe" : "--probe-name", "x", "-c", o.file},
                               std::nullopt, {}, o.control);
      EXPECT_EQ(written.status, 0) << written.err;
      EXPECT_EQ(written.err, "");
    }
  }

  // A pipe is written as any writer writes it: a reader that leaves ends the capture, however
  // much more the service has to send, as it ends a command whose output is closed.
  std::string endless = "call /ovex.sentrel.v1alpha2.PcapService/GetPcapFileFromAgent\n";
  for (int i = 0; i < 100; ++i) endless += "fill 1 65536\n";
  Start(endless + "hold\ncall /ovex.sentrel.v1alpha2.PcapService/GetPcap\nfill 1 1048576\n",
        {{"project", "a"}, {"region", "r"}});
  vantle::testing::RunControl head;
  head.output_reader_takes = 100;
  head.guard_ms = 20'000;
  for (const std::string command : {"get-pcap", "get-pcap-file-from-agent"}) {
    SCOPED_TRACE(command);
    const bool chunks = command == "get-pcap-file-from-agent";
    ProgramRun left = Run({command, chunks ? "--probe" : "--probe-name", "x", "-c", "/dev/stdout"},
                          std::nullopt, {}, head);
    // SIGPIPE ends it, or, where the signal is ignored (as it may be by whoever started the
    // test), the failed write does.
    EXPECT_NE(left.signal, SIGKILL) << "still writing when the guard ended it";
    if (left.signal != SIGPIPE) {
      EXPECT_EQ(left.status, 1);
      EXPECT_EQ(left.err, "error writing to /dev/stdout: Broken pipe\n");
    }
    EXPECT_EQ(left.out, std::string(100, '\0'));
  }
}

// The capture file is opened as a plain open opens it, so the system's rules hold: the file's
// own permission bits rather than its folder's, its owner, mode and other names kept, and the
// kernel's protections of shared folders against links and pipes planted by other users.
TEST_F(OperationCommandsTest, ACaptureFileIsOpenedAsTheSystemOpensFiles) {
  const std::string bytes("\x00\x01\xff\xfe pcap", 9);
  Start(R"(call /ovex.sentrel.v1alpha2.PcapService/GetPcap
item {"pcapBytes": "AAH//iBwY2Fw"}
)",
        {{"project", "a"}, {"region", "r"}});
  // Root passes permission bits by: a root test lends a user's own files, and the runs that meet
  // them, to another user.
  const bool root = geteuid() == 0;
  constexpr uid_t kOther = 65534;
  const uid_t user = root ? kOther : geteuid();
  const gid_t group = root ? kOther : getegid();
  const std::vector<std::string> as_user =
      root ? std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                      "--clear-groups"}
           : std::vector<std::string>{};
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir_ / "config.json", fs::perms::owner_read | fs::perms::owner_write |
                                            fs::perms::group_read | fs::perms::others_read);
  const fs::path out = dir_ / "out";
  const fs::path mine = out / "mine", theirs = out / "theirs", shared = out / "shared";
  for (const fs::path& folder : {mine, theirs, shared}) fs::create_directories(folder);
  ASSERT_EQ(chown(mine.c_str(), user, group), 0);
  // World-writable and sticky, as /tmp is.
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const auto make = [](const fs::path& file, const std::string& content, fs::perms mode,
                       uid_t owner, gid_t group) {
    std::ofstream(file, std::ios::binary) << content;
    fs::permissions(file, mode);
    EXPECT_EQ(lchown(file.c_str(), owner, group), 0);
  };
  const fs::perms rw_r_r = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read;
  const fs::perms rw_rw_r = rw_r_r | fs::perms::group_write;
  int fifo_reader = -1;

  struct Case {
    std::string what;
    bool as_user;            // run as `user` rather than as the test's own user
    bool others;             // another user's files are planted: only root can
    std::string protection;  // the kernel's protection the case needs on, or ""
    fs::path file;           // the capture's path
    std::function<void()> plant;
    std::string refusal;  // the system's reason to refuse the file; "" when it is written
    std::function<void()> check;
  };
  for (const Case& c : std::vector<Case>{
           {"a file its user write-protected", true, false, "", mine / "ro.pcap",
            [&] {
              make(mine / "ro.pcap", "kept",
                   fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, user,
                   group);
            },
            "Permission denied", [&] { EXPECT_EQ(Read("mine/ro.pcap"), "kept"); }},
           {"a writable file in a folder its user may not write", true, false, "",
            theirs / "w.pcap",
            [&] {
              make(theirs / "w.pcap", "old", rw_r_r, user, group);
              if (!root) fs::permissions(theirs, fs::perms::owner_read | fs::perms::owner_exec);
            },
            "",
            [&] {
              EXPECT_EQ(Read("theirs/w.pcap"), bytes);
              fs::permissions(theirs, fs::perms::owner_all);
            }},
           {"a file with its own owner, mode and a second name", false, false, "",
            out / "kept.pcap",
            [&] {
              make(out / "kept.pcap", "old", rw_rw_r, user, group);
              fs::create_hard_link(out / "kept.pcap", out / "other-name.pcap");
            },
            "",
            [&] {
              EXPECT_EQ(Read("kept.pcap"), bytes);
              EXPECT_EQ(Read("other-name.pcap"), bytes);
              struct stat st {};
              ASSERT_EQ(stat((out / "kept.pcap").c_str(), &st), 0);
              EXPECT_EQ(st.st_uid, user);
              EXPECT_EQ(st.st_gid, group);
              EXPECT_EQ(st.st_mode & 07777, 0664u);
            }},
           // Stands for a link to the user's ~/.bashrc, planted under the capture's name.
           {"a link planted in a shared folder", false, true, "protected_symlinks",
            shared / "cap.pcap",
            [&] {
              std::ofstream(out / "bashrc") << "mine";
              fs::create_symlink(out / "bashrc", shared / "cap.pcap");
              EXPECT_EQ(lchown((shared / "cap.pcap").c_str(), kOther, kOther), 0);
            },
            "Permission denied", [&] { EXPECT_EQ(Read("bashrc"), "mine"); }},
           // Stands for a link to ~/.ssh/authorized_keys where there is none yet.
           {"a link to no file planted in a shared folder", false, true, "protected_symlinks",
            shared / "keys.pcap",
            [&] {
              fs::create_symlink(out / "authorized_keys", shared / "keys.pcap");
              EXPECT_EQ(lchown((shared / "keys.pcap").c_str(), kOther, kOther), 0);
            },
            "Permission denied", [&] { EXPECT_FALSE(fs::exists(out / "authorized_keys")); }},
           {"a pipe planted in a shared folder", false, true, "protected_fifos",
            shared / "pipe.pcap",
            [&] {
              ASSERT_EQ(mkfifo((shared / "pipe.pcap").c_str(), 0666), 0);
              EXPECT_EQ(lchown((shared / "pipe.pcap").c_str(), kOther, kOther), 0);
              fifo_reader = open((shared / "pipe.pcap").c_str(), O_RDONLY | O_NONBLOCK);
            },
            "Permission denied",
            [&] {
              char received[64];
              EXPECT_LE(read(fifo_reader, received, sizeof received), 0);
              close(fifo_reader);
            }},
       }) {
    if (c.others && !root) {
      std::cerr << "only root makes another user's files: " << c.what << " is not tried\n";
      continue;
    }
    if (!c.protection.empty()) {
      std::ifstream setting("/proc/sys/fs/" + c.protection);
      int level = 0;
      if (!(setting >> level) || level == 0) {
        std::cerr << "the kernel's " << c.protection << " is off here: " << c.what
                  << " is not tried\n";
        continue;
      }
    }
    SCOPED_TRACE(c.what);
    c.plant();
    std::vector<std::string> args = c.as_user ? as_user : std::vector<std::string>{};
    args.insert(args.end(),
                {VANTLE_PATH, "v1alpha2", "get-pcap", "-c", c.file.string(), "--probe-name", "x"});
    ProgramRun run =
        vantle::testing::RunProgram(args, {{"HOME", dir_.string()},
                                           {"PLX_VANTLE_CONFIG", (dir_ / "config.json").string()},
                                           {"AUTH_TOKEN", "tok"}});
    if (c.refusal.empty()) {
      EXPECT_EQ(run.status, 0) << run.err;
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, "error creating output file " + c.file.string() + ": " + c.refusal + "\n");
    }
    c.check();
  }
}

TEST_F(OperationCommandsTest, RequestFlagsTakeEachFieldsOwnForm) {
  Start(R"(call /ovex.sentrel.v1alpha2.HopReportService/ReportHops
item {}
call /ovex.sentrel.v1alpha2.HTTPTestService/RunHTTPTest
item {"textResponse": "200 OK"}
call /ovex.sentrel.v1alpha2.HopReportService/GetHopReports
item {"nextPageToken": "t2"}
call /ovex.sentrel.v1alpha2.ProbeHardwareService/ProbeHardwareGet
item {"serialNumber": "SN-1", "activationStatus": "ACTIVE", "connectionStatus": "ONLINE"}
call /ovex.sentrel.v1alpha2.SpeedTestService/RunSpeedTest
item {}
)");
  // A map's values are read by the general JSON rules: schema names in any case match, the
  // protobuf JSON names of several words do not.
  ProgramRun hops = Run({"report-hops", "probe", "--name", kProbe, "--hop-stats",
                         R"({"10.0.0.1": {"TTL_exceeded_latency": {"mean": 1.5},
                             "icmpLatency": {"mean": 2}, "loss": {"packets_sent": 3}}})"});
  EXPECT_EQ(hops.status, 0) << hops.err;
  EXPECT_EQ(hops.out, "");  // an empty answer prints no table
  // The test's own --timeout takes the place of the tree's: a protobuf JSON duration.
  ProgramRun http = Run({"run-http-test", "probe", "--name", kProbe, "--timeout", "\"5s\"",
                         "--request-headers", R"({"accept": "text/html"})", "-o", "json"});
  EXPECT_EQ(http.status, 0) << http.err;
  EXPECT_EQ(http.out, "{\"textResponse\":\"200 OK\"}\n");
  // A leaf directly in the tree takes any positional arguments; its probe's segment flag gives
  // way to the request's own --probe.
  ProgramRun reports = Run(
      {"get-hop-reports", "a", "b", "c", "--probe-name", "x", "--project", "a", "--region", "r"});
  EXPECT_EQ(reports.status, 0) << reports.err;
  EXPECT_NE(reports.out.find("| NEXT PAGE TOKEN |"), std::string::npos) << reports.out;
  EXPECT_NE(reports.out.find("| t2 "), std::string::npos) << reports.out;
  EXPECT_EQ(reports.out.find("NextPageToken:"), std::string::npos) << reports.out;
  ProgramRun hardware = Run({"probe-hardware-get", "--probe", "x", "--project", "a", "--region",
                             "r", "--access-token", "tok"});
  EXPECT_EQ(hardware.status, 0) << hardware.err;
  EXPECT_NE(hardware.out.find("| SERIAL NUMBER | ACTIVATION STATUS | CONNECTION STATUS |"),
            std::string::npos)
      << hardware.out;
  EXPECT_NE(hardware.out.find("| SN-1          | ACTIVE            | ONLINE            |"),
            std::string::npos)
      << hardware.out;

  // The probing target's segment flag takes the "-name" form, as --probing-target is the
  // request's own field, and the reference is completed from it.
  ProgramRun speed = Run({"run-speed-test", "probe", "--name", kProbe, "--project", "a",
                          "--probing-target-name", "t1", "-o", "json"});
  EXPECT_EQ(speed.status, 0) << speed.err;

  // A flag's usage is its field's comment, with its paragraphs, bullet lines and blanks.
  ProgramRun dns_help = Run({"run-dns-query-test", "probe", "--help"});
  EXPECT_NE(dns_help.out.find("Specifying true means\n"), std::string::npos) << dns_help.out;
  EXPECT_NE(dns_help.out.find("\u2022 overwrite the qestion's class to PTR\n"), std::string::npos);
  ProgramRun pcap_help = Run({"get-pcap", "--help"});
  EXPECT_NE(pcap_help.out.find("by a previous call to this method.  Using this field causes"),
            std::string::npos)
      << pcap_help.out;

  // Values a flag cannot take, and formats nothing prints, are refused before anything is
  // dialled.
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the start of the error output
  };
  for (const Case& c : std::vector<Case>{
           {{"get-network-info", "probe", "--output-format", "json"},
            "Error: invalid argument \"json\" for \"--output-format\" flag: rpc error: code = "
            "InvalidArgument desc = Enum value json not found in OnDemandTestResponseFormat\n"},
           {{"run-http-test", "probe", "--timeout", "5s"},
            "Error: invalid argument \"5s\" for \"--timeout\" flag: "},
           {{"report-pcap", "probe", "--name", "probes/x"},
            "Error: invalid argument \"probes/x\" for \"--name\" flag: rpc error: code = "
            "InvalidArgument desc = unable to parse 'probes/x' as Probe name\n"},
           {{"run-ping-test", "probe", "a", "b"}, "Error: accepts at most 1 arg(s), received 2\n"},
           // Every tree and the replacement that prints refuse an unknown format first.
           {{"run-ping-test", "probe", "-o", "yaml"},
            "failed to create response encoder: unknown or unsupported encoder format: yaml\n"},
           {{"get-agent-logs", "--probe", kProbe, "-o", "xml"},
            "failed to create response encoder: unknown or unsupported encoder format: xml\n"},
           {{"get", "probing-target", "t1", "-o", "yaml"},
            "failed to create response encoder: unknown or unsupported encoder format: yaml\n"},
           {{"meta-mixin", "get", "resource-shadow", "abc", "-o", "yaml"},
            "failed to create response encoder: unknown or unsupported encoder format: yaml\n"},
           {{"limits-mixin", "list", "local-limit-trackers", "-o", "csv"},
            "failed to create response encoder: unknown or unsupported encoder format: csv\n"},
       }) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ProgramRun run = Run(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
  }

  auto calls = Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(
      calls[0].second,
      json({{"name", kProbe},
            {"hopStats",
             {{"10.0.0.1",
               {{"ttlExceededLatency", {{"mean", 1.5}}}, {"loss", {{"packetsSent", 3}}}}}}}}));
  EXPECT_EQ(
      calls[1].second,
      json({{"name", kProbe}, {"requestHeaders", {{"accept", "text/html"}}}, {"timeout", "5s"}}));
  EXPECT_EQ(calls[2].second, json({{"probe", kProbe}}));
  EXPECT_EQ(calls[3].second, json({{"probeName", kProbe}, {"accessToken", "tok"}}));
  EXPECT_EQ(calls[4].second,
            json({{"name", kProbe}, {"probingTarget", "projects/a/probingTargets/t1"}}));
}

TEST_F(OperationCommandsTest, SecretsOnTheCommandLineAreNeverEchoed) {
  Start(R"(call /ovex.sentrel.v1alpha2.HTTPTestService/RunHTTPTest
status 3 refused
)");
  const std::string secret = "S3cr3t-v4lue";
  std::vector<ProgramRun> runs = {
      Run({"run-http-test", "probe", "--name", kProbe, "--username", "u", "--password", secret}),
      Run({"probe-hardware-update", "--access-token", secret, "--server-addr", "127.0.0.1:1",
           "--timeout", "1s"}),
      Run({"probe-hardware-get", "--access-token", secret, "--help"}),
      Run({"probe-hardware-get", "--access-token", secret, "--probe-name", "x"}),
  };
  EXPECT_EQ(runs[0].err, "request failed: rpc error: code = InvalidArgument desc = refused\n");
  for (const ProgramRun& run : runs) {
    EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
  }
  EXPECT_EQ(Calls().size(), 1u);
}

// Every leaf that the Sentrel services make: the standard leaves and the further ones of the
// fifteen resources, then the operations on a probe and the leaves directly in the tree.
std::vector<Leaf> SentrelLeaves() {
  struct Resource {
    std::string type;                                       // "ProbeGroup"
    std::string noun;                                       // "probe-group"
    std::vector<std::pair<std::string, std::string>> more;  // verb, method
  };
  const std::vector<Resource> resources = {
      {"AdminArea", "admin-area", {}},
      {"AgentSoftwareVersion", "agent-software-version", {}},
      {"InternetQualityRating", "internet-quality-rating", {}},
      {"NetworkInterface", "network-interface", {}},
      {"Probe", "probe", {{"search", "SearchProbes"}, {"list-my", "ListMyProbes"}}},
      {"ProbeGroup", "probe-group", {{"search", "SearchProbeGroups"}}},
      {"ProbingConfig", "probing-config", {}},
      {"ProbingDistribution", "probing-distribution", {{"search", "SearchProbingDistributions"}}},
      {"ProbingSession", "probing-session", {{"search", "SearchProbingSessions"}}},
      {"ProbingTarget", "probing-target", {{"search", "SearchProbingTargets"}}},
      {"ProbingTargetGroup", "probing-target-group", {{"search", "SearchProbingTargetGroups"}}},
      {"Project", "project", {}},
      {"QualityProfile", "quality-profile", {}},
      {"SharedToken", "shared-token", {{"register-probe", "RegisterProbe"}}},
      {"Tag", "tag", {}},
  };
  std::vector<Leaf> leaves;
  for (const Resource& r : resources) {
    const std::string service = r.type + "Service/";
    for (const char* verb : {"get", "create", "update", "delete", "watch"}) {
      std::string method = std::string(verb) + r.type;
      method[0] = static_cast<char>(std::toupper(method[0]));
      leaves.push_back({verb, r.noun, service + method});
    }
    leaves.push_back({"batch-get", r.noun + "s", service + "BatchGet" + r.type + "s"});
    leaves.push_back({"list", r.noun + "s", service + "List" + r.type + "s"});
    leaves.push_back({"watch", r.noun + "s", service + "Watch" + r.type + "s"});
    for (const auto& [verb, method] : r.more) {
      // A plural method acts on the collection: its noun is the plural one.
      const bool plural = method.back() == 's';
      leaves.push_back({verb, plural ? r.noun + "s" : r.noun, service + method});
    }
  }
  const std::vector<Leaf> operations = OperationLeaves();
  leaves.insert(leaves.end(), operations.begin(), operations.end());
  return leaves;
}

TEST_F(OperationCommandsTest, TheTreeHoldsEveryLeafOfTheSentrelServices) {
  const std::vector<Leaf> leaves = SentrelLeaves();
  ASSERT_EQ(leaves.size(), 152u);
  // Every leaf's method is among the services' methods. The replaced verb
  // "get-pcap-file-from-agent" is a leaf of its own.
  std::set<std::string> expected;
  for (const Leaf& leaf : leaves) {
    EXPECT_NE(MethodOf(leaf), nullptr) << leaf.method;
    expected.insert(leaf.verb.empty() || leaf.verb == "get-pcap-file-from-agent"
                        ? (leaf.verb.empty() ? leaf.noun : leaf.verb)
                        : leaf.verb + " " + leaf.noun);
  }
  ASSERT_EQ(expected.size(), 152u);
  Start("");
  std::set<std::string> found;
  ProgramRun tree = Run({"--help"});
  ASSERT_EQ(tree.status, 0) << tree.err;
  bool mixins = false;
  for (const std::string& child : HelpCommands(tree.out)) {
    if (child == "limits-mixin" || child == "meta-mixin") {
      mixins = true;
      continue;
    }
    ProgramRun verb = Run({child, "--help"});
    const std::vector<std::string> nouns = HelpCommands(verb.out);
    if (nouns.empty()) found.insert(child);
    for (const std::string& noun : nouns) found.insert(child + " " + noun);
  }
  EXPECT_TRUE(mixins);
  EXPECT_EQ(found, expected);
  EXPECT_TRUE(Calls().empty());
}

}  // namespace
