// The Sentrel resources' commands of the program as operators run them, against the scripted
// peer: every resource's get, list and create from a table made of the services' method
// descriptors, a probe read as one JSON line or refused before any call, a probe's registration
// with its one-time key, and answers as tables and lines show them: broken, slow, of any text, or
// written where they cannot go.
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "runtime/client/registry.h"
#include "runtime/clipb/method_command.h"
#include "runtime/clipb/name_provider.h"
#include "runtime/clipb/out_of_memory.h"
#include "runtime/clipb/texts.h"
#include "runtime/utils/text.h"
#include "schemas.h"
#include "testing/end_with_test.h"
#include "testing/tree_test.h"

namespace {

namespace fs = std::filesystem;
namespace pb = google::protobuf;
namespace qc = quarnel::clipb;
using nlohmann::json;
using vantle::testing::At;
using vantle::testing::ProgramRun;

const std::string kProbe = "projects/a/regions/r/probes/p1";

class SentrelCommandsTest : public vantle::testing::TreeTest {
 protected:
  SentrelCommandsTest() : TreeTest(VANTLE_PATH, {"v1alpha2"}, "sentrel") {}
  static void SetUpTestSuite() { quarnel::generated::RegisterAll(); }

  // A run as Run makes it, with the program's peak memory (maximum resident set) in MiB; with
  // `data_mib`, the program may take no more than that for its data. The run is made from a
  // process of the test's own, whose one child is then the program's supervisor, so that what the
  // system reports of its children is the program's (the largest of them, and the supervisor takes
  // far less).
  std::pair<ProgramRun, long> RunMeasured(const std::vector<std::string>& args,
                                          vantle::testing::RunControl control, size_t data_mib) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    const pid_t test = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      vantle::testing::EndWithTest(test);
      close(pipe_fds[0]);
      control.data_mib = data_mib;
      const ProgramRun run = Run(args, std::nullopt, {}, control);
      rusage usage = {};
      getrusage(RUSAGE_CHILDREN, &usage);
      const std::string report = std::to_string(run.status) + " " + std::to_string(run.signal) +
                                 " " + std::to_string(usage.ru_maxrss) + " " +
                                 std::to_string(run.out.size()) + "\n" + run.out + run.err;
      for (size_t at = 0; at < report.size();) {
        const ssize_t n = write(pipe_fds[1], report.data() + at, report.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      _exit(0);
    }
    close(pipe_fds[1]);
    std::string report;
    char buffer[1 << 16];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
    close(pipe_fds[0]);
    waitpid(pid, nullptr, 0);
    ProgramRun run;
    long peak_kib = 0;
    size_t out_size = 0;
    const size_t line = report.find('\n');
    if (line == std::string::npos || std::sscanf(report.c_str(), "%d %d %ld %zu", &run.status,
                                                 &run.signal, &peak_kib, &out_size) != 4) {
      ADD_FAILURE() << "the measured run did not report";
      return {};
    }
    run.out = report.substr(line + 1, out_size);
    run.err = report.substr(line + 1 + out_size);
    return {run, peak_kib / 1024};
  }
};

// The context's default ids, by the segment names of the name patterns.
const std::map<std::string, std::string> kDefaults = {{"project", "a"}, {"region", "r"},
                                                      {"probe", "x"},   {"probe_group", "g"},
                                                      {"device", "dv"}, {"service_account", "sa"}};

// A name pattern with every id from the defaults, but the last from `own` when given.
std::string Fill(const std::string& pattern, const std::string& own = "") {
  std::string out;
  for (size_t at = 0; at < pattern.size();) {
    const size_t open = pattern.find('{', at);
    out += pattern.substr(at, open - at);
    if (open == std::string::npos) break;
    const size_t close = pattern.find('}', open);
    at = close + 1;
    out += !own.empty() && at == pattern.size()
               ? own
               : kDefaults.at(pattern.substr(open + 1, close - open - 1));
  }
  return out;
}

TEST_F(SentrelCommandsTest, EveryResourceIsReadListedAndCreated) {
  struct Leaf {
    qc::MethodCommand command;
    std::string name;  // of the resource the peer answers
  };
  std::vector<Leaf> leaves;
  std::set<std::string> resources;
  std::string scenario;
  for (const auto* api : quarnel::client::ApiDescriptorsOfPackage("ovex.sentrel.v1alpha2")) {
    for (const auto* method : api->AllMethodDescriptors()) {
      if (!qc::HasCommand(*method)) continue;
      qc::MethodCommand c = qc::DeriveMethodCommand(*method);
      if (c.resource == nullptr || (c.verb != "get" && c.verb != "list" && c.verb != "create")) {
        continue;
      }
      const std::string name = Fill(c.resource->patterns()[0].text, "p1");
      json answer = {{"name", name}};
      if (!c.items.empty()) {
        const std::string items =
            method->NewEmptyServerMsg()->GetDescriptor()->FindFieldByName(c.items)->json_name();
        answer = {{items, {answer}}};
      }
      scenario += "call " + method->GetFullMethodName() + "\nitem " + answer.dump() + "\n";
      resources.insert(c.resource->GetResourceTypeName().singular);
      leaves.push_back({std::move(c), name});
    }
  }
  ASSERT_EQ(resources.size(), 15u);
  ASSERT_EQ(leaves.size(), 45u);

  Start(scenario, kDefaults);
  for (const Leaf& leaf : leaves) {
    const qc::MethodCommand& c = leaf.command;
    SCOPED_TRACE(c.verb + " " + c.noun);
    std::vector<std::string> args = {c.verb, c.noun, "-o", "json"};
    if (!c.positional.empty()) args.push_back("p1");
    ProgramRun run = Run(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, json({{"name", leaf.name}}).dump() + "\n");
    EXPECT_EQ(run.err, "");
  }
  auto calls = Calls();
  ASSERT_EQ(calls.size(), leaves.size());
  json probe_created;
  for (size_t i = 0; i < leaves.size(); ++i) {
    const qc::MethodCommand& c = leaves[i].command;
    SCOPED_TRACE(c.method->GetMethodName());
    EXPECT_EQ(calls[i].first, c.method->GetMethodName());
    const json& request = calls[i].second;
    if (!c.positional.empty()) {
      EXPECT_EQ(At(request, c.positional), leaves[i].name);
    }
    for (const qc::NameSlot& slot : c.names) {
      if (slot.parent) {
        EXPECT_EQ(At(request, slot.path), Fill(slot.type->patterns()[0].parent_text));
      }
    }
    if (c.method->GetMethodName() == "CreateProbe") probe_created = request;
  }
  // A probe's body references complete from the same defaults; the areas of its locations have
  // no default here, and stay out.
  EXPECT_EQ(At(probe_created, "probe.spec.probe_group"), "projects/a/probeGroups/g");
  EXPECT_EQ(At(probe_created, "probe.spec.device"), "projects/a/regions/r/devices/dv");
  EXPECT_EQ(At(probe_created, "probe.status.activation.service_account"),
            "projects/a/regions/r/serviceAccounts/sa");
  EXPECT_EQ(At(probe_created, "probe.spec.primary_location"), json());
}

TEST_F(SentrelCommandsTest, GetProbePrintsOneJsonLineOrRefusesAnIncompleteName) {
  // Members in an order of their own, and the map's keys unsorted: the output follows the schema.
  Start(R"(call /ovex.sentrel.v1alpha2.ProbeService/GetProbe
item {"memo": [{"message": "m"}], "status": {"connectionStatusChangeTime": "2024-05-01T10:00:00.500Z", "connection": "ONLINE"}, "spec": {"agentType": "HARDWARE_AGENT", "enabled": true, "activation": {"invitationExtras": {"b": "2", "a": "1"}, "type": "SHARED_TOKEN"}, "device": "projects/a/regions/r/devices/d", "probeGroup": "projects/a/probeGroups/g"}, "metadata": {"tags": ["t"]}, "lowerDisplayName": "edge", "displayName": "Edge", "name": "projects/a/regions/r/probes/p1"}
)");
  ProgramRun got = Run({"get", "probe", "p1", "--project", "a", "--region", "r", "-o", "json"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out,
            "{\"name\":\"projects/a/regions/r/probes/p1\",\"displayName\":\"Edge\","
            "\"lowerDisplayName\":\"edge\",\"metadata\":{\"tags\":[\"t\"]},"
            "\"spec\":{\"probeGroup\":\"projects/a/probeGroups/g\","
            "\"device\":\"projects/a/regions/r/devices/d\",\"enabled\":true,"
            "\"activation\":{\"type\":\"SHARED_TOKEN\",\"invitationExtras\":{\"a\":\"1\",\"b\":"
            "\"2\"}},\"agentType\":\"HARDWARE_AGENT\"},"
            "\"status\":{\"connection\":\"ONLINE\","
            "\"connectionStatusChangeTime\":\"2024-05-01T10:00:00.500Z\"},"
            "\"memo\":[{\"message\":\"m\"}]}\n");
  EXPECT_EQ(got.err, "");

  for (const auto& [args, got_name] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"get", "probe", "p1", "-o", "json"}, "projects/-/regions/-/probes/p1"},
           {{"get", "probe", "p1", "--region", "r", "-o", "json"},
            "projects/-/regions/r/probes/p1"},
       }) {
    SCOPED_TRACE(got_name);
    ProgramRun refused = Run(args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "unable to fully provide 'name' reference from cli context, got: " + got_name + "\n");
  }
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);  // none for the names that did not complete
  EXPECT_EQ(calls[0].second, json({{"name", kProbe}, {"view", "BASIC"}}));
}

