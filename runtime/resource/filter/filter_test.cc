// Filter conditions and resource filters over the meta Service: conversion of filter text into
// condition trees and its errors, printed forms, evaluation, implication, field-path tests, And,
// and the filter's own faces (text, store value, CEL).
#include "runtime/resource/filter/filter.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "plexum/meta/proto/v1alpha2/region.pb.h"
#include "plexum/meta/proto/v1alpha2/service.pb.h"
#include "quarnel/gentest/fixture.pb.h"
#include "runtime/object/message_info.h"
#include "runtime/object/string_backed.h"
#include "runtime/object/value_parse.h"
#include "runtime/resource/descriptor.h"
#include "runtime/resource/filter/condition.h"
#include "schemas.h"

namespace quarnel::generated {
// Declared by hand and not through a header, so the namespace and signature must match the
// definition when the program is linked.
void RegisterGeneratorFixtures();
}

namespace quarnel::filter {
namespace {

namespace pb = google::protobuf;
using ovex::meta::v1alpha2::Service;

// A service with every field set; the evaluation cases below refer to its values.
constexpr const char* kFull = R"pb(
  name: "services/a"
  display_name: "a"
  current_version: "c1"
  all_versions: [ "v1", "v2" ]
  metadata {
    uuid: "u"
    create_time { seconds: 100 }
    tags: "t"
    generation: 7
    labels { key: "env" value: "prod" }
  }
)pb";
constexpr const char* kEmpty = "";
// Here metadata is present but holds nothing. That makes metadata IS NULL false while
// metadata.create_time IS NULL is true, which tells an absent message from an empty one.
constexpr const char* kEmptyMeta = "metadata {}";
// Message equality covers the whole message, so this record holds just the uuid. The filter
// metadata = {"uuid": "u"} is true here and false on kFull, which has the same uuid and further
// fields.
constexpr const char* kMetaU = R"pb(metadata { uuid: "u" })pb";
// One entry in a list of messages, for paths that run through such a list. On this record
// metadata.owner_references.name is not null, yet = and != on it are both false.
constexpr const char* kOwned = R"pb(metadata { owner_references { name: "x" } })pb";

// The helpers are static and keep no state, so the tests do not depend on each other's order. They
// report problems with EXPECT or ADD_FAILURE, because the ASSERT macros return from the function
// without a value and cannot be used in a helper that returns one.
class FilterTest : public ::testing::Test {
 protected:
  // gtest runs this once, before the first test of the suite, so the types are registered by the
  // time the helpers and tests look them up by name.
  static void SetUpTestSuite() {
    quarnel::generated::RegisterAll();
    quarnel::generated::RegisterGeneratorFixtures();
  }

  static const resource::Descriptor& Svc() {
    const resource::Descriptor* d = resource::DescriptorOf("ovex.meta.v1alpha2.Service");
    if (d == nullptr) ADD_FAILURE() << "no descriptor for Service";
    return *d;
  }

  // A text that does not convert is recorded as a failure and yields null. A test that goes on to
  // use the condition should check for null first, as the evaluation and implication loops do with
  // ASSERT_NE. Tests about refused texts call ParseCondition directly, since here a refusal counts
  // as a failure.
  static ConditionPtr Cond(const std::string& text) {
    auto c = ParseCondition(Svc(), text);
    EXPECT_TRUE(c.ok()) << text << ": " << (c.ok() ? "" : c.error().Text());
    return c.ok() ? *c : nullptr;
  }

  // The text must name a field of Service. Both spellings are accepted: the field-path test passes
  // displayName and expects it to match a condition on display_name.
  static object::FieldPath Path(const std::string& text) {
    auto p = Svc().ParseFieldPath(text);
    EXPECT_TRUE(p.ok()) << text;
    return *p;
  }

  // Builds the record from protobuf text format. It is returned as a shared pointer so that the
  // same object can go into FilterSlice and be compared by address in the result.
  static std::shared_ptr<Service> Rec(const std::string& text) {
    auto s = std::make_shared<Service>();
    EXPECT_TRUE(pb::TextFormat::ParseFromString(text, s.get())) << text;
    return s;
  }

