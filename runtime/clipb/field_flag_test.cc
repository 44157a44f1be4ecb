// Request-field flags: conversions of flag text by field kind, occurrences, texts and type names.
#include "runtime/clipb/field_flag.h"

#include <gtest/gtest.h>

#include "quarnel/gentest/fixture.pb.h"
#include "quarnel/gentest/usage.pb.h"
#include "runtime/object/message_info.h"
#include "schemas.h"

namespace quarnel::generated {
// Declared by hand so that SetUpTestSuite can call it next to RegisterAll; the test binary has to
// link its definition.
void RegisterGeneratorFixtures();
}

namespace quarnel::clipb {
namespace {

using quarnel::gentest::Checked;
using quarnel::gentest::Widget;

// Tests write through a flag into a real message and then read that message, so they check what
// was stored as well as what the flag reports.
class FieldFlagTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, so both registrations are done by the time a
  // test body looks up a message's tables.
  static void SetUpTestSuite() {
    quarnel::generated::RegisterAll();
    quarnel::generated::RegisterGeneratorFixtures();
  }
  // M is deduced from the request, and its static descriptor leads to the tables the path is
  // parsed against. The path has to exist in M, since the parse result is dereferenced at once.
  // The flag keeps a pointer to the request, so the message must outlive the flag.
  template <typename M>
  static FieldFlag Flag(M& request, const char* path) {
    return FieldFlag(request,
                     *object::ParseFieldPath(*object::FindMessageInfo(M::descriptor()), path));
  }
};

// Works in two passes: the table checks which texts are accepted and how the others are refused,
// then the lines after it check the values that accepted texts store.
TEST_F(FieldFlagTest, ScalarConversions) {
  struct Case {
    const char* path;
    const char* text;
    const char* error;  // nullptr: accepted
  };
  // The cases sit at the edges of each rule. 2147483647 is the largest int32, and one more is a
  // range error, not a syntax error. One sign is allowed, two are not. "aGk" lacks the padding
  // that standard Base64 requires. A duration is read as protobuf JSON, where it is a string, so
  // its quotes belong to the flag text. The offset +1:0 is understood as one hour, so that case
  // fails on the year and not on the form.
  for (const Case& c : std::vector<Case>{
           {"dhcp4", "2147483647", nullptr},
           {"dhcp4", "2147483648", "parsing \"2147483648\": value out of range"},
           {"dhcp4", "0x10", "parsing \"0x10\": invalid syntax"},
           {"dhcp4", "", "parsing \"\": invalid syntax"},
           {"dhcp4", "+7", nullptr},
           {"ratio", "1.5e3", nullptr},
           {"ratio", "+1.5", nullptr},
           {"ratio", "-1.5", nullptr},
           {"ratio", "+-1.5", "parsing \"+-1.5\": invalid syntax"},
           {"ratio", "++1.5", "parsing \"++1.5\": invalid syntax"},
           {"ratio", "+", "parsing \"+\": invalid syntax"},
           {"ratio", "x", "parsing \"x\": invalid syntax"},
           {"blob", "aGk=", nullptr},
           {"blob", "aGk", "illegal base64 data at input byte 0"},
           {"create_time", "2024-05-01T10:00:00Z", nullptr},
           {"create_time", "2024-05-01T10:00:00.123456789+02:00", nullptr},
           {"create_time", "2024-05-01",
            "rpc error: code = InvalidArgument desc = Failed to parse timestamp 2024-05-01: not an "
            "RFC 3339 date and time"},
           // The offset counts: an hour before the first instant, an hour after the last.
           {"create_time", "0001-01-01T00:00:00+01:00",
            "rpc error: code = InvalidArgument desc = Failed to parse timestamp "
            "0001-01-01T00:00:00+01:00: a date and time outside the years 1 to 9999"},
           {"create_time", "9999-12-31T23:59:59-01:00",
            "rpc error: code = InvalidArgument desc = Failed to parse timestamp "
            "9999-12-31T23:59:59-01:00: a date and time outside the years 1 to 9999"},
           {"create_time", "0001-01-01T00:00:00+1:0",
            "rpc error: code = InvalidArgument desc = Failed to parse timestamp "
            "0001-01-01T00:00:00+1:0: a date and time outside the years 1 to 9999"},
           {"create_time", "0001-01-01T00:00:00-01:00", nullptr},
           {"create_time", "2024-05-01T10:00:00+5:30", nullptr},
           {"create_time", "2024-05-01T10:00:00+24:00",
            "rpc error: code = InvalidArgument desc = Failed to parse timestamp "
            "2024-05-01T10:00:00+24:00: not an RFC 3339 date and time"},
           {"wait", "\"30s\"", nullptr},
           {"wait", "30s", ""},
           {"item", "{\"name\":\"n\"}", nullptr},
           {"inner.on", "true", nullptr},
           {"inner.on", "yes", "parsing \"yes\": invalid syntax"},
       }) {
    SCOPED_TRACE(std::string(c.path) + " " + c.text);
    // A fresh message for each case keeps one case's write from hiding the failure of another.
    Widget w;
    auto err = Flag(w, c.path).Set(c.text);
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so err is not dereferenced
      // while it is empty.
      EXPECT_FALSE(err.has_value()) << err->Text();
    } else {
      // ASSERT rather than EXPECT, because the comparison below dereferences err.
      ASSERT_TRUE(err.has_value());
      // An empty expected text skips the comparison: such a case demands a refusal but leaves the
      // wording open.
      if (*c.error) {
        EXPECT_EQ(err->Text(), c.error);
      }
    }
  }
  Widget w;
  ASSERT_FALSE(Flag(w, "ratio").Set("+1.5").has_value());
  EXPECT_EQ(w.ratio(), 1.5);
  ASSERT_FALSE(Flag(w, "blob").Set("aGk=").has_value());
  EXPECT_EQ(w.blob(), "hi");
  ASSERT_FALSE(Flag(w, "create_time").Set("2024-05-01T10:00:00.5Z").has_value());
  // Half a second is 500000000 nanoseconds; the fraction is kept apart from the whole seconds.
  EXPECT_EQ(w.create_time().nanos(), 500000000);
  // 05:30 at an offset of +5:30 is midnight UTC, the epoch itself, so the seconds must be 0. An
  // ignored offset would give 19800.
  ASSERT_FALSE(Flag(w, "create_time").Set("1970-01-01T05:30:00+5:30").has_value());
  EXPECT_EQ(w.create_time().seconds(), 0);
  ASSERT_FALSE(Flag(w, "wait").Set("\"30s\"").has_value());
  EXPECT_EQ(w.wait().seconds(), 30);

