// Validation of records against their schema's rules, nested records and hand-written hooks, and
// the printed form of the first violation.
#include "runtime/validate/validation.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plexum/common/types/meta.pb.h"
#include "plexum/common/types/multi_region_policy.pb.h"
#include "quarnel/gentest/fixture.pb.h"
#include "schemas.h"

namespace quarnel::generated {
void RegisterGeneratorFixtures();
}

namespace quarnel::validate {
namespace {

using quarnel::gentest::Checked;

// The registrations made here belong to the whole process and are not undone, so all tests of the
// suite share them and none may depend on Widget.Item being without a hook. The tests keep no
// other common state: each builds its own records.
class ValidationTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, not before each test, so the hook is registered
  // a single time however many tests run.
  static void SetUpTestSuite() {
    quarnel::generated::RegisterAll();
    quarnel::generated::RegisterGeneratorFixtures();
    // The two names it refuses stand for the two ways a hook can fail, plain or naming a field.
    // Other names pass, the empty one included, which is why the bare "item {}" of kValid is
    // accepted.
    RegisterCustomValidator(
        "quarnel.gentest.Widget.Item",
        [](const google::protobuf::Message& m) -> std::optional<Failure> {
          // The cast is unchecked: it relies on the record being an object of the generated class,
          // as those in these tests are. RegisterCustomValidatorFor is the form that also takes a
          // dynamic message, by way of a copy.
          const std::string& name = static_cast<const quarnel::gentest::Widget::Item&>(m).name();
          // A plain error has no field or value of its own. Inside a Checked record it is
          // therefore printed with the path and value of the field that holds the item: "item:
          // custom says no (got: name: "bad")".
          if (name == "bad") return Failure{nullptr, utils::Error::Plain("custom says no")};
          // This failure names a field, so its name is joined to the outer path and its value is
          // the one printed: "item.name: custom names the field (got: "worse")".
          if (name == "worse") {
            return Failure{
                std::make_shared<const ValidationError>(
                    "Item", "name", object::Value::String("worse"), "custom names the field"),
                std::nullopt};
          }
          return std::nullopt;
        });
  }
};

// Every rule of the fixture passes for this record.
constexpr const char* kValid =
    "not_zero_or_seven: 1 code: 'abc' label: 'l' ident: 'x' address: '1.2.3.4' must: 'm' "
    "some: 's' period {seconds: 60} item {} filter: 'f'";

// Changes one thing in a valid record and returns the failure's text, or "ok". The change is
// merged in a second step because a single parse refuses a singular field given twice. Merging
// overwrites singular fields, so "period {seconds: 2}" turns 60 into 2, and appends to repeated
// ones. Only the first violation is reported, so a change should break just the rule it is meant
// for.
std::string Check(const std::string& change) {
  Checked c;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(kValid, &c));
  EXPECT_TRUE(google::protobuf::TextFormat::MergeFromString(change, &c)) << change;
  auto failure = Validate(&c);
  return failure ? failure->Text() : "ok";
}