  // The condition tree's kinds: composites as OP(...), NOT as Not(...), IS NULL / IS NOT NULL,
  // contains with its type.
  static std::string Shape(const ConditionPtr& c) {
    // A null condition gets a printable form, so a wrong tree shows up as a failed text comparison
    // and the recursion below never dereferences null.
    if (c == nullptr) return "<null>";
    // Each cast relies on kind() naming the concrete class. The switch has no default label, so a
    // compiler with the usual warnings can point out a newly added kind that has no case here.
    switch (c->kind()) {
      case ConditionKind::kComposite: {
        const auto& comp = static_cast<const CompositeCondition&>(*c);
        std::string out = comp.op() + "(";
        for (size_t i = 0; i < comp.conditions().size(); ++i) {
          // The comma goes before every entry but the first, and nested composites recurse. An OR
          // of a comparison and a two-part AND comes out as OR(Compare=,AND(Compare=,Compare=)).
          out += (i ? "," : "") + Shape(comp.conditions()[i]);
        }
        return out + ")";
      }
      case ConditionKind::kNot:
        return "Not(" + Shape(static_cast<const NotCondition&>(*c).inner()) + ")";
      case ConditionKind::kIsNull:
        return static_cast<const IsNullCondition&>(*c).negated() ? "IsNotNull" : "IsNull";
      // Negation is not shown for this kind: IS NaN and IS NOT NaN both give IsNaN. A test that
      // must tell them apart has to look at the printed form as well.
      case ConditionKind::kIsNaN:
        return "IsNaN";
      case ConditionKind::kCompare:
        return "Compare" + static_cast<const CompareCondition&>(*c).op();
      case ConditionKind::kContains:
        return "Contains" + ContainsTypeString(static_cast<const ContainsCondition&>(*c).type());
      // IN and NOT IN have kinds of their own, although both are built from InCondition, so no
      // cast is needed to read the negation.
      case ConditionKind::kIn:
        return "In";
      case ConditionKind::kNotIn:
        return "NotIn";
    }
    // Reached only when kind() returns a value outside the cases above. It also gives the function
    // a return on every path.
    return "<bad>";
  }
};

// ---- conversion of text into condition trees, and printed forms ----

TEST_F(FilterTest, TextBecomesTreeOfKindsAndPrintsCanonically) {
  // Shape and printed form are checked separately because each hides something. The shape leaves
  // out paths and values, while the printed form would not reveal a node that prints nothing of
  // its own.
  struct Case {
    std::string text;
    std::string shape;
    std::string printed;
  };
  // Take display_name = "a" OR current_version = "b" AND metadata.generation = 3. FromOr receives
  // two groups. The first holds one condition and is returned bare; the second holds two and
  // becomes an AND node. The result is an OR over a comparison and an AND, and in print each
  // composite has its own parentheses.
  const std::vector<Case> cases = {
      // A single comparison stands alone; parentheses add no node.
      {R"(display_name = "a")", "Compare=", R"(display_name = "a")"},
      {R"((display_name = "a"))", "Compare=", R"(display_name = "a")"},
      {R"(((display_name = "a")))", "Compare=", R"(display_name = "a")"},
      {R"(display_name == "a")", "Compare=", R"(display_name = "a")"},
      // AND binds tighter than OR; juxtaposition and "+" are AND, "|" is OR.
      {R"(display_name = "a" OR current_version = "b" AND metadata.generation = 3)",
       "OR(Compare=,AND(Compare=,Compare=))",
       R"((display_name = "a" OR (current_version = "b" AND metadata.generation = 3)))"},
      {R"(display_name = "a" current_version = "b")", "AND(Compare=,Compare=)",
       R"((display_name = "a" AND current_version = "b"))"},
      {R"(display_name = "a" + current_version = "b")", "AND(Compare=,Compare=)",
       R"((display_name = "a" AND current_version = "b"))"},
      {R"(display_name = "a" | current_version = "b")", "OR(Compare=,Compare=)",
       R"((display_name = "a" OR current_version = "b"))"},
      // Nothing is flattened.
      {R"(display_name = "a" OR (current_version = "b" OR display_name = "c"))",
       "OR(Compare=,OR(Compare=,Compare=))",
       R"((display_name = "a" OR (current_version = "b" OR display_name = "c")))"},
      {R"(display_name = "a" AND (current_version = "b" AND display_name = "c"))",
       "AND(Compare=,AND(Compare=,Compare=))",
       R"((display_name = "a" AND (current_version = "b" AND display_name = "c")))"},
      {R"(NOT display_name = "a")", "Not(Compare=)", R"(NOT display_name = "a")"},
      {R"(NOT (display_name = "a" OR display_name = "b"))", "Not(OR(Compare=,Compare=))",
       R"(NOT (display_name = "a" OR display_name = "b"))"},
      {R"(NOT NOT display_name = "a")", "Not(Not(Compare=))", R"(NOT NOT display_name = "a")"},
      // NULL comparisons become IS [NOT] NULL; a non-leaf path is allowed with = and !=.
      {"metadata = NULL", "IsNull", "metadata IS NULL"},
      {"metadata != NULL", "IsNotNull", "metadata IS NOT NULL"},
      {"metadata IS NULL", "IsNull", "metadata IS NULL"},
      {"display_name IS NOT NULL", "IsNotNull", "display_name IS NOT NULL"},
      {"display_name != NULL", "IsNotNull", "display_name IS NOT NULL"},
      {"metadata.labels.env = NULL", "IsNull", "metadata.labels.env IS NULL"},
      {"display_name IS NaN", "IsNaN", "display_name IS NaN"},
      {"display_name IS NOT NAN", "IsNaN", "display_name IS NOT NaN"},
      // camelCase paths print as snake_case.
      {R"(displayName = "a")", "Compare=", R"(display_name = "a")"},
      {"metadata.createTime IS NULL", "IsNull", "metadata.create_time IS NULL"},
      {R"(display-name = "a")", "Compare=", R"(display_name = "a")"},
      {R"(allVersions CONTAINS "x")", "ContainsVALUE", R"(all_versions CONTAINS "x")"},
      {R"(currentVersion IN ["a"])", "In", R"(current_version IN ["a"])"},
      // Contains: single value (with or without VALUE, or HAS), ANY and ALL in written order.
      {R"(all_versions CONTAINS ANY ("x", "y"))", "ContainsANY",
       R"(all_versions CONTAINS ANY ("x", "y"))"},
      {R"(all_versions CONTAINS ALL ("b", "a"))", "ContainsALL",
       R"(all_versions CONTAINS ALL ("b", "a"))"},
      {R"(all_versions HAS "x")", "ContainsVALUE", R"(all_versions CONTAINS "x")"},
      {R"(all_versions CONTAINS VALUE "x")", "ContainsVALUE", R"(all_versions CONTAINS "x")"},
      {R"(metadata.tags CONTAINS "t")", "ContainsVALUE", R"(metadata.tags CONTAINS "t")"},
      // IN with parentheses or brackets gives the same condition; lists join with "," alone.
      {R"(display_name IN ("a", "b"))", "In", R"(display_name IN ["a","b"])"},
      {R"(display_name IN ["a", "b"])", "In", R"(display_name IN ["a","b"])"},
      {R"(display_name NOT IN ["a"])", "NotIn", R"(display_name NOT IN ["a"])"},
      {"metadata.generation IN [1, 2]", "In", "metadata.generation IN [1,2]"},
      // Every comparison operator; integers bare, names and timestamps as JSON strings, string
      // escapes of the display encoder.
      {"metadata.generation > 5", "Compare>", "metadata.generation > 5"},
      {"metadata.generation >= 5", "Compare>=", "metadata.generation >= 5"},
      {"metadata.generation < 5", "Compare<", "metadata.generation < 5"},
      {"metadata.generation <= 5", "Compare<=", "metadata.generation <= 5"},
      {"metadata.generation != -5", "Compare!=", "metadata.generation != -5"},
      {R"(name = "services/a")", "Compare=", R"(name = "services/a")"},
      {R"(name = "services/-")", "Compare=", R"(name = "services/-")"},
      {R"(metadata.create_time > "2020-01-01T00:00:00Z")", "Compare>",
       R"(metadata.create_time > "2020-01-01T00:00:00Z")"},
      {R"(metadata.labels.env = "prod")", "Compare=", R"(metadata.labels.env = "prod")"},
      {R"(display_name = "<a&b>")", "Compare=", R"(display_name = "\u003ca\u0026b\u003e")"},
      {R"(display_name = "say \"hi\"")", "Compare=", R"(display_name = "say \"hi\"")"},
      // The example of the printed form of a mixed tree.
      {R"(((display_name = "a" OR current_version != "b") AND all_versions CONTAINS ANY ("x", "y") AND metadata IS NOT NULL))",
       "AND(OR(Compare=,Compare!=),ContainsANY,IsNotNull)",
       R"(((display_name = "a" OR current_version != "b") AND all_versions CONTAINS ANY ("x", "y") AND metadata IS NOT NULL))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto cond = ParseCondition(Svc(), c.text);
    // ASSERT and not EXPECT, because the next lines dereference the result. A failure here ends
    // the whole test, so the later rows are not run.
    ASSERT_TRUE(cond.ok()) << cond.error().Text();
    EXPECT_EQ(Shape(*cond), c.shape);
    EXPECT_EQ((*cond)->String(), c.printed);
    // The printed form reads back to the same tree (parentheses of composites add no node).
    auto again = ParseCondition(Svc(), (*cond)->String());
    ASSERT_TRUE(again.ok()) << again.error().Text();
    // Compared with the expected text and not with the first print, so both passes are held to the
    // same literal: parsing and printing a canonical text must give that text again.
    EXPECT_EQ((*again)->String(), c.printed);
  }
}

// The protobuf JSON mapping accepts an integer written as a string, so "generation": "3" sets the
// number 3. That is the value the record at the end of the test must hold for the comparison to be
// true.
TEST_F(FilterTest, MessageValuesPrintInTheProtobufJsonMappingAndReadBack) {
  // The spacing of message values is the platform's; the content must survive a round trip.
  auto c = Cond(R"(metadata = {"uuid": "u", "generation": "3"})");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Shape(c), "Compare=");
  const std::string printed = c->String();
  // rfind with position 0 can match only at the start of the string, so a result of 0 means that
  // the text begins with the prefix. The other tests use the same idiom for error messages.
  EXPECT_EQ(printed.rfind("metadata = {", 0), 0u) << printed;
  EXPECT_NE(printed.find("\"uuid\""), std::string::npos) << printed;
  auto again = ParseCondition(Svc(), printed);
  ASSERT_TRUE(again.ok()) << printed << ": " << again.error().Text();
  // The expected text is the condition's own first print and not a literal, so the test does not
  // depend on where spaces fall inside the JSON object.
  EXPECT_EQ((*again)->String(), printed);
  // Equal prints alone could hide a value lost in both passes. Evaluating against a record with
  // uuid "u" and generation 3 shows that the content itself came through.
  EXPECT_TRUE((*again)->Evaluate(*Rec(R"pb(metadata { uuid: "u" generation: 3 })pb")));
}

// Codes are written as the standard RPC status numbers: 3 is invalid argument and 12 is
// unimplemented. Messages made wholly in FromOperand are compared exactly; where a lower layer
// supplies the cause, only the prefix is fixed.
TEST_F(FilterTest, ConversionFailuresCarryCodeAndText) {
  struct Case {
    std::string text;
    int code;
    std::string message;  // exact, or a prefix when `prefix`
    bool prefix = false;
  };
  const std::string kValueError = "error when parsing filter value for field path ";
  // Two similar rows take different branches. In metadata > NULL the path is not a leaf and the
  // operator is neither = nor !=, so the leaf check answers. In display_name > NULL the path is a
  // leaf, so the text reaches the NULL branch, which accepts only = and !=.
  const std::vector<Case> cases = {
      // Syntax errors, the empty text included.
      {"", 3, "error when parsing filter expression: ", true},
      {"display_name =", 3, "error when parsing filter expression: ", true},
      {"(display_name = \"a\"", 3, "error when parsing filter expression: ", true},
      // The leaf test comes before the NULL test.
      {"metadata > NULL", 3, "path 'metadata' is not comparable leaf value for operator >"},
      {"metadata >= 1", 3, "path 'metadata' is not comparable leaf value for operator >="},
      {"metadata.ownerReferences < NULL", 3,
       "path 'metadata.owner_references' is not comparable leaf value for operator <"},
      {"display_name > NULL", 3, "operator '>' isn't valid when comparing null value"},
      {"displayName <= NULL", 3, "operator '<=' isn't valid when comparing null value"},
      // Values that do not fit the field; the path in the text is the snake_case one.
      {"displayName = 5", 3, kValueError + "'display_name': ", true},
      {R"(metadata.generation > "x")", 3, kValueError + "'metadata.generation': ", true},
      {R"(metadata.createTime > "yesterday")", 3, kValueError + "'metadata.create_time': ", true},
      // LIKE is refused even on a valid path.
      {R"(display_name LIKE "a%")", 12, "'LIKE' condition is not supported"},
      {R"(displayName LIKE "a")", 12, "'LIKE' condition is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto cond = ParseCondition(Svc(), c.text);
    // The streamed text is evaluated only if the assertion fails, that is when cond does hold a
    // condition, so the dereference inside it is valid.
    ASSERT_FALSE(cond.ok()) << (*cond)->String();
    EXPECT_EQ(cond.error().StatusCode(), c.code) << cond.error().Text();
    if (c.prefix) {
      EXPECT_EQ(cond.error().Message().rfind(c.message, 0), 0u) << cond.error().Message();
      // The prefix alone is not enough for the user. The message must be longer than it, which
      // means that the underlying cause was appended.
      EXPECT_GT(cond.error().Message().size(), c.message.size()) << "no cause after the prefix";
    } else {
      EXPECT_EQ(cond.error().Message(), c.message);
    }
  }
}

// These fail in path or value parsing, at different points. nope LIKE "a" gives 3 and not 12
// because the path is parsed before the kind of operand is looked at. In ANY ("a", 5) the first
// item fits the string list and the second does not, and one misfit refuses the whole condition.
TEST_F(FilterTest, ValueAndPathErrorsFailWithInvalidArgument) {
  // The field-path family's own texts; only the code and a non-empty text are fixed here.
  for (const std::string text : {
           R"(nope = "a")",
           R"(metadata.nope IS NULL)",
           R"(nope LIKE "a")",
           R"(all_versions CONTAINS 5)",
           R"(display_name CONTAINS "a")",
           R"(all_versions CONTAINS ANY ("a", 5))",
           R"(metadata.generation IN ["x"])",
           R"(metadata.generation NOT IN [1, "x"])",
       }) {
    SCOPED_TRACE(text);
    auto cond = ParseCondition(Svc(), text);
    ASSERT_FALSE(cond.ok()) << (*cond)->String();
    EXPECT_EQ(cond.error().StatusCode(), 3) << cond.error().Text();
    EXPECT_FALSE(cond.error().Message().empty());
  }
}

// The filter grammar accepts more than JSON does. +1, .5 and 1.2.3 are not JSON numbers, and {1:
// "a"} is not a JSON object because its key is not a string. Such texts get past the parser and
// stop when FromOperand renders the value, so they report 13, internal, and not the 3 of a syntax
// error.
TEST_F(FilterTest, RightHandSidesThatAreNotValidJsonFailWithInternal) {
  // The JSON check runs before the kind of right-hand side is looked at.
  for (const std::string text : {
           "metadata.generation = +1",
           "metadata.generation = .5",
           "metadata.generation > 1.2.3",
           "metadata.generation IN [1, +2]",
           "metadata.generation NOT IN [.5]",
           "all_versions CONTAINS ANY (+1)",
           "all_versions CONTAINS +1",
           "metadata.labels = {1: \"a\"}",
           // An ordering operator on a non-leaf path still reports the JSON failure first.
           "metadata > +1",
       }) {
    SCOPED_TRACE(text);
    auto cond = ParseCondition(Svc(), text);
    ASSERT_FALSE(cond.ok()) << (*cond)->String();
    // Code 13 also settles the order of checks for metadata > +1: had the leaf check run first,
    // the code would be 3.
    EXPECT_EQ(cond.error().StatusCode(), 13) << cond.error().Text();
    EXPECT_FALSE(cond.error().Message().empty());
  }
}

// These forms are built directly because conversion does not produce them. FromAnd and FromOr
// return a lone child without a composite around it, so a composite of one entry can only come
// from code.
TEST_F(FilterTest, ConditionsBuiltInCodePrintTheirForms) {
  auto a = Cond(R"(display_name = "a")");
  const auto path = Path("all_versions");
  struct Case {
    ConditionPtr condition;
    std::string printed;
  };
  // A composite prints its parentheses whatever it holds: () for none and (display_name = "a") for
  // one. The operator shows only between entries, so AND and OR look the same with fewer than two,
  // and the printed form alone cannot tell them apart.
  const std::vector<Case> cases = {
      {std::make_shared<CompositeCondition>("AND", std::vector<ConditionPtr>{}), "()"},
      {std::make_shared<CompositeCondition>("OR", std::vector<ConditionPtr>{}), "()"},
      {std::make_shared<CompositeCondition>("AND", std::vector<ConditionPtr>{a}),
       R"((display_name = "a"))"},
      {std::make_shared<CompositeCondition>("OR", std::vector<ConditionPtr>{a}),
       R"((display_name = "a"))"},
      {std::make_shared<InCondition>(false, object::FieldPathArrayOfValues(path, {})),
       "all_versions IN []"},
      {std::make_shared<InCondition>(true, object::FieldPathArrayOfValues(path, {})),
       "all_versions NOT IN []"},
      {std::make_shared<ContainsCondition>(ContainsType::kAny, path,
                                           std::vector<object::FieldPathArrayItemValue>{}),
       "all_versions CONTAINS ANY ()"},
      {std::make_shared<ContainsCondition>(ContainsType::kAll, path,
                                           std::vector<object::FieldPathArrayItemValue>{}),
       "all_versions CONTAINS ALL ()"},
      {std::make_shared<IsNaNCondition>(true, path), "all_versions IS NOT NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.condition->String(), c.printed);
}

// ---- evaluation ----

TEST_F(FilterTest, EvaluationFollowsTheFieldKinds) {
  // Every row runs one filter against one record. For the time rows, kFull has create_time at 100
  // seconds after the epoch, which is 1 minute 40 seconds, or 1970-01-01T00:01:40Z. That literal
  // is therefore equal, and the one ending in 41 is off by a second.
  struct Case {
    std::string filter;
    const char* record;
    bool want;
  };
  // Null tests and comparisons treat a missing parent differently. On a record without metadata,
  // metadata.generation IS NULL is true, and metadata.generation = 0 is true as well, because the
  // comparison reads the zero value. Once metadata is present but empty, the null test turns
  // false, since a scalar in an existing message is not null.
  const std::vector<Case> cases = {
      // Names: "=" and "!=" match with wildcards when the record has a name; ordering operators
      // are then false. Without a name the plain comparison decides (unset orders first).
      {R"(name = "services/-")", kFull, true},
      {R"(name != "services/-")", kFull, false},
      {R"(name = "services/a")", kFull, true},
      {R"(name = "services/b")", kFull, false},
      {R"(name != "services/b")", kFull, true},
      {R"(name > "services/0")", kFull, false},
      {R"(name < "services/z")", kFull, false},
      {R"(name >= "services/a")", kFull, false},
      {R"(name <= "services/a")", kFull, false},
      {R"(name < "services/a")", kEmpty, true},
      {R"(name <= "services/a")", kEmpty, true},
      {R"(name > "services/a")", kEmpty, false},
      {R"(name = "services/-")", kEmpty, false},
      {R"(name != "services/-")", kEmpty, true},
      // IN compares name texts without wildcards.
      {R"(name IN ["services/-"])", kFull, false},
      {R"(name IN ["services/b", "services/a"])", kFull, true},
      {R"(name NOT IN ["services/-"])", kFull, true},
      {R"(name NOT IN ["services/a"])", kFull, false},
      // Messages: equality for "=" and "!="; ordering operators false when a value is held.
      {R"(metadata.create_time = "1970-01-01T00:01:40Z")", kFull, true},
      {R"(metadata.create_time = "1970-01-01T00:01:41Z")", kFull, false},
      {R"(metadata.create_time != "1970-01-01T00:01:40Z")", kFull, false},
      {R"(metadata.create_time != "1970-01-01T00:01:41Z")", kFull, true},
      {R"(metadata.create_time > "1970-01-01T00:00:00Z")", kFull, false},
      {R"(metadata.create_time < "2100-01-01T00:00:00Z")", kFull, false},
      {R"(metadata.create_time >= "1970-01-01T00:01:40Z")", kFull, false},
      // Without a held time the plain comparison decides, and an absent time orders first.
      {R"(metadata.create_time < "2100-01-01T00:00:00Z")", kEmptyMeta, true},
      {R"(metadata.create_time < "2100-01-01T00:00:00Z")", kEmpty, true},
      {R"(metadata.create_time > "1970-01-01T00:00:00Z")", kEmptyMeta, false},
      {R"(metadata.create_time = "1970-01-01T00:00:00Z")", kEmptyMeta, false},
      {R"(metadata.create_time != "1970-01-01T00:00:00Z")", kEmptyMeta, true},
      {R"(metadata = {"uuid": "u"})", kMetaU, true},
      {R"(metadata = {"uuid": "u"})", kFull, false},
      {R"(metadata != {"uuid": "u"})", kFull, true},
      {R"(metadata != {"uuid": "u"})", kMetaU, false},
      // A top-level message of the meta resources is not comparable: IN false, NOT IN true.
      {R"(metadata IN [{"uuid": "u"}])", kMetaU, false},
      {R"(metadata NOT IN [{"uuid": "u"}])", kMetaU, true},
      // IS NULL: absent messages, lists, maps and names are null; scalars never.
      {"metadata IS NULL", kEmpty, true},
      {"metadata IS NULL", kEmptyMeta, false},
      {"metadata IS NOT NULL", kEmptyMeta, true},
      {"metadata = NULL", kEmpty, true},
      {"metadata != NULL", kEmpty, false},
      {"display_name IS NULL", kEmpty, false},
      {"display_name IS NOT NULL", kEmpty, true},
      {"current_version = NULL", kFull, false},
      {"all_versions IS NULL", kEmpty, true},
      {"all_versions IS NULL", kFull, false},
      {"name IS NULL", kEmpty, true},
      {"name IS NULL", kFull, false},
      {"name IS NOT NULL", kFull, true},
      {"metadata.create_time IS NULL", kEmptyMeta, true},
      {"metadata.create_time IS NULL", kFull, false},
      {"metadata.tags IS NULL", kEmptyMeta, true},
      {"metadata.tags IS NOT NULL", kFull, true},
      {"metadata.labels IS NULL", kEmptyMeta, true},
      {"metadata.labels IS NOT NULL", kFull, true},
      {"metadata.generation IS NULL", kFull, false},
      // A path under an absent message reads no value, and a missing map key is not found.
      {"metadata.generation IS NULL", kEmpty, true},
      {"metadata.generation IS NOT NULL", kEmpty, false},
      {"metadata.generation IS NULL", kEmptyMeta, false},
      {"metadata.labels.env IS NULL", kFull, false},
      {"metadata.labels.env IS NULL", kEmptyMeta, true},
      {"metadata.owner_references.name IS NULL", kOwned, false},
      {"metadata.owner_references.name IS NULL", kEmptyMeta, true},
      // IS NaN: no field of Service is a double.
      {"display_name IS NaN", kFull, false},
      {"display_name IS NOT NaN", kFull, true},
      {"metadata.generation IS NaN", kFull, false},
      {"metadata.generation IS NOT NaN", kFull, true},
      {"metadata IS NaN", kEmpty, false},
      {"metadata IS NOT NaN", kEmpty, true},
      {"name IS NOT NaN", kEmpty, true},
      {"all_versions IS NaN", kFull, false},
      // Scalars: order is the record's value against the condition's.
      {R"(display_name = "a")", kFull, true},
      {R"(display_name != "a")", kFull, false},
      {R"(display_name > "0")", kFull, true},
      {R"(display_name > "a")", kFull, false},
      {R"(display_name >= "a")", kFull, true},
      {R"(display_name >= "b")", kFull, false},
      {R"(display_name < "b")", kFull, true},
      {R"(display_name < "a")", kFull, false},
      {R"(display_name <= "a")", kFull, true},
      {R"(display_name <= "0")", kFull, false},
      {R"(display_name = "")", kEmpty, true},
      {"metadata.generation > 5", kFull, true},
      {"metadata.generation > 7", kFull, false},
      {"metadata.generation <= 7", kFull, true},
      {"metadata.generation < 7", kFull, false},
      {"metadata.generation != 7", kFull, false},
      {"metadata.generation >= -1", kFull, true},
      {R"(metadata.labels.env = "prod")", kFull, true},
      {R"(metadata.labels.env = "dev")", kFull, false},
      // Missing messages and map keys compare as zero values.
      {R"(metadata.labels.env = "")", kEmptyMeta, true},
      {R"(metadata.labels.env = "")", kEmpty, true},
      {"metadata.generation < 5", kEmpty, true},
      {"metadata.generation = 0", kEmpty, true},
      {"metadata.generation > 0", kEmpty, false},
      // A path through a list of messages is not comparable.
      {R"(metadata.owner_references.name = "x")", kOwned, false},
      {R"(metadata.owner_references.name != "x")", kOwned, false},
      {R"(metadata.owner_references.name IN ["x"])", kOwned, false},
      {R"(metadata.owner_references.name NOT IN ["x"])", kOwned, true},
      // IN / NOT IN on scalars.
      {R"(display_name IN ["x", "a"])", kFull, true},
      {R"(display_name IN ["x"])", kFull, false},
      {R"(display_name NOT IN ["x"])", kFull, true},
      {R"(display_name NOT IN ["x", "a"])", kFull, false},
      {"metadata.generation IN [1, 7]", kFull, true},
      {"metadata.generation NOT IN [1, 7]", kFull, false},
      // CONTAINS by item equality.
      {R"(all_versions CONTAINS "v1")", kFull, true},
      {R"(all_versions CONTAINS "v3")", kFull, false},
      {R"(all_versions CONTAINS "v1")", kEmpty, false},
      {R"(all_versions CONTAINS ANY ("v3", "v2"))", kFull, true},
      {R"(all_versions CONTAINS ANY ("v3"))", kFull, false},
      {R"(all_versions CONTAINS ALL ("v2", "v1"))", kFull, true},
      {R"(all_versions CONTAINS ALL ("v1", "v3"))", kFull, false},
      {R"(metadata.tags HAS "t")", kFull, true},
      {R"(metadata.tags HAS "u")", kFull, false},
      {R"(metadata.tags HAS "t")", kEmpty, false},
      // Composites and NOT.
      {R"(display_name = "a" OR display_name = "b")", kFull, true},
      {R"(display_name = "x" OR display_name = "b")", kFull, false},
      {R"(display_name = "a" AND current_version = "x")", kFull, false},
      {R"(display_name = "a" current_version = "c1")", kFull, true},
      {R"(NOT display_name = "a")", kFull, false},
      {R"(NOT display_name = "x")", kFull, true},
      {R"(NOT (display_name = "x" OR metadata IS NULL))", kFull, true},
      {R"(NOT (display_name = "x" OR metadata IS NULL))", kEmpty, false},
      {R"(display_name = "x" OR display_name = "a" AND NOT name IS NULL)", kFull, true},
  };
  for (const Case& c : cases) {
    // Shows the filter and the record text with any failure below, since the wanted value alone
    // would not identify the row.
    SCOPED_TRACE(std::string(c.filter) + " on {" + c.record + "}");
    auto cond = Cond(c.filter);
    // Cond returns null for a text that does not convert; stopping here keeps the next line from
    // calling through it.
    ASSERT_NE(cond, nullptr);
    // The record is a temporary that lives until the end of the full expression, so the reference
    // passed to Evaluate stays valid for the whole call.
    EXPECT_EQ(cond->Evaluate(*Rec(c.record)), c.want);
  }
}

// Each condition is checked on a full and on an empty record, to show that the answer does not
// depend on the data. Note that != is not the opposite of = for values that cannot be compared, as
// both are false, whereas NOT IN stays the opposite of IN.
TEST_F(FilterTest, ListValuedComparisonsAndEmptyListsAreDecidedWithoutItems) {
  // None of these can be written in the filter language, so they are built here.
  const auto versions = Path("all_versions");
  const auto display = Path("display_name");
  // Read as one value that is itself a list. It equals the all_versions of kFull, so the false
  // answer for = below comes from lists not being comparable and not from a difference in content.
  auto list_value = object::ParseFieldPathValue(versions, R"(["v1","v2"])");
  ASSERT_TRUE(list_value.ok()) << list_value.error().Text();
  // The outer array is the list of values and each inner array is one value, which makes two:
  // ["v1","v2"] and ["x"]. The first matches the full record, yet IN is still false.
  auto list_of_lists = object::ParseFieldPathArrayOfValues(versions, R"([["v1","v2"],["x"]])");
  ASSERT_TRUE(list_of_lists.ok()) << list_of_lists.error().Text();
  const auto none = std::vector<object::FieldPathArrayItemValue>{};

  struct Case {
    std::string what;
    ConditionPtr condition;
    bool want_full;
    bool want_empty;
  };
  // The rows with empty lists follow the usual logic of no elements. A demand on all of them is
  // met, so CONTAINS ALL () and AND () are true. A demand for at least one is not, so CONTAINS ANY
  // (), OR () and IN [] are false.
  const std::vector<Case> cases = {
      // Lists of the meta resources are not comparable, whatever they hold.
      {"all_versions = [v1,v2]", std::make_shared<CompareCondition>("=", *list_value), false,
       false},
      {"all_versions != [v1,v2]", std::make_shared<CompareCondition>("!=", *list_value), false,
       false},
      {"all_versions IN [[v1,v2],[x]]", std::make_shared<InCondition>(false, *list_of_lists), false,
       false},
      {"all_versions NOT IN [[v1,v2],[x]]", std::make_shared<InCondition>(true, *list_of_lists),
       true, true},
      // Empty lists.
      {"display_name IN []",
       std::make_shared<InCondition>(false, object::FieldPathArrayOfValues(display, {})), false,
       false},
      {"display_name NOT IN []",
       std::make_shared<InCondition>(true, object::FieldPathArrayOfValues(display, {})), true,
       true},
      {"CONTAINS ANY ()", std::make_shared<ContainsCondition>(ContainsType::kAny, versions, none),
       false, false},
      {"CONTAINS ALL ()", std::make_shared<ContainsCondition>(ContainsType::kAll, versions, none),
       true, true},
      {"AND ()", std::make_shared<CompositeCondition>("AND", std::vector<ConditionPtr>{}), true,
       true},
      {"OR ()", std::make_shared<CompositeCondition>("OR", std::vector<ConditionPtr>{}), false,
       false},
  };
  // Both records are built once and reused for all rows, which works because Evaluate takes them
  // by const reference.
  const auto full = Rec(kFull);
  const auto empty = Rec(kEmpty);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.condition->Evaluate(*full), c.want_full);
    EXPECT_EQ(c.condition->Evaluate(*empty), c.want_empty);
  }
}

// Widget provides the double field that Service lacks. The path is parsed from Widget's message
// info and the conditions are evaluated directly, so Filter and its type check are not involved.
TEST_F(FilterTest, IsNaNHoldsOnlyForANaNDouble) {
  const object::MessageInfo* info = object::FindMessageInfo("quarnel.gentest.Widget");
  ASSERT_NE(info, nullptr);
  auto path = object::ParseFieldPath(*info, "ratio");
  ASSERT_TRUE(path.ok()) << path.error().Text();
  // Conditions do not have to live in a shared pointer. These two are plain locals and can be
  // printed and evaluated as they are.
  const IsNaNCondition is_nan(false, *path);
  const IsNaNCondition is_not_nan(true, *path);
  EXPECT_EQ(is_nan.String(), "ratio IS NaN");
  EXPECT_EQ(is_not_nan.String(), "ratio IS NOT NaN");

  struct Case {
    std::string what;
    double ratio;  // 0 is the unset value
    bool nan;
  };
  // The sign of a NaN must not matter, hence the negative row. Infinity is there because it is
  // also a special double value, but it is not NaN.
  for (const Case& c : std::vector<Case>{
           {"quiet NaN", std::numeric_limits<double>::quiet_NaN(), true},
           {"negative NaN", -std::numeric_limits<double>::quiet_NaN(), true},
           {"unset", 0, false},
           {"1.5", 1.5, false},
           {"infinity", std::numeric_limits<double>::infinity(), false},
       }) {
    SCOPED_TRACE(c.what);
    // A new message for each row, so that no ratio carries over from the row before.
    quarnel::gentest::Widget w;
    w.set_ratio(c.ratio);
    EXPECT_EQ(is_nan.Evaluate(w), c.nan);
    // For this condition the negated form is the exact opposite on every row, the unset field
    // included.
    EXPECT_EQ(is_not_nan.Evaluate(w), !c.nan);
  }
  // A double that is not NaN still compares.
  auto gt = object::ParseFieldPathValue(*path, "1");
  ASSERT_TRUE(gt.ok()) << gt.error().Text();
  quarnel::gentest::Widget w;
  w.set_ratio(1.5);
  // The record's value is the left operand: 1.5 > 1 is true and 1.5 < 1 is false. Swapping the
  // operands would swap both answers.
  EXPECT_TRUE(CompareCondition(">", *gt).Evaluate(w));
  EXPECT_FALSE(CompareCondition("<", *gt).Evaluate(w));
}

// ---- implication ----

TEST_F(FilterTest, SatisfiesFollowsTheImplicationRules) {
  // Three comparisons on three different paths, so none of them follows from another. The rows for
  // AND composites near the end of the table combine them.
  const std::string a = R"(display_name = "a")";
  const std::string b = R"(current_version = "b")";
  const std::string c = "metadata.generation = 3";
  // A row asks whether a record that passes self must also pass other. The direction matters:
  // display_name > "m" implies display_name >= "m", but not the reverse, since "m" itself passes
  // only the second.
  struct Case {
    std::string self;
    std::string other;
    bool want;
  };
  // Bounds are compared by value. With >= "n" against > "m" the answer is true because "n" lies
  // above "m"; with >= "m" it is false because "m" itself slips through. A false answer means only
  // that the implication was not established: NOT IN ["a"] does not even satisfy itself here,
  // although logically it would.
  const std::vector<Case> cases = {
      // Comparison against comparison on the same path.
      {R"(display_name = "m")", R"(display_name >= "k")", true},
      {R"(display_name = "m")", R"(display_name IN ["k","m"])", true},
      {R"(display_name = "m")", R"(display_name IN ["k","x"])", false},
      {R"(display_name != "m")", R"(display_name IN ["k","m"])", false},
      {R"(display_name > "m")", R"(display_name != "m")", true},
      {R"(display_name > "m")", R"(display_name >= "m")", true},
      {R"(display_name >= "m")", R"(display_name != "m")", false},
      {R"(display_name >= "m")", R"(display_name > "m")", false},
      {R"(display_name >= "n")", R"(display_name > "m")", true},
      {R"(display_name != "m")", R"(display_name != "m")", true},
      {R"(display_name != "m")", R"(display_name != "n")", false},
      {R"(display_name = "m")", R"(display_name = "m")", true},
      {R"(display_name = "m")", R"(display_name = "n")", false},
      {R"(display_name = "m")", R"(display_name != "n")", true},
      {R"(display_name = "m")", R"(display_name != "m")", false},
      {R"(display_name < "m")", R"(display_name <= "m")", true},
      {R"(display_name <= "m")", R"(display_name < "m")", false},
      {R"(display_name <= "l")", R"(display_name < "m")", true},
      {R"(display_name = "a")", R"(display_name < "b")", true},
      {R"(display_name = "b")", R"(display_name < "b")", false},
      {R"(display_name = "b")", R"(display_name <= "b")", true},
      {R"(display_name > "b")", R"(display_name > "a")", true},
      {R"(display_name < "b")", R"(display_name > "a")", false},
      {R"(display_name < "a")", R"(display_name != "b")", true},
      {"metadata.generation >= 5", "metadata.generation > 4", true},
      {"metadata.generation >= 5", "metadata.generation > 5", false},
      {R"(display_name = "m")", R"(current_version = "m")", false},
      {R"(name = "services/a")", R"(name = "services/a")", true},
      // Implication compares name texts: a wildcard is not a pattern here.
      {R"(name = "services/a")", R"(name = "services/-")", false},
      {R"(name = "services/b")", R"(name > "services/a")", true},
      {R"(metadata.create_time > "2020-01-01T00:00:00Z")",
       R"(metadata.create_time > "2019-01-01T00:00:00Z")", true},
      {R"(metadata.create_time > "2019-01-01T00:00:00Z")",
       R"(metadata.create_time > "2020-01-01T00:00:00Z")", false},
      {R"(metadata.labels.env = "a")", R"(metadata.labels.env IN ["b","a"])", true},
      {R"(metadata.labels.env = "a")", R"(metadata.labels.dev = "a")", false},
      // Comparison against composites.
      {R"(display_name = "m")", R"((display_name >= "k" AND display_name <= "n"))", true},
      {R"(display_name = "m")", R"((display_name >= "k" AND display_name < "m"))", false},
      {R"(display_name = "m")", R"((display_name = "x" OR display_name > "k"))", true},
      {R"(display_name = "m")", R"((display_name = "x" OR display_name < "k"))", false},
      {R"(display_name = "m")",
       R"(display_name > "a" AND (display_name < "z" AND display_name != "q"))", true},
      // IN against IN, and against other kinds.
      {R"(display_name IN ["k","m"])", R"(display_name IN ["m","k","x"])", true},
      {R"(display_name IN ["k","m"])", R"(display_name IN ["k"])", false},
      {R"(display_name IN ["k","m"])", R"(current_version IN ["k","m","x"])", false},
      {R"(display_name IN ["k","m"])", R"(display_name < "n")", true},
      {R"(display_name IN ["k","m"])", R"(display_name < "m")", false},
      {R"(display_name IN ["k","m"])", R"(display_name NOT IN ["k"])", false},
      // NOT IN implies nothing.
      {R"(display_name NOT IN ["a"])", R"(display_name NOT IN ["a"])", false},
      {R"(display_name NOT IN ["a"])", R"(display_name != "a")", false},
      // CONTAINS: only a single item against the same single item on the same list.
      {R"(all_versions CONTAINS "a")", R"(all_versions CONTAINS "a")", true},
      {R"(all_versions CONTAINS "a")", R"(all_versions CONTAINS "b")", false},
      {R"(all_versions CONTAINS "a")", R"(metadata.tags CONTAINS "a")", false},
      {R"(all_versions CONTAINS ANY ("a"))", R"(all_versions CONTAINS "a")", false},
      {R"(all_versions CONTAINS "a")", R"(all_versions CONTAINS ANY ("a"))", false},
      {R"(all_versions CONTAINS ALL ("a"))", R"(all_versions CONTAINS ALL ("a"))", false},
      // IS NULL and IS NaN: the same path and the same negation.
      {"display_name IS NULL", "display_name = NULL", true},
      {"display_name IS NOT NULL", "display_name != NULL", true},
      {"display_name IS NULL", "display_name IS NOT NULL", false},
      {"metadata IS NULL", "display_name IS NULL", false},
      {"displayName IS NaN", "display_name IS NaN", true},
      {"display_name IS NaN", "display_name IS NOT NaN", false},
      {"display_name IS NaN", "current_version IS NaN", false},
      {"display_name IS NaN", "display_name IS NULL", false},
      // AND composites.
      {"(" + a + " AND " + b + ")", "(" + a + " OR " + c + ")", true},
      {"(" + a + " AND " + b + ")", "(" + b + " AND " + a + ")", true},
      {"(" + a + " AND " + b + ")", "(" + a + " AND " + c + ")", false},
      {"(" + a + " AND " + b + ")", a, true},
      {"(" + a + " AND " + b + ")", c, false},
      {a + " AND (" + b + " AND " + c + ")", c, true},
      {a + " AND (" + b + " AND " + c + ")", "(" + c + " AND " + a + ")", true},
      {a + " AND " + b, c + " OR (" + a + " AND " + b + ")", true},
      {a + " AND " + b, c + " OR " + R"(display_name = "z")", false},
      {a + " AND " + b, "NOT " + a, false},
      {a, "(" + a + " OR " + c + ")", true},
      {a, "(" + a + " AND " + a + ")", true},
      {a, "(" + a + " AND " + c + ")", false},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.self + "  =>  " + cs.other);
    // Self and other are parsed separately, so even equal texts give two distinct trees. A true
    // answer therefore rests on paths and values and not on both sides being the same object.
    auto self = Cond(cs.self);
    auto other = Cond(cs.other);
    ASSERT_NE(self, nullptr);
    ASSERT_NE(other, nullptr);
    // Satisfies takes a raw pointer and is asked of self about other. The local shared pointers
    // keep both trees alive during the call.
    EXPECT_EQ(self->Satisfies(other.get()), cs.want);
  }
}

// An IN without values matches no record, so implying anything is logically correct for it.
// Answering false for an IN on another path is still sound, because false claims nothing.
TEST_F(FilterTest, SatisfiesWithEmptyListsAndCompositesBuiltInCode) {
  const auto display = Path("display_name");
  const ConditionPtr in_none =
      std::make_shared<InCondition>(false, object::FieldPathArrayOfValues(display, {}));
  // An AND without entries passes every record. Any condition may therefore imply it, while it
  // implies nothing that shuts out a record, as the last row shows.
  const ConditionPtr and_none =
      std::make_shared<CompositeCondition>("AND", std::vector<ConditionPtr>{});
  struct Case {
    std::string what;
    ConditionPtr self;
    ConditionPtr other;
    bool want;
  };
  const std::vector<Case> cases = {
      // display_name IN [] implies everything except an IN on another path.
      {"IN [] => same-path comparison", in_none, Cond(R"(display_name = "z")"), true},
      {"IN [] => other-path comparison", in_none, Cond(R"(current_version > "z")"), true},
      {"IN [] => same-path IN", in_none, Cond(R"(display_name IN ["a"])"), true},
      {"IN [] => other-path IN", in_none, Cond(R"(current_version IN ["a"])"), false},
      {"IN [] => NOT IN", in_none, Cond(R"(display_name NOT IN ["a"])"), true},
      {"IN [] => itself", in_none, in_none, true},
      // An AND composite implies an AND composite without sub-conditions.
      {"AND => AND ()", Cond(R"(display_name = "a" AND current_version = "b")"), and_none, true},
      {"comparison => AND ()", Cond(R"(display_name = "a")"), and_none, true},
      {"AND () => comparison", and_none, Cond(R"(display_name = "a")"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // In the row where IN [] meets itself, self and other are the same object, so Satisfies must
    // cope with being given its own condition.
    EXPECT_EQ(c.self->Satisfies(c.other.get()), c.want);
  }
}

// In most rows a counterexample exists. For NOT display_name > "m" against NOT display_name < "m",
// the value "a" passes the first because it is not above "m", and fails the second because it is
// below it. A true answer there would be wrong, whereas a false answer is merely cautious.
TEST_F(FilterTest, ImplicationsLeftOpenStaySound) {
  // Which of these hold is the implementation's choice; a "true" must never be wrong.
  struct Case {
    std::string self;
    std::string other;
  };
  for (const Case& c : std::vector<Case>{
           {R"(display_name = "a" OR metadata.generation = 3)", R"(display_name = "a")"},
           {R"(display_name = "a" OR display_name = "b")", R"(display_name = "a")"},
           {R"(NOT display_name = "a")", R"(display_name = "a")"},
           {R"(NOT display_name = "a")", R"(display_name != "a" AND display_name = "b")"},
           {R"(NOT display_name > "m")", R"(NOT display_name < "m")"},
           {"name IS NULL", R"(name = "services/a")"},
           {"name IS NOT NULL", R"(name = "services/a")"},
           // Values cannot be written through a list of messages; this must answer, not stop.
           {R"(metadata.owner_references.name = "x")", R"(metadata.owner_references.name = "x")"},
           {R"(metadata.owner_references.name IN ["x"])",
            R"(metadata.owner_references.name IN ["x"])"},
           {"metadata IS NOT NULL", "metadata.generation > 1"},
       }) {
    SCOPED_TRACE(c.self + "  =>  " + c.other);
    // Both conditions are temporaries that last until the end of the full expression, so the raw
    // pointer from get() is valid during the call. It must not be stored for later use.
    EXPECT_FALSE(Cond(c.self)->Satisfies(Cond(c.other).get()));
  }
  // Answers that would be sound (and are what an OR or NOT is expected to give).
  EXPECT_TRUE(Cond(R"(display_name = "a" OR display_name = "b")")
                  ->Satisfies(Cond(R"(display_name IN ["a","b","c"])").get()));
  // NOT display_name > "m" admits only values up to "m". Since "x" lies above "m", none of them
  // can be "x", so NOT display_name = "x" follows. Put the other way round, being equal to "x"
  // implies being greater than "m".
  EXPECT_TRUE(
      Cond(R"(NOT display_name > "m")")->Satisfies(Cond(R"(NOT display_name = "x")").get()));
  // A negation must at least imply an equal negation, even when the two were parsed separately and
  // share no nodes.
  EXPECT_TRUE(
      Cond(R"(NOT display_name = "a")")->Satisfies(Cond(R"(NOT display_name = "a")").get()));
}

// The other condition is a raw pointer and may be null. The loop goes through several kinds of
// condition, since each must answer false for null and not dereference it.
TEST_F(FilterTest, NothingImpliesAnAbsentConditionExceptAnEmptyIn) {
  for (const std::string text :
       {R"(display_name = "a")", "display_name IS NULL", "display_name IS NaN",
        R"(all_versions CONTAINS "a")", R"(display_name IN ["a"])", R"(display_name NOT IN ["a"])",
        R"(display_name = "a" AND current_version = "b")"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Cond(text)->Satisfies(nullptr));
  }
  // Built in code because the language has no text for an empty list. It matches no record, so any
  // implication from it holds, with nothing on the other side included. Code that calls Satisfies
  // with null can therefore not count on false.
  const InCondition in_none(false, object::FieldPathArrayOfValues(Path("display_name"), {}));
  EXPECT_TRUE(in_none.Satisfies(nullptr));
}

// ---- field-path test ----

TEST_F(FilterTest, SpecifiesFieldPathComparesWholePrintedPaths) {
  // Neither a parent nor a child counts as a match. A filter on metadata.tags does not specify
  // metadata, and metadata IS NULL does not specify metadata.tags.
  struct Case {
    std::string filter;
    std::string path;
    bool want;
  };
  // The longest filter checks the descent through the tree. Its name condition sits inside a NOT,
  // inside an AND, inside an OR, and is still found; current_version occurs nowhere in it, so the
  // answer is false.
  const std::vector<Case> cases = {
      {R"(metadata.tags CONTAINS "a")", "metadata.tags", true},
      {R"(metadata.tags CONTAINS "a")", "metadata", false},
      {"metadata IS NULL", "metadata.tags", false},
      {"metadata IS NULL", "metadata", true},
      {R"(display_name = "a")", "displayName", true},
      {R"(display_name = "a")", "current_version", false},
      {"display_name IS NaN", "display_name", true},
      {R"(display_name IN ["a"])", "display_name", true},
      {R"(display_name NOT IN ["a"])", "display_name", true},
      {R"(metadata.labels.env = "x")", "metadata.labels.env", true},
      {R"(metadata.labels.env = "x")", "metadata.labels", false},
      {R"(metadata.labels.env = "x")", "metadata.labels.dev", false},
      {R"(NOT display_name = "a")", "display_name", true},
      {R"(NOT display_name = "a")", "metadata", false},
      {R"(display_name = "a" OR (metadata.generation > 1 AND NOT name IS NULL))", "name", true},
      {R"(display_name = "a" OR (metadata.generation > 1 AND NOT name IS NULL))",
       "metadata.generation", true},
      {R"(display_name = "a" OR (metadata.generation > 1 AND NOT name IS NULL))", "current_version",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter + " / " + c.path);
    // Both sides go through field-path parsing, which brings displayName and display_name to the
    // same path before they are compared.
    EXPECT_EQ(Cond(c.filter)->SpecifiesFieldPath(Path(c.path)), c.want);
  }
  // The same printed path of another resource is not the condition's path.
  const resource::Descriptor* region = resource::DescriptorOf("ovex.meta.v1alpha2.Region");
  ASSERT_NE(region, nullptr);
  auto region_tags = region->ParseFieldPath("metadata.tags");
  ASSERT_TRUE(region_tags.ok());
  // Both paths print as metadata.tags, but one belongs to Service and the other to Region, so
  // equal text is not enough for a match.
  EXPECT_FALSE(Cond(R"(metadata.tags CONTAINS "a")")->SpecifiesFieldPath(*region_tags));
  EXPECT_FALSE(Cond("metadata.tags IS NULL")->SpecifiesFieldPath(*region_tags));
}

// ---- And ----

TEST_F(FilterTest, AndOpensOneLevelOfAndCompositesAndSharesEntries) {
  // The conditions are kept in variables because the checks below compare shared pointers.
  // Equality there means the same object, which shows that And passes entries on and does not copy
  // them.
  auto a = Cond(R"(display_name = "a")");
  auto bc = Cond(R"(current_version = "b" AND metadata.generation = 3)");
  // Put together in code and not parsed from text, so that the composite holds exactly the objects
  // a and bc and their addresses can be looked for in the result.
  auto a_bc = std::make_shared<CompositeCondition>("AND", std::vector<ConditionPtr>{a, bc});
  auto or_ab = Cond(R"(display_name = "a" OR current_version = "b")");
  auto not_a = Cond(R"(NOT display_name = "a")");

  // Checks that the condition is an AND composite and returns its list of entries by value.
  // Copying the list copies only shared pointers, so comparing entries by address still works.
  auto subs = [](const ConditionPtr& c) {
    EXPECT_EQ(c->kind(), ConditionKind::kComposite);
    const auto& comp = static_cast<const CompositeCondition&>(*c);
    EXPECT_EQ(comp.op(), "AND");
    return comp.conditions();
  };

  // No arguments: a composite holding the condition.
  auto one = And(a);
  EXPECT_EQ(one->String(), R"((display_name = "a"))");
  ASSERT_EQ(subs(one).size(), 1u);
  // And wraps even a lone condition in a composite, unlike the conversion from text, which leaves
  // it bare. The entry is the very object that was passed in.
  EXPECT_EQ(subs(one)[0], a);

  // a AND (b AND c) opens one level only.
  auto opened = And(a_bc);
  ASSERT_EQ(subs(opened).size(), 2u);
  EXPECT_EQ(subs(opened)[0], a);
  // bc is itself an AND but stays whole, because it is an entry of the opened composite and not an
  // argument of And.
  EXPECT_EQ(subs(opened)[1], bc);
  // Although the entries are the same as those of a_bc, the result is a new composite, so the
  // argument is neither returned nor altered.
  EXPECT_NE(opened, ConditionPtr(a_bc));

  // An OR stays one sub-condition, as does a NOT; AND arguments are opened.
  auto or_alone = And(or_ab);
  ASSERT_EQ(subs(or_alone).size(), 1u);
  EXPECT_EQ(subs(or_alone)[0], or_ab);

  // The entries add up as follows: not_a stays one, bc is opened into two, or_ab stays one and a
  // is one, which makes five in the order of the arguments.
  auto mixed = And(not_a, {bc, or_ab, a});
  const auto m = subs(mixed);
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0], not_a);
  EXPECT_EQ(m[1], static_cast<const CompositeCondition&>(*bc).conditions()[0]);
  EXPECT_EQ(m[2], static_cast<const CompositeCondition&>(*bc).conditions()[1]);
  EXPECT_EQ(m[3], or_ab);
  EXPECT_EQ(m[4], a);
  // Nothing is simplified: the result keeps both NOT display_name = "a" and display_name = "a",
  // although together they can never pass. The two parts of bc appear without parentheses of their
  // own, while the OR keeps its pair.
  EXPECT_EQ(mixed->String(),
            R"((NOT display_name = "a" AND current_version = "b" AND metadata.generation = 3 AND )"
            R"((display_name = "a" OR current_version = "b") AND display_name = "a"))");
  // The entries are unchanged.
  EXPECT_EQ(bc->String(), R"((current_version = "b" AND metadata.generation = 3))");
  EXPECT_EQ(subs(bc).size(), 2u);
}

// ---- the filter ----

TEST_F(FilterTest, FilterWithoutConditionPassesEveryServiceOnly) {
  // Covers every face of a filter to which no condition was given. The display forms, String and
  // the CEL string, use <nil>, while the wire and store forms use the text of ProtoString.
  Filter f(Svc());
  EXPECT_EQ(f.condition(), nullptr);
  EXPECT_EQ(f.String(), "<nil>");
  EXPECT_EQ(f.ProtoString(), "");
  EXPECT_EQ(f.CelTypeName(), ".ovex.meta.v1alpha2.Service.Filter");
  const cel::Value as_string = f.CelConvertToType("string");
  EXPECT_EQ(as_string.kind, cel::Value::Kind::kString);
  EXPECT_EQ(as_string.text, "<nil>");
  const object::DocumentValue stored = f.EncodeFirestore();
  // string_value() returns a pointer that is null when the value holds no string, so it is checked
  // before it is read.
  ASSERT_NE(stored.string_value(), nullptr);
  EXPECT_EQ(*stored.string_value(), "");

  EXPECT_TRUE(f.Evaluate(*Rec(kFull)));
  EXPECT_TRUE(f.Evaluate(*Rec(kEmpty)));
  ovex::meta::v1alpha2::Region region;
  // Having no condition does not mean passing everything: the record's type is compared first, and
  // a Region is refused by a filter for Service.
  EXPECT_FALSE(f.Evaluate(region));

  const std::vector<std::shared_ptr<const pb::Message>> input = {Rec(kFull), Rec(kEmpty),
                                                                 Rec(kMetaU)};
  const auto out = f.FilterSlice(input);
  // Comparing vectors of shared pointers compares addresses. Equality thus shows that the same
  // records came back in the same order, not merely records with equal content.
  EXPECT_EQ(out, input);
  const auto no_records = f.FilterSlice({});
  EXPECT_TRUE(no_records.empty());
}

TEST_F(FilterTest, FilterEvaluatesOnlyItsOwnTypeAndSlicesInOrder) {
  Filter f(Svc());
  // ParseProtoString returns an optional error, so std::nullopt stands for success here and in the
  // tests below.
  ASSERT_EQ(f.ParseProtoString(R"(NOT display_name = "x")"), std::nullopt);
  ovex::meta::v1alpha2::Region region;
  quarnel::gentest::Widget widget;
  // The type test comes before the negation.
  EXPECT_FALSE(f.Evaluate(region));
  EXPECT_FALSE(f.Evaluate(widget));
  EXPECT_TRUE(f.Evaluate(*Rec(kFull)));

  const auto x = Rec(R"pb(display_name: "x")pb");
  const auto y = Rec(R"pb(display_name: "y")pb");
  const auto z = Rec(R"pb(display_name: "z")pb");
  // The filter refuses the value "x". Of z, x, a Region, y and x, both x entries fail the
  // condition and the Region fails the type check, which leaves z and y in that order.
  const std::vector<std::shared_ptr<const pb::Message>> input = {
      z, x, std::make_shared<ovex::meta::v1alpha2::Region>(), y, x};
  const auto copy = input;
  const auto out = f.FilterSlice(input);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], z);
  EXPECT_EQ(out[1], y);
  // FilterSlice builds a new vector; the caller's list must still hold the same pointers
  // afterwards.
  EXPECT_EQ(input, copy);
}

