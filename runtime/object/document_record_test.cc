// The generic document form of records: every field under its JSON name, read back by name
// exact or ignoring case, with own forms taking the place of the generic one.
#include "runtime/object/document_record.h"

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "quarnel/gentest/fixture.pb.h"
#include "testing/messages.h"

namespace quarnel::object {
namespace {

namespace pb = google::protobuf;
using gentest::Checked;
using gentest::Widget;
using vantle::testing::Parse;
using Map = DocumentValue::Map;
using Array = DocumentValue::Array;

// The map is moved into the variant, so Of({}) is an empty map value and not the null that a
// default DocumentValue{} holds.
DocumentValue Of(Map entries) { return DocumentValue{std::move(entries)}; }
DocumentValue Text(const char* s) { return DocumentValue{std::string(s)}; }

// Encodes a record with scalars, an enum, lists, a map and nested messages, checks chosen entries
// of the resulting map, then decodes it and expects the same record back.
TEST(DocumentRecordTest, EveryFieldUnderItsJsonNameAndBack) {
  const Checked record = Parse<Checked>(
      "percent: 5 small: 7 code: 'abc' color: GREEN tags: ['a', 'b'] "
      "short_values {key: 'k' value: 'v'} item {name: 'n'} children {percent: 1} filter: 'f'");
  auto encoded = EncodeDocumentRecord(record, {});
  ASSERT_TRUE(encoded.ok()) << encoded.error().Text();
  // The reference points into encoded, which has to stay alive and unchanged while map is in use.
  const Map& map = *encoded->map_value();
  // The expected size comes from the descriptor, so a field left out of the map is caught and a
  // field added to the fixture needs no new number here.
  EXPECT_EQ(map.size(), static_cast<size_t>(Checked::descriptor()->field_count()));
  EXPECT_EQ(map.at("percent"), DocumentValue::Integer(5));
  EXPECT_EQ(map.at("atLeastZero"), DocumentValue::Integer(0));  // zero values are written
  // An enum is written as its number, GREEN being 2, not as its name; the Reading test shows that
  // names are accepted on the way back.
  EXPECT_EQ(map.at("color"), DocumentValue::Integer(2));
  EXPECT_EQ(map.at("tags"), (DocumentValue{Array{Text("a"), Text("b")}}));
  EXPECT_TRUE(map.at("some").is_null());    // an empty list
  EXPECT_TRUE(map.at("window").is_null());  // an absent message
  EXPECT_EQ(map.at("shortValues"), Of({{"k", Text("v")}}));
  EXPECT_EQ(map.at("item").map_value()->at("name"), Text("n"));
  EXPECT_EQ(map.at("children").array_value()->at(0).map_value()->at("percent"),
            DocumentValue::Integer(1));

  // The target starts with a value in must that the encoded record lacks. Equality below holds
  // just when decoding clears it, so this also proves that content is replaced and not merged.
  Checked decoded = Parse<Checked>("must: 'old'");
  ASSERT_FALSE(DecodeDocumentRecord(*encoded, decoded, {}).has_value());
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(decoded, record)) << decoded.ShortDebugString();
}

TEST(DocumentRecordTest, OwnFormsStandInForTheGenericOne) {
  int decoded_nulls = 0;
  // The forms map is keyed by full message name. Its decode lambda captures decoded_nulls by
  // reference, so forms must not be used after that counter goes out of scope.
  const DocumentForms forms = {{"google.protobuf.Duration",
                                {[](const pb::Message& m) -> utils::Result<DocumentValue> {
                                   // Seconds alone are kept and nanos would be lost, which is
                                   // enough here because the record holds a whole 9 seconds.
                                   return DocumentValue::Integer(
                                       static_cast<const pb::Duration&>(m).seconds());
                                 },
                                 [&](const DocumentValue& v, pb::Message& m) -> utils::MaybeError {
                                   if (v.is_null()) ++decoded_nulls;
                                   // integer_value() is a null pointer for a value of another
                                   // kind, so this form relies on getting the integer that its own
                                   // encode wrote.
                                   static_cast<pb::Duration&>(m).set_seconds(*v.integer_value());
                                   return std::nullopt;
                                 }}}};
  const Checked record = Parse<Checked>("window {seconds: 9}");
  auto encoded = EncodeDocumentRecord(record, forms);
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(encoded->map_value()->at("window"), DocumentValue::Integer(9));
  EXPECT_TRUE(encoded->map_value()->at("interval").is_null());
  Checked decoded;
  ASSERT_FALSE(DecodeDocumentRecord(*encoded, decoded, forms).has_value());
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(decoded, record));
  EXPECT_EQ(decoded_nulls, 0);  // a null is an absent message, without the own form

  // With no forms given, the same record is refused, and the error starts with the name of the
  // field where encoding stopped.
  EXPECT_EQ(EncodeDocumentRecord(record, {}).error().Text(),
            "window: google.protobuf.Duration has no document form");
  // A Widget with nothing set still fails: fields are visited whether set or not, so the empty
  // blob is enough to refuse the record.
  EXPECT_EQ(EncodeDocumentRecord(Widget(), {}).error().Text(),
            "blob: byte strings have no document form");
}