// Each row gives a change for Check and the text expected after the common prefix. Rows with "ok"
// mostly sit on a limit, such as percent 100 or wrapped 64, to show that bounds are inclusive.
TEST_F(ValidationTest, EachRuleWithItsText) {
  struct Case {
    std::string change, want;
  };
  const std::string prefix = "validation error: Checked.";
  // Lengths count characters, not bytes: the three umlauts take six bytes and still satisfy the
  // rule of exactly 3. Unsigned values print in hexadecimal, so 65 shows as 0x41. An enum value
  // without a name prints as its number, 5, while a known one prints as RED. Four tags with a
  // duplicate report the item count, not the duplicate. A duration whose seconds and nanos differ
  // in sign is no valid span, so it prints as a message.
  for (const Case& c : std::vector<Case>{
           {"", "ok"},
           {"percent: -1", "percent: field must be in range [0, 100] (got: -1)"},
           {"percent: 101", "percent: field must be in range [0, 100] (got: 101)"},
           {"percent: 100", "ok"},
           {"at_least_zero: -1", "atLeastZero: field must be greater or equal to 0 (got: -1)"},
           {"at_most: 256", "atMost: field must be less or equal to 255 (got: 256)"},
           {"not_zero_or_seven: 7",
            "notZeroOrSeven: field must not be equal to any of the following values: 0, 7 (got: "
            "7)"},
           {"small: 65", "small: field must be less or equal to 64 (got: 0x41)"},
           {"wrapped {value: 256}", "wrapped: field must be less or equal to 64 (got: 0x100)"},
           {"wrapped {value: 64}", "ok"},
           {"code: 'ab'", "code: field must contain exactly 3 characters (got: \"ab\")"},
           {"code: '\xc3\xa4\xc3\xb6\xc3\xbc'", "ok"},
           {"code: 'x\xc3\xa4\xff'", "ok"},  // an invalid byte counts as one character
           {"label: ''", "label: field must contain at least 1 characters (got: \"\")"},
           {"label: 'abcdef'", "label: field must contain at most 5 characters (got: \"abcdef\")"},
           {"ident: '1x'",
            "ident: field must match the regex ^[_A-Za-z][_A-Za-z0-9]{0,63}$ (got: \"1x\")"},
           {"email: 'Jo <jo@Example.com>'", "ok"},
           {"email: 'a@b_c.com'",
            "email: hostname part can contain only letters, digits or hyphens, got \"_\" "
            "(got: \"a@b_c.com\")"},
           {"address: ''", "address: field must contain a valid IP address (got: \"\")"},
           {"address: '::1'", "ok"},
           {"pem: 'junk'", "pem: PEM encoding not satisfied starting at byte 1 (got: \"junk\")"},
           {"must: ''", "must: field is required (got: \"\")"},
           {"color: 5", "color: field must be a defined enum value (got: 5)"},
           {"color: RED",
            "color: field must not be equal to any of the following values: 1 (got: RED)"},
           {"only: GREEN", "only: field must be set to the value 0 (got: GREEN)"},
           {"tags: 'a' tags: 'a' tags: 'b' tags: 'c'",
            "tags: field must have at most 3 items (got: []string{\"a\", \"a\", \"b\", \"c\"})"},
           {"tags: 'a' tags: 'b' tags: 'a'",
            "tags: field must contain unique items (got: []string{\"a\", \"b\", \"a\"})"},
           {"tags: 'a'", "ok"},
           {"tags: 'a' tags: ''", "tags: field must contain at least 1 characters (got: \"\")"},
           {"some: 's'", "ok"},
           {"short_values {key: 'k' value: 'abc'}",
            "shortValues: field must contain at most 2 characters (got: \"abc\")"},
           {"window {seconds: 11}", "window: field must be in range [0s, 10s] (got: 11s)"},
           {"window {seconds: 10}", "ok"},
           {"interval {nanos: 50000000}",
            "interval: field must be greater or equal to 100ms (got: 50ms)"},
           {"interval {seconds: -1 nanos: 5}",
            "interval: duration (seconds:-1 nanos:5) has seconds and nanos with different signs "
            "(got: seconds: -1 nanos: 5)"},
           {"period {seconds: 2}",
            "period: field must be equal to exactly one of the following values: 0s, 1m0s, "
            "1h0m0s (got: 2s)"},
           {"item {name: 'bad'}", "item: custom says no (got: name: \"bad\")"},
           {"item {name: 'worse'}", "item.name: custom names the field (got: \"worse\")"},
           {"children {}",
            "children.notZeroOrSeven: field must not be equal to any of the following values: 0, "
            "7 (got: 0)"},
       }) {
    // Names the row in a failure's output, since all rows share the one comparison below.
    SCOPED_TRACE(c.change);
    EXPECT_EQ(Check(c.change), c.want == "ok" ? "ok" : prefix + c.want);
  }
}

// The absent fields are cleared and restored one after another, because a record with several
// violations would report only the first of them.
TEST_F(ValidationTest, RequiredPresenceAndAbsentRecords) {
  Checked c;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(kValid, &c));
  // An absent duration is refused as missing, yet its value prints as 0s, where the absent item
  // further down prints as "<nil>".
  c.clear_period();
  EXPECT_EQ(Validate(&c)->Text(), "validation error: Checked.period: field is required (got: 0s)");
  // Zero seconds makes the field present again, and 0s is one of the values the period rule
  // allows. The next check can thus get past it to the item.
  c.mutable_period()->set_seconds(0);
  c.clear_item();
  EXPECT_EQ(Validate(&c)->Text(), "validation error: Checked.item: field is required (got: <nil>)");
  // Creates an empty item. Presence alone meets the required rule, and the hook accepts an empty
  // name.
  c.mutable_item();
  c.clear_filter();
  EXPECT_EQ(Validate(&c)->Text(),
            "validation error: Checked.filter: field is required (got: <nil>)");
  EXPECT_FALSE(Validate(nullptr).has_value());
  // A record whose rules pass returns its hook's error unchanged.
  quarnel::gentest::Widget::Item item;
  item.set_name("bad");
  // Validated on its own, the item has no outer field to wrap the hook's error, so there is no
  // validation error and the text lacks the prefix and path it has within a Checked record.
  auto failure = Validate(&item);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->validation, nullptr);
  EXPECT_EQ(failure->Text(), "custom says no");
}

