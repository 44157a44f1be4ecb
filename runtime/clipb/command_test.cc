// The command-line parser: finding commands, flags of every kind, help and errors.
#include "runtime/clipb/command.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quarnel::clipb {
namespace {

// The flags and the leaf's run keep pointers into this object, so a Tree has to stay where it was
// made. The root is declared after the variables its flags write to, which means it is destroyed
// before them.
struct Tree {
  std::string tree_format = "table", mixin_format = "table", name;
  bool verbose = false;
  // In nanoseconds, so ten seconds; the help test expects it as "default 10s".
  int64_t timeout = 10'000'000'000;
  // Starts with one entry so that a test can tell a list that was replaced from one that was added
  // to.
  std::vector<std::string> headers = {"from-env: 1"};
  std::vector<std::string> ran;
  std::unique_ptr<Command> root = std::make_unique<Command>("tool");

  Tree() {
    Command& tree = root->AddCommand(std::make_unique<Command>("v1", "the tree"));
    tree.AddPersistentFlag("response-format", "o", "Response format", StringValue(&tree_format));
    tree.AddPersistentFlag("verbose", "", "Say more", BoolValue(&verbose));
    tree.AddPersistentFlag("timeout", "", "Timeout", DurationValue(&timeout));
    tree.AddPersistentFlag("header", "H", "Headers", StringListValue(&headers));
    Command& get = tree.AddCommand(std::make_unique<Command>("get", "Get things"));
    // The leaf gets its flag, check and run while this pointer still owns it; after the move into
    // AddCommand the pointer is null.
    auto leaf = std::make_unique<Command>("thing", "A thing");
    leaf->AddFlag("name", "", "The name", StringValue(&name));
    leaf->set_args(MaximumNArgs(1));
    // Records its arguments before it can fail, so an empty `ran` means that the leaf was not
    // reached or got no arguments. The argument "fail" gives the tests an error that comes from
    // the run and not from parsing.
    leaf->set_run([this](Command&, const std::vector<std::string>& args) -> utils::MaybeError {
      ran = args;
      if (!args.empty() && args[0] == "fail") return utils::Error::Plain("request failed: boom");
      return std::nullopt;
    });
    get.AddCommand(std::move(leaf));
    Command& mixin = tree.AddCommand(std::make_unique<Command>("mixin"));
    // Takes the same name and shorthand as the flag on v1 but writes to another variable, which
    // shows the definition that received a value.
    mixin.AddPersistentFlag("response-format", "o", "Response format", StringValue(&mixin_format));
    auto mleaf = std::make_unique<Command>("list");
    mleaf->set_run([](Command&, const std::vector<std::string>&) -> utils::MaybeError {
      return std::nullopt;
    });
    mixin.AddCommand(std::move(mleaf));
  }

