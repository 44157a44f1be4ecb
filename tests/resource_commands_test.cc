// The resource commands as users run them: the program with the test schemas' probe service in
// its Sentrel tree, against the scripted peer. One table, made from the service's method
// descriptors, runs every method once; the other tests pin what the commands complete, send and
// print, and how they fail.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/client/registry.h"
#include "runtime/clipb/method_command.h"
#include "schemas.h"
#include "testing/tree_test.h"

namespace quarnel::generated {
void RegisterGeneratorFixtures();
}

namespace {

namespace qc = quarnel::clipb;
using nlohmann::json;
using vantle::testing::At;
using vantle::testing::ProgramRun;

const std::string P = "projects/a/regions/r/probes/";
const std::string G = "projects/a/gadgets/";

class ResourceCommandsTest : public vantle::testing::TreeTest {
 protected:
  ResourceCommandsTest() : TreeTest(VANTLE_E2E_PATH, {"v1alpha2"}, "sentrel") {}
  static void SetUpTestSuite() {
    quarnel::generated::RegisterAll();
    quarnel::generated::RegisterGeneratorFixtures();
  }
};

TEST_F(ResourceCommandsTest, EveryMethodOfTheServicesIsACommand) {
  std::vector<qc::MethodCommand> commands;
  std::string scenario;
  for (const auto* api : quarnel::client::ApiDescriptorsOfPackage("quarnel.gentest")) {
    for (const auto* method : api->AllMethodDescriptors()) {
      if (!qc::HasCommand(*method)) continue;
      commands.push_back(qc::DeriveMethodCommand(*method));
      scenario += "call " + method->GetFullMethodName() + "\nitem {}\n";
      if (method->IsServerStream()) scenario += "item {}\n";
    }
  }
  ASSERT_EQ(commands.size(), 18u);
  // What the context defaults make of the id "p1" and of no name at all, by resource.
  const std::map<std::string, std::pair<std::string, std::string>> completed = {
      {"Probe", {P + "p1", "projects/a/regions/r"}}, {"Gadget", {G + "p1", "projects/a"}}};
  Start(scenario, {{"project", "a"}, {"region", "r"}});
  for (const qc::MethodCommand& c : commands) {
    SCOPED_TRACE(c.verb + " " + c.noun);
    // A method bound to no resource is a leaf of its verb's name directly in the tree.
    std::vector<std::string> args = {c.verb};
    if (!c.noun.empty()) args.push_back(c.noun);
    args.insert(args.end(), {"-o", "json"});
    if (!c.positional.empty()) args.push_back("p1");
    ProgramRun run = Run(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string printed = c.kind == qc::RunKind::kStream  ? "{}\n{}\n"
                                : c.kind == qc::RunKind::kUnary ? "{}\n"
                                                                : "";
    EXPECT_EQ(run.out, printed);
  }
  auto calls = Calls();
  ASSERT_EQ(calls.size(), commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    const qc::MethodCommand& c = commands[i];
    SCOPED_TRACE(c.method->GetMethodName());
    EXPECT_EQ(calls[i].first, c.method->GetMethodName());
    const json& request = calls[i].second;
    if (!c.positional.empty()) {
      EXPECT_EQ(At(request, c.positional),
                completed.at(c.resource->GetResourceTypeName().singular).first);
    }
    for (const qc::NameSlot& slot : c.names) {
      if (slot.parent) {
        EXPECT_EQ(At(request, slot.path),
                  completed.at(slot.type->GetResourceTypeName().singular).second);
      }
    }
    EXPECT_EQ(At(request, "view"), c.view_default ? json("BASIC") : json());
  }
}

TEST_F(ResourceCommandsTest, GetCompletesTheNameAndPrintsJsonOrATable) {
  const std::string long_name(250, 'd');
  Start(R"(call /quarnel.gentest.ProbeService/GetProbe
header x-id: 7
item {"name": ")" +
        P + "p1\", \"displayName\": \"" + long_name + R"(", "count": "3"}
)");
  ProgramRun json_run =
      Run({"get", "probe", "p1", "--project", "a", "--region", "r", "-o", "json"});
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  // One line, members in declaration order.
  EXPECT_EQ(json_run.out,
            "{\"name\":\"" + P + "p1\",\"displayName\":\"" + long_name + "\",\"count\":\"3\"}\n");

  ProgramRun incomplete = Run({"get", "probe", "p1"});
  EXPECT_EQ(incomplete.status, 1);
  EXPECT_EQ(incomplete.err,
            "unable to fully provide 'name' reference from cli context, got: "
            "projects/-/regions/-/probes/p1\n");
  ProgramRun malformed = Run({"get", "probe", "x/y"});
  EXPECT_EQ(malformed.status, 1);
  EXPECT_EQ(malformed.err, "unable to parse 'x/y' as Probe name or id\n");
  ProgramRun bad_id = Run({"get", "probe", "p1", "--project", "a/b", "--region", "r"});
  EXPECT_EQ(bad_id.status, 1);
  EXPECT_EQ(bad_id.err,
            "rpc error: code = InvalidArgument desc = unable to parse "
            "'projects/a/b/regions/r/probes/p1' as Probe name\n");

  // A full name is sent as written; the view's columns carry the schema's titles, extra paths
  // their last segment's.
  ProgramRun table = Run({"get", "probe", P + "p1", "--with-response-headers", "--view", "NAME",
                          "--field-mask", "count"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out.rfind("WARNING: 1 column values were clipped due to oversize.", 0), 0u)
      << table.out;
  EXPECT_NE(table.out.find("x-id: 7\n\n+"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find(" NAME "), std::string::npos);
  EXPECT_NE(table.out.find(" DISPLAY NAME "), std::string::npos) << table.out;
  EXPECT_NE(table.out.find(std::string(200, 'd') + "... |     3 |"), std::string::npos)
      << table.out;
  ProgramRun basic = Run({"get", "probe", P + "p1"});
  EXPECT_NE(basic.out.find("| OWNER | COUNT |"), std::string::npos) << basic.out;
  ProgramRun raw = Run({"get", "probe", P + "p1", "--raw-response"});
  EXPECT_NE(raw.out.find("| PROJECT |"), std::string::npos) << raw.out;

  auto calls = Calls();
  ASSERT_EQ(calls.size(), 4u);  // nothing for the names that did not complete or parse
  EXPECT_EQ(calls[0].second, json({{"name", P + "p1"}, {"view", "BASIC"}}));
  EXPECT_EQ(calls[1].second, json({{"name", P + "p1"}, {"view", "NAME"}, {"fieldMask", "count"}}));
}

TEST_F(ResourceCommandsTest, NamesCompleteFromContextDefaults) {
  Start(R"(call /quarnel.gentest.ProbeService/GetProbe
item {}
call /quarnel.gentest.GadgetService/CreateGadget
item {}
)",
        {{"project", "dp"}, {"region", "dr"}});
  EXPECT_EQ(Run({"get", "probe", "p1"}).status, 0);
  // A flag wins over the default; an id already given is never replaced.
  EXPECT_EQ(Run({"get", "probe", "p1", "--project", "fp", "--probe", "p2"}).status, 0);
  EXPECT_EQ(Run({"create", "gadget", "g1", "--display-name", "x"}).status, 0);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].second["name"], "projects/dp/regions/dr/probes/p1");
  EXPECT_EQ(calls[1].second["name"], "projects/fp/regions/dr/probes/p1");
  // The body's references complete from the same defaults; the ones the resource leaves out of
  // its completed references do not.
  EXPECT_EQ(calls[2].second, json({{"parent", "projects/dp"},
                                   {"gadget",
                                    {{"name", "projects/dp/gadgets/g1"},
                                     {"owner", "projects/dp"},
                                     {"displayName", "x"},
                                     {"spec", {{"home", "projects/dp"}}}}}}));

  // An empty default leaves its id empty: a given name fails, an absent one is left out.
  Start("call /quarnel.gentest.ProbeService/CreateProbe\nitem {}\n", {{"project", ""}});
  ProgramRun failed = Run({"create", "probe", "p1", "--region", "b"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err,
            "unable to fully provide 'probe/name' name from cli context, got: "
            "projects//regions/b/probes/p1\n");
  EXPECT_EQ(Run({"create", "probe", "--region", "b"}).status, 0);
  calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second, json::object());
}

TEST_F(ResourceCommandsTest, CreateAlignsTheNameAndTheParent) {
  Start("call /quarnel.gentest.ProbeService/CreateProbe\nitem {}\n");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"p1", "--project-name", "a", "--region", "r"},
           {P + "p1"},
           {"--parent", "projects/a/regions/r", "--probe", "p1"},
           {P + "p1", "--parent", "projects/c/regions/d"},
           {},
       }) {
    std::vector<std::string> line = {"create", "probe"};
    line.insert(line.end(), args.begin(), args.end());
    ProgramRun run = Run(line);
    EXPECT_EQ(run.status, 0) << run.err;
  }
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> sent = {
      {P + "p1", "projects/a/regions/r"},
      {P + "p1", "projects/a/regions/r"},
      // A parent places the name; its own id still comes from its flag.
      {P + "p1", "projects/a/regions/r"},
      {P + "p1", "projects/c/regions/d"},
      {"projects/-/regions/-/probes/-", "projects/-/regions/-"},
  };
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(calls[i].second["probe"]["name"], sent[i].first) << i;
    EXPECT_EQ(calls[i].second["parent"], sent[i].second) << i;
  }
}