TEST_F(FilterTest, FailedParseKeepsThePreviousCondition) {
  Filter f(Svc());
  // A failure on a fresh filter leaves it without condition.
  auto err = f.ParseProtoString("display_name =");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->StatusCode(), 3);
  EXPECT_EQ(f.condition(), nullptr);

  ASSERT_EQ(f.ParseProtoString(R"(displayName = "a")"), std::nullopt);
  // Holding the pointer lets the loop check identity. An equal condition that had been parsed anew
  // would have another address and fail the comparison.
  const ConditionPtr first = f.condition();
  EXPECT_EQ(f.String(), R"(display_name = "a")");
  EXPECT_EQ(f.ProtoString(), R"(display_name = "a")");

  struct Case {
    std::string text;
    int code;
  };
  // The rows fail at different depths: in the grammar, at the path, at the NULL operator, at LIKE
  // and at the JSON rendering. None of these points may leave a partly converted condition behind.
  for (const Case& c : std::vector<Case>{{"", 3},
                                         {"display_name IN", 3},
                                         {"nope = 1", 3},
                                         {"display_name > NULL", 3},
                                         {R"(display_name LIKE "a")", 12},
                                         {"metadata.generation = +1", 13}}) {
    SCOPED_TRACE(c.text);
    // The same filter is used for all rows, so a condition lost in one row would also show up in
    // those that follow.
    auto e = f.ParseProtoString(c.text);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->StatusCode(), c.code) << e->Text();
    EXPECT_EQ(f.condition(), first);
    EXPECT_EQ(f.String(), R"(display_name = "a")");
  }

  // A success replaces the condition; flags replace, they do not combine.
  ASSERT_EQ(f.SetFromCliFlag(R"(current_version = "b")"), std::nullopt);
  EXPECT_EQ(f.String(), R"(current_version = "b")");
  ASSERT_EQ(f.SetFromCliFlag("metadata IS NULL"), std::nullopt);
  EXPECT_EQ(f.String(), "metadata IS NULL");
  const cel::Value as_string = f.CelConvertToType("string");
  EXPECT_EQ(as_string.kind, cel::Value::Kind::kString);
  EXPECT_EQ(as_string.text, "metadata IS NULL");
}

