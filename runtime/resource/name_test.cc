// Name patterns, resource names, parent names and references of the meta resources and of
// fixture resources of other shapes; descriptors and the registry.
#include "runtime/resource/name.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plexum/meta/proto/v1alpha2/region.pb.h"
#include "plexum/meta/proto/v1alpha2/service.pb.h"
#include "runtime/object/string_backed.h"
#include "runtime/resource/descriptor.h"
#include "schemas.h"

namespace quarnel::generated {
void RegisterGeneratorFixtures();
}

namespace quarnel::resource {
namespace {

// Registers the schemas once for the whole suite and gives the tests short ways to reach
// descriptors and parsed names. Descriptors are looked up by full message name on each call and
// returned by reference, so tests can compare their addresses.
class NameTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. Both registrations have to come before any
  // descriptor lookup below, since the tests use types of the meta schemas as well as the
  // quarnel.gentest ones.
  static void SetUpTestSuite() {
    quarnel::generated::RegisterAll();
    quarnel::generated::RegisterGeneratorFixtures();
  }
  static const Descriptor& D(const char* name) {
    const Descriptor* d = DescriptorOf(name);
    EXPECT_NE(d, nullptr) << name;
    return *d;
  }
  static const Descriptor& Service() { return D("ovex.meta.v1alpha2.Service"); }
  static const Descriptor& Resource() { return D("ovex.meta.v1alpha2.Resource"); }
  static const Descriptor& Region() { return D("ovex.meta.v1alpha2.Region"); }
  static const Descriptor& Probe() { return D("quarnel.gentest.Probe"); }
  // For texts that are expected to parse. Tests of refused texts call the descriptor directly,
  // because they need the error and not the name.
  static Name Parse(const Descriptor& d, const std::string& text) {
    auto n = d.ParseResourceName(text);
    EXPECT_TRUE(n.ok()) << text << ": " << (n.ok() ? "" : n.error().Text());
    return *n;
  }
  static ParentName ParseParent(const Descriptor& d, const std::string& text) {
    auto n = d.ParseParentName(text);
    EXPECT_TRUE(n.ok()) << text;
    return *n;
  }
};

TEST_F(NameTest, PatternsAndSegments) {
  EXPECT_EQ(SegmentsCount("projects/{project}"), 1);
  // Six parts separated by five slashes make three collection/placeholder pairs.
  EXPECT_EQ(SegmentsCount("projects/{project}/regions/{region}/probes/{probe}"), 3);
  // The placeholder is written in snake case in the text but kept in lower camel case in the
  // segment, which is what the id field name is built from. Printing has to restore the snake
  // case, so the last check here is a full round trip.
  const auto segments =
      SegmentPatterns("regions/{region}/localLimitTrackers/{local_limit_tracker}");
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[1].collection, "localLimitTrackers");
  EXPECT_EQ(segments[1].singular, "localLimitTracker");
  EXPECT_EQ(segments[1].IdFieldName(), "localLimitTrackerId");
  EXPECT_EQ(SegmentPatternsString(segments),
            "regions/{region}/localLimitTrackers/{local_limit_tracker}");
  // The comparison works on the pattern text, placeholders included. A pattern therefore counts as
  // a prefix of itself, and one that starts with another collection does not match.
  EXPECT_TRUE(
      IsPrefixOf("projects/{project}", "projects/{project}/regions/{region}/probes/{probe}"));
  EXPECT_TRUE(IsPrefixOf("projects/{project}", "projects/{project}"));
  EXPECT_FALSE(IsPrefixOf("projects/{project}", "regions/{region}"));
  // MakeSegment takes the id as it is, without checking it against a rule, so the wildcard can be
  // put in directly.
  EXPECT_EQ(segments[0].MakeSegment("-").String(), "regions/-");
  EXPECT_EQ(SegmentsString({}), "");
  EXPECT_EQ(SegmentsString({{"projects", "p1"}, {"probes", "-"}}), "projects/p1/probes/-");
}

