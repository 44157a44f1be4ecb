// Values from text for every kind of path, and the texts of their failures.
#include "runtime/object/value_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarnel/gentest/fixture.pb.h"
#include "runtime/object/message_info.h"
#include "runtime/object/string_backed.h"
#include "schemas.h"

namespace quarnel::generated {
void RegisterGeneratorFixtures();
}

namespace quarnel::object {
namespace {

class ValueParseTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The tests look message types up by full name,
  // so both registrations have to be done by then.
  static void SetUpTestSuite() {
    quarnel::generated::RegisterAll();
    quarnel::generated::RegisterGeneratorFixtures();
  }
  // Parses a path against the named message. The message has to be registered, since the lookup
  // result is dereferenced unchecked, and EXPECT only records a failed parse before the result is
  // dereferenced as well. Pass paths that parse; bad paths are tried through the message-level
  // parsers further down.
  static FieldPath Path(const char* message, const char* text) {
    auto p = ParseFieldPath(*FindMessageInfo(message), text);
    EXPECT_TRUE(p.ok()) << text;
    return *p;
  }
};

// One row: `text` is parsed as the value of `path` in `message`. The text is a std::string, not a
// pointer, because the nesting row builds its input of some 400,000 brackets at run time.
struct Case {
  const char* message;
  const char* path;
  std::string text;
  // On a failing row an empty text means that the parse must fail with its wording left unchecked.
  // On a passing row an empty text is compared like any other and expects an empty debug form.
  const char* want;  // the value's debug form, or the error text when `fails`
  bool fails = false;
};

// The rows pin down how differently the kinds of field read the same text. Enumerations take a
// quoted name or a bare integer without JSON around it, so a leading space fails there while "
// true " passes for a bool. null gives 0 or empty for scalars, lists, maps and byte strings, is an
// error for enumerations and messages, and reaches the name parser as empty text.
TEST_F(ValueParseTest, ValuesForEveryTemplate) {
  const char* W = "quarnel.gentest.Widget";
  const char* M = "ovex.types.Meta";
  // Several inputs sit just past a limit. 2147483648 is the int32 maximum plus one, and
  // 253402300800 is the first second after the year 9999. Midnight of 0001-01-01 at +01:00 is
  // 23:00 UTC of the day before, an hour too early. 1.00000000000000001 would round to 1 as a
  // double and must still be refused as a fraction. 9007199254740993 is 2^53 + 1, which has no
  // double, so the map row gives 2^53. A lone quote counts as a quoted empty name.
  const std::vector<Case> cases = {
      // enumerations: quoted name or bare number
      {M, "lifecycle.state", R"("ACTIVE")", "ACTIVE"},
      {M, "lifecycle.state", "2", "DELETING"},
      {M, "lifecycle.state", "ACTIVE", R"(strconv.ParseInt: parsing "ACTIVE": invalid syntax)",
       true},
      {M, "lifecycle.state", R"( "ACTIVE")",
       R"(strconv.ParseInt: parsing " \"ACTIVE\"": invalid syntax)", true},
      {M, "lifecycle.state", R"("NOPE")",
       "rpc error: code = InvalidArgument desc = Enum Value NOPE was not found in State", true},
      {M, "lifecycle.state", R"(")",
       "rpc error: code = InvalidArgument desc = Enum Value  was not found in State", true},
      {M, "lifecycle.state", "7",
       "rpc error: code = InvalidArgument desc = Enum Value 7 was not found in State", true},
      {M, "lifecycle.state", "null", R"(strconv.ParseInt: parsing "null": invalid syntax)", true},
      {M, "lifecycle.state", "", R"(strconv.ParseInt: parsing "": invalid syntax)", true},
      // scalars
      {M, "generation", "9007199254740993", "9007199254740993"},  // read exactly
      {M, "generation", "1.5", "cannot unmarshal number 1.5 into a value of type int64", true},
      {M, "generation", R"("5")", "cannot unmarshal string into a value of type int64", true},
      {M, "generation", "null", "0"},
      {M, "uuid", R"("abc")", "abc"},
      {M, "uuid", "null", ""},
      {M, "uuid", "abc", "", true},
      {M, "uuid", "", "", true},
      {M, "lifecycle.block_deletion", " true ", "true"},
      {W, "dhcp4", "2147483648", "cannot unmarshal number 2147483648 into a value of type int32",
       true},
      // lists and maps: elements pass through a 64-bit float
      {M, "tags", R"(["a","b"])", "[a b]"},
      {M, "tags", R"("a")", "cannot unmarshal string into a value of type []string", true},
      {M, "shards", R"({"a":9007199254740993})", "map[a:9007199254740992]"},
      {M, "shards", R"({"a":1e21})", "", true},
      {M, "labels", R"({"b":"2","a":"1"})", "map[a:1 b:2]"},
      {M, "tags", "[" + std::string(200000, '[') + std::string(200000, ']') + "]",
       "JSON nesting exceeds 100 levels", true},
      {M, "tags", "null", "[]"},  // null is empty for lists, maps and byte strings alike
      {M, "labels", "null", "map[]"},
      {W, "blob", "null", ""},
      {W, "blob", "[104, 105]", "hi"},
      {W, "blob", "[256]", "cannot unmarshal number 256 into a value of type []byte", true},
      // messages, well-known types and typed masks
      {M, "create_time", R"("2020-01-02T03:04:05Z")", "seconds: 1577934245"},
      {M, "create_time", R"("yesterday")", "", true},
      {M, "create_time", R"("0001-01-01T00:00:00+01:00")", "", true},  // before the first instant
      {M, "create_time", R"("0001-01-01T00:00:00+1:00")", "", true},
      {M, "create_time", R"({"seconds": "1", "nanos": -5})", "", true},
      {M, "create_time", R"({"seconds": 253402300800})", "", true},  // 10000-01-01
      {M, "create_time", R"({"seconds": 2.534023008e11})", "", true},
      {M, "create_time", R"({"seconds": "+253402300800"})", "", true},
      {M, "create_time", R"({"seconds": 1, "nanos": 1e9})", "", true},
      {M, "create_time", R"({"seconds": 1.00000000000000001})", "", true},
      // Protobuf's reader reads a timestamp's text only up to a NUL.
      {M, "create_time", R"("0001-01-01T00:00:00+01:00\u0000")", "", true},
      {M, "create_time", "null",
       "cannot unmarshal null into a value of type *google.protobuf.Timestamp", true},
      {W, "item", R"({"name":"x"})", R"(name: "x")"},
      {W, "item", "null", "cannot unmarshal null into a value of type *quarnel.gentest.Widget.Item",
       true},
      {W, "item", R"({"nope":1})", "", true},
      {W, "update_mask", R"("dhcp4,createTime")", R"(paths: "dhcp4" paths: "create_time")"},
      {W, "update_mask", R"("dhcp4,create_time")",
       R"(google.protobuf.FieldMask.paths contains invalid path: "create_time")", true},
      {W, "update_mask", R"("dhcp4,labels.a b")",
       R"(google.protobuf.FieldMask.paths contains invalid path: "labels.a b")", true},
      {W, "update_mask", R"("nope")",
       "rpc error: code = InvalidArgument desc = unknown field path 'nope' for object Widget",
       true},
      // a name inside a message read from JSON could not be made of its text
      {"quarnel.gentest.RegionSnapshot", "region", R"({"name":"x"})",
       "could not construct x from *region.Name: rpc error: code = InvalidArgument desc = unable "
       "to "
       "parse 'x' as Region name",
       true},
      // string-backed values go through their type's parser
      {W, "name", R"("widgets/a")", "widgets/a"},
      {W, "name", R"("gadgets/a")",
       "rpc error: code = InvalidArgument desc = unable to parse 'gadgets/a' as Widget name", true},
      {W, "name", "null",
       "rpc error: code = InvalidArgument desc = unable to parse '' as Widget name", true},
  };
  for (const Case& c : cases) {
    // The rows share the assertions below, so the trace is what tells a reader which row failed.
    SCOPED_TRACE(std::string(c.path) + " <- " + c.text);
    auto v = ParseFieldPathValue(Path(c.message, c.path), c.text);
    if (c.fails) {
      // The streamed text is evaluated only when the assertion fails, that is, when `v` holds a
      // value. The ASSERT_TRUE below reads the error under the opposite condition.
      ASSERT_FALSE(v.ok()) << v->GetRawValue().DebugString();
      if (*c.want) {
        EXPECT_EQ(v.error().Text(), c.want);
      }
      continue;
    }
    ASSERT_TRUE(v.ok()) << v.error().Text();
    EXPECT_EQ(v->GetRawValue().DebugString(), c.want);
    // Values of different types can share a debug form, such as the empty one, so the type is
    // compared separately with that of the path.
    EXPECT_TRUE(v->GetRawValue().type() == Path(c.message, c.path).Type());
  }
}