TEST_F(FilterTest, StoreValueIsTheFilterText) {
  Filter f(Svc());
  ASSERT_EQ(f.ParseProtoString(R"(displayName = "a" OR allVersions HAS "v")"), std::nullopt);
  const object::DocumentValue stored = f.EncodeFirestore();
  ASSERT_NE(stored.string_value(), nullptr);
  // The store gets the canonical text and not the text as typed: displayName becomes display_name,
  // HAS becomes CONTAINS, and the OR is put in parentheses.
  EXPECT_EQ(*stored.string_value(), R"((display_name = "a" OR all_versions CONTAINS "v"))");

  Filter back(Svc());
  ASSERT_EQ(back.DecodeFirestore(stored), std::nullopt);
  // Compared by text, since decoding builds a new tree that shares no nodes with the tree of f.
  EXPECT_EQ(back.String(), f.String());

  // Without a string the empty text is parsed, which fails and keeps the condition.
  for (const object::DocumentValue& v :
       {object::DocumentValue{}, object::DocumentValue{object::DocumentValue::Array{}},
        object::DocumentValue{std::string()}}) {
    // The filter decoded above is reused in each round. Because a failure keeps its condition, the
    // same text is expected after every value in the list.
    auto e = back.DecodeFirestore(v);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->StatusCode(), 3);
    EXPECT_EQ(e->Message().rfind("error when parsing filter expression: ", 0), 0u) << e->Message();
    EXPECT_EQ(back.String(), f.String());
  }
}