TEST_F(ResourceCommandsTest, UpdateMasksListGivenFieldsThenCompletedOnes) {
  Start("call /quarnel.gentest.GadgetService/UpdateGadget\nitem {}\n");
  const std::vector<std::vector<std::string>> lines = {
      {"g1", "--project", "a", "--display-name", "x"},
      {"--project", "a", "--gadget", "g1", "--display-name", "x"},
      {G + "g1", "--update-mask", "display_name", "--display-name", "x"},
      // A flag given explicitly is in the mask whatever its value.
      {"g1", "--project", "a", "--active", "false", "--count", "0"},
      {"g1", "--project", "a", "--status", "{}"},
  };
  for (const auto& args : lines) {
    std::vector<std::string> line = {"update", "gadget"};
    line.insert(line.end(), args.begin(), args.end());
    ProgramRun run = Run(line);
    EXPECT_EQ(run.status, 0) << run.err;
  }
  ProgramRun incomplete = Run({"update", "gadget", "g1"});
  EXPECT_EQ(incomplete.status, 1);
  EXPECT_EQ(incomplete.err,
            "unable to fully provide 'gadget/name' name from cli context, got: "
            "projects/-/gadgets/g1\n");
  auto calls = Calls();
  ASSERT_EQ(calls.size(), lines.size());
  // The project references of the body share "--project" with the gadget's name, which it
  // places: they stay out.
  const std::vector<std::string> masks = {
      "name,displayName", "displayName,name", "displayName", "name,count,active", "name,status",
  };
  for (size_t i = 0; i < masks.size(); ++i) {
    EXPECT_EQ(calls[i].second["updateMask"], masks[i]) << i;
    EXPECT_EQ(calls[i].second["gadget"]["name"], G + "g1") << i;
    EXPECT_EQ(calls[i].second["gadget"]["owner"], json()) << i;
    EXPECT_EQ(At(calls[i].second, "gadget.spec.home"), json()) << i;
  }
  EXPECT_EQ(calls[3].second["gadget"].value("active", true), true);  // false is not on the wire
  EXPECT_EQ(calls[4].second["gadget"]["status"], json::object());    // not completed

  // A context default alone never brings a reference into an update, nor the flag that places
  // the gadget; a mask the user gave gains the completed name.
  Start("call /quarnel.gentest.GadgetService/UpdateGadget\nitem {}\n", {{"project", "dp"}});
  EXPECT_EQ(Run({"update", "gadget", "g1", "--display-name", "x"}).status, 0);
  EXPECT_EQ(
      Run({"update", "gadget", "g1", "--project", "a", "--update-mask", "display_name"}).status, 0);
  calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].second,
            json({{"gadget", {{"name", "projects/dp/gadgets/g1"}, {"displayName", "x"}}},
                  {"updateMask", "name,displayName"}}));
  EXPECT_EQ(calls[1].second,
            json({{"gadget", {{"name", G + "g1"}}}, {"updateMask", "displayName,name"}}));
}

