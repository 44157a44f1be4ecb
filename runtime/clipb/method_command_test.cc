// The commands derived from the test schemas' probe service: what each leaf accepts, completes and
// prints, and the tree they make.
#include "runtime/clipb/method_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "runtime/clipb/method_tree.h"
#include "schemas.h"

namespace quarnel::generated {
void RegisterGeneratorFixtures();
}

namespace quarnel::clipb {
namespace {

// The derivation reads a process-wide registry of schemas, so the suite registers them before its
// first test and the tests keep nothing else in common. Registration sits in SetUpTestSuite, which
// runs once, and not in SetUp, which would repeat it for every test.
class MethodCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    quarnel::generated::RegisterAll();
    quarnel::generated::RegisterGeneratorFixtures();
  }
  // Takes the method without its package: "ProbeService/GetProbe" is looked up as
  // "/quarnel.gentest.ProbeService/GetProbe". The method must be registered. ASSERT_NE cannot
  // stand here, because it returns without a value and this function has to return one.
  static MethodCommand Derive(const std::string& method) {
    const client::MethodDescriptor* m = client::FindMethodDescriptor("/quarnel.gentest." + method);
    EXPECT_NE(m, nullptr) << method;
    return DeriveMethodCommand(*m);
  }
};

// The space goes in only once there is text before it, so an empty list gives "", which is what
// rows without flags or names expect.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

// A slot as "path(label)" with "*" when wildcards stay, "R" for the reference error text and the
// mask path an update appends after "+".
std::string Slots(const std::vector<NameSlot>& slots) {
  std::vector<std::string> out;
  // For example "probe.name(probe/name)+name" is the slot at probe.name with the label probe/name
  // that takes no wildcards, is a name and not a reference, and adds "name" to the update mask.
  // Slots keep their order, so the rows below check the order of completion too.
  for (const NameSlot& s : slots) {
    out.push_back(s.path + "(" + s.label + ")" + (s.accept_wildcards ? "*" : "") +
                  (s.reference ? "R" : "") + (s.mask_path.empty() ? "" : "+" + s.mask_path));
  }
  return Join(out);
}

TEST_F(MethodCommandTest, EachMethodOfAResourceServiceMakesOneCommand) {
  // The body flags that creating and updating a gadget share. gadget.name is not among them, since
  // the positional argument gives it.
  const std::string gadget =
      "gadget.owner gadget.display_name gadget.count gadget.spec gadget.status gadget.notes "
      "gadget.active gadget.color";
  // The trailing space lets a row append its last flag directly, as in list + "phrase".
  const std::string list = "parent page_size page_token order_by filter field_mask view ";
  // The fields flags and names are strings because some rows build them by joining; an empty
  // positional means that the command takes its name from a flag or not at all.
  struct Row {
    const char* method;
    const char* verb_noun;
    RunKind kind;
    std::string flags;
    const char* positional;
    std::string names;
  };
  // Flags and slots are compared as joined text, so a flag that moves fails its row just as a
  // missing one does. Adding a field to a test schema therefore means editing the matching row at
  // the right place.
  for (const Row& row : std::vector<Row>{
           {"ProbeService/GetProbe", "get probe", RunKind::kUnary, "field_mask view", "name",
            "name(name)R"},
           {"ProbeService/BatchGetProbes", "batch-get probes", RunKind::kBatch,
            "names field_mask view", "", ""},
           {"ProbeService/ListProbes", "list probes", RunKind::kPaged, list + "include_paging_info",
            "", "parent(parent)*"},
           {"ProbeService/SearchProbes", "search probes", RunKind::kPaged, list + "phrase", "",
            "parent(parent)*"},
           {"ProbeService/ListMyProbes", "list-my probes", RunKind::kUnary,
            list + "include_paging_info", "", "parent(parent)*"},
           {"ProbeService/WatchProbe", "watch probe", RunKind::kStream, "name field_mask view", "",
            "name(name)R"},
           {"ProbeService/WatchProbes", "watch probes", RunKind::kStream,
            "type parent page_size page_token order_by resume_token starting_time filter "
            "field_mask view max_chunk_size",
            "", "parent(parent)*R"},
           // Without a list of its own, every reference of the body is completed.
           {"ProbeService/CreateProbe", "create probe", RunKind::kUnary,
            "parent probe.project probe.display_name probe.count", "probe.name",
            "probe.name(probe/name)* parent(parent)*R probe.project(probe/project)R"},
           {"ProbeService/UpdateProbe", "update probe", RunKind::kUnary,
            "probe.project probe.display_name probe.count update_mask cas allow_missing",
            "probe.name", "probe.name(probe/name)+name probe.project(probe/project)R+project"},
           {"ProbeService/DeleteProbe", "delete probe", RunKind::kUnary, "", "name", "name(name)R"},
           // The gadget lists the references completed: not the one in its status.
           {"GadgetService/CreateGadget", "create gadget", RunKind::kUnary, "parent " + gadget,
            "gadget.name",
            "gadget.name(gadget/name)* parent(parent)*R gadget.owner(gadget/owner)R "
            "gadget.spec.home(gadget/spec/home)R"},
           {"GadgetService/UpdateGadget", "update gadget", RunKind::kUnary,
            gadget + " update_mask cas allow_missing", "gadget.name",
            "gadget.name(gadget/name)+name gadget.owner(gadget/owner)R+owner "
            "gadget.spec.home(gadget/spec/home)R+spec.home"},
           // Operations complete every name and reference at the top of their requests, each
           // once however often the method option lists it too, and none that the schema keeps
           // as given; a method bound to no resource has no noun.
           {"GadgetService/RunGadgetTest", "run-gadget-test gadget", RunKind::kStream,
            "name probe count parts color timeout", "", "name(name)R probe(probe)R"},
           {"GadgetService/ResetGadget", "reset-gadget gadget", RunKind::kUnary, "name", "",
            "name(name)R"},
           {"GadgetService/GetGadgetReports", "get-gadget-reports ", RunKind::kUnary,
            "gadget probe_name project watcher", "",
            "gadget(gadget)R probe_name(probe-name) project(project)R"},
       }) {
    SCOPED_TRACE(row.method);
    const MethodCommand c = Derive(row.method);
    // The space is there even when the noun is empty, which is why the row of GetGadgetReports
    // expects "get-gadget-reports " with a space at its end.
    EXPECT_EQ(c.verb + " " + c.noun, row.verb_noun);
    EXPECT_EQ(c.kind, row.kind);
    EXPECT_EQ(Join(c.flag_paths), row.flags);
    EXPECT_EQ(c.positional, row.positional);
    EXPECT_EQ(Slots(c.names), row.names);
    // These four follow from the verb, the kind and the flags, so the rows do not spell them out.
    // ListMyProbes shows why pages looks at the kind: it has the paging flags but is unary, so it
    // must not page.
    EXPECT_EQ(c.align_name_and_parent, c.verb == "create");
    EXPECT_EQ(c.update_mask, c.verb == "update" ? "update_mask" : "");
    // A plain substring search is enough here because no other flag path in the rows contains
    // "view".
    EXPECT_EQ(c.view_default, std::string(row.flags).find("view") != std::string::npos);
    EXPECT_EQ(c.pages, c.kind == RunKind::kPaged);
  }
  EXPECT_FALSE(HasCommand(*client::FindMethodDescriptor("/quarnel.gentest.ProbeService/Ping")));
}

