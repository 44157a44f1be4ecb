// Field paths over a fixture that has every field shape: parsing and its errors, reading,
// clearing, defaults, comparison, writing and membership.
#include "runtime/object/field_path.h"

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "plexum/common/api/credentials.pb.h"
#include "plexum/common/rpc/status.pb.h"
#include "quarnel/gentest/fixture.pb.h"
#include "runtime/object/message_info.h"
#include "schemas.h"

namespace quarnel::generated {
// Declared by hand so that SetUpTestSuite can call it; the namespace and signature must match the
// definition, or the test does not link.
void RegisterGeneratorFixtures();
}

namespace quarnel::object {
namespace {

using quarnel::gentest::Widget;

// Holds no per-test state: its static helpers turn a message name and a path text into a
// FieldPath, and each test builds its own records. Paths are parsed anew on every call, so parsing
// has to work before the reading and writing tests can mean anything.
class FieldPathTest : public ::testing::Test {
 protected:
  // Must come before any lookup by name, since Info finds only registered messages. Googletest
  // calls it once per suite, and the FieldPathDeathTest alias makes a second suite of this
  // fixture, so both registrations have to bear being called again in one process.
  static void SetUpTestSuite() {
    quarnel::generated::RegisterAll();
    quarnel::generated::RegisterGeneratorFixtures();
  }
  // Takes the full protobuf name, package included ("quarnel.gentest.Widget"), whereas the error
  // texts checked below show the short one ("Widget").
  static const MessageInfo& Info(const char* name) {
    const MessageInfo* info = FindMessageInfo(name);
    EXPECT_NE(info, nullptr) << name;
    return *info;
  }
  // Returns a value, so it cannot use ASSERT_TRUE, which needs a function returning void; a path
  // that does not parse is reported with its text and the parser's error.
  static FieldPath Path(const char* message, const char* text) {
    auto p = ParseFieldPath(Info(message), text);
    EXPECT_TRUE(p.ok()) << text << ": " << (p.ok() ? "" : p.error().Text());
    return *p;
  }
  static FieldPath W(const char* text) { return Path("quarnel.gentest.Widget", text); }
};

// Raw paths are split without any schema: n dots give n + 1 segments, and empty segments are kept.
// That is what lets joining them restore the exact text.
TEST_F(FieldPathTest, RawPathsSplitAtEveryDot) {
  struct Case {
    std::string text;
    std::vector<std::string> segments;
  };
  // ".a." has two dots and so three segments, the outer two empty; dropping empty ones would make
  // it print as "a".
  for (const Case& c : std::vector<Case>{{".", {"", ""}},
                                         {"a..b", {"a", "", "b"}},
                                         {"a.b.c", {"a", "b", "c"}},
                                         {"x", {"x"}},
                                         {".a.", {"", "a", ""}}}) {
    auto raw = ParseRawFieldPath(c.text);
    ASSERT_TRUE(raw.ok()) << c.text;
    EXPECT_EQ(*raw, c.segments);
    EXPECT_EQ(RawFieldPathString(*raw), c.text);
  }
  // The empty text is an error rather than a list of one empty segment, although "." is accepted
  // as two of them.
  auto empty = ParseRawFieldPath("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().StatusCode(), 3);
  EXPECT_EQ(empty.error().Message(), "field path cannot be empty string");
  // The last item of an empty list is the empty string, so a caller needs no check for emptiness
  // first.
  EXPECT_EQ(RawFieldPathLastItem({"a", "b", "c"}), "c");
  EXPECT_EQ(RawFieldPathLastItem({}), "");
}

// Parsing matches segments against the schema. Snake case, lower camel case and dashes lead to the
// same field, a leading capital does not, and a parsed path prints in one form whatever spelling
// it came from.
TEST_F(FieldPathTest, ParsingAcceptsSpellingsAndNamesTheFailure) {
  struct Case {
    const char* message;
    std::string text;
    std::string string;  // empty: fails
    // Read according to the column before it: the expected JSON path when the row parses, the
    // exact error message when it fails.
    std::string json_or_error;
  };
  // Builds the self-nested paths: repeat("overrides.", 2) gives "overrides.overrides.", ready for
  // a final field name.
  auto repeat = [](const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  // An error names the message where the walk stopped and the text left at that point:
  // "syncing..regions" gets into SyncingMeta and fails on ".regions", while "code.x.y" fails whole
  // at Status. Under a map, one segment is the key, kept letter for letter in both printed forms
  // ("labels.Env_1") and allowed to be empty ("labels."); a second segment is refused.
  const std::vector<Case> cases = {
      {"ovex.api.ServiceAccount", "client_email", "client_email", "clientEmail"},
      {"ovex.api.ServiceAccount", "clientEmail", "client_email", "clientEmail"},
      {"ovex.api.ServiceAccount", "client-email", "client_email", "clientEmail"},
      {"ovex.api.ServiceAccount", "ClientEmail", "",
       "unknown field path 'ClientEmail' for object ServiceAccount"},
      {"ovex.api.ServiceAccount", "PrivateKeyId", "",
       "unknown field path 'PrivateKeyId' for object ServiceAccount"},
      {"ovex.rpc.Status", "code.x.y", "", "unknown field path 'code.x.y' for object Status"},
      {"ovex.rpc.Status", "details.type_url", "",
       "unknown field path 'details.type_url' for object Status"},
      {"ovex.rpc.Status", "", "", "field path cannot be empty string"},
      {"ovex.types.Meta", "labels", "labels", "labels"},
      {"ovex.types.Meta", "labels.Env_1", "labels.Env_1", "labels.Env_1"},
      {"ovex.types.Meta", "labels.", "labels.", "labels."},
      {"ovex.types.Meta", "labels.a.b", "",
       "sub path for maps ('labels.a.b') are not supported (object Meta)"},
      {"ovex.types.Meta", "syncing..regions", "",
       "unknown field path '.regions' for object SyncingMeta"},
      {"ovex.types.Meta", "syncing.nope", "", "unknown field path 'nope' for object SyncingMeta"},
      {"ovex.types.Meta", "create_time.seconds", "",
       "unknown field path 'create_time.seconds' for object Meta"},
      {"ovex.types.Meta", "owner_references.block-owner-deletion",
       "owner_references.block_owner_deletion", "ownerReferences.blockOwnerDeletion"},
      {"quarnel.gentest.Widget", "items_by_key.k", "items_by_key.k", "itemsByKey.k"},
      {"quarnel.gentest.Widget", "items_by_key.k.name", "",
       "sub path for maps ('items_by_key.k.name') are not supported (object Widget)"},
      {"quarnel.gentest.Widget", "inner.on", "inner.on", "inner.on"},
      {"quarnel.gentest.Widget", "item.name", "item.name", "item.name"},
      {"quarnel.gentest.Widget", "dhcp-4", "dhcp4", "dhcp4"},
      // A name declared in camel case prints in snake case; JSON texts are not the JSON names.
      {"quarnel.gentest.Link", "usesProxy", "uses_proxy", "usesProxy"},
      {"quarnel.gentest.Link", "uses-proxy", "uses_proxy", "usesProxy"},
      {"quarnel.gentest.Link", "UsesProxy", "", "unknown field path 'UsesProxy' for object Link"},
      {"quarnel.gentest.Link", "dhcp4-overrides.use-dns", "dhcp4_overrides.use_dns",
       "dhcp4Overrides.useDns"},
      {"quarnel.gentest.Link", "cdma_1_x.useDns", "cdma1x.use_dns", "cdma1X.useDns"},
      // A message that holds itself: a path goes down as far as a message can nest, no further.
      {"ovex.sentrel.v1alpha2.Profile", repeat("overrides.", 100) + "display_name",
       repeat("overrides.", 100) + "display_name", repeat("overrides.", 100) + "displayName"},
      {"ovex.sentrel.v1alpha2.Profile", repeat("overrides.", 101) + "display_name", "",
       "field path nesting exceeds 100 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " " + c.text);
    auto p = ParseFieldPath(Info(c.message), c.text);
    // An empty expectation can stand for failure because no row that parses prints as an empty
    // string.
    if (c.string.empty()) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().StatusCode(), 3);
      EXPECT_EQ(p.error().Message(), c.json_or_error);
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_EQ(p->String(), c.string);
    EXPECT_EQ(p->JSONString(), c.json_or_error);
  }
  // Building from a list of segments reports emptiness in its own words and names the object; the
  // empty text in the table above fails with a different message.
  auto empty = BuildFieldPath(Info("ovex.rpc.Status"), {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "empty field path for object Status");
}

// Get returns a list of the values found, and GetSingle returns one value with a flag that tells
// whether it is present. The two differ on absent things, so both are run over set, unset and null
// records.
TEST_F(FieldPathTest, GetAndGetSingleFollowTheFieldKind) {
  Widget w;
  w.set_dhcp4(0);
  w.add_tags("a");
  w.add_tags("b");
  w.add_items()->set_name("x");
  w.add_items()->set_name("y");
  (*w.mutable_labels())["k"] = "v";
  // Selects the text member of the oneof, which is why the item path finds nothing in this record
  // below.
  w.set_text("t");

  EXPECT_EQ(W("dhcp4").Get(&w).size(), 1u);       // a scalar gives one value, also when zero
  EXPECT_EQ(W("tags").Get(&w).size(), 2u);        // one per element
  EXPECT_EQ(W("labels").Get(&w).size(), 1u);      // the whole map
  EXPECT_TRUE(W("create_time").Get(&w).empty());  // absent object
  EXPECT_TRUE(W("name").Get(&w).empty());         // absent name
  EXPECT_TRUE(W("inner").Get(&w).empty());        // absent message
  EXPECT_TRUE(W("item").Get(&w).empty());         // oneof holds another member
  EXPECT_EQ(W("text").Get(&w).size(), 1u);
  EXPECT_TRUE(W("dhcp4").Get(nullptr).empty());
  Widget bare;
  EXPECT_EQ(W("labels").Get(&bare).size(), 1u);       // a map of scalars: the map, also when empty
  EXPECT_TRUE(W("items_by_key").Get(&bare).empty());  // a map of messages: only when it has some
  // The map still has no entry here. Indexing with "k" on the next line inserts an empty item, and
  // that alone takes the count from 0 to 1.
  EXPECT_EQ(W("items_by_key").Get(&w).size(), 0u);
  (*w.mutable_items_by_key())["k"];
  EXPECT_EQ(W("items_by_key").Get(&w).size(), 1u);

  // A path through a list fans out, giving one value per element in list order: "x", then "y".
  auto names = W("items.name").Get(&w);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1].string_value(), "y");
  EXPECT_EQ(W("labels.k").Get(&w)[0].string_value(), "v");
  EXPECT_TRUE(W("labels.missing").Get(&w).empty());

  struct Single {
    const char* path;
    const Widget* record;
    bool present;
  };
  // A record with nothing set is not the same as no record: dhcp4 is present here with its zero,
  // but absent for nullptr.
  Widget empty;
  for (const Single& s :
       std::vector<Single>{{"dhcp4", nullptr, false},
                           {"dhcp4", &empty, true},
                           {"blob", &empty, false},
                           {"tags", &empty, false},
                           {"tags", &w, true},
                           {"labels", &w, true},
                           {"labels.missing", &w, false},
                           {"text", &w, true},
                           {"text", &empty, true},  // scalar member: record present
                           {"item", &w, false},
                           {"inner.on", &empty, false},
                           {"items.name", &w, true},
                           {"items.name", &empty, false}}) {
    SCOPED_TRACE(s.path);
    EXPECT_EQ(W(s.path).GetSingle(s.record).second, s.present);
  }
  EXPECT_EQ(W("items.name").GetSingle(&w).first.string_value(), "x");  // the first item only
  // When a message on the way is absent, the value is none rather than false, so a caller can tell
  // it from a stored false.
  EXPECT_TRUE(W("inner.on").GetSingle(&empty).first.is_none());
  ovex::api::ServiceAccount account;
  auto email = Path("ovex.api.ServiceAccount", "client_email");
  // With no record the value still reads as an empty string, the same as an unset email would;
  // only the flag separates the two cases.
  EXPECT_EQ(email.GetSingle(nullptr).first.string_value(), "");
  EXPECT_FALSE(email.GetSingle(nullptr).second);
  EXPECT_TRUE(email.GetSingle(&account).second);
}

// GetDefault takes no record, so the result depends on the path alone. A map key path has the type
// of the map's values, and a path into a message has the type of its last field.
TEST_F(FieldPathTest, DefaultsHaveThePathsValueType) {
  EXPECT_TRUE(W("inner").GetDefault().is_absent());  // absent, not an empty message
  EXPECT_TRUE(W("name").GetDefault().is_absent());
  // The default of a list is empty but still carries its element type, as the type name on the
  // next line shows.
  EXPECT_TRUE(W("tags").GetDefault().list().empty());
  EXPECT_EQ(W("tags").GetDefault().type().Name(), "[]string");
  EXPECT_EQ(W("labels.k").GetDefault().type().Name(), "string");
  EXPECT_EQ(W("items_by_key.k").GetDefault().type().Name(), "*quarnel.gentest.Widget.Item");
  EXPECT_EQ(W("inner.on").GetDefault().type().Name(), "bool");
  EXPECT_EQ(W("update_mask").GetDefault().type().Name(), "*Widget_FieldMask");
  // The default of an enum field is read as an integer, zero here.
  EXPECT_EQ(Path("ovex.types.Meta", "lifecycle.state").GetDefault().int_value(), 0);
}

// A path is a leaf when it ends in a scalar, in a list or map of scalars, or in a timestamp;
// ending in a schema message, or a list or map of them, makes it no leaf. Splitting cuts where the
// path enters a message, so "items.name" gives two parts, but a map key stays with its map and
// "labels.k" gives one.
TEST_F(FieldPathTest, LeavesAndSplits) {
  struct Case {
    const char* path;
    bool leaf;
    std::vector<std::string> split;
  };
  for (const Case& c : std::vector<Case>{{"dhcp4", true, {"dhcp4"}},
                                         {"inner", false, {"inner"}},
                                         {"items", false, {"items"}},
                                         {"tags", true, {"tags"}},
                                         {"labels", true, {"labels"}},
                                         {"items_by_key", false, {"items_by_key"}},
                                         {"items_by_key.k", false, {"items_by_key.k"}},
                                         {"labels.k", true, {"labels.k"}},
                                         {"create_time", true, {"create_time"}},
                                         {"items.name", true, {"items", "name"}}}) {
    SCOPED_TRACE(c.path);
    const FieldPath p = W(c.path);
    EXPECT_EQ(p.IsLeaf(), c.leaf);
    std::vector<std::string> split;
    for (const FieldPath& t : p.SplitIntoTerminalIPaths()) split.push_back(t.String());
    EXPECT_EQ(split, c.split);
  }
  // Each part is rooted in the message that declares its field: "syncing" in Meta, "regions" in
  // SyncingMeta. The names are C strings, so they are compared by content.
  const auto parts = Path("ovex.types.Meta", "syncing.regions").SplitIntoTerminalIPaths();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_STREQ(parts[0].message().n_name, "Meta");
  EXPECT_STREQ(parts[1].message().n_name, "SyncingMeta");
}

TEST_F(FieldPathTest, ClearValueResetsOnlyWhatThePathNames) {
  Widget w;
  w.set_text("t");
  W("item").ClearValue(&w);  // not held: nothing changes
  EXPECT_EQ(w.choice_case(), Widget::kText);
  W("text").ClearValue(&w);  // held: zero value, still selected
  EXPECT_EQ(w.choice_case(), Widget::kText);
  EXPECT_EQ(w.text(), "");
  w.mutable_item()->set_name("i");
  W("item").ClearValue(&w);  // a held message member keeps being held, empty
  EXPECT_EQ(w.choice_case(), Widget::kItem);
  EXPECT_EQ(w.item().ByteSizeLong(), 0u);
  w.set_text("t");

  (*w.mutable_labels())["a"] = "1";
  (*w.mutable_labels())["b"] = "2";
  // Clearing a key path erases that entry and leaves the others, taking the size from 2 to 1; a
  // key that is not there changes nothing.
  W("labels.a").ClearValue(&w);
  EXPECT_EQ(w.labels().size(), 1u);
  W("labels.zz").ClearValue(&w);
  EXPECT_EQ(w.labels().size(), 1u);

  W("inner.on").ClearValue(&w);  // absent message is not created
  EXPECT_FALSE(w.has_inner());
  w.add_items()->set_name("x");
  w.add_items()->set_name("y");
  // Clearing through a list resets the field inside the elements and keeps the elements. The check
  // reads the second one, which would still be "y" if only the first were reached.
  W("items.name").ClearValue(&w);
  EXPECT_EQ(w.items(1).name(), "");
  w.set_name("n");
  W("name").ClearValue(&w);
  EXPECT_FALSE(w.has_name());
  // A null record is accepted; the call returning is the whole check.
  W("dhcp4").ClearValue(nullptr);
}

// CompareWith returns the order of the path's value relative to the record's, and whether the two
// can be compared: 3 against a stored 5 gives -1, 9 gives 1.
TEST_F(FieldPathTest, CompareWithOrdersComparableKinds) {
  Widget w;
  w.set_dhcp4(5);
  struct Case {
    FieldPathValue value;
    const Widget* record;
    int order;
    // When false, the order is not checked, so the zeros in those rows carry no meaning.
    bool comparable;
  };
  google::protobuf::Timestamp early;
  early.set_seconds(1);
  Widget timed;
  timed.mutable_create_time()->set_seconds(2);
  // Message values are built with a type, and these are taken from the paths so that WithIValue
  // accepts them.
  const ValueType ts = W("create_time").Type();
  const ValueType span = W("wait").Type();
  auto Span = [&](int64_t seconds, int32_t nanos) {
    auto d = std::make_shared<google::protobuf::Duration>();
    d->set_seconds(seconds);
    d->set_nanos(nanos);
    return Value::Message(span, d);
  };
  auto Instant = [&](int64_t seconds, int32_t nanos) {
    auto t = std::make_shared<google::protobuf::Timestamp>();
    t->set_seconds(seconds);
    t->set_nanos(nanos);
    return Value::Message(ts, t);
  };
  Widget late_wait, late_time, longest_wait;  // 0 s + 1 000 000 000 ns, stored unnormalised
  late_wait.mutable_wait()->set_nanos(1000000000);
  late_time.mutable_create_time()->set_nanos(1000000000);
  // Both this span and the 9223372037 s it is compared with exceed the largest signed 64-bit
  // integer, 9223372036854775807, once multiplied by 1000000000. A comparison in 64-bit
  // nanoseconds would wrap, or tie if it were clamped.
  longest_wait.mutable_wait()->set_seconds(9223372038);
  // Missing data compares as the zero value: 1 against a null record gives 1, and "" against a
  // missing label gives 0. A null timestamp equals an unset one and comes before a set one. For
  // the unnormalised second, 1 s and -1 ns is 999999999 ns against 1000000000, hence -1. A path
  // through a list is not comparable, even when the list is empty.
  const std::vector<Case> cases = {
      {W("dhcp4").WithIValue(Value::Int32(3)), &w, -1, true},
      {W("dhcp4").WithIValue(Value::Int32(5)), &w, 0, true},
      {W("dhcp4").WithIValue(Value::Int32(9)), &w, 1, true},
      {W("dhcp4").WithIValue(Value::Int32(1)), nullptr, 1, true},
      {W("tags").WithIValue(W("tags").GetDefault()), &w, 0, false},
      {W("labels").WithIValue(W("labels").GetDefault()), &w, 0, false},
      {W("inner").WithIValue(W("inner").GetDefault()), &w, 0, false},
      {W("blob").WithIValue(Value::Bytes("x")), &w, 0, false},
      {W("labels.k").WithIValue(Value::String("")), &w, 0, true},
      {W("labels.k").WithIValue(Value::String("a")), &w, 1, true},
      {W("create_time")
           .WithIValue(Value::Message(ts, std::make_shared<google::protobuf::Timestamp>(early))),
       &timed, -1, true},
      {W("create_time").WithIValue(Value::Message(ts, nullptr)), &timed, -1, true},
      {W("create_time").WithIValue(Value::Message(ts, nullptr)), &w, 0, true},
      {W("name").WithIValue(Value::StringBacked(W("name").Type(), "a")), &w, 1, true},
      {W("inner.on").WithIValue(Value::Bool(true)), &w, 1, true},
      {W("items.name").WithIValue(Value::String("x")), &w, 0, false},
      {W("text").WithIValue(Value::String("a")), &w, 1, true},
      // Spans and instants compare with their nanoseconds folded into seconds.
      {W("wait").WithIValue(Span(1, 0)), &late_wait, 0, true},
      {W("wait").WithIValue(Span(1, 1)), &late_wait, 1, true},
      {W("wait").WithIValue(Span(1, -1)), &late_wait, -1, true},
      {W("create_time").WithIValue(Instant(1, 0)), &late_time, 0, true},
      {W("create_time").WithIValue(Instant(0, 999999999)), &late_time, -1, true},
      // Spans beyond the 64-bit nanosecond range keep their order.
      {W("wait").WithIValue(Span(9223372037, 0)), &longest_wait, -1, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto [order, comparable] = cases[i].value.CompareWith(cases[i].record);
    EXPECT_EQ(comparable, cases[i].comparable);
    if (comparable) {
      EXPECT_EQ(order, cases[i].order);
    }
  }
  // Holds the path of an integer field despite its name; the NaN checks call CompareValues
  // directly.
  auto nan = Path("ovex.rpc.Status", "code");  // no double field in the fixture's schema set
  // NaN gives 1 on either side, so swapping the operands does not flip the sign as it does for
  // ordinary numbers.
  EXPECT_EQ(CompareValues(Value::Double(std::nan("")), Value::Double(1)).first, 1);
  EXPECT_EQ(CompareValues(Value::Double(1), Value::Double(std::nan(""))).first, 1);
  EXPECT_EQ(nan.WithIValue(Value::Int32(0)).CompareWith(nullptr).first, 0);
}

// SetTo changes the record it is given, creating the map entry or the message on the way when it
// is absent; setting an existing key again replaces its value and adds no entry.
TEST_F(FieldPathTest, SetToCreatesWhatIsMissing) {
  Widget w;
  W("labels.k").WithIValue(Value::String("v")).SetTo(w);
  EXPECT_EQ(w.labels().at("k"), "v");
  W("labels.k").WithIValue(Value::String("w")).SetTo(w);
  EXPECT_EQ(w.labels().size(), 1u);
  EXPECT_EQ(w.labels().at("k"), "w");
  W("inner.on").WithIValue(Value::Bool(true)).SetTo(w);
  EXPECT_TRUE(w.inner().on());
  // Selects the other oneof member first, so that setting the item has to switch the case and not
  // merely fill an empty oneof.
  w.set_text("t");
  Widget::Item item;
  item.set_name("i");
  W("item")
      .WithIValue(Value::Message(W("item").Type(), std::make_shared<Widget::Item>(item)))
      .SetTo(w);
  EXPECT_EQ(w.choice_case(), Widget::kItem);
  W("tags")
      .WithIValue(Value::OfList(W("tags").Type(), {Value::String("a"), Value::String("b")}))
      .SetTo(w);
  EXPECT_EQ(w.tags_size(), 2);
  W("name").WithIValue(Value::StringBacked(W("name").Type(), "widgets/x")).SetTo(w);
  EXPECT_EQ(w.name(), "widgets/x");
  // The default of a name is absent, so setting it clears the field instead of storing an empty
  // string.
  W("name").WithIValue(W("name").GetDefault()).SetTo(w);
  EXPECT_FALSE(w.has_name());
}

// ContainsValue compares messages by content: the copy is a separate object that matches the
// stored item only through its equal name.
TEST_F(FieldPathTest, ContainsValueComparesElements) {
  Widget w;
  w.add_items()->set_name("x");
  w.add_tags("a");
  Widget::Item copy;
  copy.set_name("x");
  const ValueType item = *W("items").ItemType();
  EXPECT_TRUE(W("items")
                  .WithIArrayItemValue(Value::Message(item, std::make_shared<Widget::Item>(copy)))
                  .ContainsValue(&w));
  // Changes only the second check, since each make_shared call copies the item as it is at that
  // moment.
  copy.set_name("y");
  EXPECT_FALSE(W("items")
                   .WithIArrayItemValue(Value::Message(item, std::make_shared<Widget::Item>(copy)))
                   .ContainsValue(&w));
  EXPECT_TRUE(W("tags").WithIArrayItemValue(Value::String("a")).ContainsValue(&w));
  EXPECT_FALSE(W("tags").WithIArrayItemValue(Value::String("a")).ContainsValue(nullptr));
  // An item type exists only where the path itself ends in a list; passing through one, or ending
  // at a map key, gives none.
  EXPECT_FALSE(W("items.name").ItemType().has_value());
  EXPECT_FALSE(W("labels.k").ItemType().has_value());
}

using FieldPathDeathTest = FieldPathTest;

// Misuse by the program ends it with exit code 2 and a message, unlike a bad path text, which
// comes back as an error. EXPECT_EXIT runs each statement in a child process and matches its
// stderr, so the test itself goes on.
TEST_F(FieldPathDeathTest, ImpossibleStatesStopTheProgram) {
  Widget w;
  w.add_items();
  EXPECT_EXIT(W("items.name").WithIValue(Value::String("x")).SetTo(w), ::testing::ExitedWithCode(2),
              "FieldPath setter is unsupported for array subpaths");
  // The type is checked when the value is attached, before any record is involved.
  EXPECT_EXIT(W("dhcp4").WithIValue(Value::String("x")), ::testing::ExitedWithCode(2),
              "invalid value type");
  // Terminal takes a selector number directly and so bypasses the parser; a number that is not a
  // selector of the message stops the program.
  EXPECT_EXIT(FieldPath::Terminal(Info("ovex.rpc.Status"), 7), ::testing::ExitedWithCode(2),
              "Invalid selector for Status: 7");
  // The value has the field's own type, so it is the field not being a list that is refused. The
  // message names the innermost message and its selector, as the nested path below shows with
  // Widget_Item; a map key path gets a message of its own.
  EXPECT_EXIT(W("dhcp4").WithIArrayItemValue(Value::Int32(1)), ::testing::ExitedWithCode(2),
              "Invalid selector for Widget: 4");
  EXPECT_EXIT(W("items.name").WithIArrayItemValue(Value::String("x")), ::testing::ExitedWithCode(2),
              "Invalid selector for Widget_Item: 0");
  EXPECT_EXIT(W("labels.k").WithIArrayItemValue(Value::String("x")), ::testing::ExitedWithCode(2),
              "Cannot create array item value from map fieldpath");
}

}  // namespace
}  // namespace quarnel::object