  // Clears the captured output of the call before. The variables behind the flags and `ran` are
  // not put back here, so a test that needs the starting values makes a new Tree.
  int Run(const std::vector<std::string>& args) {
    out.str("");
    err.str("");
    return root->Execute(args, out, err);
  }
  std::ostringstream out, err;
};

TEST(CommandTest, FindsCommandsAndReadsFlags) {
  Tree t;
  EXPECT_EQ(t.Run({"v1", "get", "thing", "x", "--name", "n", "-o", "json", "--verbose"}), 0)
      << t.err.str();
  // "json" went to -o and "n" to --name, so "x" is the one word left as an argument.
  EXPECT_EQ(t.ran, std::vector<std::string>{"x"});
  EXPECT_EQ(t.name, "n");
  EXPECT_EQ(t.tree_format, "json");
  EXPECT_TRUE(t.verbose);

  Tree u;
  // Flags may stand anywhere, also before the command words.
  EXPECT_EQ(
      u.Run({"-ojson", "v1", "--name=m", "get", "thing", "--verbose=false", "--timeout", "5s"}), 0);
  // The value was joined to the shorthand in one word: -ojson reads as -o with "json".
  EXPECT_EQ(u.tree_format, "json");
  EXPECT_EQ(u.name, "m");
  EXPECT_FALSE(u.verbose);
  Tree v;
  EXPECT_EQ(v.Run({"v1", "get", "thing", "--verbose", "false"}), 0);  // "false" is an argument
  EXPECT_TRUE(v.verbose);
  EXPECT_EQ(v.ran, std::vector<std::string>{"false"});
  Tree w;
  EXPECT_EQ(w.Run({"v1", "get", "thing", "--timeout=5s", "-H", "a: 1", "-H", "b: 2,3"}), 0);
  EXPECT_EQ(w.timeout, 5'000'000'000);
  // The first -H drops "from-env: 1" and the second adds to the list. The comma in "b: 2,3" does
  // not split the entry.
  EXPECT_EQ(w.headers, (std::vector<std::string>{"a: 1", "b: 2,3"}));
  Tree x;
  // After a bare "--" the words are arguments even when they look like flags, so --name neither
  // needs a value nor sets one.
  EXPECT_EQ(x.Run({"v1", "get", "thing", "--", "--name"}), 0);
  EXPECT_EQ(x.ran, std::vector<std::string>{"--name"});
  EXPECT_EQ(x.headers, std::vector<std::string>{"from-env: 1"});
}

TEST(CommandTest, FlagsBeforeTheCommandWordsInEitherForm) {
  struct Case {
    std::vector<std::string> args;
    std::string format, name;
    int64_t timeout;
    bool verbose;
  };
  // One second in the nanoseconds that the timeout is kept in, so 5 * s is the value of "5s".
  const int64_t s = 1'000'000'000;
  // None of these flags is defined on the root, where parsing starts. The parser has to learn from
  // the commands below whether a flag takes the next word: in "--timeout 5s v1" the word "5s" is a
  // value, while in "--verbose v1" the word "v1" is a command.
  for (const Case& c : std::vector<Case>{
           {{"--timeout", "5s", "v1", "get", "thing"}, "table", "", 5 * s, false},
           {{"--timeout=5s", "v1", "get", "thing"}, "table", "", 5 * s, false},
           {{"-o", "json", "v1", "get", "thing"}, "json", "", 10 * s, false},
           {{"--response-format", "json", "v1", "get", "thing"}, "json", "", 10 * s, false},
           {{"--name", "n", "v1", "get", "thing"}, "table", "n", 10 * s, false},
           {{"--verbose", "v1", "get", "thing"}, "table", "", 10 * s, true},
           {{"v1", "--timeout", "1s", "get", "-o", "json", "thing"}, "json", "", s, false},
       }) {
    Tree t;
    // Names the failing case by its first two words, so each case needs at least two.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ASSERT_EQ(t.Run(c.args), 0) << t.err.str();
    // Neither a flag's value nor a command word may come through as an argument.
    EXPECT_EQ(t.ran, std::vector<std::string>{});
    EXPECT_EQ(t.tree_format, c.format);
    EXPECT_EQ(t.name, c.name);
    EXPECT_EQ(t.timeout, c.timeout);
    EXPECT_EQ(t.verbose, c.verbose);
  }
}

TEST(CommandTest, NearestPersistentDefinitionWins) {
  Tree t;
  EXPECT_EQ(t.Run({"v1", "mixin", "list", "-o", "json"}), 0);
  EXPECT_EQ(t.mixin_format, "json");
  EXPECT_EQ(t.tree_format, "table");
}

TEST(CommandTest, HelpAndErrors) {
  Tree t;
  // A command without a run of its own prints its help, and that counts as success.
  EXPECT_EQ(t.Run({}), 0);
  EXPECT_EQ(
      t.out.str(),
      "Usage:\n  tool [command]\n\nAvailable Commands:\n  v1   the tree\n\nFlags:\n"
      "  -h, --help   help for tool\n\nUse \"tool [command] --help\" for more information about a "
      "command.\n");
  EXPECT_EQ(t.Run({"nope"}), 1);
  // Searching backwards from position 0 can match nowhere but at the start, so this tests for a
  // prefix; the commands listed after "Usage:" are left open.
  EXPECT_EQ(t.err.str().rfind("Error: unknown command \"nope\" for \"tool\"\nUsage:\n", 0), 0u)
      << t.err.str();
  EXPECT_EQ(t.Run({"v1", "get", "thing", "--help"}), 0);
  EXPECT_NE(
      t.out.str().find("  -o, --response-format string   Response format (default \"table\")"),
      std::string::npos)
      << t.out.str();
  // A flag without a shorthand is indented by six spaces to line up with those that have one. The
  // usage column follows the widest entry: "response-format string" has 22 characters and 3 spaces
  // after it, "timeout duration" has 16 and therefore 9.
  EXPECT_NE(t.out.str().find("      --timeout duration         Timeout (default 10s)"),
            std::string::npos)
      << t.out.str();
  EXPECT_NE(t.out.str().find("Global Flags:"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{"v1", "get", "thing", "--bogus"}, "Error: unknown flag: --bogus\n"},
           {{"v1", "get", "thing", "-z"}, "Error: unknown shorthand flag: 'z' in -z\n"},
           {{"v1", "get", "thing", "--name"}, "Error: flag needs an argument: --name\n"},
           {{"v1", "get", "thing", "--timeout", "5x"},
            "Error: invalid argument \"5x\" for \"--timeout\" flag: invalid duration \"5x\"\n"},
           {{"v1", "get", "thing", "--verbose=maybe"},
            "Error: invalid argument \"maybe\" for \"--verbose\" flag: parsing \"maybe\": invalid "
            "syntax\n"},
           {{"v1", "get", "thing", "a", "b"}, "Error: accepts at most 1 arg(s), received 2\n"},
       }) {
    Tree u;
    EXPECT_EQ(u.Run(c.args), 1);
    // The usage has to follow the error line directly, as it does for mistakes in the command line
    // itself.
    EXPECT_EQ(u.err.str().rfind(c.error + "Usage:\n", 0), 0u) << u.err.str();
  }
  Tree f;
  EXPECT_EQ(f.Run({"v1", "get", "thing", "fail"}), 1);
  // An error from the run is printed as it stands, with neither the "Error: " prefix nor the
  // usage, since the command line was well formed.
  EXPECT_EQ(f.err.str(), "request failed: boom\n");
}

TEST(CommandTest, ReplacingChildren) {
  Tree t;
  Command& tree = *t.root->Child("v1");
  EXPECT_EQ(tree.RemoveCommand("none"), nullptr);
  // Ownership passes to the caller, so the removed command and its leaf live until `old` goes out
  // of scope.
  auto old = tree.RemoveCommand("get");
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(tree.Child("get"), nullptr);
  tree.AddCommand(std::make_unique<Command>("get"));
  EXPECT_NE(tree.Child("get"), nullptr);
  // The path is built through the parents, so this also shows that AddCommand linked the new child
  // to v1.
  EXPECT_EQ(tree.Child("get")->CommandPath(), "tool v1 get");
}

// A tree's check runs before any of its leaves acts; a nearer check takes its place.
TEST(CommandTest, APersistentCheckRunsBeforeTheLeaf) {
  Tree t;
  Command& tree = *t.root->Child("v1");
  // The check sits two levels above the leaf and reads a variable that a flag fills, so it depends
  // on flags being parsed before it runs.
  tree.set_persistent_pre_run([&t](Command&, const std::vector<std::string>&) -> utils::MaybeError {
    if (t.tree_format != "table") return utils::Error::Plain("bad format " + t.tree_format);
    return std::nullopt;
  });
  EXPECT_EQ(t.Run({"v1", "get", "thing", "x", "-o", "yaml"}), 1);
  EXPECT_EQ(t.err.str(), "bad format yaml\n");
  EXPECT_TRUE(t.ran.empty());
  EXPECT_EQ(t.Run({"v1", "get", "thing", "a", "b", "-o", "yaml"}), 1);  // arguments come first
  EXPECT_EQ(t.err.str().rfind("Error: accepts at most 1 arg(s), received 2\n", 0), 0u);
  tree.Child("mixin")->set_persistent_pre_run(
      [](Command&, const std::vector<std::string>&) -> utils::MaybeError { return std::nullopt; });
  // Here -o writes mixin_format, while tree_format was set to "yaml" by the runs above. The check
  // on v1 would therefore still refuse the run if the one on mixin did not take its place.
  EXPECT_EQ(t.Run({"v1", "mixin", "list", "-o", "yaml"}), 0) << t.err.str();
}

TEST(CommandTest, UsageTextsOfSeveralLinesStayInTheirColumn) {
  Tree t;
  std::string value;
  t.root->Child("v1")->Child("get")->Child("thing")->AddFlag(
      "long", "", "First line\nsecond line\n", StringValue(&value));
  ASSERT_EQ(t.Run({"v1", "get", "thing", "--help"}), 0);
  // Later lines start below the first one: 6 spaces, "--long", a space, "string" and 3 spaces make
  // 22 columns. The newline that ends the usage text adds no blank line.
  EXPECT_NE(t.out.str().find("      --long string   First line\n"
                             "                      second line\n"
                             "  -h, --help          help for thing\n"),
            std::string::npos)
      << t.out.str();
}

// A leaf with a pending build is made once, only when something needs its flags, usage or run.
TEST(CommandTest, ALeafIsMadeWhenFirstNeeded) {
  // Each build adds its leaf's name to `built`, so the list shows both which leaves were made and
  // how often. The builds hold a pointer to this object, and both leaves bind --id to the same
  // `id`.
  struct Lazy {
    std::vector<std::string> built, ran;
    std::string id;
    Command root{"tool"};
    Lazy() {
      Command& get = root.AddCommand(std::make_unique<Command>("get"));
      for (const char* name : {"a", "b"}) {
        auto leaf = std::make_unique<Command>(name);
        leaf->set_build([this, name = std::string(name)](Command& self) {
          built.push_back(name);
          self.AddFlag("id", "i", "The id", StringValue(&id));
          self.set_args(MaximumNArgs(1));
          self.set_run([this, name](Command&, const std::vector<std::string>&) {
            ran.push_back(name);
            return utils::MaybeError();
          });
        });
        get.AddCommand(std::move(leaf));
      }
    }
    int Run(const std::vector<std::string>& args) {
      std::ostringstream out, err;
      const int status = root.Execute(args, out, err);
      text = out.str() + err.str();
      return status;
    }
    std::string text;
  };
  using Names = std::vector<std::string>;

  Lazy run;
  EXPECT_EQ(run.Run({"get", "a", "--id", "7"}), 0) << run.text;
  EXPECT_EQ(run.built, Names{"a"});
  EXPECT_EQ(run.ran, Names{"a"});
  EXPECT_EQ(run.id, "7");
  // The same tree runs again: a second build would add another "a" to `built` and register --id
  // twice.
  EXPECT_EQ(run.Run({"get", "a", "x", "y"}), 1);  // made once, its argument check in force
  EXPECT_NE(run.text.find("accepts at most 1 arg(s), received 2"), std::string::npos) << run.text;
  EXPECT_EQ(run.built, Names{"a"});

  // A verb's help names its leaves without making them; help before a leaf's word makes only it.
  Lazy help;
  EXPECT_EQ(help.Run({"get", "--help"}), 0);
  EXPECT_NE(help.text.find("  a   \n  b   \n"), std::string::npos) << help.text;
  EXPECT_EQ(help.Run({"get", "-h", "b"}), 0);
  EXPECT_NE(help.text.find("-i, --id string"), std::string::npos) << help.text;
  // The first help listed both leaves, yet neither was made for it; the entry comes from the
  // second call.
  EXPECT_EQ(help.built, Names{"b"});

  // A flag before the leaf's word is looked for below, so that its value is not taken for a word.
  Lazy early;
  // The first "b" is the value of --id and the second names the leaf, although `get` itself
  // defines no such flag.
  EXPECT_EQ(early.Run({"get", "--id", "b", "b"}), 0) << early.text;
  EXPECT_EQ(early.ran, Names{"b"});
  EXPECT_EQ(early.id, "b");
}

}  // namespace
}  // namespace quarnel::clipb