  Checked c;
  auto color = Flag(c, "color");
  EXPECT_FALSE(color.Set("GREEN").has_value());
  EXPECT_EQ(c.color(), quarnel::gentest::GREEN);
  // Enum names match by exact case. The String check below also shows that the refused text left
  // GREEN in place.
  EXPECT_EQ(color.Set("green")->Text(),
            "rpc error: code = InvalidArgument desc = Enum value green not found in Color");
  EXPECT_EQ(color.String(), "GREEN");
  EXPECT_EQ(color.Type(), "Color");
}

// Calls Set several times on one flag, as repeated use on a command line would, and checks per
// kind whether the value grows or is replaced. Refused texts must leave the earlier value as it
// was.
TEST_F(FieldFlagTest, OccurrencesAndTexts) {
  Widget w;
  auto tags = Flag(w, "tags");
  // Unset fields show differently by kind: a list as "null", a map as "{}", a mask or message as
  // "<nil>", a number as "0".
  EXPECT_EQ(tags.String(), "null");
  // A comma does not split the text: "b,c" stays one element, so three uses give three elements.
  for (const char* t : {"a", "b,c", "d"}) ASSERT_FALSE(tags.Set(t).has_value());
  EXPECT_EQ(w.tags_size(), 3);
  EXPECT_EQ(w.tags(1), "b,c");
  EXPECT_EQ(tags.String(), "[\"a\",\"b,c\",\"d\"]");
  EXPECT_EQ(tags.Type(), "slice");

  auto labels = Flag(w, "labels");
  EXPECT_EQ(labels.String(), "{}");
  ASSERT_FALSE(labels.Set("{\"a\":\"1\",\"b\":\"2\"}").has_value());
  ASSERT_FALSE(labels.Set("{\"c\":\"3\"}").has_value());
  EXPECT_EQ(w.labels().size(), 1u);  // the second object replaces the first
  // The first text is valid JSON but no object, the second is not complete JSON; both are refused.
  EXPECT_TRUE(labels.Set("[1]").has_value());
  EXPECT_TRUE(labels.Set("{").has_value());
  // A value nested too deep is refused before anything walks it.
  for (const std::string& deep :
       {"{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}", [] {
          // Wraps a number in 150 objects, which the outer object makes 151 levels, so the limit
          // of 100 is tested for objects as well as for lists.
          std::string objects = "1";
          for (int i = 0; i < 150; ++i) objects = "{\"b\":" + objects + "}";
          return "{\"a\":" + objects + "}";
        }()}) {
    auto err = labels.Set(deep);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), "JSON nesting exceeds 100 levels");
  }
  // Still the single entry "c" from the second accepted object: the refused texts neither cleared
  // the map nor added to it.
  EXPECT_EQ(w.labels().size(), 1u);
  EXPECT_EQ(labels.Type(), "map[string]string");

  auto mask = Flag(w, "update_mask");
  EXPECT_EQ(mask.kind(), FieldFlag::Kind::kCustom);
  EXPECT_EQ(mask.String(), "<nil>");
  ASSERT_FALSE(mask.Set("dhcp4").has_value());
  // The mask also takes the JSON spelling of a field, but stores and shows the schema's name,
  // create_time.
  ASSERT_FALSE(mask.Set("createTime").has_value());
  EXPECT_EQ(mask.String(), "dhcp4, create_time");
  EXPECT_EQ(mask.Set("nope")->Message(), "unknown field path 'nope' for object Widget");
  EXPECT_EQ(mask.String(), "dhcp4, create_time");

  // Each use adds one ordering item: a path and an optional direction.
  quarnel::gentest::ListProbesRequest list;
  auto order_by = Flag(list, "order_by");
  ASSERT_FALSE(order_by.Set("name desc").has_value());
  ASSERT_FALSE(order_by.Set("display_name").has_value());
  // Items are joined by a comma, and a direction left out is written as "asc".
  EXPECT_EQ(list.order_by(), "name desc,display_name asc");
  EXPECT_EQ(order_by.Set("name asc extra")->Message(),
            "string 'name asc extra' doesn't parse as order by query specifier");
  EXPECT_EQ(list.order_by(), "name desc,display_name asc");

  auto name = Flag(w, "name");
  ASSERT_FALSE(name.Set("widgets/a").has_value());
  ASSERT_FALSE(name.Set("widgets/b").has_value());
  EXPECT_EQ(w.name(), "widgets/b");

  auto dhcp4 = Flag(w, "dhcp4");
  EXPECT_EQ(dhcp4.Type(), "int32");
  EXPECT_EQ(dhcp4.String(), "0");
  EXPECT_EQ(Flag(w, "item").String(), "<nil>");
  EXPECT_EQ(Flag(w, "item").Type(), "Item");
  EXPECT_EQ(Flag(w, "inner.on").Type(), "bool");
}