TEST_F(NameTest, DescriptorsFollowTheSchemas) {
  const TypeName& t = Resource().GetResourceTypeName();
  EXPECT_EQ(t.singular, "Resource");
  EXPECT_EQ(t.plural, "Resources");
  EXPECT_EQ(t.domain, "meta.plexum.io");
  EXPECT_EQ(t.version, "v1alpha2");
  EXPECT_EQ(t.FullyQualifiedTypeName(), "meta.plexum.io/Resource");
  EXPECT_EQ(t.JSONPlural(), "resources");
  // The fields come outermost segment first, ending with the type's own id.
  EXPECT_EQ(Resource().GetNameDescriptor().GetAllSegmentIdFieldNames(),
            (std::vector<std::string>{"serviceId", "resourceId"}));
  EXPECT_EQ(Service().GetNameDescriptor().GetAllSegmentIdFieldNames(),
            (std::vector<std::string>{"serviceId"}));
  EXPECT_EQ(Probe().GetNameDescriptor().GetAllSegmentIdFieldNames(),
            (std::vector<std::string>{"projectId", "regionId", "probeId"}));
  // ActivityLog has alternative parents, a project or an organization. The list gathers the parent
  // ids of its different patterns, although a single name holds at most one of the two, and it
  // leaves out the type's own id.
  EXPECT_EQ(D("quarnel.gentest.ActivityLog").GetNameDescriptor().parent_id_field_names,
            (std::vector<std::string>{"projectId", "organizationId"}));
  EXPECT_EQ(Region().GetNameDescriptor().field_path, "name");

  // Compares addresses: the lookup by type name and version has to reach the same descriptor
  // object as the lookup by message name. The version is part of the key, so the right type under
  // "v1" is not found.
  EXPECT_EQ(FindResourceDescriptor("meta.plexum.io/Service", "v1alpha2"), &Service());
  EXPECT_EQ(FindResourceDescriptor("meta.plexum.io/Service", "v1"), nullptr);
  EXPECT_EQ(FindResourceDescriptor("meta.plexum.io/Nothing", "v1alpha2"), nullptr);
  EXPECT_STREQ(Region().ChangeMessage()->full_name, "ovex.meta.v1alpha2.RegionChange");
}

// A new name starts with "-" as its own id and as its region id, while other parent ids start
// empty. Probe shows both: "projects//regions/-/probes/-" has an empty project and a wildcard
// region. Such a name has a pattern, unlike one built with the Name constructor, but it is not
// fully qualified.
TEST_F(NameTest, NewNamesAreWildcards) {
  struct Case {
    const char* type;
    std::string text;
  };
  for (const Case& c :
       std::vector<Case>{{"ovex.meta.v1alpha2.Service", "services/-"},
                         {"ovex.meta.v1alpha2.Resource", "services//resources/-"},
                         {"ovex.meta.v1alpha2.Region", "regions/-"},
                         {"quarnel.gentest.Probe", "projects//regions/-/probes/-"},
                         {"quarnel.gentest.LimitTracker", "regions/-/limitTrackers/-"}}) {
    const Name n = D(c.type).NewResourceName();
    EXPECT_EQ(n.String(), c.text) << c.type;
    EXPECT_FALSE(n.IsFullyQualified());
  }
  EXPECT_EQ(Resource().NewResourceName().pattern(), "services/{service}/resources/{resource}");
}

TEST_F(NameTest, ParsePrintAndQualify) {
  // The three flags are separate steps: a text may fail to parse, parse and be specified, or also
  // be fully qualified. A wildcard in any segment stops at the second step, so
  // "projects/p/regions/-/probes/x" is specified but not qualified.
  struct Case {
    const char* type;
    std::string text;
    bool parses, specified, qualified;
  };
  const char* S = "ovex.meta.v1alpha2.Service";
  const char* R = "ovex.meta.v1alpha2.Resource";
  const char* G = "ovex.meta.v1alpha2.Region";
  const char* P = "quarnel.gentest.Probe";
  const char* L = "quarnel.gentest.ActivityLog";
  for (const Case& c : std::vector<Case>{
           {S, "services/my-svc.eu", true, true, true},
           {S, "services/-", true, true, false},
           {S, "services/", false, false, false},
           {S, "services/a/b", false, false, false},
           {S, "services/a\n", false, false, false},
           {R, "services/-/resources/-", true, true, false},
           {R, "services/a/resources/probe2", false, false, false},
           {G, "regions/.eu", false, false, false},
           {G, "regions/eu-west.1", true, true, true},
           {P, "projects/p/regions/-/probes/x", true, true, false},
           {P, "projects/p/regions/r/probes/x", true, true, true},
           {L, "activityLogs/a", true, true, true},
           {L, "organizations/o/activityLogs/a", true, true, true},
       }) {
    SCOPED_TRACE(c.text);
    auto n = D(c.type).ParseResourceName(c.text);
    // An ASSERT leaves the test on a mismatch, so the code below reads the error or the name only
    // when the result really holds it.
    ASSERT_EQ(n.ok(), c.parses);
    if (!c.parses) {
      // Message() is the bare text, without the "rpc error: code = ..." prefix that Text() adds
      // for an error with a status.
      EXPECT_EQ(n.error().Message(), "unable to parse '" + c.text + "' as " +
                                         D(c.type).GetResourceTypeName().singular + " name");
      continue;
    }
    EXPECT_EQ(n->String(), c.text);
    EXPECT_EQ(n->IsSpecified(), c.specified);
    EXPECT_EQ(n->IsFullyQualified(), c.qualified);
    auto fq = n->FullyQualifiedName();
    // FullyQualifiedName has to succeed for exactly those names that IsFullyQualified accepts.
    EXPECT_EQ(fq.ok(), c.qualified);
    if (fq.ok()) {
      // The qualified form puts the domain in front of the relative name, as in
      // "//meta.plexum.io/services/my-svc.eu".
      EXPECT_EQ(*fq, "//" + D(c.type).GetResourceTypeName().domain + "/" + c.text);
    }
  }
  EXPECT_EQ(Parse(Resource(), "services/-/resources/-").FullyQualifiedName().error().Message(),
            "Name for Resource is not fully qualified");
  // With several patterns, the name remembers the one its text matched. The same type also accepts
  // "activityLogs/a" and "organizations/o/activityLogs/a", each under a pattern of its own.
  EXPECT_EQ(Parse(D(L), "projects/p/activityLogs/a").pattern(),
            "projects/{project}/activityLogs/{activity_log}");
  // The two printers differ for a null name: String() gives a visible marker for people to read,
  // ProtoString() gives the empty text.
  EXPECT_EQ(Name::Null(Service()).String(), "<nil>");
  EXPECT_EQ(Name::Null(Service()).ProtoString(), "");
}

