// The two mixin trees under `vantle-sentrel v1alpha2` as users run them against the scripted
// peer, which only the Sentrel endpoint of the configuration reaches: what each tree's commands
// complete, send and print, and what they refuse before calling.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "schemas.h"
#include "testing/tree_test.h"

namespace quarnel::generated {
// Runs the limits-mixin and meta-mixin commands as separate program runs and checks both ends:
// what the program prints and which requests the peer received. A test scripts the peer with
// Start, runs its command lines and then reads Calls, whose entries follow the order of the runs
// that reached the peer. A refused run adds no entry, so the number of calls also proves that it
// stopped before calling. Defaults passed to Start become context values that commands may use to
// complete names and references.
void RegisterGeneratorFixtures();
}

namespace {

using nlohmann::json;
using vantle::testing::HelpCommands;
using vantle::testing::ProgramRun;

// A complete tracker name: region eu1 and the three-part id p1/svc1/Device. The write tests use it
// both as an argument and as the name expected from a region plus that id.
const std::string T = "regions/eu1/localLimitTrackers/p1/svc1/Device";

// Adds RunAll to the tree fixture. The base gets the "v1alpha2" argument, so the lines in the
// tests begin with the name of a mixin tree.
class MixinCommandsTest : public vantle::testing::TreeTest {
 protected:
  MixinCommandsTest() : TreeTest(VANTLE_E2E_PATH, {"v1alpha2"}, "sentrel") {}
  static void SetUpTestSuite() {
    quarnel::generated::RegisterAll();
    quarnel::generated::RegisterGeneratorFixtures();
  }
  // Runs every line of `lines` under `tree`, each expected to succeed.
  std::vector<ProgramRun> RunAll(const std::string& tree,
                                 const std::vector<std::vector<std::string>>& lines) {
    std::vector<ProgramRun> runs;
    // Copied on purpose, because the tree name is put in front. After that line[1] is the verb and
    // line[2] the resource, which the failure message prints; a line therefore needs at least
    // those two words.
    for (std::vector<std::string> line : lines) {
      line.insert(line.begin(), tree);
      runs.push_back(Run(line));
      // EXPECT rather than ASSERT lets the remaining lines run after a failure, so runs[i] still
      // belongs to lines[i].
      EXPECT_EQ(runs.back().status, 0) << line[1] << " " << line[2] << ": " << runs.back().err;
    }
    return runs;
  }
};

TEST_F(MixinCommandsTest, TrackerReadsCompleteTheNameFromTheRegion) {
  // The script pairs a method path with the JSON of its answer: "call" names the method and "item"
  // gives the message that the peer sends back.
  Start(R"(call /ovex.limits.mixin.v1alpha2.LocalLimitTrackerService/GetLocalLimitTracker
item {"name": "regions/r1/localLimitTrackers/p1/s1/Device", "limit": "5"}
call /ovex.limits.mixin.v1alpha2.LocalLimitTrackerService/ListLocalLimitTrackers
item {"localLimitTrackers": [{"name": "regions/r1/localLimitTrackers/p1/s1/Device"}]}
)");
  // The id holds three segments and the region comes from its flag; together they make
  // regions/r1/localLimitTrackers/p1/s1/Device.
  ProgramRun got = Run({"limits-mixin", "get", "local-limit-tracker", "p1/s1/Device", "--region",
                        "r1", "-o", "json"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "{\"name\":\"regions/r1/localLimitTrackers/p1/s1/Device\",\"limit\":\"5\"}\n");
  // The NAME view alone would not ask for the limit; the field mask adds it, and the table gains a
  // LIMIT column for it.
  ProgramRun listed = Run(
      {"limits-mixin", "list", "local-limit-trackers", "--view", "NAME", "--field-mask", "limit"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find(" NAME "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(" LIMIT "), std::string::npos) << listed.out;

  // A line without its tree name, and the text its error output has to start with.
  struct Refused {
    std::vector<std::string> args;
    std::string err;
  };
  // Three ways to fail before calling: no region for a name that has to be complete, an id with
  // two segments where three are needed, and one argument too many. The first shows the gap as
  // "regions/-" in its message.
  for (const Refused& r : std::vector<Refused>{
           {{"get", "local-limit-tracker", "p1/s1/Device"},
            "unable to fully provide 'name' reference from cli context, got: "
            "regions/-/localLimitTrackers/p1/s1/Device\n"},
           {{"get", "local-limit-tracker", "p1/s1"},
            "unable to parse 'p1/s1' as LocalLimitTracker name or id\n"},
           {{"get", "local-limit-tracker", "a", "b"},
            "Error: accepts at most 1 arg(s), received 2\n"},
       }) {
    std::vector<std::string> line = r.args;
    line.insert(line.begin(), "limits-mixin");
    ProgramRun run = Run(line);
    EXPECT_EQ(run.status, 1);
    // Compares the start alone, so text after the message, such as usage help, does not matter.
    EXPECT_EQ(run.err.rfind(r.err, 0), 0u) << run.err;
  }
  auto calls = Calls();
  // The two successful reads; the three refused lines left no call.
  ASSERT_EQ(calls.size(), 2u);
  // The BASIC view was not on the command line: the get command sends it when no view is given.
  EXPECT_EQ(calls[0].second,
            json({{"name", "regions/r1/localLimitTrackers/p1/s1/Device"}, {"view", "BASIC"}}));
  // Without a region anywhere the list asks every region.
  EXPECT_EQ(calls[1].second,
            json({{"parent", "regions/-"}, {"fieldMask", "limit"}, {"view", "NAME"}}));
}

// Creates, updates and deletes trackers with a project and a resource in the context, to separate
// what a command takes from the context from what it takes from flags alone. Create fills the
// project in as projects/dp; update leaves it out unless --project-name names one, since a
// filled-in project would enter the mask and overwrite the stored one.
TEST_F(MixinCommandsTest, TrackerWritesNeverTakeTheProjectFromTheContextOnUpdate) {
  const std::string service = "/ovex.limits.mixin.v1alpha2.LocalLimitTrackerService/";
  // One scripted answer per method serves repeated calls: create runs twice, update four times and
  // delete twice.
  Start("call " + service + "CreateLocalLimitTracker\nitem {\"name\": \"" + T + "\"}\ncall " +
            service + "UpdateLocalLimitTracker\nitem {}\ncall " + service +
            "DeleteLocalLimitTracker\nitem {}\n",
        {{"project", "dp"}, {"resource", "Device"}});
  // Each line makes one call, so the index of a line is also its index in runs and in calls below.
  const std::vector<ProgramRun> runs = RunAll(
      "limits-mixin",
      {
          {"create", "local-limit-tracker", "--parent", "regions/eu1", "--local-limit-tracker",
           "p1/svc1/Device", "--limit", "5"},
          {"create", "local-limit-tracker", "p1/svc1/Device", "--service-name", "s1",
           "--resource-name", "Device"},
          {"update", "local-limit-tracker", T, "--limit", "7"},
          {"update", "local-limit-tracker", T, "--limit", "0", "--project-name", "p2"},
          {"update", "local-limit-tracker", "p1/svc1/Device", "--region", "eu1", "--update-mask",
           "used", "--service-name", "s1"},
          {"update", "local-limit-tracker", T, "--limit", "7", "--service-name", "s1"},
          {"delete", "local-limit-tracker", "p1/svc1/Device", "--region", "eu1", "-o", "json"},
          {"delete", "local-limit-tracker", T},
      });
  EXPECT_NE(runs[0].out.find(" NAME "), std::string::npos) << runs[0].out;
  // The columns are there although the answer carries just a name; empty fields keep their place
  // in the table.
  EXPECT_NE(runs[0].out.find("| SERVICE | RESOURCE | PROJECT | PROJECT REGION | LIMIT | USED | "
                             "METADATA |"),
            std::string::npos)
      << runs[0].out;
  // An empty answer still prints as an object in JSON, while the same delete in the default format
  // prints nothing.
  EXPECT_EQ(runs[6].out, "{}\n");
  EXPECT_EQ(runs[7].out, "");
  // Context defaults hold no region, so the bare id stays incomplete. An update needs one exact
  // tracker and is refused, whereas the create without a region above goes out with "regions/-".
  ProgramRun incomplete =
      Run({"limits-mixin", "update", "local-limit-tracker", "p1/svc1/Device", "--limit", "7"});
  EXPECT_EQ(incomplete.status, 1);
  EXPECT_EQ(incomplete.err,
            "unable to fully provide 'local-limit-tracker/name' name from cli context, got: "
            "regions/-/localLimitTrackers/p1/svc1/Device\n");

  auto calls = Calls();
  // Eight lines, eight calls: the incomplete update did not reach the peer.
  ASSERT_EQ(calls.size(), 8u);
  // The parent places the name, whose id its own flag gives; create completes the project from
  // the context like every reference of a new tracker.
  EXPECT_EQ(
      calls[0].second,
      json({{"parent", "regions/eu1"},
            {"localLimitTracker", {{"name", T}, {"project", "projects/dp"}, {"limit", "5"}}}}));
  // Without a parent or region both the parent and the name carry the wildcard. The service flag
  // serves two references: s1 alone gives services/s1, and with the resource flag it gives
  // services/s1/resources/Device. The project is again the one from the context.
  EXPECT_EQ(calls[1].second, json({{"parent", "regions/-"},
                                   {"localLimitTracker",
                                    {{"name", "regions/-/localLimitTrackers/p1/svc1/Device"},
                                     {"service", "services/s1"},
                                     {"resource", "services/s1/resources/Device"},
                                     {"project", "projects/dp"}}}}));
  // The mask is built from what the line gave: the name argument and --limit. The project dp of
  // the context appears neither in the tracker nor in the mask.
  EXPECT_EQ(calls[2].second, json({{"localLimitTracker", {{"name", T}, {"limit", "7"}}},
                                   {"updateMask", "name,limit"}}));
  // A zero given on the command line is in the mask; a project a flag names is completed.
  EXPECT_EQ(calls[3].second, json({{"localLimitTracker", {{"name", T}, {"project", "projects/p2"}}},
                                   {"updateMask", "name,limit,project"}}));
  // A given mask gains the completed name and the reference its own flag gave.
  EXPECT_EQ(calls[4].second["updateMask"], "used,name,service");
  // The mask entry alone would clear the field, so the value has to travel in the body too.
  EXPECT_EQ(calls[4].second["localLimitTracker"]["service"], "services/s1");
  // The service's flag gives the service, not the resource that shares its segment: that one's
  // id would come from the context alone.
  EXPECT_EQ(calls[5].second,
            json({{"localLimitTracker", {{"name", T}, {"service", "services/s1"}, {"limit", "7"}}},
                  {"updateMask", "name,limit,service"}}));
  // The id with --region eu1 completes to the same full name that the last line passes directly.
  EXPECT_EQ(calls[6].second, json({{"name", T}}));
}

// Shadow ids are free text that may contain slashes, so the commands have to tell an id from a
// full name without relying on segments. The cases cover a plain id, an id that looks like another
// resource name, a full wildcard name, and the two texts that are refused.
TEST_F(MixinCommandsTest, ShadowCommandsTakeAnyTextAsAnId) {
  const std::string service = "/ovex.meta.mixin.v1alpha2.ResourceShadowService/";
  Start("call " + service + "GetResourceShadow\nitem {\"name\": \"resourceShadows/abc\"}\ncall " +
        service + "CreateResourceShadow\nitem {}\ncall " + service +
        "UpdateResourceShadow\nitem {}\ncall " + service + "DeleteResourceShadow\nitem {}\n");
  // Nine lines that all reach the peer, so calls[i] belongs to the line at index i.
  const std::vector<ProgramRun> runs =
      RunAll("meta-mixin", {
                               {"get", "resource-shadow", "abc", "-o", "json"},
                               {"get", "resource-shadow", "services/s/things/a/b"},
                               {"get", "resource-shadow", "resourceShadows/-"},
                               {"create", "resource-shadow", "--service", "s", "--resource", "R"},
                               {"create", "resource-shadow", "--service", "s"},
                               {"update", "resource-shadow", "abc", "--version", "2"},
                               {"update", "resource-shadow", "--resource-shadow", "abc",
                                "--version", "2", "--resource", "R", "--service", "s"},
                               {"delete", "resource-shadow", "abc", "-o", "json"},
                               {"get", "resource-shadow", "resourceShadows/"},
                           });
  EXPECT_EQ(runs[0].out, "{\"name\":\"resourceShadows/abc\"}\n");
  EXPECT_EQ(runs[7].out, "{}\n");
  // A bare "-" is refused as an incomplete name, while the full name "resourceShadows/-" in the
  // third line above is sent as given.
  ProgramRun wildcard = Run({"meta-mixin", "get", "resource-shadow", "-"});
  EXPECT_EQ(wildcard.status, 1);
  EXPECT_EQ(wildcard.err,
            "unable to fully provide 'name' reference from cli context, got: resourceShadows/-\n");
  // A line feed is where free text ends: an id that contains one matches neither a name nor an id.
  ProgramRun line_feed = Run({"meta-mixin", "get", "resource-shadow", "a\nb"});
  EXPECT_EQ(line_feed.status, 1);
  EXPECT_EQ(line_feed.err, "unable to parse 'a\nb' as ResourceShadow name or id\n");

  auto calls = Calls();
  // The wildcard and the line feed were refused before calling, so they add nothing to the nine.
  ASSERT_EQ(calls.size(), 9u);
  EXPECT_EQ(calls[0].second, json({{"name", "resourceShadows/abc"}, {"view", "BASIC"}}));
  // The slashes do not make it a name of its own: the whole text becomes the id behind
  // "resourceShadows/".
  EXPECT_EQ(calls[1].second["name"], "resourceShadows/services/s/things/a/b");
  EXPECT_EQ(calls[2].second["name"], "resourceShadows/-");
  // No id was given, so create sends the wildcard name. The resource type is put together from
  // both flags, s and R.
  EXPECT_EQ(calls[3].second,
            json({{"resourceShadow",
                   {{"name", "resourceShadows/-"}, {"resourceType", "services/s/resources/R"}}}}));
  // With the service alone the resource type would lack its last segment, so it is left out
  // instead of being sent with a wildcard.
  EXPECT_EQ(calls[4].second, json({{"resourceShadow", {{"name", "resourceShadows/-"}}}}));
  // The name given as an argument comes first in the mask, followed by the field that its flag
  // set.
  EXPECT_EQ(calls[5].second["updateMask"], "name,version");
  // Here the shadow comes from a flag, so the order changes: the plain field flag first, then the
  // completed name, then the reference put together from --resource and --service.
  EXPECT_EQ(calls[6].second["updateMask"], "version,name,resourceType");
  EXPECT_EQ(calls[7].second, json({{"name", "resourceShadows/abc"}}));
  // A text the name parser refuses is an id like any other.
  EXPECT_EQ(calls[8].second["name"], "resourceShadows/resourceShadows/");
}

// Covers the commands whose requests hold a location, or more than one shadow. --service and
// --region fill the location, and --resource-shadow exists where a single shadow can be meant;
// with an owner and an ownee it would be ambiguous, so that command does not have it.
TEST_F(MixinCommandsTest, ShadowCustomCommandsCompleteTheirLocationsAndNeverAShadowForTwo) {
  const std::string service = "/ovex.meta.mixin.v1alpha2.ResourceShadowService/";
  Start("call " + service + "EstablishReferences\nitem {}\ncall " + service +
        "ConfirmBlockades\nitem {}\ncall " + service + "RemoveMetaOwnerReference\nitem {}\n");
  // The word "ignored" is a positional argument that the command accepts without using it; the
  // request checked below shows no trace of it.
  const std::vector<ProgramRun> runs = RunAll(
      "meta-mixin",
      {
          {"establish-references", "resource-shadows", "--service", "s1", "--region", "eu1",
           "--resource-shadow", "x", "-o", "json"},
          {"confirm-blockades", "resource-shadows", "ignored", "--referencing-shadow",
           "resourceShadows/a", "--blocked-shadows", "resourceShadows/a", "--blocked-shadows",
           "resourceShadows/b", "--requester-service", R"({"service": "services/s1"})"},
          {"remove-meta-owner-reference", "resource-shadow", "--owner-shadow", "resourceShadows/a",
           "--ownee-shadow", "resourceShadows/b", "--region", "eu1"},
          {"remove-meta-owner-reference", "resource-shadow"},
      });
  EXPECT_EQ(runs[0].out, "{}\n");
  // The default format prints nothing for an empty answer, unlike the "{}" of the JSON run above.
  EXPECT_EQ(runs[1].out, "");

  struct Refused {
    std::vector<std::string> args;
    std::string err;  // the start of the error output
  };
  // One line fails on a flag this command does not have, the other on its own check that owner and
  // ownee differ.
  for (const Refused& r : std::vector<Refused>{
           {{"--resource-shadow", "x"}, "Error: unknown flag: --resource-shadow\n"},
           {{"--owner-shadow", "resourceShadows/a", "--ownee-shadow", "resourceShadows/a"},
            "owner-shadow and ownee-shadow are the same shadow resourceShadows/a: a shadow is not "
            "its own meta owner\n"},
       }) {
    std::vector<std::string> line = {"meta-mixin", "remove-meta-owner-reference",
                                     "resource-shadow"};
    line.insert(line.end(), r.args.begin(), r.args.end());
    ProgramRun run = Run(line);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind(r.err, 0), 0u) << run.err;
  }
  // "-f -" reads the request from standard input. The same-shadow check has to look at the
  // finished request, not just at the flags, to catch this one.
  ProgramRun from_file =
      Run({"meta-mixin", "remove-meta-owner-reference", "resource-shadow", "-f", "-"},
          R"({"ownerShadow": "resourceShadows/z", "owneeShadow": "resourceShadows/z"})");
  EXPECT_EQ(from_file.status, 1);
  EXPECT_NE(from_file.err.find("the same shadow resourceShadows/z"), std::string::npos);

  auto calls = Calls();
  // Four accepted lines; the three refused ones, the request from standard input included, sent
  // nothing.
  ASSERT_EQ(calls.size(), 4u);
  // Two flags fill one nested message: service s1 and region eu1 become the requester's location.
  // The plain id x is completed to resourceShadows/x.
  EXPECT_EQ(calls[0].second,
            json({{"requesterService", {{"service", "services/s1"}, {"region", "regions/eu1"}}},
                  {"referencingShadow", "resourceShadows/x"}}));
  // A repeated flag appends, so both blocked shadows arrive in the order given. The location
  // passed as JSON stays as it was, with no region added.
  EXPECT_EQ(calls[1].second,
            json({{"requesterService", {{"service", "services/s1"}}},
                  {"referencingShadow", "resourceShadows/a"},
                  {"blockedShadows", {"resourceShadows/a", "resourceShadows/b"}}}));
  // The region goes into the owner's location; no location is sent for the ownee.
  EXPECT_EQ(calls[2].second, json({{"ownerShadowLocation", {{"region", "regions/eu1"}}},
                                   {"ownerShadow", "resourceShadows/a"},
                                   {"owneeShadow", "resourceShadows/b"}}));
  // With no flags an empty request is sent: two unset shadows do not count as the same shadow.
  EXPECT_EQ(calls[3].second, json::object());
}

// Compares help texts, which come from the command trees and the schema comments. For a tree or
// verb it checks the exact list of subcommands; for a leaf it checks that given texts appear and
// that flags which do not apply are absent.
TEST_F(MixinCommandsTest, TreesListTheirVerbsAndLeavesTheirFlags) {
  // An empty script: help must not call, and the check after the loop relies on that.
  Start("");
  using Names = std::vector<std::string>;
  // The words before --help, the subcommands expected in listed order, texts that have to appear
  // in the help, and texts that must not.
  struct Help {
    std::vector<std::string> args;
    Names commands;
    Names shown;
    Names hidden;
  };
  // Some shown texts end in a line feed, so they also pin where a line of the help breaks. Flags
  // are hidden where they make no sense: create has no --update-mask, and list has no flag for a
  // single tracker or shadow.
  for (const Help& h : std::vector<Help>{
           {{"limits-mixin"},
            {"batch-get", "create", "delete", "get", "list", "update", "watch"},
            {},
            {}},
           {{"meta-mixin"},
            {"batch-get", "confirm-blockades", "create", "delete", "establish-references", "get",
             "list", "remove-meta-owner-reference", "update", "watch"},
            {},
            {}},
           {{"limits-mixin", "watch"}, {"local-limit-tracker", "local-limit-trackers"}, {}, {}},
           {{"meta-mixin", "watch"}, {"resource-shadow", "resource-shadows"}, {}, {}},
           {{"limits-mixin", "create", "local-limit-tracker"},
            {},
            {"Project associated with this tracker. The reason why its not included in\n",
             // Each line of a usage text is its own line of the help.
             "Primary region ID for project this limit tracker belongs to. It may be different\n",
             "from region of this tracker, because Project may have presence in multiple\n",
             "regions. Limits (limits.plexum.io/Limit) are managed by primary region, but\n",
             "their trackers are located in their final region.\n", "--region string",
             "--local-limit-tracker string", "--service-name string", "--resource-name string",
             "--project-name string"},
            {"--update-mask"}},
           {{"limits-mixin", "delete", "local-limit-tracker"},
            {},
            {"Flags:\n      --region string                Region\n      "
             "--local-limit-tracker string   LocalLimitTracker\n  -h, --help"},
            {}},
           {{"limits-mixin", "list", "local-limit-trackers"},
            {},
            {"--region string",
             // Texts keep the lines of their schema comments, long references included.
             "is the value of [ListLocalLimitTrackersResponse.next_page_token][ovex.limits.mixi\n",
             "Order By - https://aip.dev/158\n"},
            {"--local-limit-tracker"}},
           {{"limits-mixin", "watch", "local-limit-trackers"},
            {},
            {"Order By - https://aip.dev/158\n"},
            {}},
           {{"limits-mixin", "update", "local-limit-tracker"},
            {},
            {"https://aip.dev/134#create-or-update\n"},
            {}},
           {{"meta-mixin", "establish-references", "resource-shadows"},
            {},
            {"--requester-service", "--service string", "--region string",
             "--resource-shadow string",
             "is not the first request - and if not, if there are things to drop from\n"},
            {}},
           {{"meta-mixin", "remove-meta-owner-reference", "resource-shadow"},
            {},
            {"--owner-shadow ", "--ownee-shadow ", "--service string", "--region string"},
            {"--resource-shadow"}},
           {{"meta-mixin", "list", "resource-shadows"},
            {},
            {"--page-size",
             "is the value of [ListResourceShadowsResponse.next_page_token][ovex.meta.mixin.v1a\n",
             "Order By - https://aip.dev/158\n"},
            {"--resource-shadow"}},
           {{"meta-mixin", "watch", "resource-shadows"},
            {},
            {"Order By - https://aip.dev/158\n"},
            {}},
           {{"meta-mixin", "update", "resource-shadow"},
            {},
            {"https://aip.dev/134#create-or-update\n"},
            {}},
       }) {
    std::vector<std::string> line = h.args;
    // Added before line[1] is read below, so that index exists even for the entries that name just
    // a tree.
    line.push_back("--help");
    // Secrets from the environment never show.
    ProgramRun run =
        Run(line, std::nullopt,
            {{"AUTH_TOKEN", "sekret"}, {"JWT_KEY", "sekret"}, {"HTTPHEADERS", "a: sekret"}});
    SCOPED_TRACE(line[0] + " " + line[1]);
    EXPECT_EQ(run.status, 0) << run.err;
    // The listed commands, but the test entry's own leaf.
    std::vector<std::string> commands = HelpCommands(run.out);
    // The test entry adds this leaf to every tree; without the removal the comparison of the
    // tree-level lists would fail.
    std::erase(commands, "get-test-probe");
    // Compares order as well as content. Leaves have no subcommands, so their entries expect an
    // empty list.
    EXPECT_EQ(commands, h.commands);
    for (const std::string& text : h.shown) {
      EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    }
    for (const std::string& text : h.hidden) {
      EXPECT_EQ(run.out.find(text), std::string::npos) << text;
    }
    // One search covers the token, the key and the header value, since the three variables share
    // the same marker text.
    EXPECT_EQ(run.out.find("sekret"), std::string::npos) << run.out;
  }
  // No help run reached the peer.
  EXPECT_TRUE(Calls().empty());
}

}  // namespace