TEST_F(FieldFlagTest, MapValuesAreReadByTheGeneralJsonRules) {
  quarnel::gentest::RunGadgetTestRequest request;
  auto parts = Flag(request, "parts");
  // Members match the schema's field names whatever their case; protobuf JSON names of several
  // words, and members the message lacks, match nothing; numbers stay numbers.
  ASSERT_FALSE(
      parts
          .Set(R"({"a": {"DISPLAY_NAME": "x", "displayName": "ignored", "count": 9007199254740993,
                                  "Spec": {"enabled": true, "home": "projects/p"},
                                  "notes": ["n1", "n2"], "color": 2, "blob": "nope"},
                            "b": null})")
          .has_value());
  ASSERT_EQ(request.parts().size(), 2u);
  const quarnel::gentest::Gadget& a = request.parts().at("a");
  EXPECT_EQ(a.display_name(), "x");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; a detour through floating point
  // would give 9007199254740992.
  EXPECT_EQ(a.count(), 9007199254740993);
  EXPECT_TRUE(a.spec().enabled());
  EXPECT_EQ(a.spec().home(), "projects/p");
  EXPECT_EQ(a.notes_size(), 2);
  EXPECT_EQ(a.color(), quarnel::gentest::GREEN);
  // A null value still makes an entry, holding an empty message.
  EXPECT_EQ(request.parts().at("b").ByteSizeLong(), 0u);

  struct Case {
    const char* text;
    const char* error;
  };
  // Inside a map an enum is given by number, so "GREEN" is refused here although an enum flag
  // takes it. A fraction for an integer is refused, not rounded, and a reference still goes
  // through its own name parser.
  for (const Case& c : std::vector<Case>{
           {R"({"a": {"active": "yes"}})", "cannot unmarshal string into a value of type bool"},
           {R"({"a": {"color": "GREEN"}})", "cannot unmarshal string into a value of type Color"},
           {R"({"a": {"count": 1.5}})", "cannot unmarshal number 1.5 into a value of type int64"},
           {R"({"a": {"notes": "n"}})", "cannot unmarshal string into a value of type []string"},
           {R"({"a": 1})", "cannot unmarshal number 1 into a value of type Gadget"},
           {R"({"a": {"owner": "p"}})",
            "rpc error: code = InvalidArgument desc = unable to parse 'p' as Project name"},
       }) {
    SCOPED_TRACE(c.text);
    auto err = parts.Set(c.text);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), c.error);
  }
}