TEST_F(NameTest, IdPartsAndSegments) {
  // Even a null name reports every id key of its type, with empty values, so callers can rely on
  // the keys being there.
  EXPECT_EQ(
      Name::Null(Probe()).GetIdParts(),
      (std::map<std::string, std::string>{{"projectId", ""}, {"regionId", ""}, {"probeId", ""}}));
  EXPECT_EQ(Parse(Probe(), "projects/p/regions/r/probes/x").GetIdParts(),
            (std::map<std::string, std::string>{
                {"projectId", "p"}, {"regionId", "r"}, {"probeId", "x"}}));
  const Name r = Parse(Resource(), "services/s/resources/r");
  const NameSegments segments = r.GetSegments();
  EXPECT_EQ(SegmentsString(segments), "services/s/resources/r");
  // Starts from an unset name, so the pattern as well as the ids must come from the segments.
  // SetFromSegments answers an optional error, and having no value means success.
  Name back(Resource());
  EXPECT_FALSE(back.SetFromSegments(segments).has_value());
  EXPECT_TRUE(back.QuarnelEqual(&r));

  Name s(Service());
  // Service has no parent part, so only the last segment counts and the leading "projects/p" is
  // dropped without an error.
  EXPECT_FALSE(s.SetFromSegments({{"projects", "p"}, {"services", "s"}}).has_value());
  EXPECT_EQ(s.String(), "services/s");
  EXPECT_TRUE(s.IsFullyQualified());
  // The same two segments in the other order are refused, because the last one must belong to the
  // type's own collection.
  auto err = s.SetFromSegments({{"services", "s"}, {"projects", "p"}});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "unable to use segments services/s/projects/p to form Service name");
  EXPECT_EQ(s.SetFromSegments({})->Message(), "No segments given for Service name");
  // The last segment fits the type, so the failure comes from the parent part, which is left with
  // no segments. The list prints as "", hence the two spaces in the expected message.
  Name only(Resource());
  EXPECT_EQ(only.SetFromSegments({{"resources", "r"}})->Message(),
            "unable to use segments  to form Resource parent name");
}