// ParseFieldPathArrayOfValues takes a JSON array with one whole field value per element, so a list
// field such as tags needs an array of arrays. ParseFieldPathArrayItemValue takes a single element
// of a list field.
TEST_F(ValueParseTest, ArraysOfValuesAndItems) {
  const auto tags = Path("ovex.types.Meta", "tags");
  auto lists = ParseFieldPathArrayOfValues(tags, R"([["a"],["b","c"]])");
  ASSERT_TRUE(lists.ok()) << lists.error().Text();
  ASSERT_EQ(lists->GetRawValues().size(), 2u);
  EXPECT_EQ(lists->GetRawValues()[1].DebugString(), "[b c]");

  const auto generation = Path("ovex.types.Meta", "generation");
  auto numbers = ParseFieldPathArrayOfValues(generation, "[1, 9007199254740993]");
  ASSERT_TRUE(numbers.ok());
  EXPECT_EQ(numbers->GetRawValues()[1].int_value(), 9007199254740992);  // rounded on the way
  // 1e21 lies beyond the int64 maximum of about 9.22e18, and on the next line a bare 1 is no
  // array.
  EXPECT_FALSE(ParseFieldPathArrayOfValues(generation, "[1e21]").ok());
  EXPECT_FALSE(ParseFieldPathArrayOfValues(generation, "1").ok());

  auto item = ParseFieldPathArrayItemValue(tags, R"("x")");
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(item->GetRawItemValue().string_value(), "x");
  // A path that ends in no list is refused with the innermost field's selector, or for a map key
  // as such.
  struct Refused {
    const char* path;
    std::string error;
  };
  // The expected selectors are read from parsed paths instead of being written out, so the rows
  // don't depend on the numbers. The nested path must report SyncingMeta, the type that holds its
  // last step, and not Meta. The loop keeps the temporary vector alive, so the references stay
  // valid.
  for (const Refused& r : std::vector<Refused>{
           {"generation", "Invalid selector for Meta: " + std::to_string(generation.selector())},
           {"syncing.owning_region",
            "Invalid selector for SyncingMeta: " +
                std::to_string(Path("ovex.types.Meta", "syncing.owning_region").Last().selector())},
           {"labels.a", "Cannot create array item value from map fieldpath"}}) {
    SCOPED_TRACE(r.path);
    auto refused = ParseFieldPathArrayItemValue(Path("ovex.types.Meta", r.path), R"("x")");
    ASSERT_FALSE(refused.ok());
    // 3 is the status code InvalidArgument. Message() is the description alone, whereas Text()
    // puts "rpc error: code = ... desc = " in front of it.
    EXPECT_EQ(refused.error().StatusCode(), 3);
    EXPECT_EQ(refused.error().Message(), r.error);
  }
}