TEST_F(ResourceCommandsTest, ListFollowsPagesInJsonAndStopsWhenTheServerDoesNotMoveOn) {
  const std::string pages = R"(call /quarnel.gentest.ProbeService/ListProbes
header x-page: 1
item {"probes": [{"name": "projects/a/regions/r/probes/a"}], "nextPageToken": "r.e.O.1", "prevPageToken": "r.e.O.0"}
call /quarnel.gentest.ProbeService/ListProbes
header x-page: 2
item {"probes": [{"name": "projects/a/regions/r/probes/b"}], "nextPageToken": "r.e.O.2"}
call /quarnel.gentest.ProbeService/ListProbes
item {"probes": [{"name": "projects/a/regions/r/probes/c"}]}
)";
  Start(pages);
  ProgramRun all = Run({"list", "probes", "-o", "json", "--with-response-headers"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, "{\"x-page\":[\"1\"]}\n{\"name\":\"" + P + "a\"}\n{\"name\":\"" + P +
                         "b\"}\n{\"name\":\"" + P + "c\"}\n{\"prevPageToken\":\"r.e.O.0\"}\n");
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].second, json({{"parent", "projects/-/regions/-"}, {"view", "BASIC"}}));
  EXPECT_EQ(calls[1].second["pageToken"], "r.e.O.1");
  EXPECT_EQ(calls[2].second["pageToken"], "r.e.O.2");

  Start(pages);
  ProgramRun sized = Run({"list", "probes", "-o", "json", "--page-size", "2", "--project", "a",
                          "--order-by", "name desc", "--order-by", "display_name"});
  ASSERT_EQ(sized.status, 0) << sized.err;
  EXPECT_EQ(sized.out, "{\"name\":\"" + P + "a\"}\n{\"name\":\"" + P +
                           "b\"}\n{\"nextPageToken\":\"r.e.O.2\",\"prevPageToken\":\"r.e.O.0\"}\n");
  calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].second["pageSize"], 2);
  EXPECT_EQ(calls[1].second["parent"], "projects/a/regions/-");
  // Each --order-by adds one ordering item, and every page asks for the same ordering.
  EXPECT_EQ(calls[0].second["orderBy"], "name desc,display_name asc");
  EXPECT_EQ(calls[1].second["orderBy"], "name desc,display_name asc");

  // A table shows one page, then its tokens.
  Start(pages);
  ProgramRun table = Run({"list", "probes"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("+\nNextPageToken: r.e.O.1\nPrevPageToken: r.e.O.0\n"),
            std::string::npos)
      << table.out;
  EXPECT_EQ(Calls().size(), 1u);

  Start(R"(call /quarnel.gentest.ProbeService/ListProbes
item {"probes": [{"name": "projects/a/regions/r/probes/a"}], "nextPageToken": "r.e.O.1"}
)");
  ProgramRun repeated = Run({"list", "probes", "-o", "json"});
  EXPECT_EQ(repeated.status, 1);
  EXPECT_EQ(repeated.out, "{\"name\":\"" + P + "a\"}\n{\"name\":\"" + P + "a\"}\n");
  EXPECT_EQ(repeated.err, "paging stopped: the next page token r.e.O.1 was answered before\n");
  EXPECT_EQ(Calls().size(), 2u);

  // A page without items but with a new token (a filtered scan answers so) is followed; only a
  // token answered before ends the run.
  Start(R"(call /quarnel.gentest.ProbeService/ListProbes
item {"nextPageToken": "r.i.O.1"}
call /quarnel.gentest.ProbeService/ListProbes
item {"probes": [{"name": "projects/a/regions/r/probes/a"}]}
)");
  ProgramRun empty = Run({"list", "probes", "-o", "json"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "{\"name\":\"" + P + "a\"}\n");
  calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].second["pageToken"], "r.i.O.1");

  Start(R"(call /quarnel.gentest.ProbeService/ListProbes
item {"nextPageToken": "r.e.O.1"}
)");
  ProgramRun empty_again = Run({"list", "probes", "-o", "json"});
  EXPECT_EQ(empty_again.status, 1);
  EXPECT_EQ(empty_again.out, "");
  EXPECT_EQ(empty_again.err, "paging stopped: the next page token r.e.O.1 was answered before\n");
  EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(ResourceCommandsTest, OtherReadsPrintTheirItemsOrTheWholeResponse) {
  Start(R"(call /quarnel.gentest.ProbeService/BatchGetProbes
item {"probes": [{"name": "projects/a/regions/r/probes/a"}], "missing": ["projects/a/regions/r/probes/m"]}
call /quarnel.gentest.ProbeService/SearchProbes
item {"probes": [{"name": "projects/a/regions/r/probes/s"}], "nextPageToken": "r.e.O.1"}
call /quarnel.gentest.ProbeService/ListMyProbes
item {"probes": [{"name": "projects/a/regions/r/probes/m"}], "nextPageToken": "r.e.O.1"}
call /quarnel.gentest.ProbeService/DeleteProbe
header x-gone: yes
item {}
)");
  ProgramRun batch =
      Run({"batch-get", "probes", "ignored", "--names", P + "a", "--names", P + "m", "-o", "json"});
  EXPECT_EQ(batch.out, "{\"name\":\"" + P + "a\"}\n");  // the missing names are not printed
  ProgramRun raw = Run({"batch-get", "probes", "--raw-response"});
  EXPECT_NE(raw.out.find(" PROBES "), std::string::npos) << raw.out;
  EXPECT_NE(raw.out.find(" MISSING "), std::string::npos) << raw.out;
  // The probes in their protobuf text form, the names as they are.
  EXPECT_NE(raw.out.find("| [name:                           | [" + P + "m] |"), std::string::npos)
      << raw.out;
  ProgramRun search = Run({"search", "probes", "--phrase", "core", "--raw-response", "-o", "json"});
  // One page as one record, then its tokens.
  EXPECT_EQ(search.out,
            "{\"probes\":[{\"name\":\"" + P +
                "s\"}],\"nextPageToken\":\"r.e.O.1\"}\n{\"nextPageToken\":\"r.e.O.1\"}\n");
  ProgramRun mine = Run({"list-my", "probes"});
  EXPECT_NE(mine.out.find(" PROBES "), std::string::npos) << mine.out;
  EXPECT_NE(mine.out.find("| PREV PAGE TOKEN | NEXT PAGE TOKEN | CURRENT OFFSET |"),
            std::string::npos)
      << mine.out;
  EXPECT_NE(mine.out.find("| r.e.O.1         |"), std::string::npos) << mine.out;
  ProgramRun deleted = Run({"delete", "probe", P + "p1", "--with-response-headers"});
  EXPECT_EQ(deleted.out, "x-gone: yes\n\n");  // a table without columns is not printed
  ProgramRun deleted_json = Run({"delete", "probe", P + "p1", "-o", "json"});
  EXPECT_EQ(deleted_json.out, "{}\n");
  for (const ProgramRun* run : {&batch, &raw, &search, &mine, &deleted, &deleted_json}) {
    EXPECT_EQ(run->status, 0) << run->err;
  }
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].second, json({{"names", {P + "a", P + "m"}}, {"view", "BASIC"}}));
  EXPECT_EQ(calls[2].second,
            json({{"parent", "projects/-/regions/-"}, {"view", "BASIC"}, {"phrase", "core"}}));
  EXPECT_EQ(calls[3].first, "ListMyProbes");
}

