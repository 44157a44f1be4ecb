// The root command: its trees as the program assembles them, and the replacement of a tree's
// generated command by a hand-written one.
#include "cli/root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "schemas.h"

namespace vantle::cli {
namespace {

namespace qc = quarnel::clipb;

// A leaf that, when it runs, notes its name and `text` in `ran`.
std::unique_ptr<qc::Command> Leaf(const std::string& name, std::string text, std::string* ran) {
  auto leaf = std::make_unique<qc::Command>(name);
  leaf->set_run(
      [text, ran](qc::Command& c, const std::vector<std::string>&) -> quarnel::utils::MaybeError {
        *ran = c.name() + ": " + text;
        return std::nullopt;
      });
  return leaf;
}

// The exit status of the command `args` select, and what the leaf that ran noted.
std::pair<int, std::string> Execute(qc::Command& root, const std::vector<std::string>& args,
                                    std::string* ran) {
  std::ostringstream out, err;
  ran->clear();
  const int status = root.Execute(args, out, err);
  return {status, *ran};
}

TEST(OverrideChildTest, AReplacedChildRunsInPlaceOfTheGeneratedOne) {
  std::string ran;
  qc::Command root("tool");
  qc::Command& tree = root.AddCommand(std::make_unique<qc::Command>("v1alpha2"));
  tree.AddCommand(Leaf("get-pcap", "generated", &ran));
  auto verb = std::make_unique<qc::Command>("get-pcap-file-from-agent");
  verb->AddCommand(Leaf("probe", "generated", &ran));
  tree.AddCommand(std::move(verb));

  OverrideChild(tree, Leaf("get-pcap", "hand-written", &ran));
  OverrideChild(tree, Leaf("get-pcap-file-from-agent", "hand-written", &ran));
  // A replacement without a child of its name changes nothing.
  OverrideChild(tree, Leaf("get-agent-logs", "hand-written", &ran));

  EXPECT_EQ(tree.children().size(), 2u);
  EXPECT_EQ(tree.Child("get-agent-logs"), nullptr);
  EXPECT_EQ(Execute(root, {"v1alpha2", "get-pcap"}, &ran),
            std::make_pair(0, std::string("get-pcap: hand-written")));
  // The verb and its leaf are replaced by a single leaf.
  EXPECT_EQ(Execute(root, {"v1alpha2", "get-pcap-file-from-agent"}, &ran),
            std::make_pair(0, std::string("get-pcap-file-from-agent: hand-written")));
}

// The whole tree, made with a configuration file that does not exist.
class MakeRootCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { quarnel::generated::RegisterAll(); }
  void SetUp() override { setenv("PLX_VANTLE_CONFIG", (dir_ / "config.json").c_str(), 1); }
  void TearDown() override { unsetenv("PLX_VANTLE_CONFIG"); }

  const std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("root-test." + std::to_string(getpid()));
};

TEST_F(MakeRootCommandTest, HandWrittenCommandsTakeThePlacesOfTheGeneratedOnes) {
  auto root = MakeRootCommand();
  ASSERT_TRUE(root.ok()) << root.error().Text();
  qc::Command* tree = (*root)->Child("v1alpha2");
  ASSERT_NE(tree, nullptr);
  // The verb and its leaf are one leaf now.
  ASSERT_NE(tree->Child("get-pcap-file-from-agent"), nullptr);
  EXPECT_TRUE(tree->Child("get-pcap-file-from-agent")->children().empty());
  // Each has option records of its own; only the one that prints has output options.
  for (const char* name : {"get-pcap", "get-pcap-file-from-agent", "get-agent-logs"}) {
    SCOPED_TRACE(name);
    qc::Command* command = tree->Child(name);
    ASSERT_NE(command, nullptr);
    EXPECT_TRUE(command->HasLocalFlag("auth-token"));
    EXPECT_TRUE(command->HasLocalFlag("input-file"));
    EXPECT_EQ(command->HasLocalFlag("response-format"), std::string(name) == "get-agent-logs");
    EXPECT_EQ(command->HasLocalFlag("pcap-output-file"), std::string(name) != "get-agent-logs");
  }
  // A tree whose package makes no such commands is left as it is.
  auto other = MakeRootCommand(nullptr, "no.such.package");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)->Child("v1alpha2")->children().size(), 2u);  // the two mixin trees
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

// The audit tree holds a leaf per method of the audit services; the leaves whose request names
// one descriptor outside a list take its id from a name-segment flag.
TEST_F(MakeRootCommandTest, TheAuditTreeHasALeafPerAuditMethod) {
  auto root = MakeRootCommand();
  ASSERT_TRUE(root.ok()) << root.error().Text();
  std::vector<std::string> leaves;
  for (const auto& verb : (*root)->Child("audit")->children()) {
    for (const auto& leaf : verb->children()) {
      std::string line = verb->name() + " " + leaf->name();
      for (const char* segment : {"audited-resource-descriptor", "method-descriptor"}) {
        if (leaf->HasLocalFlag(segment)) line += std::string(" --") + segment;
      }
      leaves.push_back(line);
    }
  }
  std::sort(leaves.begin(), leaves.end());  // help lists commands by name
  EXPECT_EQ(leaves, (std::vector<std::string>{
                        "batch-create activity-logs",
                        "batch-create resource-change-logs",
                        "batch-get audited-resource-descriptors",
                        "batch-get method-descriptors",
                        "batch-update resource-change-logs",
                        "create audited-resource-descriptor --audited-resource-descriptor",
                        "create method-descriptor --method-descriptor",
                        "get audited-resource-descriptor --audited-resource-descriptor",
                        "get method-descriptor --method-descriptor",
                        "list audited-resource-descriptors",
                        "list method-descriptors",
                        "query activity-logs",
                        "query resource-change-logs",
                        "update audited-resource-descriptor --audited-resource-descriptor",
                        "update method-descriptor --method-descriptor",
                        "watch audited-resource-descriptor --audited-resource-descriptor",
                        "watch audited-resource-descriptors",
                        "watch method-descriptor --method-descriptor",
                        "watch method-descriptors",
                    }));
}

}  // namespace
}  // namespace vantle::cli
