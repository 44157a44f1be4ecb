// A typed value as one number, and the document forms of typed values and distributions.
#include "monitoring/common/v3/typed_value.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/messages.h"

namespace ovex::monitoring::v3 {
namespace {

using quarnel::object::DocumentValue;
using vantle::testing::Parse;
using Map = DocumentValue::Map;

// Shortens nested map literals in the expectations below; the entries are taken by value and moved
// into the document.
DocumentValue Of(Map entries) { return DocumentValue{std::move(entries)}; }

TEST(TypedValueTest, AsF64) {
  // Text-format messages with the number expected of each. All the expected doubles are exactly
  // representable, so plain equality is enough and no tolerance is needed.
  const std::pair<const char*, double> cases[] = {
      {"", 0},
      {"int64_value: 3", 3},
      {"int64_value: 9007199254740993", 9007199254740992},  // 2^53 + 1 rounds to even
      {"bool_value: true", 1},
      {"bool_value: false", 0},
      {"double_value: -2.5", -2.5},
      {"string_value: '12'", 0},
      {"distribution_value {count: 4 mean: 2.5}", 2.5},
      {"distribution_value {}", 0},
  };
  for (const auto& [text, want] : cases) {
    const TypedValue v = Parse<TypedValue>(text);
    EXPECT_EQ(AsF64(&v), want) << text;
  }
  // Kept apart from the table because a parsed message always has an address and cannot stand for
  // the absent value.
  EXPECT_EQ(AsF64(nullptr), 0);
}

// Encodes each value and decodes the result into a fresh message. The zero, false and empty rows
// matter most: they show that a member set to its default stays distinct from no member at all.
TEST(TypedValueTest, EveryMemberRoundTrips) {
  for (const char* text : {
           "bool_value: false",
           "bool_value: true",
           "int64_value: 0",
           "int64_value: -9",
           "double_value: 0",
           "double_value: 1e300",
           "string_value: ''",
           "string_value: 'x'",
           "distribution_value {}",
           "distribution_value {count: 3 mean: 2 sum_of_squared_deviation: 8 "
           "range {min: 1 max: 5} bucket_options {explicit_buckets {bounds: [1, 4]}} "
           "bucket_counts: [1, 1, 1]}",
           "distribution_value {bucket_options {dynamic_buckets {compression: 100 means: 0.5}} "
           "bucket_counts: 7}",
           "distribution_value {bucket_options {linear_buckets {}}}",
       }) {
    SCOPED_TRACE(text);
    const TypedValue original = Parse<TypedValue>(text);
    auto encoded = EncodeFirestore(&original);
    // The assertion has to stop the test here, since the next step dereferences the result.
    ASSERT_TRUE(encoded.ok());
    TypedValue decoded;
    ASSERT_FALSE(DecodeFirestore(decoded, *encoded).has_value());
    // Equals also compares which member is set, so a decoded value without a member would not pass
    // for "bool_value: false".
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(decoded, original))
        << decoded.ShortDebugString();
  }
}

TEST(TypedValueTest, Encoding) {
  EXPECT_TRUE(EncodeFirestore(nullptr)->is_null());
  // The default instance has no member set, so it takes the VALUE_NOT_SET path and gives null just
  // as a null pointer does.
  EXPECT_TRUE(EncodeFirestore(&TypedValue::default_instance())->is_null());
  const TypedValue off = Parse<TypedValue>("bool_value: false");
  // False is written out under its key; leaving it out would make it read back as an unset value.
  EXPECT_EQ(*EncodeFirestore(&off), Of({{"boolValue", DocumentValue::Boolean(false)}}));
  const TypedValue empty = Parse<TypedValue>("distribution_value {}");
  // An empty distribution still lists its six fields: the numbers as zeros of their own kind, and
  // the absent range, absent bucket options and empty bucket counts as nulls.
  EXPECT_EQ(*EncodeFirestore(&empty),
            Of({{"distributionValue", Of({
                                          {"count", DocumentValue::Integer(0)},
                                          {"mean", DocumentValue::Double(0)},
                                          {"sumOfSquaredDeviation", DocumentValue::Double(0)},
                                          {"range", DocumentValue{}},
                                          {"bucketOptions", DocumentValue{}},
                                          {"bucketCounts", DocumentValue{}},
                                      })}}));
}

// One decoding step: a starting value in text format, the document applied to it, and the outcome.
// Starting values that are not empty show whether a member is kept, replaced or left alone.
struct DecodeCase {
  const char* before;
  DocumentValue document;
  const char* after;  // the value afterwards, or the error text
  // Switches the meaning of the field above from a message in text format to an error text; rows
  // that succeed leave it out.
  bool fails = false;
};

TEST(TypedValueTest, Decoding) {
  const DocumentValue five = DocumentValue::Integer(5);
  // Rows run from documents that are not maps, through key order and scalars of the wrong kind, to
  // the fields of a distribution. There the rules are stricter: "doubleValue" holding an integer 3
  // reads as 0, while "Mean" holding an integer 2 reads as 2, and a number that would lose
  // precision is an error. A null inside the bucket counts reads as 0, so five and null give [5,
  // 0].
  const DecodeCase cases[] = {
      {"", DocumentValue{}, "unexpected firestore value", true},
      {"", DocumentValue{std::string("x")}, "unexpected firestore value", true},
      {"", DocumentValue{DocumentValue::Array{}}, "unexpected firestore value", true},
      {"double_value: 1.5", Of({}), "double_value: 1.5"},
      {"double_value: 1.5", Of({{"other", five}}), "double_value: 1.5"},
      // The first key present wins, in a fixed order of the members.
      {"", Of({{"stringValue", DocumentValue{std::string("x")}}, {"int64Value", five}}),
       "int64_value: 5"},
      {"string_value: 'y'", Of({{"boolValue", DocumentValue::Boolean(true)}}), "bool_value: true"},
      // A scalar of the wrong kind reads as zero.
      {"", Of({{"doubleValue", DocumentValue::Integer(3)}}), "double_value: 0"},
      {"", Of({{"int64Value", DocumentValue{std::string("5")}}}), "int64_value: 0"},
      {"", Of({{"boolValue", five}}), "bool_value: false"},
      {"", Of({{"stringValue", five}}), "string_value: ''"},
      {"", Of({{"distributionValue", DocumentValue{}}}), "distribution_value {}"},
      // Distribution fields by exact name first, then ignoring case; numbers of either kind
      // when exact.
      {"",
       Of({{"distributionValue", Of({{"COUNT", DocumentValue::Integer(4)},
                                     {"count", five},
                                     {"Mean", DocumentValue::Integer(2)},
                                     {"sumofsquareddeviation", DocumentValue::Double(1)},
                                     {"nope", five}})}}),
       "distribution_value {count: 5 mean: 2 sum_of_squared_deviation: 1}"},
      {"", Of({{"distributionValue", Of({{"count", DocumentValue::Double(7)}})}}),
       "distribution_value {count: 7}"},
      {"int64_value: 1",
       Of({{"distributionValue", Of({{"count", DocumentValue{std::string("4")}}})}}),
       "error decoding TypedValue distribution: count: cannot read a string value as int64", true},
      {"", Of({{"distributionValue", Of({{"count", DocumentValue::Double(0.5)}})}}),
       "error decoding TypedValue distribution: count: the double 0.5 does not fit int64", true},
      {"", Of({{"distributionValue", Of({{"mean", DocumentValue::Integer(9007199254740993)}})}}),
       "error decoding TypedValue distribution: mean: the integer 9007199254740993 has no exact "
       "double",
       true},
      {"",
       Of({{"distributionValue",
            Of({{"bucketOptions", Of({{"linearBuckets", Of({{"width", five}})}})},
                {"bucketCounts", DocumentValue{DocumentValue::Array{five, DocumentValue{}}}},
                {"range", Of({{"max", five}})}})}}),
       "distribution_value {range {max: 5} bucket_options {linear_buckets {width: 5}} "
       "bucket_counts: [5, 0]}"},
      {"", Of({{"distributionValue", Of({{"bucketOptions", DocumentValue{std::string("x")}}})}}),
       "error decoding TypedValue distribution: bucketOptions: unexpected firestore value", true},
  };
  for (const DecodeCase& c : cases) {
    TypedValue value = Parse<TypedValue>(c.before);
    auto err = DecodeFirestore(value, c.document);
    if (c.fails) {
      ASSERT_TRUE(err.has_value()) << c.after;
      // The whole text is compared, so the path of the failing field, such as "count: " after the
      // distribution prefix, is part of what callers can rely on.
      EXPECT_EQ(err->Text(), c.after);
      // A failed decode must leave the value as it was: the row that starts with int64_value 1
      // still holds 1 after its distribution is refused.
      EXPECT_TRUE(
          google::protobuf::util::MessageDifferencer::Equals(value, Parse<TypedValue>(c.before)));
    } else {
      ASSERT_FALSE(err.has_value()) << err->Text();
      EXPECT_TRUE(
          google::protobuf::util::MessageDifferencer::Equals(value, Parse<TypedValue>(c.after)))
          << c.after << " got " << value.ShortDebugString();
    }
  }
}

TEST(TypedValueTest, LargeArraysDecodeInOnePass) {
  // 1 << 20 is 1048576 elements. Work that grew with the square of that would take about 10^12
  // steps and show as a very long run; the checks themselves cover only success and the element
  // count.
  DocumentValue::Array counts(1 << 20, DocumentValue::Integer(1));
  TypedValue value;
  ASSERT_FALSE(
      DecodeFirestore(value, Of({{"distributionValue",
                                  Of({{"bucketCounts", DocumentValue{std::move(counts)}}})}}))
          .has_value());
  // The size is written out again because counts was moved into the document above and can no
  // longer be asked.
  EXPECT_EQ(value.distribution_value().bucket_counts_size(), 1 << 20);
}

}  // namespace
}  // namespace ovex::monitoring::v3