TEST_F(ResourceCommandsTest, WatchEndsWithTheStreamOrCancelledAndShowsRowsBeforeAnError) {
  Start(R"(call /quarnel.gentest.ProbeService/WatchProbes
header x-w: 1
item {"probeChanges": [{"removed": {"name": "projects/a/regions/r/probes/a"}}]}
item {"isCurrent": true, "snapshotSize": "5"}
status 1 cancelled by the server
call /quarnel.gentest.ProbeService/WatchProbes
item {"isCurrent": true}
status 5 gone
)");
  ProgramRun cancelled = Run({"watch", "probes", "--with-response-headers", "--project", "a"});
  EXPECT_EQ(cancelled.status, 0) << cancelled.err;
  EXPECT_EQ(cancelled.out.rfind("x-w: 1\n\n+", 0), 0u) << cancelled.out;
  EXPECT_NE(cancelled.out.find(" PROBE CHANGES "), std::string::npos);
  // The changes show in their protobuf text form, wrapped at blanks.
  EXPECT_NE(cancelled.out.find("| [removed { name:                | false      |"),
            std::string::npos)
      << cancelled.out;
  EXPECT_NE(cancelled.out.find("| \"" + P + "a\" |            |"), std::string::npos)
      << cancelled.out;
  EXPECT_NE(cancelled.out.find("| true       |                   |              |             5"),
            std::string::npos)
      << cancelled.out;
  ProgramRun failed = Run({"watch", "probes"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.out.find("| true       |"), std::string::npos) << failed.out;
  EXPECT_EQ(failed.err, "recv error: rpc error: code = NotFound desc = gone\n");
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].second, json({{"parent", "projects/a/regions/-"}, {"view", "BASIC"}}));
}