// One row of the Reading test; fails decides whether want is compared with the error text or
// parsed as the expected record.
struct DecodeCase {
  DocumentValue document;
  const char* want;  // the record in text form, or the error text
  bool fails = false;
};

TEST(DocumentRecordTest, Reading) {
  const DocumentValue five = DocumentValue::Integer(5);
  // The rows probe edges. "Percent" sorts before "percent" in the map, yet the exact name wins and
  // gives 5. 4294967295 is the largest uint32 and is accepted even as a double, while 2147483648
  // is one above the largest int32 and is refused. A null list element reads as the element's zero
  // value, here an empty string.
  const DecodeCase cases[] = {
      {DocumentValue{}, ""},
      {Text("x"), "cannot read a string value as Checked", true},
      {Of({{"PERCENT", five}, {"nope", Text("x")}}), "percent: 5"},
      {Of({{"Percent", DocumentValue::Integer(4)}, {"percent", five}}), "percent: 5"},
      {Of({{"percent", DocumentValue{}}, {"code", DocumentValue{}}, {"item", DocumentValue{}}}),
       ""},
      {Of({{"percent", DocumentValue::Double(6)}, {"small", DocumentValue::Double(4294967295.0)}}),
       "percent: 6 small: 4294967295"},
      {Of({{"percent", DocumentValue::Integer(2147483648)}}),
       "percent: the integer 2147483648 does not fit int32", true},
      {Of({{"small", DocumentValue::Integer(-1)}}), "small: the integer -1 does not fit uint32",
       true},
      {Of({{"percent", DocumentValue::Double(NAN)}}), "percent: the double NaN does not fit int32",
       true},
      {Of({{"color", Text("GREEN")}, {"only", five}}), "color: GREEN only: 5"},
      {Of({{"color", Text("BLUE")}}), "color: no value BLUE in quarnel.gentest.Color", true},
      {Of({{"tags", DocumentValue{Array{Text("a"), DocumentValue{}}}}}), "tags: ['a', '']"},
      {Of({{"tags", Text("a")}}), "tags: cannot read a string value as list", true},
      {Of({{"children", DocumentValue{Array{Of({{"code", five}})}}}}),
       "children: item 0: code: cannot read an integer value as string", true},
      {Of({{"shortValues", Of({{"k", five}})}}),
       "shortValues: k: cannot read an integer value as string", true},
  };
  for (const DecodeCase& c : cases) {
    // Starting from a filled must serves both outcomes: after a failure it has to be there still,
    // and after a success it has to be gone, since no want text of a passing row mentions it.
    Checked record = Parse<Checked>("must: 'kept'");
    auto err = DecodeDocumentRecord(c.document, record, {});
    if (c.fails) {
      ASSERT_TRUE(err.has_value()) << c.want;
      EXPECT_EQ(err->Text(), c.want);
      EXPECT_EQ(record.must(), "kept");
    } else {
      ASSERT_FALSE(err.has_value()) << err->Text();
      EXPECT_TRUE(pb::util::MessageDifferencer::Equals(record, Parse<Checked>(c.want)))
          << c.want << " got " << record.ShortDebugString();
    }
  }
}

TEST(DocumentRecordTest, OneofMembersAndDepth) {
  Widget widget;
  ASSERT_FALSE(DecodeDocumentRecord(Of({{"text", Text("x")}}), widget, {}).has_value());
  EXPECT_EQ(widget.text(), "x");
  // Of two members the one declared later is read last, and holds.
  ASSERT_FALSE(DecodeDocumentRecord(Of({{"count", DocumentValue::Integer(3)}, {"text", Text("y")}}),
                                    widget, {})
                   .has_value());
  // In the map's key order "text" comes after "count" and would win; a count of 3 shows that the
  // reading order follows the message's declaration instead.
  EXPECT_EQ(widget.count(), 3);
  // The widget still holds count from the step before. The null neither selects text nor keeps the
  // old member, so the oneof ends up unset.
  ASSERT_FALSE(DecodeDocumentRecord(Of({{"text", DocumentValue{}}}), widget, {}).has_value());
  EXPECT_EQ(widget.choice_case(), Widget::CHOICE_NOT_SET);

  DocumentValue deep = Of({});
  // Each turn makes the previous document the sole child of a new one, giving 150 levels of
  // records against a limit of 100.
  for (int i = 0; i < 150; ++i) deep = Of({{"children", DocumentValue{Array{std::move(deep)}}}});
  Checked record;
  auto err = DecodeDocumentRecord(deep, record, {});
  ASSERT_TRUE(err.has_value());
  // The message is searched for and not compared whole, because errors from nested records carry
  // field and item prefixes in front, as in "children: item 0: code: ...".
  EXPECT_NE(err->Text().find("document nesting is deeper than 100 levels"), std::string::npos);
}

}  // namespace
}  // namespace quarnel::object