// Covers schemas that the table above does not list: each method that claims to have a command
// must derive one with a verb.
TEST_F(MethodCommandTest, EveryRegisteredServiceDerivesItsCommands) {
  // A set, because several files can share a package and its services need visiting only once.
  std::set<std::string> packages;
  for (const object::FileInfo* file : object::RegisteredFiles()) {
    for (int i = 0; i < file->service_count; ++i) packages.insert(file->services[i]->package);
  }
  for (const std::string& package : packages) {
    for (const client::ApiDescriptor* api : client::ApiDescriptorsOfPackage(package)) {
      for (const client::MethodDescriptor* method : api->AllMethodDescriptors()) {
        if (HasCommand(*method)) {
          EXPECT_FALSE(DeriveMethodCommand(*method).verb.empty()) << method->GetFullMethodName();
        }
      }
    }
  }
}

// An extra path is appended to the view's columns without removing duplicates, so view 1 with
// "name" shows that column twice. View 3 shows the extras alone and falls back to all fields when
// there are none, while views 0 and 4 show all fields, and 4 does so even when an extra is given.
TEST_F(MethodCommandTest, ViewColumns) {
  const resource::Descriptor& gadget = *resource::DescriptorOf("quarnel.gentest.Gadget");
  const std::string all = "name owner display_name count spec status notes active color";
  const std::string all_titles = "Name|Owner|Display Name|Count|Spec|Status|Notes|Active|Color";
  struct Row {
    int view;
    std::vector<std::string> extra;
    std::string paths;
    // View 2 brings titles of its own, "Shown As" for display_name and "On" for spec.enabled,
    // whereas the extra status.seen_in gets its title from the last part of its path.
    std::string titles;
  };
  for (const Row& row : std::vector<Row>{
           {1, {}, "name display_name", "Name|Display Name"},
           {1, {"name"}, "name display_name name", "Name|Display Name|Name"},
           {2,
            {"status.seen_in"},
            "name display_name spec.enabled status.seen_in",
            "Name|Shown As|On|Seen In"},
           {3, {"spec.enabled", "count"}, "spec.enabled count", "Enabled|Count"},
           {3, {}, all, all_titles},
           {0, {}, all, all_titles},
           {4, {"spec.enabled"}, all, all_titles},
       }) {
    SCOPED_TRACE(row.view);
    const resource::TableColumns columns = ViewColumns(gadget, row.view, row.extra);
    std::vector<std::string> paths;
    for (const auto& p : columns.paths) paths.push_back(p.String());
    std::string titles;
    // Titles contain spaces, as "Display Name" does, so they are joined with a bar instead of with
    // Join.
    for (const auto& t : columns.titles) titles += (titles.empty() ? "" : "|") + t;
    EXPECT_EQ(Join(paths), row.paths);
    EXPECT_EQ(titles, row.titles);
  }
  EXPECT_TRUE(
      resource::AllFieldColumns(nullptr).paths.empty());  // a response without tables (Empty)
}

