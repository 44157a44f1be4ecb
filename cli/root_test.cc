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

TEST(MakeRootCommandTest, GeneratedCommandsStayUntilAReplacementExists) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("root-test." + std::to_string(getpid()));
  setenv("PLX_VANTLE_CONFIG", (dir / "config.json").c_str(), 1);
  quarnel::generated::RegisterAll();
  std::string ran;
  auto root = MakeRootCommand([&ran](qc::Command& tree, const std::shared_ptr<TreeSetup>&) {
    if (tree.name() != "sentrel") return;
    for (const char* name : {"get-pcap", "get-pcap-file-from-agent", "get-agent-logs"}) {
      tree.AddCommand(Leaf(name, "generated", &ran));
    }
  });
  ASSERT_TRUE(root.ok()) << root.error().Text();
  for (const std::string name : {"get-pcap", "get-pcap-file-from-agent", "get-agent-logs"}) {
    EXPECT_EQ(Execute(**root, {"v1alpha2", name}, &ran), std::make_pair(0, name + ": generated"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  unsetenv("PLX_VANTLE_CONFIG");
}

// The audit tree holds a leaf per method of the audit services; the leaves whose request names
// one descriptor outside a list take its id from a name-segment flag.
TEST(MakeRootCommandTest, TheAuditTreeHasALeafPerAuditMethod) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("root-test." + std::to_string(getpid()));
  setenv("PLX_VANTLE_CONFIG", (dir / "config.json").c_str(), 1);
  quarnel::generated::RegisterAll();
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
  unsetenv("PLX_VANTLE_CONFIG");
}

}  // namespace
}  // namespace vantle::cli