// A command line as typed.
std::string Line(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) out += (out.empty() ? "" : " ") + arg;
  return out;
}

// An id that the segment's rule takes, made of `letter` where the rule lets it.
std::string SampleId(const quarnel::object::IdRule& rule, char letter) {
  std::string id;
  for (int i = 0; i < rule.item_count; ++i) {
    const quarnel::object::IdRuleItem& item = rule.items[i];
    char pick = letter;
    if (!item.any) {
      std::string preferred = std::string(1, letter) + "abcdefghijklmnopqrstuvwxyz0123456789";
      for (int c = 33; c < 127; ++c) preferred.push_back(static_cast<char>(c));
      for (char c : preferred) {
        if ((item.ascii[c / 64] >> (c % 64)) & 1) {
          pick = c;
          break;
        }
      }
    }
    id.append(item.min, pick);
  }
  return id;
}

// The update leaves of every tree, with where each tree sits under the program and the packages
// of its services.
struct UpdateTree {
  std::vector<std::string> place;
  std::string package;
};
const std::vector<UpdateTree> kUpdateTrees = {
    {{"v1alpha2"}, "ovex.sentrel.v1alpha2"},
    {{"audit"}, "ovex.audit.v1alpha2"},
    {{"v1alpha2", "meta-mixin"}, "ovex.meta.mixin.v1alpha2"},
    {{"v1alpha2", "limits-mixin"}, "ovex.limits.mixin.v1alpha2"},
};