TEST_F(FilterTest, StringBackedFiltersTakeTheirCanonicalText) {
  // The two conditions side by side form an AND, which binds tighter than |, so the result is an
  // OR of that AND and the NULL test. The parentheses around metadata = NULL add no node and
  // disappear in the output.
  auto canonical = object::CanonicalStringBacked(
      object::StringKind::kFilter, "ovex.meta.v1alpha2.Service",
      R"(displayName == "a" allVersions HAS "v" | (metadata = NULL))");
  ASSERT_TRUE(canonical.ok()) << canonical.error().Text();
  EXPECT_EQ(*canonical,
            R"(((display_name = "a" AND all_versions CONTAINS "v") OR metadata IS NULL))");
  for (const std::string text : {"", R"(display_name LIKE "a")"}) {
    SCOPED_TRACE(text);
    // The same text is also converted directly, and the two errors are compared. Going through the
    // string-backed route must change neither the code nor the message.
    auto direct = ParseCondition(Svc(), text);
    auto bad = object::CanonicalStringBacked(object::StringKind::kFilter,
                                             "ovex.meta.v1alpha2.Service", text);
    ASSERT_FALSE(bad.ok());
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(bad.error().StatusCode(), direct.error().StatusCode());
    EXPECT_EQ(bad.error().Message(), direct.error().Message());
  }
}