TEST_F(ValidationTest, NestedErrorsKeepTheirChain) {
  Checked c;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(kValid, &c));
  Checked* child = c.add_children();
  child->CopyFrom(c);
  // The parent already holds the child when it is copied, so the copy can bring children along.
  // Clearing them leaves a single level of nesting.
  child->clear_children();
  // The other fields are copies of valid ones, so the percent of 200 is the child's only
  // violation.
  child->set_percent(200);
  auto failure = Validate(&c);
  ASSERT_TRUE(failure && failure->validation);
  const ValidationError& outer = *failure->validation;
  // The outer error carries this fixed text and the field that holds the child; the broken rule is
  // in its cause. Error() follows the causes, joining "children" and "percent" to a path and
  // printing the innermost text and value.
  EXPECT_EQ(outer.ErrorMessage(), "nested object validation failed");
  EXPECT_EQ(outer.FieldName(), "children");
  ASSERT_TRUE(outer.Cause() && outer.Cause()->validation);
  EXPECT_EQ(outer.Cause()->validation->FieldName(), "percent");
  EXPECT_EQ(
      outer.Error(),
      "validation error: Checked.children.percent: field must be in range [0, 100] (got: 200)");
}

// Fields are named by their generated member names, not by their JSON names.
TEST_F(ValidationTest, ErrorsNameGeneratedMemberNames) {
  // A letter after a digit is capitalised in the member name, so cdma1x becomes cdma1X. Two search
  // entries break the limit of one, which gives an error inside the nested record and so puts the
  // outer field's name in the path.
  struct Case {
    const char* text;
    const char* field;
  } cases[] = {
      {"dhcp4_overrides {search: ['a', 'b']}", "dhcp4Overrides"},  // JSON name dhcp4-overrides
      {"cdma1x {search: ['a', 'b']}", "cdma1X"},                   // JSON name cdma1x
  };
  for (const Case& c : cases) {
    quarnel::gentest::Link link;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.text, &link)) << c.text;
    auto failure = Validate(&link);
    ASSERT_TRUE(failure) << c.text;
    EXPECT_EQ(failure->Text(), std::string("validation error: Link.") + c.field +
                                   ".search: field must have at most 1 items (got: []string{\"a\", "
                                   "\"b\"})");
  }
}

TEST_F(ValidationTest, MetadataRules) {
  ovex::types::Meta meta;
  // The tags t0 to t31 are distinct and exactly as many as the limit of 32 allows.
  for (int i = 0; i < 32; ++i) meta.add_tags("t" + std::to_string(i));
  EXPECT_FALSE(Validate(&meta).has_value());
  // The 33rd tag exceeds the limit. It also repeats the first one, but the text expected is that
  // of the count.
  meta.add_tags("t0");
  EXPECT_EQ(Validate(&meta)->validation->ErrorMessage(), "field must have at most 32 items");
  meta.clear_tags();
  // The rule applies to each item, while the path names just the list, without the item's index.
  meta.add_tags("");
  EXPECT_EQ(Validate(&meta)->Text(),
            "validation error: Meta.tags: field must contain at least 1 characters (got: \"\")");

  // The empty policy breaks two rules; filling in the regions uncovers the second, on the default
  // control region.
  ovex::types::MultiRegionPolicy policy;
  EXPECT_EQ(Validate(&policy)->Text(),
            "validation error: MultiRegionPolicy.enabledRegions: field must have at least 1 items "
            "(got: []string{})");
  policy.add_enabled_regions("r");
  EXPECT_EQ(
      Validate(&policy)->Text(),
      "validation error: MultiRegionPolicy.defaultControlRegion: field is required (got: \"\")");
  // The region is not among the enabled ones, which hold only "r", and still passes: the rules ask
  // that it be given and do not compare the two fields.
  policy.set_default_control_region("elsewhere");
  EXPECT_FALSE(Validate(&policy).has_value());
}

// These values belong to no message field, so they show the literal forms alone: 256 is
// hexadecimal only because it is unsigned, a quote inside a string is escaped, and a
// default-constructed value counts as no value.
TEST_F(ValidationTest, ValueTexts) {
  using object::Value;
  EXPECT_EQ(ValueText(Value::UInt32(256)), "0x100");
  EXPECT_EQ(ValueText(Value::Int32(-5)), "-5");
  EXPECT_EQ(ValueText(Value::String("a\"b")), "\"a\\\"b\"");
  EXPECT_EQ(ValueText(Value::Bool(true)), "true");
  EXPECT_EQ(ValueText(Value()), "<nil>");
}

}  // namespace
}  // namespace quarnel::validate