// A comment is broken anew at 80 characters paragraph by paragraph, unless its file keeps the
// comments' lines as they are written; no comment gives the field's name.
TEST_F(FieldFlagTest, UsageTexts) {
  Widget w;
  EXPECT_EQ(Flag(w, "dhcp4").Usage(), "Leases handed out, at most 100.\n\nNone when 0.\n");
  quarnel::gentest::WrittenUsage written;
  EXPECT_EQ(Flag(written, "page_token").Usage(),
            "Token which identifies next page with further results. Token should be taken\n"
            "from [ListActivityLogsResponse.next_page_token][ovex.audit.v1alpha2.ListActivityL\n"
            "ogsResponse.next_page_token].\n\nA short line.\n");
  // The bare field name comes without the closing line break that a usage text made from a comment
  // has.
  EXPECT_EQ(Flag(written, "page_size").Usage(), "page_size");
  // Bullet lines and runs of blanks stay as written.
  EXPECT_EQ(Flag(written, "reverse").Usage(),
            "Whether reverse the query.  Two blanks stay\n\nSpecifying true means\n"
            "\u2022 overwrite the class\n\u2022 and reverse the name\n");
}

TEST_F(FieldFlagTest, CustomTypesAreQualifiedByTheirPackage) {
  Widget w;
  quarnel::gentest::GetProbeRequest get;
  quarnel::gentest::ItemView view;  // Widget.Item is no resource: qualified by the package
  // The flags point into the messages declared above, which therefore have to outlive the rows.
  struct Row {
    FieldFlag flag;
    const char* type;
  };
  // The prefix follows the resource the type belongs to, not the request that holds the field: the
  // name of GetProbeRequest is a probe.Reference. A nested message's name is joined with "_", as
  // in Widget_Item.
  for (const Row& row : std::vector<Row>{
           {Flag(view, "item_mask"), "gentest.Widget_Item_FieldMask"},
           {Flag(w, "update_mask"), "widget.Widget_FieldMask"},
           {Flag(w, "name"), "widget.Name"},
           {Flag(w, "filter"), "widget.Filter"},
           {Flag(get, "name"), "probe.Reference"},
       }) {
    EXPECT_EQ(row.flag.Type(), row.type);
  }
}

}  // namespace
}  // namespace quarnel::clipb
