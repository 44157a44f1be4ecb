/*
 * Gives each test a private folder, a peer process and a configuration file that ties the two
 * together, then runs the program against them. Start has to come before Calls, since Calls stops
 * the peer it reads from; a later Start brings up a new peer and rewrites the configuration. The
 * two free functions at the end pick values out of recorded requests and help text.
 */
#include "testing/tree_test.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace vantle::testing {

namespace fs = std::filesystem;
using nlohmann::json;

void TreeTest::SetUp() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // The process id keeps apart the folders of test processes running at the same time.
  dir_ = fs::temp_directory_path() / (std::string(test->test_suite_name()) + "." +
                                      std::to_string(getpid()) + "." + test->name());
  fs::create_directories(dir_);
}

void TreeTest::TearDown() { fs::remove_all(dir_); }

void TreeTest::Start(const std::string& scenario, const json& defaults) {
  // Ends the earlier peer first; assignment alone would destroy it only after the new one had
  // started.
  peer_.reset();
  peer_ = PeerProcess::Start(GRPC_PEER_PATH, dir_.string(), scenario, false);
  ASSERT_NE(peer_, nullptr);
  // Built after the peer starts, because the endpoint needs its port.
  json config = {
      {"configVersion", "2"},
      {"environments",
       {{"e",
         {{"defaultTls", {{"disable", true}}},
          {"endpointConfigs",
           {{service_, {{"endpoint", "localhost:" + std::to_string(peer_->port())}}}}}}}}},
      {"contexts", {{"c", {{"selectedEnvName", "e"}, {"defaultValues", defaults}}}}},
      {"activeContextName", "c"}};
  std::ofstream(dir_ / "config.json") << config.dump();
}

ProgramRun TreeTest::Run(std::vector<std::string> args, const std::optional<std::string>& input,
                         std::map<std::string, std::string> env, const RunControl& control) {
  args.insert(args.begin(), tree_.begin(), tree_.end());
  // The tree is already in `args`, so an empty one is passed to keep it from being added twice.
  return RunUnder({}, std::move(args), input, std::move(env), control);
}

ProgramRun TreeTest::RunUnder(const std::vector<std::string>& tree, std::vector<std::string> args,
                              const std::optional<std::string>& input,
                              std::map<std::string, std::string> env, const RunControl& control) {
  args.insert(args.begin(), tree.begin(), tree.end());
  // Inserted last to stand first: tree {"audit"} and args {"query"} give program, audit, query.
  args.insert(args.begin(), program_);
  // Map insertion keeps existing keys, so a caller's own HOME or AUTH_TOKEN wins over these
  // defaults.
  env.insert({{"HOME", dir_.string()},
              {"PLX_VANTLE_CONFIG", (dir_ / "config.json").string()},
              {"AUTH_TOKEN", "tok"}});
  return RunProgram(args, env, input, control);
}

std::vector<std::pair<std::string, json>> TreeTest::Calls(std::vector<json>* metadata) {
  std::vector<json> calls;
  EXPECT_TRUE(peer_->Stop(&calls));
  std::vector<std::pair<std::string, json>> out;
  for (const json& call : calls) {
    const std::string method = call["method"];
    // "/pkg.Service/List" becomes "List"; without a slash, npos + 1 wraps to 0 and the whole name
    // stays.
    out.emplace_back(method.substr(method.rfind('/') + 1), call["requests"][0]);
    if (metadata != nullptr) metadata->push_back(call["metadata"]);
  }
  return out;
}

std::string TreeTest::File(const std::string& name, const std::string& content) {
  std::ofstream(dir_ / name) << content;
  return (dir_ / name).string();
}

json At(json value, const std::string& path) {
  size_t begin = 0;
  while (value.is_object()) {
    const size_t dot = path.find('.', begin);
    std::string field = path.substr(begin, dot - begin);
    // Turns a schema name into its JSON name: "page_token" loses the underscore and its "t" is
    // raised, giving "pageToken".
    for (size_t i = field.find('_'); i != std::string::npos; i = field.find('_')) {
      field.erase(i, 1);
      if (i < field.size()) field[i] = static_cast<char>(std::toupper(field[i]));
    }
    value = value.value(field, json());
    if (dot == std::string::npos) return value;
    begin = dot + 1;
  }
  // Reached when a value on the way is not an object, which includes an absent member.
  return json();
}

std::vector<std::string> HelpCommands(const std::string& help) {
  std::vector<std::string> names;
  // Without the heading, find gives npos, min cuts it to the text's size, and the list comes out
  // empty.
  std::istringstream lines(help.substr(std::min(help.size(), help.find("Available Commands:"))));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line) && line.rfind("  ", 0) == 0) {
    names.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  return names;
}

}  // namespace vantle::testing