// Equality compares ids literally, while matching lets "-" on the left side stand for any id.
// Matching is therefore one-way: "services/-" matches "services/x", but "services/x" does not
// match "services/-". Equality holds for two wildcards, which are the same text.
TEST_F(NameTest, EqualityAndWildcardMatching) {
  struct Case {
    const char* type;
    std::string pattern_name, candidate;
    bool equal, matches;
  };
  const char* S = "ovex.meta.v1alpha2.Service";
  const char* R = "ovex.meta.v1alpha2.Resource";
  for (const Case& c : std::vector<Case>{
           {S, "services/-", "services/x", false, true},
           {S, "services/x", "services/-", false, false},
           {S, "services/-", "services/-", true, true},
           {R, "services/-/resources/r", "services/a/resources/r", false, true},
           {R, "services/-/resources/r", "services/a/resources/q", false, false},
           {R, "services/a/resources/r", "services/a/resources/r", true, true},
       }) {
    SCOPED_TRACE(c.pattern_name + " ~ " + c.candidate);
    const Name a = Parse(D(c.type), c.pattern_name), b = Parse(D(c.type), c.candidate);
    EXPECT_EQ(a.QuarnelEqual(&b), c.equal);
    EXPECT_EQ(a.Matches(&b), c.matches);
  }
  const Name s = Parse(Service(), "services/s");
  // A null name equals an absent one (nullptr), but a real name equals neither of them, and a null
  // name does not match a real one.
  const Name null = Name::Null(Service());
  // Has the same id "s" as the service name, so only the differing type can make the match fail.
  const Name region = Parse(Region(), "regions/s");
  EXPECT_FALSE(s.QuarnelEqual(nullptr));
  EXPECT_TRUE(null.QuarnelEqual(nullptr));
  EXPECT_FALSE(s.QuarnelEqual(&null));
  EXPECT_FALSE(null.Matches(&s));
  EXPECT_FALSE(s.Matches(&region));
  // Without a pattern there are no parent segments to print. What remains is the type's collection
  // and the empty own id.
  Name bare(Resource());
  EXPECT_EQ(bare.String(), "resources/");
}