TEST_F(MethodCommandTest, TheTreeHasAVerbPerVerbAndALeafPerMethod) {
  Command tree("sentrel");
  NameProvider names({});
  auto env = std::make_shared<RunEnv>();
  AddMethodCommands(tree, env, names, {client::FindApiDescriptor("/quarnel.gentest.ProbeService")});
  std::vector<std::string> leaves;
  // Two levels are walked, verb and noun. Methods with the same verb share one node, so "watch"
  // appears once in the tree and holds both probe and probes.
  for (const auto& verb : tree.children()) {
    for (const auto& leaf : verb->children()) leaves.push_back(verb->name() + " " + leaf->name());
  }
  EXPECT_EQ(Join(leaves),
            "get probe batch-get probes list probes watch probe watch probes create probe update "
            "probe delete probe search probes list-my probes");
  // The usage text comes from the field's comment in the schema. The second expected line is 80
  // characters long and breaks inside a name, and the text closes with a newline.
  Command* list = tree.Child("list")->Child("probes");
  EXPECT_EQ(list->FindFlag("page-token")->usage,
            "A token identifying a page of results the server should return. Typically, this\n"
            "is the value of [ListProbesResponse.next_page_token][quarnel.gentest.ListProbesR\n"
            "esponse.next_page_token]\n");
  EXPECT_EQ(list->FindFlag("order-by")->usage, "order_by");  // no comment: the field's name
  // The body's reference field keeps its name; the segment flag of the same name gives way.
  Command* create = tree.Child("create")->Child("probe");
  // The type tells which flag won the name: a segment flag would not take a whole project
  // reference.
  EXPECT_EQ(create->FindFlag("project")->value->Type(), "project.Reference");
  EXPECT_NE(create->FindFlag("project-name"), nullptr);
  EXPECT_EQ(tree.Child("get")->Child("probe")->FindFlag("name"), nullptr);  // the positional's

  // The tree already holds these leaves, so adding the service again must end the process at its
  // first command, "get probe". The death test runs the call in a child process, which leaves this
  // tree unchanged.
  EXPECT_DEATH(AddMethodCommands(tree, env, names,
                                 {client::FindApiDescriptor("/quarnel.gentest.ProbeService")}),
               "makes the command \"get probe\", which another method made already");
}

TEST_F(MethodCommandTest, OperationsAndMethodsWithoutAResourceMakeTheirLeaves) {
  Command tree("sentrel");
  NameProvider names({});
  auto env = std::make_shared<RunEnv>();
  AddMethodCommands(tree, env, names,
                    {client::FindApiDescriptor("/quarnel.gentest.GadgetService")});
  // Request flags first; a segment flag whose name a request flag took gets "-name".
  auto flags = [](Command& leaf, const std::vector<std::string>& wanted) {
    // Returns the flags that the leaf lacks, so a failure prints their names and "" means that all
    // are there.
    std::vector<std::string> missing;
    for (const std::string& name : wanted) {
      if (!leaf.HasLocalFlag(name)) missing.push_back(name);
    }
    return Join(missing);
  };
  // With no noun there is no second level: the command hangs directly under the root and is itself
  // the leaf.
  Command* direct = tree.Child("get-gadget-reports");
  ASSERT_NE(direct, nullptr);
  EXPECT_TRUE(direct->children().empty());
  // The request has the fields gadget and project, so those segments become gadget-name and
  // project-name. It has no field called probe, so that segment keeps its short name, as region
  // does.
  EXPECT_EQ(flags(*direct, {"gadget", "probe-name", "project", "project-name", "gadget-name",
                            "region", "probe"}),
            "");
  Command* test = tree.Child("run-gadget-test")->Child("gadget");
  // Here the request does have a probe field, and it is the probe segment that becomes probe-name.
  EXPECT_EQ(flags(*test, {"name", "probe", "timeout", "project", "gadget", "region", "probe-name"}),
            "");
  // The text is that of the request's field, which shows again that the request flag kept the
  // plain name.
  EXPECT_EQ(test->FindFlag("probe")->usage, "The probe that runs the test.\n");
  std::ostringstream out, err;
  // A leaf under a verb takes one positional argument at most.
  EXPECT_EQ(tree.Execute({"run-gadget-test", "gadget", "a", "b"}, out, err), 1);
  EXPECT_NE(err.str().find("accepts at most 1 arg(s), received 2"), std::string::npos) << err.str();

  // The same refusal for a command without a noun, whose name can clash with one that already
  // stands at the root.
  Command clash("sentrel");
  clash.AddCommand(std::make_unique<Command>("get-gadget-reports"));
  EXPECT_DEATH(AddMethodCommands(clash, env, names,
                                 {client::FindApiDescriptor("/quarnel.gentest.GadgetService")}),
               "makes the command \"get-gadget-reports\", which another method made already");
}

}  // namespace
}  // namespace quarnel::clipb