// These parsers take the path and the value as text together. A path that fails to parse is
// reported as it is, while a value that fails gets a prefix naming the message type, the kind of
// parse and the input.
TEST_F(ValueParseTest, MessageLevelParsersWrapTheirErrors) {
  const MessageInfo& meta = *FindMessageInfo("ovex.types.Meta");
  auto bad_path = ParseMessageFieldPathValue(meta, "nope", "1");
  ASSERT_FALSE(bad_path.ok());
  EXPECT_EQ(bad_path.error().Message(), "unknown field path 'nope' for object Meta");
  auto bad_value = ParseMessageFieldPathValue(meta, "generation", "x");
  ASSERT_FALSE(bad_value.ok());
  EXPECT_EQ(bad_value.error().StatusCode(), 3);
  // rfind with position 0 is a starts-with test, so the reader's own wording after the prefix
  // stays open.
  EXPECT_EQ(bad_value.error().Message().rfind("error parsing Meta field path value from x: ", 0),
            0u)
      << bad_value.error().Message();
  auto bad_array = ParseMessageFieldPathArrayOfValues(meta, "tags", "[1]");
  ASSERT_FALSE(bad_array.ok());
  EXPECT_EQ(bad_array.error().Message(),
            "error parsing Meta field path array of values from [1]: cannot unmarshal number 1 "
            "into a value of type []string");
  // uuid is no list, so the item parser refuses it with a status error. The wrapper embeds that
  // error's full text, which is why "rpc error: code = InvalidArgument" appears inside the
  // message.
  auto bad_item = ParseMessageFieldPathArrayItemValue(meta, "uuid", "\"x\"");
  ASSERT_FALSE(bad_item.ok());
  EXPECT_EQ(bad_item.error().Message(),
            "error parsing Meta field path array item value from \"x\": rpc error: code = "
            "InvalidArgument desc = Invalid selector for Meta: " +
                std::to_string(Path("ovex.types.Meta", "uuid").selector()));
}

}  // namespace
}  // namespace quarnel::object