TEST_F(NameTest, EverySegmentFollowsTheIdRuleItsSchemaStates) {
  struct Row {
    const char* type;
    std::string text;
    const char* own_id;  // nullptr: the text is no name of the type
  };
  // Sits exactly at the length limit for a region id. The row that puts one more "r" in front has
  // 129 characters and must fail.
  const std::string region128(128, 'r');
  // The Shadow rows fix the limit at four characters: "abcd" passes and "abcde" does not. The row
  // with two accented letters around a slash is three characters in five bytes, so it passes only
  // if characters are counted and not bytes.
  const std::vector<Row> rows = {
      // Regional names admit letters, digits and hyphens as region ids, whatever the meta
      // Region's own rule; the other parent segments follow the usual rule.
      {"quarnel.gentest.Probe", "projects/p.q_r/regions/eu-1/probes/x", "x"},
      {"quarnel.gentest.Probe", "projects/p/regions/eu_1/probes/x", nullptr},
      {"quarnel.gentest.Probe", "projects/p/regions/eu.1/probes/x", nullptr},
      {"quarnel.gentest.Probe", "projects/p/regions/" + region128 + "/probes/x", "x"},
      {"quarnel.gentest.Probe", "projects/p/regions/r" + region128 + "/probes/x", nullptr},
      {"quarnel.gentest.Probe", "projects/.p/regions/-/probes/-", nullptr},
      {"quarnel.gentest.Probe", "projects/-/regions/-/probes/-", "-"},
      {"ovex.meta.v1alpha2.Region", "regions/eu_1", "eu_1"},
      {"quarnel.gentest.LimitTracker", "regions/eu_1/limitTrackers/a/b/C", nullptr},
      // A parent segment takes the rule of its parent type's id.
      {"ovex.meta.v1alpha2.Resource", "services/a.b-c/resources/Abc", "Abc"},
      {"ovex.meta.v1alpha2.Resource", "services/a_b/resources/Abc", nullptr},
      {"ovex.meta.v1alpha2.Resource", "services/a/resources/A1", nullptr},
      // "/-=" in a class is the range from '/' to '=', so the id may hold slashes.
      {"quarnel.gentest.ActivityLog", "activityLogs/a/b=c+d:;<", "a/b=c+d:;<"},
      {"quarnel.gentest.ActivityLog", "projects/p/activityLogs/x/y", "x/y"},
      {"quarnel.gentest.ActivityLog", "activityLogs/a>b", nullptr},
      // Ids made of several steps: each takes what it can and gives back until the rest fits.
      {"quarnel.gentest.LimitTracker", "regions/eu-1/limitTrackers/a_b.c/d-e.f/Xyz",
       "a_b.c/d-e.f/Xyz"},
      {"quarnel.gentest.LimitTracker", "regions/eu-1/limitTrackers/a/b", nullptr},
      {"quarnel.gentest.LimitTracker", "regions/eu-1/limitTrackers/a/b/c1", nullptr},
      {"quarnel.gentest.LimitTracker", "regions/eu-1/limitTrackers/a/b.c/d/e", nullptr},
      // "." is any character but a line break; lengths count characters, and a byte that starts
      // none is refused (the server could not read it).
      {"quarnel.gentest.Shadow", "shadows/abcd", "abcd"},
      {"quarnel.gentest.Shadow", "shadows/abcde", nullptr},
      {"quarnel.gentest.Shadow", "shadows/\xc3\xa9/\xc3\xbc", "\xc3\xa9/\xc3\xbc"},
      {"quarnel.gentest.Shadow", "shadows/a\xff", nullptr},
      {"quarnel.gentest.Shadow", "shadows/a\nb", nullptr},
      {"quarnel.gentest.Shadow", "shadows/-", "-"},
      {"quarnel.gentest.Shadow", "shadows/", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const Descriptor& d = D(row.type);
    auto name = d.ParseResourceName(row.text);
    if (row.own_id == nullptr) {
      ASSERT_FALSE(name.ok());
      // Checks Text() and not Message(), so the InvalidArgument status is covered along with the
      // wording.
      EXPECT_EQ(name.error().Text(), "rpc error: code = InvalidArgument desc = unable to parse '" +
                                         row.text + "' as " + d.GetResourceTypeName().singular +
                                         " name");
      // Rows without an expected id end here. Below this point own_id is not null, which comparing
      // it with a std::string requires.
      continue;
    }
    ASSERT_TRUE(name.ok()) << name.error().Text();
    // The id alone would not show a wrong split between parent and own id in every case, so the
    // printed name is compared as well.
    EXPECT_EQ(name->own_id(), row.own_id);
    EXPECT_EQ(name->String(), row.text);
  }
  // Parent names follow the same rules.
  EXPECT_TRUE(Probe().ParseParentName("projects/p/regions/eu-1").ok());
  // The underscore breaks the region rule just as it does in a full Probe name, but the message
  // speaks of a parent name.
  EXPECT_EQ(Probe().ParseParentName("projects/p/regions/eu_1").error().Message(),
            "unable to parse 'projects/p/regions/eu_1' as Probe parent name");
}

// The positional argument of a command: a full name, else an id alone, which the name parser
// would refuse once printed.
TEST_F(NameTest, NameOrId) {
  struct Row {
    const char* type;
    std::string text;
    const char* printed;  // nullptr: refused
    bool bare;            // no pattern: not specified, no segments
  };
  // In "a/b/" the slashes count toward Shadow's four characters, so it is just long enough to pass
  // as an id. "shadows/" fails both ways: as a name it lacks an id, and as an id it has eight
  // characters. A lone "-" passes for Shadow, whose rule admits any character but a line break,
  // yet is refused for LimitTracker, whose rule needs more.
  const std::vector<Row> rows = {
      {"quarnel.gentest.Shadow", "shadows/ab", "shadows/ab", false},
      // Slashes are id characters like any other where the rule admits them.
      {"quarnel.gentest.Shadow", "a/b/", "shadows/a/b/", true},
      {"quarnel.gentest.Shadow", "shadows/", nullptr, false},
      {"quarnel.gentest.Shadow", "-", "shadows/-", true},
      {"quarnel.gentest.Shadow", "", nullptr, false},
      {"quarnel.gentest.Shadow", "abcde", nullptr, false},
      {"quarnel.gentest.Shadow", "a\nb", nullptr, false},
      {"quarnel.gentest.LimitTracker", "regions/r/limitTrackers/p/s/R",
       "regions/r/limitTrackers/p/s/R", false},
      {"quarnel.gentest.LimitTracker", "p/s/R", "limitTrackers/p/s/R", true},
      {"quarnel.gentest.LimitTracker", "p/R", nullptr, false},
      {"quarnel.gentest.LimitTracker", "-", nullptr, false},
      {"quarnel.gentest.Probe", "x", "probes/x", true},
      {"quarnel.gentest.Probe", "projects/p/regions/r/probes/x", "projects/p/regions/r/probes/x",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const Descriptor& d = D(row.type);
    auto name = d.ParseNameOrId(row.text);
    if (row.printed == nullptr) {
      ASSERT_FALSE(name.ok());
      // This error carries no status code, so Text() is the plain message without an "rpc error"
      // prefix.
      EXPECT_EQ(name.error().Text(), "unable to parse '" + row.text + "' as " +
                                         d.GetResourceTypeName().singular + " name or id");
      EXPECT_FALSE(name.error().StatusCode().has_value());
      continue;
    }
    ASSERT_TRUE(name.ok()) << name.error().Text();
    EXPECT_EQ(name->String(), row.printed);
    // A bare id still prints with its collection in front, also in the proto form. For Probe "x"
    // that gives "probes/x", which lacks the parent segments.
    EXPECT_EQ(name->ProtoString(), row.printed);
    // The empty pattern is what tells a bare id from a full name. It also makes the name
    // unspecified and leaves it without segments, even though its own id is set.
    EXPECT_EQ(name->pattern().empty(), row.bare);
    EXPECT_EQ(name->IsSpecified(), !row.bare);
    EXPECT_EQ(name->GetSegments().empty(), row.bare);
    if (!row.bare) continue;
    EXPECT_EQ(name->own_id(), row.text);
    // Equal to the full name of the same id wherever the type has no parent part.
    const auto full = d.ParseResourceName(row.printed);
    // For a type with a parent part, the printed bare form such as "probes/x" is no full name and
    // does not parse, so there is nothing to compare with.
    if (full.ok() && !d.HasParentPart()) {
      // The two names differ in their pattern, empty here and "shadows/{shadow}" for a full Shadow
      // name, yet must be equal. For a type without a parent part the own id alone decides.
      EXPECT_TRUE(name->QuarnelEqual(&*full));
    }
  }
  // A bare id of a type without a parent part is fully qualified; one of a type with one is not.
  EXPECT_TRUE(D("quarnel.gentest.Shadow").ParseNameOrId("ab")->IsFullyQualified());
  EXPECT_EQ(*D("quarnel.gentest.Shadow").ParseNameOrId("ab")->FullyQualifiedName(),
            "//gentest.plexum.io/shadows/ab");
  EXPECT_FALSE(D("quarnel.gentest.LimitTracker").ParseNameOrId("p/s/R")->IsFullyQualified());
}

TEST_F(NameTest, SchemasRegisteredAfterTheFirstLookupAreFound) {
  // These lookups must stay ahead of the registration below. They make sure the registry has
  // already been searched, once with a hit and once with a miss, before the new type arrives; a
  // remembered miss would make the later lookup fail.
  ASSERT_NE(object::FindMessageInfo("ovex.types.Meta"), nullptr);
  ASSERT_EQ(DescriptorOf("late.v1.Late"), nullptr);
  // The class is a bitmap of two 64-bit words, one bit per ASCII character. 'a' is 97 = 64 + 33,
  // so 26 one bits shifted by 33 in the second word cover 'a' (bit 33) to 'z' (bit 58). The first
  // word is zero, which leaves out digits and punctuation.
  static constexpr object::IdRuleItem kLetters[] = {
      {{0, ((uint64_t{1} << 26) - 1) << 33}, false, 1, 8}};  // [a-z]{1,8}
  static constexpr object::IdRule kRule = {"[a-z]{1,8}", kLetters, 1};
  // Holds one rule per segment of the pattern, outermost first; "lates/{late}" has a single
  // segment.
  static const object::IdRule* const kRules[] = {&kRule};
  static const object::NamePatternInfo kPatterns[] = {{"lates/{late}", kRules}};
  static const char* const kNoParents[] = {nullptr};
  // The tables have static storage because the registry hands out their addresses, as the check
  // against &kLate shows, and they must still exist after this test returns.
  static const object::ResourceTable kTable = {.singular = "Late",
                                               .plural = "Lates",
                                               .collection = "lates",
                                               .domain = "late.plexum.io",
                                               .version = "v1",
                                               .name_field = "name",
                                               .patterns = kPatterns,
                                               .pattern_count = 1,
                                               .parents = kNoParents,
                                               .views = nullptr,
                                               .view_count = 0};
  static const object::MessageInfo kLate = {.full_name = "late.v1.Late",
                                            .n_name = "Late",
                                            .p_name = "Late",
                                            .has_families = false,
                                            .fields = nullptr,
                                            .field_count = 0,
                                            .resource = &kTable};
  static const object::MessageInfo* const kMessages[] = {&kLate};
  static const object::FileInfo kFile = {"late/v1/late.proto", kMessages, 1};
  // The test does not undo this, so other tests should not count on late.v1.Late being absent.
  object::RegisterFile(&kFile);
  EXPECT_EQ(object::FindMessageInfo("late.v1.Late"), &kLate);
  const Descriptor* late = DescriptorOf("late.v1.Late");
  ASSERT_NE(late, nullptr);
  // Both ways of looking up, by message name and by type name with version, must see the late type
  // and agree on one descriptor.
  EXPECT_EQ(FindResourceDescriptor("late.plexum.io/Late", "v1"), late);
  EXPECT_TRUE(late->ParseResourceName("lates/abc").ok());
  // The digit is outside a-z. The rule has to cover the whole id, so matching just "abc" is not
  // enough.
  EXPECT_FALSE(late->ParseResourceName("lates/abc1").ok());
}

TEST_F(NameTest, ParentNames) {
  const ParentName p = ParseParent(Resource(), "services/abc");
  // A parent name keeps the full pattern of the child type, not one that ends at the parent. Only
  // its printed form stops before the child's own segment.
  EXPECT_EQ(p.pattern(), "services/{service}/resources/{resource}");
  EXPECT_EQ(p.String(), "services/abc");
  EXPECT_EQ(p.ProtoString(), "services/abc");
  EXPECT_TRUE(p.DescendsFrom("services"));
  EXPECT_FALSE(p.DescendsFrom("projects"));
  // The first text has one segment too many, the second has none although Resource's pattern needs
  // a parent, and the third lacks an id.
  for (const std::string bad : {"services/abc/resources/x", "", "services/"}) {
    auto r = Resource().ParseParentName(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "unable to parse '" + bad + "' as Resource parent name");
  }
  const ParentName wild = ParseParent(Resource(), "services/-");
  EXPECT_TRUE(wild.IsSpecified());
  EXPECT_FALSE(wild.IsFullyQualified());
  EXPECT_EQ(wild.FullyQualifiedName().error().Message(),
            "Parent name for Resource is not fully qualified");
  // Matching is one-way for parent names too: the wildcard has to be on the side that does the
  // matching.
  EXPECT_TRUE(wild.Matches(&p));
  EXPECT_FALSE(p.Matches(&wild));

  ParentName set(Resource());
  EXPECT_FALSE(set.SetFromSegments({{"services", "s"}}).has_value());
  EXPECT_EQ(set.String(), "services/s");
  for (const NameSegments& bad :
       std::vector<NameSegments>{{}, {{"services", "s"}, {"services", "t"}}, {{"projects", "p"}}}) {
    // Works on a copy, so each bad list starts from the same valid value and can be compared with
    // it afterwards.
    ParentName keep = set;
    auto err = keep.SetFromSegments(bad);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message(),
              "unable to use segments " + SegmentsString(bad) + " to form Resource parent name");
    // A refused list must leave the parent name as it was, with no partly replaced ids.
    EXPECT_TRUE(keep.QuarnelEqual(&set));
  }
  const ParentName empty(Resource());
  EXPECT_EQ(empty.String(), "");
  EXPECT_TRUE(empty.GetSegments().empty());
  EXPECT_FALSE(empty.IsSpecified());
  // An unset parent name matches another unset one, but it does not act as a wildcard for names
  // that are set.
  EXPECT_TRUE(empty.Matches(&empty));
  EXPECT_FALSE(empty.Matches(&p));

  // The parent part points to a resource of the parent type.
  const Name probe = Parse(Probe(), "projects/p/regions/r/probes/x");
  // Probe's parent part holds a project and a region, but the resource it points to is the
  // project. The region id is therefore dropped and "projects/p" remains, as a name of type
  // Project.
  auto project = probe.GetIUnderlyingParentName();
  ASSERT_TRUE(project.has_value());
  EXPECT_EQ(project->String(), "projects/p");
  EXPECT_EQ(project->descriptor().full_name(), "quarnel.gentest.Project");
  auto service = Parse(Resource(), "services/s/resources/r").GetIUnderlyingParentName();
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ(service->String(), "services/s");
  EXPECT_FALSE(Parse(Service(), "services/s").GetIParentName().has_value());
  // One ActivityLog pattern has no parent, so "" is a valid parent name here, unlike for Resource.
  // It points to no resource, hence no underlying name, and with no id left to fill in it counts
  // as fully qualified.
  EXPECT_FALSE(D("quarnel.gentest.ActivityLog").ParseParentName("").value().GetUnderlyingName());
  EXPECT_TRUE(D("quarnel.gentest.ActivityLog").ParseParentName("").value().IsFullyQualified());
}

TEST_F(NameTest, ReferencesHoldTheirResource) {
  Reference ref(Parse(Service(), "services/s"));
  auto region = std::make_shared<ovex::meta::v1alpha2::Region>();
  // A resource of the wrong type is refused and not stored, so the reference stays unresolved.
  auto err = ref.ResolveRaw(region);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(),
            "rpc error: code = Internal desc = Invalid resource type for Service: Region");
  EXPECT_FALSE(ref.Resolved());
  EXPECT_FALSE(ref.ResolveRaw(std::make_shared<ovex::meta::v1alpha2::Service>()).has_value());
  EXPECT_TRUE(ref.Resolved());
  // Parsing a new name drops the held service, which belonged to the old name.
  EXPECT_FALSE(ref.ParseProtoString("services/t").has_value());
  EXPECT_FALSE(ref.Resolved());
  // Null is accepted as a way to drop the resource, so it gives no type error.
  EXPECT_FALSE(ref.ResolveRaw(nullptr).has_value());

  ParentReference a(ParseParent(Resource(), "services/x"));
  ParentReference b(ParseParent(Resource(), "services/x"));
  // Region is not a parent type of Resource at all, which gives Internal. Compare the
  // InvalidArgument below, where the type fits but the pattern does not.
  EXPECT_EQ(a.ResolveRaw(region)->Text(),
            "rpc error: code = Internal desc = Invalid parent type for Resource, got Region");
  EXPECT_FALSE(a.ResolveRaw(std::make_shared<ovex::meta::v1alpha2::Service>()).has_value());
  EXPECT_TRUE(a.Resolved());
  // The names are equal, but only one side has a cached parent, and equality of parent references
  // includes the cache. Clearing it makes the two equal again.
  EXPECT_FALSE(a.QuarnelEqual(&b));
  a.ClearCached();
  EXPECT_TRUE(a.QuarnelEqual(&b));
  // The braces matter: with parentheses this line would declare a function named unset instead of
  // a variable.
  ParentReference unset{ParentName(Resource())};
  // Service is a possible parent of Resource, but the unset name has no pattern that calls for
  // one, so the object is refused.
  EXPECT_EQ(unset.ResolveRaw(std::make_shared<ovex::meta::v1alpha2::Service>())->Text(),
            "rpc error: code = InvalidArgument desc = cannot set Service as parent of Resource, "
            "because pattern does not match");
  // True although nothing was stored, because a name without a pattern has no parent to wait for.
  EXPECT_TRUE(unset.Resolved());
}