TEST_F(ResourceCommandsTest, MistakesOnTheCommandLineDialNothing) {
  Start("");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string err;  // the start of the error output
  };
  for (const Case& c : std::vector<Case>{
           {{"get", "probe", "a", "b"},
            {},
            1,
            "Error: accepts at most 1 arg(s), received 2\nUsage:"},
           {{"get", "nothing"},
            {},
            1,
            "Error: unknown command \"nothing\" for \"vantle-sentrel v1alpha2 get\"\nUsage:"},
           {{"get"}, {}, 0, ""},
           {{"create", "probe", "p1", "-o", "yaml"},
            {},
            1,
            "failed to create response encoder: unknown or unsupported encoder format: yaml\n"},
           {{"delete", "probe", "p1"},
            {{"RESPONSE_FORMAT", "csv"}},
            1,
            "failed to create response encoder: unknown or unsupported encoder format: csv\n"},
           {{"get-test-probe", "-o", "yaml"},
            {},
            1,
            "failed to create response encoder: unknown or unsupported encoder format: yaml\n"},
           {{"batch-get", "probes", "--names", "p1"},
            {},
            1,
            "Error: invalid argument \"p1\" for \"--names\" flag: rpc error: code = "
            "InvalidArgument desc = unable to parse 'p1' as Probe name\n"},
           {{"watch", "probes", "--parent", "projects/p"},
            {},
            1,
            "Error: invalid argument \"projects/p\" for \"--parent\" flag: rpc error: code = "
            "InvalidArgument desc = unable to parse 'projects/p' as Probe parent name\n"},
           {{"list", "probes", "--include-paging-info"},
            {},
            1,
            "Error: flag needs an argument: --include-paging-info\n"},
           // An id of any characters takes no byte that is not one; the error shows the byte
           // escaped, as every error line shows what is not text.
           {{"meta-mixin", "get", "resource-shadow", "a\xff"},
            {},
            1,
            "unable to parse 'a\\xff' as ResourceShadow name or id\n"},
           {{"create", "probe", "p1", "--display-name", "bad\xffname"},
            {},
            1,
            "Error: invalid argument \"bad\\xffname\" for \"--display-name\" flag: the text is "
            "not valid UTF-8\n"},
           {{"watch", "probes", "--starting-time", "2024-05-01T10:00:00.1234567891Z"},
            {},
            1,
            "Error: invalid argument \"2024-05-01T10:00:00.1234567891Z\" for \"--starting-time\" "
            "flag: rpc error: code = InvalidArgument desc = Failed to parse timestamp "
            "2024-05-01T10:00:00.1234567891Z: "},
       }) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    ProgramRun run = Run(c.args, std::nullopt, c.env);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
  }
  ProgramRun help = Run({"delete", "probe", "--help"});
  EXPECT_NE(help.out.find("Flags:\n      --project string   Project\n      --region string    "
                          "Region\n      --probe string     Probe\n  -h, --help"),
            std::string::npos)
      << help.out;
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ResourceCommandsTest, RequestDocumentsTakeTheRequestWhole) {
  using namespace std::string_literals;
  Start(R"(call /quarnel.gentest.ProbeService/GetProbe
item {}
call /quarnel.gentest.ProbeService/UpdateProbe
item {}
call /quarnel.gentest.GadgetService/RunGadgetTest
item {}
)");
  const std::string yaml = File("get.yaml", "name: " + P + "p1\nfieldMask: count\n");
  EXPECT_EQ(Run({"get", "probe", "p9", "-f", yaml, "--view", "FULL"}).status, 0);
  ProgramRun piped = Run({"update", "probe", "p9", "-f", "-", "--display-name", "y"},
                         "{\"probe\": {\"name\": \"" + P + "p1\", \"displayName\": \"x\"}}");
  EXPECT_EQ(piped.status, 0) << piped.err;
  // A character past the Basic Multilingual Plane escaped as a surrogate pair, as many JSON
  // writers put it.
  ProgramRun escaped =
      Run({"update", "probe", "-f", "-"}, R"({"probe": {"displayName": "smile \ud83d\ude00"}})");
  EXPECT_EQ(escaped.status, 0) << escaped.err;
  // A canonical document, as YAML writers write one: every node tagged, every key explicit, here
  // keys of brackets, commas and quotes.
  const std::string brackets = std::string(120, '[') + std::string(120, ']');
  ProgramRun canonical = Run(
      {"run-gadget-test", "gadget", "-f",
       File("canonical.yaml",
            "---\n!!map {\n  ? !!str \"name\"\n  : !!str \"" + G +
                "g1\",\n  ? !!str \"parts\"\n  : !!map {\n    ? !!str \"" + brackets +
                "\"\n    : !!map {\n      ? !!str \"displayName\"\n      : !!str \"a, b]\",\n"
                "    },\n    ? !!str \"slot, \\\"2\\\"]\"\n    : !!map {\n      ? !!str \"notes\"\n"
                "      : !!seq [\n        !!str \"[[x\",\n      ],\n    },\n  },\n}\n")});
  EXPECT_EQ(canonical.status, 0) << canonical.err;
  struct Case {
    std::vector<std::string> command;
    std::string file;        // "-" for the standard input
    std::string err;         // the start of the error output
    std::string input = "";  // what the standard input holds
  };
  const std::vector<std::string> get = {"get", "probe"};
  const std::vector<std::string> create = {"create", "probe"};
  const std::vector<std::string> update = {"update", "probe"};
  const std::string whole = "{\"name\": \"" + P + "p1\"}";
  const std::string kNotAllowed = "the character U+0000 is not allowed in YAML";
  const auto Repeat = [](const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  for (const Case& c : std::vector<Case>{
           {get, (dir_ / "none.yaml").string(),
            "failed to parse request: open " + (dir_ / "none.yaml").string() + ": "},
           {get, File("bad.yaml", "name: [\n"), "failed to parse json/yaml from input: "},
           {get, File("unknown.yaml", "phrase: x\n"), "phrase: Cannot find field.\n"},
           {get, File("id.yaml", "name: p1\n"),
            "could not construct p1 from *probe.Reference: rpc error: code = InvalidArgument desc "
            "= unable to parse 'p1' as Probe name\n"},
           // A quote left open takes in nothing that follows it.
           {create,
            File("open.yaml",
                 "probe:\n  displayName: \"Berlin office\nparent: projects/a/regions/r\n"),
            "failed to parse json/yaml from input: "},
           {create, "-", "failed to parse json/yaml from input: ",
            "probe:\n  displayName: 'Berlin office\nparent: projects/a/regions/r\n"},
           // Nothing may follow the one JSON value or YAML document.
           {get, File("two.json", whole + ",{\"view\": \"FULL\"}"),
            "failed to parse json/yaml from input: "},
           {get, File("garbage.json", whole + " garbage"),
            "failed to parse json/yaml from input: "},
           {get, "-", "failed to parse json/yaml from input: ", whole + "\n" + whole + "\n"},
           {get, File("two.yaml", "view: NAME\n---\nview: FULL\n"),
            "failed to parse json/yaml from input: "},
           // Text that is not UTF-8, and a text field given a number YAML cannot write in JSON.
           {update, File("latin1.yaml", "probe:\n  displayName: bad\xffname\n"),
            "failed to parse json/yaml from input: "},
           {update, File("inf.yaml", "probe:\n  displayName: .inf\n"),
            "(probe.display_name): invalid value .inf for type TYPE_STRING\n"},
           // A character YAML does not allow is refused wherever it stands, and nothing after
           // it is lost: the parser would end the document at a NUL and send the rest of the
           // request without its mask.
           {update,
            File("nul-comment.yaml", "probe:\n  name: " + P +
                                         "p1\n  displayName: x # note\0 more\n  count: 3\n"
                                         "updateMask: displayName,count\n"s),
            "failed to parse json/yaml from input: yaml: line 3, column 24: " + kNotAllowed},
           {update, File("nul-plain.yaml", "probe:\n  displayName: x\0y\n  count: 3\n"s),
            "failed to parse json/yaml from input: yaml: line 2, column 17: " + kNotAllowed},
           {update, File("nul-block.yaml", "probe:\n  displayName: |\n    x\0y\n  count: 3\n"s),
            "failed to parse json/yaml from input: yaml: line 3, column 6: " + kNotAllowed},
           {update, File("nul-between.yaml", "probe:\n  displayName: x\n\0\n  count: 3\n"s),
            "failed to parse json/yaml from input: yaml: line 3, column 1: " + kNotAllowed},
           {update, "-",
            "failed to parse json/yaml from input: yaml: line 2, column 17: " + kNotAllowed,
            "probe:\n  displayName: x\0y\n  count: 3\n"s},
           {update, File("control.yaml", "probe:\n  displayName: x\x01y\n"),
            "failed to parse json/yaml from input: yaml: line 2, column 17: the character U+0001 "
            "is not allowed in YAML"},
           // What aliases add is counted in the bytes of the JSON they make: an escaped NUL is
           // six bytes there.
           {{"update", "gadget"},
            File("aliases.yaml", "gadget:\n  displayName: &s \"" + Repeat("\\0", 40'000) +
                                     "\"\n  notes: [*s" + Repeat(", *s", 18) + "]\n"),
            "failed to parse json/yaml from input: yaml: the aliases expand a document of "},
           // Flow collections nested past the bound are refused before the parser reads them
           // whole, here up to a quote it would find unclosed.
           {{"update", "gadget"},
            File("deep.yaml", "gadget: {notes: " + std::string(150, '[') + "\"a\n"),
            "failed to parse json/yaml from input: JSON nesting exceeds 100 levels\n"},
           // Octal and hexadecimal integers take no sign: signed, they are text.
           {update, File("signed.yaml", "probe:\n  count: +0x10\n"),
            "(probe.count): invalid value \"+0x10\" for type TYPE_INT64\n"},
           // A document without a node, from a file or the standard input, holds no request.
           {get, File("empty.yaml", ""),
            "failed to parse json/yaml from input: the document is empty\n"},
           {get, File("comment.yaml", "# name: x\n"),
            "failed to parse json/yaml from input: the document is empty\n"},
           {get, "-", "failed to parse json/yaml from input: the document is empty\n", ""},
           // A number past a double's range is refused by its field, as written.
           {update, File("huge.yaml", "probe:\n  count: 1e400\n"),
            "(probe.count): invalid value 1e400 for type TYPE_INT64\n"},
           // A null item in a list is refused by the list, also where the parser cannot read it.
           {{"update", "gadget"},
            File("empty-item.yaml", "gadget:\n  notes:\n  - a\n  -\n"),
            "(gadget.notes[1]): invalid value null for type TYPE_STRING\n"},
           // A fraction of a second past nanoseconds is refused rather than cut.
           {{"watch", "probes"},
            File("nanos.yaml", "startingTime: 2024-05-01T10:00:00.1234567891Z\n"),
            "(starting_time): invalid value \"2024-05-01T10:00:00.1234567891Z\" for type "
            "type.googleapis.com/google.protobuf.Timestamp\n"},
       }) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> args = c.command;
    args.insert(args.end(), {"-f", c.file});
    ProgramRun run = Run(args, c.input);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
  }
  // A standard input that cannot be read is no empty document.
  vantle::testing::RunControl folder_in;
  folder_in.input_file = dir_.string();
  ProgramRun unreadable = Run({"get", "probe", "-f", "-"}, std::nullopt, {}, folder_in);
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.err,
            "failed to parse request: read from the standard input failed: Is a directory\n");
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 4u);
  // No view default, no completion, no mask: what the document says, and only that.
  EXPECT_EQ(calls[0].second, json({{"name", P + "p1"}, {"fieldMask", "count"}}));
  EXPECT_EQ(calls[1].second, json({{"probe", {{"name", P + "p1"}, {"displayName", "x"}}}}));
  EXPECT_EQ(calls[2].second, json({{"probe", {{"displayName", "smile \U0001F600"}}}}));
  EXPECT_EQ(calls[3].second, json({{"name", G + "g1"},
                                   {"parts",
                                    {{brackets, {{"displayName", "a, b]"}}},
                                     {"slot, \"2\"]", {{"notes", json::array({"[[x"})}}}}}}));
}

