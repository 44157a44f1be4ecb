// The generator's tables for a schema that uses every field shape and framework option.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "quarnel/annotations/validate.pb.h"
#include "runtime/object/message_info.h"

namespace quarnel::generated {
// Fills the registry that FindMessageInfo reads. The table tests below depend on it having run,
// since they look messages up by full proto name.
void RegisterGeneratorFixtures();
}

namespace quarnel::object {
namespace {

// Shared by the tests that read registered tables. They only look things up and change nothing, so
// they can run in any order or singly.
class GeneratorTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once, before the first test of the suite, so registration is not
  // repeated for each test.
  static void SetUpTestSuite() { quarnel::generated::RegisterGeneratorFixtures(); }
};

// Both short names drop the package and keep the chain of enclosing messages: n_name joins it with
// underscores, p_name joins it with nothing. Widget.Item.Inner thus gives Widget_Item_Inner and
// WidgetItemInner.
TEST_F(GeneratorTest, NestedMessagesAreNamedAfterTheirParents) {
  struct Row {
    const char* full_name;
    const char* n;
    const char* p;
  };
  for (const Row& row : std::vector<Row>{
           {"quarnel.gentest.Widget", "Widget", "Widget"},
           {"quarnel.gentest.Widget.Item", "Widget_Item", "WidgetItem"},
           {"quarnel.gentest.Widget.Item.Inner", "Widget_Item_Inner", "WidgetItemInner"}}) {
    const MessageInfo* info = FindMessageInfo(row.full_name);
    // Ends the test on a missing table, because the checks after it dereference info. The streamed
    // name tells which row was being looked up.
    ASSERT_NE(info, nullptr) << row.full_name;
    EXPECT_STREQ(info->n_name, row.n);
    EXPECT_STREQ(info->p_name, row.p);
    EXPECT_TRUE(info->has_families);
  }
  // Map entries carry no table of their own.
  EXPECT_EQ(FindMessageInfo("quarnel.gentest.Widget.LabelsEntry"), nullptr);
  // Annotation schemas imported by the fixture are registered through it.
  EXPECT_NE(FindMessageInfo("quarnel.validate.FieldRules"), nullptr);
}

// Table order is the order of declaration, not of field numbers: "wait" has number 2 but sits at
// index 15, and "count" with number 19 comes before "blob" with 14. Other tests here address
// Widget's fields by these indexes, so a field inserted into the schema shifts them too.
TEST_F(GeneratorTest, FieldsInDeclarationOrderWithKindsAndOptions) {
  const MessageInfo* info = FindMessageInfo("quarnel.gentest.Widget");
  ASSERT_NE(info, nullptr);
  const FieldKind S = FieldKind::kScalar, B = FieldKind::kBytes, Nm = FieldKind::kName,
                  O = FieldKind::kOptionalObject, M = FieldKind::kMessage, L = FieldKind::kList,
                  Mp = FieldKind::kMap, X = FieldKind::kNone;
  struct Row {
    const char* name;
    int number;
    // For a list or map, element is the kind of its items or map values; for anything else it is
    // kNone. So "items_by_key" is kMap with kMessage, while "item" is kMessage with kNone.
    FieldKind kind, element;
    // Index of the oneof the field belongs to, or -1 outside any. "item", "text" and "count" share
    // index 0.
    int oneof;
    StringKind string_kind;
    // Empty text, not null, stands for no target. EXPECT_STREQ tells the two apart, so the table
    // must hold "" as well.
    const char* target;
    bool output_only;
    // For lists and maps this names the message of the items or values. Scalars and string-backed
    // fields have "".
    const char* message_type;
  };
  // The well-known types FieldMask, Timestamp and Duration are expected as kOptionalObject, the
  // schema's own messages as kMessage. A list takes its string kind from its items: "parts" is a
  // kList of kName and still carries kReference and a target.
  const std::vector<Row> rows = {
      {"name", 1, Nm, X, -1, StringKind::kName, "quarnel.gentest.Widget", false, ""},
      {"parts", 3, L, Nm, -1, StringKind::kReference, "ovex.meta.v1alpha2.Region", false, ""},
      {"filter", 4, O, X, -1, StringKind::kFilter, "quarnel.gentest.Widget", false, ""},
      {"update_mask", 5, O, X, -1, StringKind::kFieldMask, "quarnel.gentest.Widget", false,
       "google.protobuf.FieldMask"},
      {"dhcp4", 6, S, X, -1, StringKind::kNone, "", false, ""},
      {"create_time", 7, O, X, -1, StringKind::kNone, "", true, "google.protobuf.Timestamp"},
      {"items", 8, L, M, -1, StringKind::kNone, "", false, "quarnel.gentest.Widget.Item"},
      {"tags", 9, L, S, -1, StringKind::kNone, "", false, ""},
      {"labels", 10, Mp, S, -1, StringKind::kNone, "", false, ""},
      {"items_by_key", 11, Mp, M, -1, StringKind::kNone, "", false, "quarnel.gentest.Widget.Item"},
      {"item", 12, M, X, 0, StringKind::kNone, "", false, "quarnel.gentest.Widget.Item"},
      {"text", 13, S, X, 0, StringKind::kNone, "", false, ""},
      {"count", 19, S, X, 0, StringKind::kNone, "", false, ""},
      {"blob", 14, B, X, -1, StringKind::kNone, "", false, ""},
      {"inner", 15, M, X, -1, StringKind::kNone, "", false, "quarnel.gentest.Widget.Item.Inner"},
      {"wait", 2, O, X, -1, StringKind::kNone, "", false, "google.protobuf.Duration"},
      {"parent", 16, Nm, X, -1, StringKind::kParentReference, "quarnel.gentest.Probe", false, ""},
      {"marker", 17, M, X, -1, StringKind::kNone, "", false, "quarnel.gentest.Widget.Marker"},
      {"ratio", 18, S, X, -1, StringKind::kNone, "", false, ""},
      {"aliases", 20, L, S, -1, StringKind::kNone, "", false, ""},
      {"sorted_refs", 21, L, S, -1, StringKind::kNone, "", false, ""},
  };
  // Must hold before the loop, which indexes rows by the table's count. A field added to the
  // schema without a row here stops the test at this point.
  ASSERT_EQ(info->field_count, static_cast<int>(rows.size()));
  for (int i = 0; i < info->field_count; ++i) {
    const FieldInfo& f = info->field(i);
    const Row& want = rows[i];
    SCOPED_TRACE(want.name);
    // The selector equals the field's position in the table, so it changes when fields are
    // reordered, unlike the field number.
    EXPECT_EQ(f.selector, i);
    EXPECT_STREQ(f.proto_name, want.name);
    EXPECT_EQ(f.number, want.number);
    EXPECT_EQ(f.kind, want.kind);
    EXPECT_EQ(f.element_kind, want.element);
    EXPECT_EQ(f.oneof_index, want.oneof);
    EXPECT_EQ(f.string_kind, want.string_kind);
    EXPECT_STREQ(f.string_target, want.target);
    EXPECT_EQ(f.output_only, want.output_only);
    EXPECT_STREQ(f.message_type, want.message_type);
    // The descriptor also indexes fields by declaration, so this proves that one index means the
    // same field in the table and in the descriptor.
    EXPECT_EQ(info->descriptor()->field(i)->number(), want.number);
  }
  const FieldInfo& dhcp4 = info->field(4);
  std::vector<std::string> spellings;
  // The spellings array has no stored length; a null pointer ends it.
  for (const char* const* s = dhcp4.spellings; *s != nullptr; ++s) spellings.emplace_back(*s);
  // A digit after letters counts as a word break here, giving dhcp_4 and dhcp-4. The camel-case
  // form of this name is dhcp4 again, and it is listed once.
  EXPECT_EQ(spellings, (std::vector<std::string>{"dhcp4", "dhcp_4", "dhcp-4"}));
  EXPECT_STREQ(info->field(9).lower_camel, "itemsByKey");
}

// A name declared in camel case gets its snake-case form as path text and spellings.
TEST_F(GeneratorTest, PathTextsOfCamelCaseDeclarations) {
  const MessageInfo* info = FindMessageInfo("quarnel.gentest.Link");
  ASSERT_NE(info, nullptr);
  const FieldInfo& uses_proxy = info->field(0);
  EXPECT_STREQ(uses_proxy.proto_name, "uses_proxy");
  EXPECT_STREQ(uses_proxy.lower_camel, "usesProxy");
  std::vector<std::string> spellings;
  for (const char* const* s = uses_proxy.spellings; *s != nullptr; ++s) spellings.emplace_back(*s);
  EXPECT_EQ(spellings, (std::vector<std::string>{"uses_proxy", "usesProxy", "uses-proxy"}));
  // The descriptor keeps the name as declared, while proto_name holds the snake-case form. Looking
  // this field up in the descriptor by its proto_name would therefore miss it.
  EXPECT_EQ(info->descriptor()->field(0)->name(), "usesProxy");
  // The JSON name the schema sets leaves the path texts alone.
  EXPECT_STREQ(info->field(1).proto_name, "dhcp4_overrides");
  // In the path texts the digit stays with its word: dhcp4_overrides becomes dhcp4Overrides, with
  // no break before the 4.
  EXPECT_STREQ(info->field(1).lower_camel, "dhcp4Overrides");
}

TEST_F(GeneratorTest, LeadingCommentsOfFields) {
  EXPECT_STREQ(FindMessageInfo("quarnel.gentest.GetProbeRequest")->field(0).comment,
               "The probe to get.");
  const MessageInfo* widget = FindMessageInfo("quarnel.gentest.Widget");
  // A blank comment line survives as two line breaks in a row, and the text ends without a
  // trailing one.
  EXPECT_STREQ(widget->field(4).comment, "Leases handed out,\nat most 100.\n\nNone when 0.");
  // A field without a comment has empty text rather than a null pointer.
  EXPECT_STREQ(widget->field(0).comment, "");
  // Every line keeps its break, bullet lines too; a comment apart from the field is not its own.
  const MessageInfo* test = FindMessageInfo("quarnel.gentest.RunGadgetTestRequest");
  EXPECT_STREQ(test->field(2).comment,
               "How many runs,\none by default.\n\nEach run counts:\n\u2022 its first try\n\u2022 "
               "and every retry");
  EXPECT_STREQ(test->field(3).comment, "");
}

TEST_F(GeneratorTest, MergeRulesAndValidationRulesAreCarriedAsData) {
  const MessageInfo* info = FindMessageInfo("quarnel.gentest.Widget");
  ASSERT_NE(info, nullptr);
  // Index 6 is "items", a list of messages merged by the value of each item's "name".
  const ListMergeRule& keyed = info->field(6).merge;
  EXPECT_TRUE(keyed.present);
  EXPECT_STREQ(keyed.key_field, "name");
  EXPECT_TRUE(keyed.sorted);
  EXPECT_FALSE(keyed.replace);
  // "tags" has a merge rule with nothing set in it. Only the present flag separates that from a
  // field with no rule at all, such as index 0 below.
  const ListMergeRule& empty = info->field(7).merge;
  EXPECT_TRUE(empty.present);
  EXPECT_STREQ(empty.key_field, "");
  EXPECT_FALSE(empty.sorted || empty.replace);
  EXPECT_FALSE(info->field(0).merge.present);

  quarnel::validate::FieldRules dhcp4;
  // The rules are stored as a serialized FieldRules message. Such bytes may contain zeros, so the
  // parse goes by size and not by a terminator.
  ASSERT_TRUE(dhcp4.ParseFromArray(info->field(4).validation.data(),
                                   static_cast<int>(info->field(4).validation.size())));
  EXPECT_EQ(dhcp4.int32().gte().value(), 0);
  // An unset bound would also read as 0 in the check above, so presence is tested separately to
  // show that the lower bound of 0 was really carried over.
  EXPECT_TRUE(dhcp4.int32().has_gte());
  EXPECT_EQ(dhcp4.int32().lte().value(), 100);

  quarnel::validate::FieldRules tags;
  ASSERT_TRUE(tags.ParseFromArray(info->field(7).validation.data(),
                                  static_cast<int>(info->field(7).validation.size())));
  EXPECT_EQ(tags.repeated().max_items().value(), 32u);
  EXPECT_EQ(tags.repeated().items().string().min_len().value(), 1u);
  // A field without rules carries no bytes, so emptiness can be tested without parsing.
  EXPECT_TRUE(info->field(0).validation.empty());
}

// Runs the generator over a schema of the broken set and answers protoc's status and messages.
std::pair<int, std::string> Generate(const std::string& file) {
  // The file is named relative to the import roots, which protoc searches in the order given.
  // Errors go to stderr, and popen captures only stdout, hence the redirect at the end.
  const std::string command = std::string(PROTOC) + " -I " + BROKEN_ROOT + " -I " + SCHEMA_ROOT +
                              " --plugin=protoc-gen-quarnel=" + PLUGIN +
                              " --quarnel_out=" + ::testing::TempDir() + " quarnel/broken/" + file +
                              " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  // Comes after the read loop has reached end of output, so the child is never left blocked on a
  // full pipe. The value is a wait status, not a plain exit code; callers should only compare it
  // with zero.
  return {pclose(pipe), out};
}

// Each schema gets its own protoc run. Where a case lists several messages, all must come from
// that single run, so the generator has to go on after a mistake and report the rest:
// bad_method.proto expects six.
TEST(GeneratorChecksTest, SchemaMistakesFailTheBuildNamingFileAndField) {
  struct Case {
    const char* file;
    // Pieces of text that must each occur somewhere in the output. Their order is not checked, and
    // further messages do not fail the case.
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"unknown_target.proto",
       {"quarnel/broken/unknown_target.proto: quarnel.broken.Holder.owner: the field type option "
        "names nowhere.v1.Thing, which no imported schema defines"}},
      {"not_optional.proto",
       {"quarnel/broken/not_optional.proto: quarnel.broken.Holder.owner: a singular "
        "string-backed field must be declared optional"}},
      {"wrong_rule.proto",
       {"quarnel/broken/wrong_rule.proto: quarnel.broken.Holder.label: the int32 rule does not "
        "apply to string",
        "quarnel/broken/wrong_rule.proto: quarnel.broken.Holder.wait: the repeated rule does not "
        "apply to google.protobuf.Duration"}},
      {"bad_regex.proto",
       {"quarnel/broken/bad_regex.proto: quarnel.broken.Holder.label: the format expression "
        "\"(a\": missing ): (a"}},
      {"bad_resource.proto",
       {"quarnel/broken/bad_resource.proto: quarnel.broken.Viewed: id expression \"[a-z]+\": "
        "unsupported '+'",
        "quarnel/broken/bad_resource.proto: quarnel.broken.Viewed: the view path "
        "\"display.nope\" names no field",
        "quarnel/broken/bad_resource.proto: quarnel.broken.Viewed: the completed reference "
        "\"title\" names no reference field",
        "quarnel/broken/bad_resource.proto: quarnel.broken.Viewed: the completed reference "
        "\"owners\" names no singular field",
        "quarnel/broken/bad_resource.proto: quarnel.broken.MoverService.MoveThing: the completed "
        "name \"label\" names no name or reference field"}},
      {"bad_change.proto",
       {"quarnel/broken/bad_change.proto: quarnel.broken.ThingChange.Added: a change record needs "
        "field 2 of type int32",
        "quarnel/broken/bad_change.proto: quarnel.broken.ThingChange: a change record needs a "
        "oneof member 4 holding a message"}},
      {"bad_method.proto",
       {"quarnel.broken.ThingService.GetThing: the request name path \"nme\" names no string "
        "field of quarnel.broken.GetThingRequest",
        "quarnel.broken.ThingService.GetThing: the request body path \"name\" names no message "
        "field of quarnel.broken.GetThingRequest",
        "quarnel.broken.ThingService.GetThing: the request collection path \"things\" names no "
        "singular string field of quarnel.broken.GetThingRequest",
        "quarnel.broken.ThingService.GetThing: the response name path \"name.x\" names no "
        "string field of quarnel.broken.Thing",
        "quarnel.broken.ThingService.GetOther: the method option names quarnel.broken.Other, "
        "which is not a resource",
        "quarnel.broken.ThingService.Ping: the method option names paths but no resource"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto [status, out] = Generate(c.file);
    // Printing the message is not enough: the run itself must fail, or a build would carry on with
    // a faulty schema.
    EXPECT_NE(status, 0);
    for (const std::string& message : c.messages) {
      EXPECT_NE(out.find(message), std::string::npos) << message << "\nin:\n" << out;
    }
  }
}

}  // namespace
}  // namespace quarnel::object