TEST_F(NameTest, CelFace) {
  const Name x = Parse(Service(), "services/x");
  // The CEL type name starts with a dot, followed by the full message name and "Name".
  EXPECT_EQ(x.CelTypeName(), ".ovex.meta.v1alpha2.Service.Name");
  EXPECT_TRUE(x.CelHasTrait(cel::kReceiverTrait));
  EXPECT_FALSE(x.CelHasTrait(1));
  EXPECT_EQ(x.CelReceive("getId", {}).text, "x");
  // The argument is the pattern and the receiver is the candidate, so the wildcard belongs in the
  // argument.
  EXPECT_TRUE(x.CelReceive("satisfies", {cel::Value::String("services/-")}).bool_value);
  // A text that does not parse comes back as a CEL error value, not as false. Its message wraps
  // the parser's full text, status prefix included.
  const cel::Value bad = x.CelReceive("satisfies", {cel::Value::String("x")});
  EXPECT_EQ(bad.kind, cel::Value::Kind::kError);
  EXPECT_EQ(bad.text,
            "function satisfies name parse error: rpc error: code = InvalidArgument desc = unable "
            "to parse 'x' as Service name");
  EXPECT_EQ(x.CelReceive("getName", {}).text, "no such function - getName");
  EXPECT_EQ(x.CelConvertToType("string").text, "services/x");
  ParentReference parent(ParseParent(Resource(), "services/x"));
  // A parent reference answers "satisfies" but not "getId", which needs an own id that a parent
  // name does not have.
  EXPECT_EQ(parent.CelReceive("getId", {}).text, "no such function - getId");
  EXPECT_TRUE(parent.CelReceive("satisfies", {cel::Value::String("services/-")}).bool_value);
}

TEST_F(NameTest, StringBackedNamesAreCheckedAtTheBoundary) {
  ovex::meta::v1alpha2::Region region;
  region.set_name("regions/eu");
  // The reference sits in a repeated nested message, so the check has to go down into submessages
  // and not stop at the top-level name.
  region.add_connectivity_scores()->set_dest("regions/us");
  EXPECT_FALSE(object::NormalizeStringBackedFields(region).has_value());
  // The first score stays valid, so the error must come from the second element.
  region.add_connectivity_scores()->set_dest("places/x");
  auto err = object::NormalizeStringBackedFields(region);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "unable to parse 'places/x' as Region name");
  ovex::meta::v1alpha2::Service service;
  // An empty name is not passed over as unset; it goes through the parser and is refused.
  service.set_name("");
  EXPECT_EQ(object::NormalizeStringBackedFields(service)->Message(),
            "unable to parse '' as Service name");
}

}  // namespace
}  // namespace quarnel::resource