TEST_F(ResourceCommandsTest, WhatTheServerSendsIsCheckedOrPrintedAsItIs) {
  Start(R"(call /quarnel.gentest.ProbeService/GetProbe
item {"name": "nonsense"}
call /quarnel.gentest.GadgetService/GetGadget
item {"name": "projects/a/gadgets/g1", "color": 99}
call /quarnel.gentest.ProbeService/WatchProbe
item {"change": {"removed": {"name": "projects/a/regions/r/probes/p1"}}}
item {"change": {"removed": {"name": "nonsense"}}}
call /quarnel.gentest.ProbeService/ListProbes
item {"probes": [{"name": "projects/a/regions/r/probes/p1"}], "nextPageToken": "r.e.O.1"}
call /quarnel.gentest.ProbeService/ListProbes
item {"probes": [{"name": "nonsense"}]}
)");
  // An answer whose names do not parse is the server's fault, not the request's; an enum number
  // the schema does not know is kept.
  const std::string undecoded =
      "rpc error: code = Internal desc = the response does not decode as ";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  for (const Case& c : std::vector<Case>{
           {{"get", "probe", P + "p1"},
            1,
            "",
            "request failed: " + undecoded +
                "quarnel.gentest.Probe: unable to parse 'nonsense' as Probe name\n"},
           {{"get", "gadget", G + "g1", "-o", "json"},
            0,
            "{\"name\":\"" + G + "g1\",\"color\":99}\n",
            ""},
           {{"watch", "probe", "-o", "json"},
            1,
            "{\"change\":{\"removed\":{\"name\":\"" + P + "p1\"}}}\n",
            "recv error: " + undecoded +
                "quarnel.gentest.WatchProbeResponse: unable to parse 'nonsense' as Probe name\n"},
           {{"list", "probes", "-o", "json"},
            1,
            "{\"name\":\"" + P + "p1\"}\n",
            "request failed: " + undecoded +
                "quarnel.gentest.ListProbesResponse: unable to parse 'nonsense' as Probe name\n"},
       }) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ProgramRun run = Run(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_EQ(Calls().size(), 5u);
}

}  // namespace
