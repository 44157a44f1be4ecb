// Segment flags of requests and the completion of names from flags, context defaults and "-".
#include "runtime/clipb/name_provider.h"

#include <gtest/gtest.h>

#include "quarnel/gentest/fixture.pb.h"
#include "runtime/clipb/request_flags.h"
#include "runtime/resource/descriptor.h"
#include "schemas.h"

namespace quarnel::generated {
void RegisterGeneratorFixtures();
}

namespace quarnel::clipb {
namespace {

class NameProviderTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, because the helpers and tests look types up by
  // name and need them registered.
  static void SetUpTestSuite() {
    quarnel::generated::RegisterAll();
    quarnel::generated::RegisterGeneratorFixtures();
  }
  // Needs the name of a registered type, since the pointer found is dereferenced directly.
  static const resource::Descriptor& D(const char* name) { return *resource::DescriptorOf(name); }
  // Without text the name starts bare and every pattern of the type competes; with text it starts
  // from the parsed name. Completion itself is expected to succeed in either case.
  static resource::Name Fill(const NameProvider& provider, const char* type,
                             const std::string& text = "") {
    resource::Name name(D(type));
    if (!text.empty()) name = *D(type).ParseResourceName(text);
    EXPECT_FALSE(provider.FillName(name).has_value());
    return name;
  }
};

TEST_F(NameProviderTest, SegmentKeys) {
  for (const char* s : {"probeGroup", "ProbeGroup", "probe_group", " probe-group "}) {
    EXPECT_EQ(SegmentKey(s), "probe-group") << s;
  }
  // The cut falls before the S, the last capital ahead of a lower-case letter, so the acronym
  // stays one word.
  EXPECT_EQ(SegmentKey("HTTPServer"), "http-server");
  // Both edges of the digit are cuts: v to 6, then 6 to A.
  EXPECT_EQ(SegmentKey("ipv6Address"), "ipv-6-address");
  EXPECT_EQ(UpperCamelWords("probeGroup"), "ProbeGroup");
}

TEST_F(NameProviderTest, FlagsOfARequest) {
  NameProvider provider({});
  auto flags = provider.SegmentFlagsFor(*quarnel::gentest::CreateProbeRequest::descriptor());
  std::vector<std::string> names, usages;
  for (const auto& f : flags) {
    names.push_back(f.name);
    usages.push_back(f.usage);
  }
  // The parent and the body's name share their segments; each is registered once.
  EXPECT_EQ(names, (std::vector<std::string>{"project", "region", "probe"}));
  EXPECT_EQ(usages, (std::vector<std::string>{"Project", "Region", "Probe"}));
  auto again = provider.SegmentFlagsFor(*quarnel::gentest::GetProbeRequest::descriptor());
  // The type's own id is added after its parent ids, so the last flag here is the one for "probe".
  EXPECT_EQ(again.back().cell, provider.Cell("probe"));  // one cell per key across the tree
}

// The request-field flags are registered first and take "project", so the segment flag of that key
// moves to "project-name". The two flags then write to different places: the plain one to the
// request's field, the suffixed one to the provider's cell.
TEST_F(NameProviderTest, ASegmentFlagGivesWayToARequestFieldOfItsName) {
  NameProvider provider({});
  quarnel::gentest::Probe request;  // its "project" field clashes with the project segment
  Command command("create");
  AddRequestFieldFlags(command, request, {"project", "display_name"});
  AddSegmentFlags(command, provider, *request.GetDescriptor());
  for (const char* name : {"project", "project-name", "region", "probe", "display-name"}) {
    EXPECT_NE(command.FindFlag(name), nullptr) << name;
  }
  // The suffix appears only where the plain name is taken; "region" was free.
  EXPECT_EQ(command.FindFlag("region-name"), nullptr);
  ASSERT_FALSE(command.FindFlag("project-name")->value->Set("p1").has_value());
  EXPECT_EQ(*provider.Cell("project"), "p1");
  ASSERT_FALSE(command.FindFlag("project")->value->Set("projects/p2").has_value());
  EXPECT_EQ(request.project(), "projects/p2");
}

TEST_F(NameProviderTest, FillsFromFlagsThenContextThenWildcard) {
  NameProvider provider({{"project", "p2"}, {"region", "r1"}});
  const char* probe = "quarnel.gentest.Probe";
  // Project and region come from the context; nothing supplies a probe id, so it becomes the
  // wildcard.
  EXPECT_EQ(Fill(provider, probe).String(), "projects/p2/regions/r1/probes/-");
  *provider.Cell("project") = "p1";
  // The flag's value replaces the context's "p2", while the region still comes from the context.
  EXPECT_EQ(Fill(provider, probe).String(), "projects/p1/regions/r1/probes/-");
  // A specified name is left alone.
  EXPECT_EQ(Fill(provider, probe, "projects/a/regions/b/probes/c").String(),
            "projects/a/regions/b/probes/c");

  NameProvider bare({});
  *bare.Cell("project") = "p1";
  // Empty ids select the pattern but leave its gaps open. The given "x" is kept, the project comes
  // from the flag, and the region has neither flag nor default, so it turns into "-".
  resource::Name by_id(D(probe));
  ASSERT_FALSE(
      by_id.SetFromSegments({{"projects", ""}, {"regions", ""}, {"probes", "x"}}).has_value());
  ASSERT_FALSE(bare.FillName(by_id).has_value());
  EXPECT_EQ(by_id.String(), "projects/p1/regions/-/probes/x");

  // "Project" is stored under "project", so its capital letter makes no difference to the lookup.
  NameProvider spelled({{"Project", "q"}, {"region", ""}});
  const auto name = Fill(spelled, probe);
  EXPECT_EQ(name.String(), "projects/q/regions//probes/-");  // an empty default stays empty
  // The empty region keeps the completed name from counting as specified, although FillName
  // reported no error.
  EXPECT_FALSE(name.IsSpecified());
}

TEST_F(NameProviderTest, ChoosesAmongPatterns) {
  const char* log = "quarnel.gentest.ActivityLog";
  NameProvider none({});
  // With no flag and no default every pattern scores zero on both counts, which leaves the number
  // of segments to decide.
  EXPECT_EQ(Fill(none, log).String(), "activityLogs/-");  // the shortest wins without values
  NameProvider by_flag({});
  *by_flag.Cell("organization") = "o";
  // The organization pattern has one id from a flag against none for the others, which outweighs
  // its greater length.
  EXPECT_EQ(Fill(by_flag, log).String(), "organizations/o/activityLogs/-");
  NameProvider by_context(std::map<std::string, std::string>{{"project", "p"}});
  // The same holds for a default: one id from the context beats the shorter pattern with none.
  EXPECT_EQ(Fill(by_context, log).String(), "projects/p/activityLogs/-");
  // A name with a pattern is completed within it.
  resource::Name within(D(log));
  // The flag holds an organization, which would favour another pattern, but the name has already
  // settled on the project pattern. No segment there uses the flag, so the empty project becomes
  // "-".
  ASSERT_FALSE(within.SetFromSegments({{"projects", ""}, {"activityLogs", "x"}}).has_value());
  ASSERT_FALSE(by_flag.FillName(within).has_value());
  EXPECT_EQ(within.String(), "projects/-/activityLogs/x");

  resource::ParentName parent(D("quarnel.gentest.Probe"));
  ASSERT_FALSE(by_context.FillParentName(parent).has_value());
  // The probe segment is dropped before the choice, so only project and region are filled.
  EXPECT_EQ(parent.String(), "projects/p/regions/-");
}

// A name of a type that has no pattern cannot be completed: the provider says so instead of
// guessing.
TEST_F(NameProviderTest, ANameWithoutAPatternCannotBeProvided) {
  // These tables are static so that the pointers given to RegisterFile stay valid after the test
  // returns.
  static const char* const kNoParents[] = {nullptr};
  // With a pattern count of zero Choose has no candidate to build and returns nothing, which
  // FillName turns into the error checked below.
  static const object::ResourceTable kTable = {.singular = "Loose",
                                               .plural = "Looses",
                                               .collection = "looses",
                                               .domain = "loose.plexum.io",
                                               .version = "v1",
                                               .name_field = "name",
                                               .patterns = nullptr,
                                               .pattern_count = 0,
                                               .parents = kNoParents,
                                               .views = nullptr,
                                               .view_count = 0};
  static const object::MessageInfo kLoose = {.full_name = "loose.v1.Loose",
                                             .n_name = "Loose",
                                             .p_name = "Loose",
                                             .has_families = false,
                                             .fields = nullptr,
                                             .field_count = 0,
                                             .resource = &kTable};
  static const object::MessageInfo* const kMessages[] = {&kLoose};
  static const object::FileInfo kFile = {"loose/v1/loose.proto", kMessages, 1};
  object::RegisterFile(&kFile);
  resource::Name name(D("loose.v1.Loose"));
  auto refused = NameProvider({}).FillName(name);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Text(), "could not provide " + name.String());
}

}  // namespace
}  // namespace quarnel::clipb