TEST_F(FilterTest, CelReceiveAnswersSatisfiesAndSpecifies) {
  Filter f(Svc());
  ASSERT_EQ(f.ParseProtoString(R"(display_name = "m" AND metadata.tags CONTAINS "t")"),
            std::nullopt);
  // The printed form is taken once and checked after each call, since asking a filter questions
  // must not change it.
  const std::string before = f.String();
  struct Case {
    std::string function;
    std::string arg;
    cel::Value::Kind kind;
    bool value;               // for booleans
    std::string error_start;  // for errors
  };
  const auto kBool = cel::Value::Kind::kBool;
  const auto kError = cel::Value::Kind::kError;
  // The filter is an AND, so one part is enough to imply a comparison: display_name = "m" meets >=
  // "k" and IN ["m", "n"], but not > "m". To imply another AND, each of its parts must be covered,
  // here by the tags and the name condition respectively.
  const std::vector<Case> cases = {
      {"satisfies", R"(display_name >= "k")", kBool, true, ""},
      {"satisfies", R"(displayName IN ["m", "n"])", kBool, true, ""},
      {"satisfies", R"(display_name > "m")", kBool, false, ""},
      {"satisfies", R"(metadata.tags CONTAINS "t" AND display_name != "a")", kBool, true, ""},
      {"satisfies", "display_name =", kError, false, "function satisfies condition parse error: "},
      {"satisfies", R"(display_name LIKE "a")", kError, false,
       "function satisfies condition parse error: "},
      {"specifies", "metadata.tags", kBool, true, ""},
      {"specifies", "displayName", kBool, true, ""},
      {"specifies", "metadata", kBool, false, ""},
      {"specifies", "current_version", kBool, false, ""},
      {"specifies", "nope", kError, false, "function specifies field-path parse error: "},
      {"evaluate", "display_name", kError, false, "no such function - evaluate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function + "(" + c.arg + ")");
    const cel::Value got = f.CelReceive(c.function, {cel::Value::String(c.arg)});
    ASSERT_EQ(got.kind, c.kind) << got.text;
    if (c.kind == kBool) {
      EXPECT_EQ(got.bool_value, c.value);
    } else {
      EXPECT_EQ(got.text.rfind(c.error_start, 0), 0u) << got.text;
      // Only the condition errors are required to be longer than their prefix. The row for
      // evaluate lists the complete message, so the same demand would fail there.
      if (c.function == "satisfies") {
        EXPECT_GT(got.text.size(), c.error_start.size()) << "no cause after the prefix";
      }
    }
    EXPECT_EQ(f.String(), before);
  }
  // Refusals of what the CEL face does not offer are error values, not answers.
  EXPECT_EQ(f.CelReceive("satisfies", {}).kind, kError);
  // A string is required, so a boolean argument is refused before any field path is parsed. The
  // call with no arguments above is refused by the same check.
  EXPECT_EQ(f.CelReceive("specifies", {cel::Value::Bool(true)}).kind, kError);
  const cel::Value like =
      f.CelReceive("satisfies", {cel::Value::String(R"(display_name LIKE "a")")});
  // The cause from the conversion is carried inside the CEL error text, after the prefix that
  // names the function.
  EXPECT_NE(like.text.find("'LIKE' condition is not supported"), std::string::npos) << like.text;
}

TEST_F(FilterTest, CelReceiveOnFilterWithoutConditionUsesEmptyAnd) {
  Filter f(Svc());
  struct Case {
    std::string function;
    std::string arg;
    bool want;
  };
  // The empty AND used in place of a missing condition passes every record, so it cannot imply a
  // filter that shuts some out, and it names no field path. The answers are plain false values and
  // not errors.
  for (const Case& c : std::vector<Case>{
           {"satisfies", R"(display_name = "a")", false},
           {"satisfies", R"(display_name = "a" AND current_version = "b")", false},
           {"satisfies", R"(display_name = "a" OR current_version = "b")", false},
           {"specifies", "display_name", false},
       }) {
    SCOPED_TRACE(c.function + "(" + c.arg + ")");
    const cel::Value got = f.CelReceive(c.function, {cel::Value::String(c.arg)});
    ASSERT_EQ(got.kind, cel::Value::Kind::kBool) << got.text;
    EXPECT_EQ(got.bool_value, c.want);
  }
  // The substitute exists only inside CelReceive. Had it been stored, String() would no longer
  // print <nil> for this filter.
  EXPECT_EQ(f.condition(), nullptr);
}

}  // namespace
}  // namespace quarnel::filter