// An update takes a body reference only from its own value or from the flag of its own id, never
// from the flags that place the updated resource, even where one of them is also a reference's
// own id (an area's hierarchy, a profile's source project); and the mask names each one taken.
TEST_F(SentrelCommandsTest, UpdatesTakeOnlyTheReferencesTheirUserGave) {
  Start("call /ovex.sentrel.v1alpha2.ProbeService/UpdateProbe\nitem {}\n", kDefaults);
  const std::string probe = "projects/a/regions/b/probes/p1";
  struct Case {
    std::vector<std::string> args;
    json sent;
  };
  const std::vector<Case> cases = {
      {{"--project", "a", "--region", "b", "--display-name", "x"},
       {{"probe", {{"name", probe}, {"displayName", "x"}}}, {"updateMask", "name,displayName"}}},
      {{"--project", "a", "--region", "b", "--update-mask", "display_name", "--probe-group", "g1"},
       {{"probe", {{"name", probe}, {"spec", {{"probeGroup", "projects/a/probeGroups/g1"}}}}},
        {"updateMask", "displayName,name,spec.probeGroup"}}},
      {{"--project", "a", "--region", "b", "--probe-group", "g1"},
       {{"probe", {{"name", probe}, {"spec", {{"probeGroup", "projects/a/probeGroups/g1"}}}}},
        {"updateMask", "name,spec.probeGroup"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> line = {"update", "probe", "p1"};
    line.insert(line.end(), c.args.begin(), c.args.end());
    ProgramRun run = Run(line);
    EXPECT_EQ(run.status, 0) << run.err;
  }
  auto calls = Calls();
  ASSERT_EQ(calls.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(calls[i].second, cases[i].sent) << i;

  // Every update leaf whose body holds a reference with the same last id as one of the resource's
  // own segments, run with only the name given: by its segment flags, and by the positional id
  // beside them. The body goes out with the name alone and the mask names nothing else.
  struct Row {
    std::vector<std::string> line;
    std::string method;
    json sent;
    std::vector<std::string> references;  // what the row must not fill
  };
  std::vector<Row> rows;
  std::string scenario;
  size_t references = 0;
  for (const UpdateTree& tree : kUpdateTrees) {
    for (const auto* api : quarnel::client::ApiDescriptorsOfPackage(tree.package)) {
      for (const auto* method : api->AllMethodDescriptors()) {
        if (!qc::HasCommand(*method)) continue;
        const qc::MethodCommand c = qc::DeriveMethodCommand(*method);
        if (c.verb != "update" || c.update_mask.empty()) continue;
        const quarnel::resource::Descriptor::Pattern& own = c.resource->patterns()[0];
        std::set<std::string> placing;
        for (const auto& p : c.resource->patterns()) {
          for (const auto& segment : p.segments) placing.insert(qc::SegmentKey(segment.singular));
        }
        std::vector<std::string> shared;
        for (const qc::NameSlot& slot : c.names) {
          if (slot.path.rfind(c.body + ".", 0) != 0 || slot.path == c.positional) continue;
          for (const auto& p : slot.type->patterns()) {
            const size_t last = slot.parent ? p.segments.size() - 1 : p.segments.size();
            if (last > 0 && placing.count(qc::SegmentKey(p.segments[last - 1].singular)) > 0) {
              shared.push_back(slot.path);
              break;
            }
          }
        }
        if (shared.empty()) continue;
        references += shared.size();
        std::set<std::string> request_flags;
        for (const std::string& path : c.flag_paths) {
          request_flags.insert(qc::RequestFlagName(path.substr(path.rfind('.') + 1)));
        }
        std::vector<std::string> by_flags, beside;
        std::string name;
        for (size_t i = 0; i < own.segments.size(); ++i) {
          std::string flag = qc::SegmentKey(own.segments[i].singular);
          if (request_flags.count(flag) > 0) flag += "-name";
          const std::string id = SampleId(*own.rules[i], 'a');
          name += (i == 0 ? "" : "/") + own.segments[i].collection + "/" + id;
          by_flags.insert(by_flags.end(), {"--" + flag, id});
          // Beside the positional id, the own id's flag names another resource.
          const bool last = i + 1 == own.segments.size();
          beside.insert(beside.end(), {"--" + flag, last ? SampleId(*own.rules[i], 'b') : id});
        }
        beside.insert(beside.begin(), SampleId(*own.rules[own.segments.size() - 1], 'a'));
        const std::string body =
            method->NewEmptyClientMsg()->GetDescriptor()->FindFieldByName(c.body)->json_name();
        const json sent = {{body, {{"name", name}}}, {"updateMask", "name"}};
        for (const auto& given : {by_flags, beside}) {
          std::vector<std::string> line = tree.place;
          line.insert(line.end(), {"update", c.noun});
          line.insert(line.end(), given.begin(), given.end());
          rows.push_back({line, method->GetMethodName(), sent, shared});
        }
        scenario += "call " + method->GetFullMethodName() + "\nitem {}\n";
      }
    }
  }
  // An area's seven levels and a quality profile's source project, at least.
  EXPECT_GE(references, 8u);
  Start(scenario);
  const std::string peer = "localhost:" + std::to_string(peer_->port());
  for (const Row& row : rows) {
    std::vector<std::string> line = row.line;
    line.insert(line.end(), {"--server-addr", peer});
    ProgramRun run = RunUnder({}, line);
    EXPECT_EQ(run.status, 0) << Line(row.line) << ": " << run.err;
  }
  calls = Calls();
  ASSERT_EQ(calls.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(Line(rows[i].line));
    EXPECT_EQ(calls[i].first, rows[i].method);
    EXPECT_EQ(calls[i].second, rows[i].sent);
    for (const std::string& reference : rows[i].references) {
      EXPECT_EQ(At(calls[i].second, reference), json()) << reference;
    }
  }
}

TEST_F(SentrelCommandsTest, RegisterProbeShowsTheKeyWholeOnStandardOutputOnly) {
  const std::string body(320, 'K');
  const std::string key = "-----BEGIN PRIVATE KEY-----\n" + body + "\n-----END PRIVATE KEY-----\n";
  // In declaration order, as the program prints it.
  const nlohmann::ordered_json answer = {{"serviceAccount",
                                          {{"type", "service_account"},
                                           {"client_email", "probe@a.example"},
                                           {"private_key_id", "k1"},
                                           {"private_key", key}}},
                                         {"probe", kProbe}};
  Start(
      "call /ovex.sentrel.v1alpha2.SharedTokenService/RegisterProbe\nitem " + answer.dump() + "\n",
      kDefaults);
  ProgramRun table = Run({"register-probe", "shared-token", "--shared-token", "t1"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out.find("WARNING"), std::string::npos) << table.out;
  // Cells break lines at blanks only: the key's long run stays in one piece.
  EXPECT_NE(table.out.find("KEY-----\\n" + body + "\\n-----END"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("| " + kProbe + " |"), std::string::npos) << table.out;
  ProgramRun json_run =
      Run({"register-probe", "shared-token", "--shared-token", "t1", "-o", "json"});
  EXPECT_EQ(json_run.status, 0) << json_run.err;
  EXPECT_EQ(json_run.out, answer.dump() + "\n");
  for (const ProgramRun* run : {&table, &json_run}) EXPECT_EQ(run->err, "");
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The probe's status references complete from the defaults as the token's name does.
  EXPECT_EQ(
      calls[0].second,
      json({{"name", "projects/a/regions/r/sharedTokens/t1"},
            {"status",
             {{"activation", {{"serviceAccount", "projects/a/regions/r/serviceAccounts/sa"}}}}}}));
}

// The bytes of a message of `type` given in protobuf JSON.
std::string Encoded(const std::string& type, const std::string& text) {
  const pb::Descriptor* d = quarnel::object::FindDescriptor(type);
  std::unique_ptr<pb::Message> message(
      pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
  EXPECT_TRUE(pb::util::JsonStringToMessage(text, message.get()).ok()) << text;
  return message->SerializeAsString();
}

// The bytes of a message of `type` given in protobuf JSON, in Base64 as the peer's "raw" lines
// take them; cut short by `cut` bytes, with the first `replace.first` in them replaced by
// `replace.second`.
std::string Raw(const std::string& type, const std::string& text, size_t cut = 0,
                const std::pair<std::string, std::string>& replace = {}) {
  std::string bytes = Encoded(type, text);
  if (const size_t at = replace.first.empty() ? std::string::npos : bytes.find(replace.first);
      at != std::string::npos) {
    bytes.replace(at, replace.first.size(), replace.second);
  }
  return quarnel::utils::Base64Encode(bytes.substr(0, bytes.size() - cut));
}

// The bytes of `count` copies of a message of `type` given in protobuf JSON, in each copy its
// number in place of the first "000000000": with one item of a list or one key of a map, an
// answer of millions of items or keys of a few bytes each.
std::string Many(const std::string& type, const std::string& text, size_t count) {
  const std::string entry = Encoded(type, text);
  const size_t digits = entry.find("000000000");
  std::string bytes;
  bytes.reserve(entry.size() * count);
  char number[16];
  for (size_t i = 0; i < count; ++i) {
    bytes += entry;
    if (digits == std::string::npos) continue;
    std::snprintf(number, sizeof number, "%09zu", i % 1'000'000'000);
    bytes.replace(bytes.size() - entry.size() + digits, 9, number);
  }
  return bytes;
}

// A list answer of `count` copies of `probe` (protobuf JSON), numbered as Many numbers them.
std::string ManyProbes(size_t count, const std::string& probe) {
  return Many("ovex.sentrel.v1alpha2.ListProbesResponse", "{\"probes\": [" + probe + "]}", count);
}

// How many tasks (threads included) the processes of the user `uid` have: what counts against
// its limit on tasks.
size_t TasksOf(uid_t uid) {
  size_t tasks = 0;
  std::error_code error;
  for (const auto& process : fs::directory_iterator("/proc", error)) {
    for (const auto& task : fs::directory_iterator(process.path() / "task", error)) {
      std::ifstream status(task.path() / "status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        if (std::stoul(line.substr(4)) == uid) ++tasks;
        break;
      }
    }
  }
  return tasks;
}

// A table of one column "Display Name" beside the name column, with a row per (name, cell); the
// cell column as wide as `width`, the columns its cells take on a terminal.
std::string NameTable(const std::vector<std::pair<std::string, std::string>>& rows, size_t width) {
  const std::string rule = "+" + std::string(32, '-') + "+" + std::string(width + 2, '-') + "+\n";
  const size_t gap = width - 12;
  std::string out = rule + "|              NAME              | " + std::string(gap / 2, ' ') +
                    "DISPLAY NAME" + std::string(gap - gap / 2, ' ') + " |\n" + rule;
  for (const auto& [name, cell] : rows) out += "| " + name + " | " + cell + " |\n";
  return out + rule;
}

TEST_F(SentrelCommandsTest, AnswersPrintFaithfullyAndFailuresKeepWhatCameBefore) {
  const std::string get = "call /ovex.sentrel.v1alpha2.ProbeService/GetProbe\n";
  const std::string watch = "call /ovex.sentrel.v1alpha2.ProbeService/WatchProbes\n";
  const std::string list = "call /ovex.sentrel.v1alpha2.ProbeService/ListProbes\n";
  const std::string list_my = "call /ovex.sentrel.v1alpha2.ProbeService/ListMyProbes\n";
  const std::string change = R"({"probeChanges": [{"removed": {"name": ")" + kProbe + "\"}}]}";
  const std::string change_line =
      "{\"probeChanges\":[{\"removed\":{\"name\":\"" + kProbe + "\"}}]}\n";
  const std::string page = R"(item {"probes": [{"name": ")" + kProbe + "\"}]";
  const std::string probe_line = "{\"name\":\"" + kProbe + "\"}\n";
  // Each run below that is stopped from outside gets its signal while the peer holds back what
  // comes next, which it sends only once the run has ended.
  const fs::path ended = dir_ / "run-ended";
  const std::string slowly = "await " + ended.string() + "\n";
  auto stopped_at = [ended](const std::string& text) {
    vantle::testing::RunControl control;
    control.terminate_at = text;
    control.ended_file = ended.string();
    return control;
  };
  vantle::testing::RunControl to_full_disk, closed, to_nowhere;
  to_full_disk.output_file = "/dev/full";
  closed.output_closed = true;
  to_nowhere.output_file = "/dev/null";
  const std::string no_space = "write failed: No space left on device\n";
  std::string tabs;  // 120 of them, as JSON writes them and a cell shows them
  for (int i = 0; i < 120; ++i) tabs += "\\t";
  struct Case {
    std::string what, scenario;
    std::vector<std::string> args;
    int status;  // -1: ended by the signal
    std::string out, err;
    vantle::testing::RunControl control = {};
    // When not 0: the program's peak memory stays below this many MiB.
    long peak_mib = 0;
    // When not 0: the program may take no more than this many MiB for its data.
    size_t data_mib = 0;
    // The run may also end with status 1 and "out of memory", after the beginning of `out`.
    bool may_run_out = false;
    // When not empty: why the row cannot run here; it is skipped, saying so.
    std::string skip = "";
  };
  const std::string named_probes =
      File("named_probes", ManyProbes(1'000'000, R"({"displayName": "p000000000"})"));
  // Some 2 GB once decoded.
  const std::string empty_specs = File("empty_specs", ManyProbes(8'000'000, R"({"spec": {}})"));
  const std::string hops = "call /ovex.sentrel.v1alpha2.HopReportService/GetHopReports\nrawfile " +
                           File("hop_keys", Many("ovex.sentrel.v1alpha2.GetHopReportsResponse",
                                                 R"({"hopInfo": {"000000000": {}}})", 1'000'000));
  const std::vector<std::string> get_hops = {
      "get-hop-reports", "--probe-name", "x", "--project", "a", "--region", "r"};
  const std::string a_probe = get + "item " + probe_line;
  const std::vector<std::string> get_json = {"get", "probe", kProbe, "-o", "json"};
  vantle::testing::RunControl guarded;
  guarded.guard_ms = 15'000;
  const std::string probes_rule =
      "+-----------------------------+-----------------+-----------------+----------------+-----"
      "----------------+\n";
  const std::string blank_cells =
      " |                 |                 |                |                     |\n";
  const std::string clipped =
      "WARNING: 1 column values were clipped due to oversize. In order to display values in full "
      "and more readable format, use \"-o json\" option\n\n";
  std::string clipped_probes =
      clipped + probes_rule +
      "|           PROBES            | PREV PAGE TOKEN | NEXT PAGE TOKEN | CURRENT OFFSET | TOTAL "
      "RESULTS COUNT |\n" +
      probes_rule +
      "| [display_name: \"p000000000\" |                 |                 |              0 |     "
      "              0 |\n";
  for (int i = 1; i <= 6; ++i) {
    clipped_probes += "| display_name: \"p00000000" + std::to_string(i) + "\" " + blank_cells;
  }
  clipped_probes += "| display_na...              " + blank_cells + probes_rule;
  const std::string hops_rule = "+-------------+---------------------------+-----------------+\n";
  const std::string hop_table = clipped + hops_rule +
                                "| HOPS REPORT |         HOP INFO          | NEXT PAGE TOKEN |\n" +
                                hops_rule +
                                "|             | map[000000000: 000000001: |                 |\n"
                                "|             | 000000002: 000000003:     |                 |\n"
                                "|             | 000000004: 000000005:     |                 |\n"
                                "|             | 000000006: 000000007:     |                 |\n"
                                "|             | 000000008: 000000009:     |                 |\n"
                                "|             | 000000010: 000000011:     |                 |\n"
                                "|             | 000000012: 000000013:     |                 |\n"
                                "|             | 000000014: 000000015:     |                 |\n"
                                "|             | 000000016: 000000017...   |                 |\n" +
                                hops_rule;
  // Allocators that users preload in front of glibc's.
  const std::string jemalloc = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2";
  const std::string tcmalloc = "/usr/lib/x86_64-linux-gnu/libtcmalloc_minimal.so.4";
  auto preloading = [&](const std::string& library) {
    vantle::testing::RunControl control = guarded;
    control.under = {"/usr/bin/env", "LD_PRELOAD=" + library};
    return control;
  };
  auto missing = [](const std::string& file) {
    return fs::exists(file) ? std::string() : file + " is not installed";
  };
  const std::string a_capture =
      "call /ovex.sentrel.v1alpha2.PcapService/GetPcap\nitem {\"pcapBytes\": \"AAH//iBwY2Fw\"}";
  const std::string capture_bytes("\x00\x01\xff\xfe pcap", 9);
  const std::vector<std::string> capture_out = {"get-pcap", "--probe", kProbe, "-c", "/dev/stdout"};
  // A limit on tasks binds a user other than root. The user is this test's alone (no account has
  // the number), as other tests run programs as nobody at the same time, and it may have `tasks`
  // more than it has now: 1, the program and none of its threads.
  const bool root = geteuid() == 0;
  const std::string as_another = root ? "" : "only root runs the program as another user";
  const uid_t alone = 60'000 + static_cast<uid_t>(getpid()) % 4'000;
  auto with_tasks = [&](size_t tasks) {
    vantle::testing::RunControl control = guarded;
    control.user = alone;
    control.tasks = TasksOf(alone) + tasks;
    return control;
  };
  // What that user reads and writes: the configuration, and a folder of its own for a capture.
  const fs::path own = dir_ / "own";
  if (root) {
    fs::permissions(dir_, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::create_directories(own);
    EXPECT_EQ(chown(own.c_str(), alone, alone), 0);
  }
  const std::vector<std::string> capture_in_own = {"get-pcap", "--probe", kProbe, "-c",
                                                   (own / "capture").string()};
  const std::string no_thread =
      std::string(qc::kThreadNotStarted) + ": Resource temporarily unavailable\n";
  for (const Case& c : std::vector<Case>{
           {"a reference that does not parse",
            get + R"(item {"name": ")" + kProbe + R"(", "spec": {"probeGroup": "groups/g"}})",
            {"get", "probe", kProbe, "-o", "json"},
            1,
            "",
            "request failed: rpc error: code = Internal desc = the response does not decode as "
            "ovex.sentrel.v1alpha2.Probe: unable to parse 'groups/g' as ProbeGroup name\n"},
           // Open enums keep numbers they do not know, and print them as numbers.
           {"unknown enum numbers",
            get + R"(item {"name": ")" + kProbe +
                R"(", "spec": {"agentType": 99, "activation": {"type": 77}}})",
            {"get", "probe", kProbe, "-o", "json"},
            0,
            "{\"name\":\"" + kProbe +
                "\",\"spec\":{\"activation\":{\"type\":77},\"agentType\":99}}\n",
            ""},
           {"an unknown enum number in a table",
            get + R"(item {"name": ")" + kProbe + R"(", "spec": {"agentType": 99}})",
            {"get", "probe", kProbe, "--view", "NAME", "--field-mask", "spec.agent_type"},
            0,
            "+--------------------------------+--------------+------------+\n"
            "|              NAME              | DISPLAY NAME | AGENT TYPE |\n"
            "+--------------------------------+--------------+------------+\n"
            "| " +
                kProbe +
                " |              |         99 |\n"
                "+--------------------------------+--------------+------------+\n",
            ""},
           {"an answer that does not decode",
            get + "raw " + Raw("ovex.sentrel.v1alpha2.Probe", "{\"name\": \"" + kProbe + "\"}", 1),
            {"get", "probe", kProbe, "-o", "json"},
            1,
            "",
            "request failed: rpc error: code = Internal desc = the response does not decode as "
            "ovex.sentrel.v1alpha2.Probe\n"},
           {"a unary answer sent twice",
            get + R"(item {"name": ")" + kProbe + "\"}\nitem {\"name\": \"" + kProbe + "\"}",
            {"get", "probe", kProbe, "-o", "json"},
            1,
            "",
            "request failed: rpc error: code = Internal desc = the server sent more than one "
            "response to a unary call\n"},
           // Protobuf's own complaint about the text stays out of the output.
           {"a text that is not UTF-8",
            get + "raw " +
                Raw("ovex.sentrel.v1alpha2.Probe", "{\"displayName\": \"bad-name\"}", 0,
                    {"bad-name", "bad\xffname"}),
            {"get", "probe", kProbe, "-o", "json"},
            1,
            "",
            "request failed: rpc error: code = Internal desc = the response does not decode as "
            "ovex.sentrel.v1alpha2.Probe\n"},
           // The stream goes on after the broken item: the program does not wait for its end.
           {"a stream item cut short",
            watch + "item " + change + "\nraw " +
                Raw("ovex.sentrel.v1alpha2.WatchProbesResponse", change, 3) + "\nitem " + change,
            {"watch", "probes", "-o", "json"},
            1,
            change_line,
            "recv error: rpc error: code = Internal desc = the response does not decode as "
            "ovex.sentrel.v1alpha2.WatchProbesResponse\n"},
           {"a stream aborted",
            watch + "item " + change + "\nstatus 10 connection reset",
            {"watch", "probes", "-o", "json"},
            1,
            change_line,
            "recv error: rpc error: code = Aborted desc = connection reset\n"},
           {"a page that does not decode",
            list + R"(item {"probes": [{"name": ")" + kProbe +
                R"("}], "nextPageToken": "r.e.O.1"})" + "\n" + list + "raw //8=",
            {"list", "probes", "-o", "json"},
            1,
            "{\"name\":\"" + kProbe + "\"}\n",
            "request failed: rpc error: code = Internal desc = the response does not decode as "
            "ovex.sentrel.v1alpha2.ListProbesResponse\n"},
           // What has come is delivered as it comes: a command stopped while it waits has
           // written every line it received.
           {"a slow stream stopped after its first change",
            watch + "item " + change + "\n" + slowly + "item " + change,
            {"watch", "probes", "-o", "json"},
            -1,
            change_line,
            "",
            stopped_at(change_line)},
           {"a list stopped while its second page is on the way",
            list + page + R"(, "nextPageToken": "r.e.O.1"})" + "\n" + list + slowly + page + "}",
            {"list", "probes", "-o", "json"},
            -1,
            probe_line,
            "",
            stopped_at(probe_line)},
           {"a slow ping test stopped after its first reply",
            "call /ovex.sentrel.v1alpha2.PingTestService/RunPingTest\n"
            "item {\"textResponse\": \"reply 1\"}\n" +
                slowly + "item {\"textResponse\": \"reply 2\"}",
            {"run-ping-test", "probe", "--name", kProbe, "-o", "json"},
            -1,
            "{\"textResponse\":\"reply 1\"}\n",
            "",
            stopped_at("{\"textResponse\":\"reply 1\"}\n")},
           {"slow agent logs stopped after their first page",
            "call /ovex.sentrel.v1alpha2.AgentLogService/GetAgentLogs\n"
            "item {\"nextPageToken\": \"t1\"}\n" +
                slowly + "item {\"nextPageToken\": \"t2\"}",
            {"get-agent-logs", "--probe", kProbe, "-o", "json"},
            -1,
            "{\"nextPageToken\":\"t1\"}\n",
            "",
            stopped_at("{\"nextPageToken\":\"t1\"}\n")},
           // Output that cannot be written fails the command, whatever the form.
           {"a list written to a full disk",
            list + page + "}",
            {"list", "probes", "-o", "json"},
            1,
            "",
            "failed to add response: " + no_space,
            to_full_disk},
           {"a table written to a full disk",
            get + R"(item {"name": ")" + kProbe + "\"}",
            {"get", "probe", kProbe},
            1,
            "",
            "encoder close failed: " + no_space,
            to_full_disk},
           {"help written to a full disk",
            "",
            {"get", "probe", "--help"},
            1,
            "",
            no_space,
            to_full_disk},
           {"a stream written to a closed output",
            watch + "item " + change,
            {"watch", "probes", "-o", "json"},
            1,
            "",
            "failed to add response: write failed: Bad file descriptor\n",
            closed},
           // A cell shows the service's text unambiguously, clipped by the text's own size.
           {"a tab beside the text \\t",
            get + R"(item {"name": ")" + kProbe + R"(", "displayName": "tab\there \\t"})",
            {"get", "probe", kProbe, "--view", "NAME"},
            0,
            NameTable({{kProbe, "tab\\there \\\\t"}}, 13),
            ""},
           {"a name of 120 tabs",
            get + R"(item {"name": ")" + kProbe + R"(", "displayName": ")" + tabs + "\"}",
            {"get", "probe", kProbe, "--view", "NAME"},
            0,
            NameTable({{kProbe, tabs}}, 240),
            ""},
           // Columns are as wide as their text shows: two for a CJK character or an emoji, none
           // for a combining accent or a zero-width space.
           {"wide and combining characters",
            list + R"(item {"probes": [{"name": ")" + kProbe +
                R"(", "displayName": "\u63a2\u9488"}, {"name": ")" + kProbe +
                R"(", "displayName": "\ud83d\ude42x"}, {"name": ")" + kProbe +
                R"(", "displayName": "e\u0301\u200bte"}]})",
            {"list", "probes", "--view", "NAME"},
            0,
            NameTable({{kProbe, "\u63a2\u9488        "},
                       {kProbe, "\U0001F642x         "},
                       {kProbe, "e\u0301\u200bte         "}},
                      12),
            ""},
           {"a list of messages in a cell",
            list_my + page + "}",
            {"list-my", "probes"},
            0,
            "+-----------------------------------+-----------------+-----------------+-----------"
            "-----+---------------------+\n"
            "|              PROBES               | PREV PAGE TOKEN | NEXT PAGE TOKEN | CURRENT "
            "OFFSET | TOTAL RESULTS COUNT |\n"
            "+-----------------------------------+-----------------+-----------------+-----------"
            "-----+---------------------+\n"
            "| [name:                            |                 |                 |           "
            "   0 |                   0 |\n"
            "| \"" +
                kProbe +
                "\"] |                 |                 |                |                     "
                "|\n"
                "+-----------------------------------+-----------------+-----------------+--------"
                "--------+---------------------+\n",
            ""},
           // Strings in a list's messages show as text; what would act on the terminal stays
           // escaped.
           {"text in a list of messages",
            list_my +
                R"(item {"probes": [{"displayName": "Z\u00fcrich \u6771\u4eac \ud83d\ude42"}]})",
            {"list-my", "probes"},
            0,
            "+-----------------------------+-----------------+-----------------+----------------+-"
            "--------------------+\n"
            "|           PROBES            | PREV PAGE TOKEN | NEXT PAGE TOKEN | CURRENT OFFSET | "
            "TOTAL RESULTS COUNT |\n"
            "+-----------------------------+-----------------+-----------------+----------------+-"
            "--------------------+\n"
            "| [display_name: \"Z\u00fcrich \u6771\u4eac |                 |                 |    "
            "          0 |                   0 |\n"
            "| \U0001F642\"]                        |                 |                 |          "
            "      |                     |\n"
            "+-----------------------------+-----------------+-----------------+----------------+-"
            "--------------------+\n",
            ""},
           {"text and an escape in a list of changes",
            "call /ovex.sentrel.v1alpha2.ProbeGroupService/WatchProbeGroups\n"
            R"(item {"probeGroupChanges": [{"added": {"probeGroup": {"displayName": )"
            R"("Z\u00fcrich \u6771\u4eac \ud83d\ude42 \u001b[2J"}}}]})",
            {"watch", "probe-groups"},
            0,
            "+-------------------------------+------------+-------------------+--------------+----"
            "-----------+---------------+---------------+\n"
            "|      PROBE GROUP CHANGES      | IS CURRENT | PAGE TOKEN CHANGE | RESUME TOKEN | "
            "SNAPSHOT SIZE | IS SOFT RESET | IS HARD RESET |\n"
            "+-------------------------------+------------+-------------------+--------------+----"
            "-----------+---------------+---------------+\n"
            "| [added { probe_group {        | false      |                   |              |    "
            "         0 | false         | false         |\n"
            "| display_name: \"Z\u00fcrich \u6771\u4eac \U0001F642 |            |                 "
            "  |              |               |               |               |\n"
            "| \\033[2J\" } }]                 |            |                   |              |   "
            "            |               |               |\n"
            "+-------------------------------+------------+-------------------+--------------+----"
            "-----------+---------------+---------------+\n",
            ""},
           // What a command holds stays in proportion to what it shows, whatever the answer.
           {"pages without items, each with a new large token",
            list + "repeat 100\nunrecorded\nitem {\"nextPageToken\": \"r.e.C.{call}AA:" +
                std::string(3'000'000, 'A') + "\"}\n" + list + "unrecorded\nitem {}",
            {"list", "probes", "-o", "json"},
            0,
            "",
            "",
            {},
            150},
           // A table holds its cells' text, no more; a clipped cell is made only as far as it
           // shows.
           {"a table of a million probes",
            list + "rawfile " + named_probes,
            {"list", "probes"},
            0,
            "",
            "",
            to_nowhere,
            500},
           {"a million probes in one cell",
            list_my + "rawfile " + named_probes,
            {"list-my", "probes"},
            0,
            clipped_probes,
            "",
            {},
            400},
           {"a raw answer of a million probes",
            list + "rawfile " + named_probes,
            {"list", "probes", "--raw-response"},
            0,
            clipped_probes,
            "",
            {},
            400},
           // The transport holds a message whole before the receive limit applies: one past it
           // is refused once the transport's memory is used up, not once all of it has come.
           {"a capture past the receive limit",
            "call /ovex.sentrel.v1alpha2.PcapService/GetPcap\nfill 1 268435456",
            {"get-pcap", "--probe", kProbe, "-c", (dir_ / "capture").string()},
            1,
            "",
            "request failed: rpc error: code = ResourceExhausted desc = Buffers full\n",
            {},
            256},
           // Memory that runs out all the same ends the command as any failure does.
           {"an answer larger than the memory there is",
            list + "rawfile " + empty_specs,
            {"list", "probes"},
            1,
            "",
            "out of memory\n",
            {},
            0,
            1024},
           // Under any data limit a run ends within seconds, with its answer or with "out of
           // memory" after what it printed: the transport's teardown does not hold it up, and
           // memory that runs out, for one of the transport's threads too, ends the run at once.
           // The threads' stacks count against the limit, and a small answer is shown in 64 MiB.
           {"a probe in 8 MiB", a_probe, get_json, 0, probe_line, "", guarded, 0, 8, true},
           {"a probe in 64 MiB", a_probe, get_json, 0, probe_line, "", guarded, 0, 64},
           {"a probe in 96 MiB", a_probe, get_json, 0, probe_line, "", guarded, 0, 96},
           {"a probe in 128 MiB", a_probe, get_json, 0, probe_line, "", guarded, 0, 128},
           {"a probe in 192 MiB", a_probe, get_json, 0, probe_line, "", guarded, 0, 192},
           {"a probe in 256 MiB", a_probe, get_json, 0, probe_line, "", guarded, 0, 256},
           {"a probe in 384 MiB", a_probe, get_json, 0, probe_line, "", guarded, 0, 384},
           {"a million map keys in 64 MiB", hops, get_hops, 0, hop_table, "", guarded, 0, 64, true},
           {"a million map keys in 256 MiB", hops, get_hops, 0, hop_table, "", guarded, 0, 256,
            true},
           {"a million map keys in 384 MiB", hops, get_hops, 0, hop_table, "", guarded, 0, 384,
            true},
           // An allocator that a user preloads serves all the memory of a call and of a capture
           // and takes all of it back.
           {"a probe under jemalloc", a_probe, get_json, 0, probe_line, "", preloading(jemalloc), 0,
            0, false, missing(jemalloc)},
           {"a capture under jemalloc", a_capture, capture_out, 0, capture_bytes, "",
            preloading(jemalloc), 0, 0, false, missing(jemalloc)},
           {"a probe under tcmalloc", a_probe, get_json, 0, probe_line, "", preloading(tcmalloc), 0,
            0, false, missing(tcmalloc)},
           {"a capture under tcmalloc", a_capture, capture_out, 0, capture_bytes, "",
            preloading(tcmalloc), 0, 0, false, missing(tcmalloc)},
           // A thread that cannot start, for a limit on tasks here, ends the run at once, where
           // the transport would wait for it without end; a limit with room for the transport's
           // threads (one per core of up to 32, and a few) keeps nothing from a run.
           {"a probe with no thread to spare", a_probe, get_json, 1, "", no_thread, with_tasks(1),
            0, 0, false, as_another},
           {"a capture with no thread to spare", a_capture, capture_in_own, 1, "", no_thread,
            with_tasks(1), 0, 0, false, as_another},
           {"a probe with threads to spare", a_probe, get_json, 0, probe_line, "", with_tasks(100),
            0, 0, false, as_another},
       }) {
    SCOPED_TRACE(c.what);
    if (!c.skip.empty()) {
      std::cerr << "skipped \"" << c.what << "\": " << c.skip << "\n";
      continue;
    }
    fs::remove(ended);
    Start(c.scenario + "\n");
    if (c.control.user) {
      fs::permissions(dir_ / "config.json", fs::perms::others_read, fs::perm_options::add);
    }
    ProgramRun run;
    if (c.peak_mib > 0 || c.data_mib > 0) {
      long peak_mib = 0;
      std::tie(run, peak_mib) = RunMeasured(c.args, c.control, c.data_mib);
      if (c.peak_mib > 0) {
        EXPECT_LT(peak_mib, c.peak_mib);
      }
    } else {
      run = Run(c.args, std::nullopt, {}, c.control);
    }
    if (c.may_run_out && run.status == 1) {
      EXPECT_EQ(run.out, c.out.substr(0, run.out.size()));
      EXPECT_EQ(run.err, "out of memory\n");
      continue;
    }
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

// A memory profiler that users run the program under counts the allocations of a call, some
// 29 000 for a get: every one of them reaches the allocator the profiler puts in front of glibc's.
TEST_F(SentrelCommandsTest, AMemoryProfilerCountsTheProgramsAllocations) {
  for (const std::string tool : {"/usr/bin/heaptrack", "/usr/bin/heaptrack_print"}) {
    if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  Start("call /ovex.sentrel.v1alpha2.ProbeService/GetProbe\nitem {\"name\": \"" + kProbe + "\"}\n");
  vantle::testing::RunControl profiled;
  profiled.under = {"/usr/bin/heaptrack", "-o", (dir_ / "profile").string()};
  profiled.guard_ms = 60'000;
  const ProgramRun run = Run({"get", "probe", kProbe, "-o", "json"}, std::nullopt, {}, profiled);
  EXPECT_EQ(run.status, 0) << run.err;
  // The tool says what it does on the same output.
  EXPECT_NE(run.out.find("{\"name\":\"" + kProbe + "\"}\n"), std::string::npos) << run.out;
  // Named with the suffix of its compression.
  std::string profile;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (entry.path().filename().string().rfind("profile.", 0) == 0) profile = entry.path();
  }
  ASSERT_FALSE(profile.empty()) << run.out;
  const ProgramRun printed = vantle::testing::RunProgram({"/usr/bin/heaptrack_print", profile}, {});
  const std::string counted = "calls to allocation functions: ";
  const size_t at = printed.out.find(counted);
  ASSERT_NE(at, std::string::npos) << printed.out << printed.err;
  EXPECT_GT(std::stoul(printed.out.substr(at + counted.size())), 10'000u)
      << printed.out.substr(at, printed.out.find('\n', at) - at);
}

}  // namespace
