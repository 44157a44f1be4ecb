// Directions, cursor values, page tokens, order-by texts, comparisons, sorting and pager defaults,
// told on the meta resources.
#include "runtime/resource/query/ordering.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plexum/common/types/meta.pb.h"
#include "plexum/meta/proto/v1alpha2/region.pb.h"
#include "plexum/meta/proto/v1alpha2/service.pb.h"
#include "runtime/resource/descriptor.h"
#include "runtime/utils/text.h"
#include "schemas.h"

namespace quarnel::resource {
namespace {

namespace pb = google::protobuf;
using ovex::meta::v1alpha2::Region;
using ovex::meta::v1alpha2::Service;
using utils::Base64Encode;

// Checks the ordering and paging code mostly through tables, where a row pairs an input with the
// expected result or the exact error text and one loop puts the rows through the same assertions.
// Failures go through ErrorOf and ExpectError, so parsers that answer a value and parsers that
// only answer an error are judged alike. The fixture registers the resource types once, because
// its descriptor accessors abort the run when a lookup finds nothing. The tests climb from words
// to cursor values, page tokens, orderings and finally whole queries, so a fault in a low layer
// tends to show in the later tests too. The last test runs its statements in child processes, as
// they end the program.
constexpr int kInvalidArgument = 3;

// The expected outcome of a parse: an empty message means success; a status code of 0 means a
// plain error without one.
struct Want {
  std::string message;
  // The default lets a row give only a message and still demand status 3. ExpectError looks at the
  // message first, so for an expected success the code plays no part and {} is enough.
  int code = kInvalidArgument;
};

// Returns void because ASSERT_TRUE leaves the function with a plain return. That return ends only
// this helper: the calling loop goes on with its remaining checks and rows. The context, usually
// the input text, is attached to failures so that the row can be found.
void ExpectError(const utils::MaybeError& err, const Want& want, const std::string& context) {
  SCOPED_TRACE(context);
  if (want.message.empty()) {
    // The streamed part runs only when the expectation fails, which is when err holds an error, so
    // an empty optional is not dereferenced here.
    EXPECT_FALSE(err.has_value()) << err->Text();
    return;
  }
  // Must be the fatal form: the checks after it dereference err.
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), want.message);
  if (want.code == 0) {
    EXPECT_FALSE(err->StatusCode().has_value());
  } else {
    // Compares the optional itself with the number, so an error without a status is reported as a
    // mismatch and nothing has to be unwrapped first.
    EXPECT_EQ(err->StatusCode(), want.code);
  }
}

// Drops the value of a Result and keeps its outcome, so that ExpectError can judge value-returning
// parsers too. The error is read only after ok() has ruled out success.
template <typename T>
utils::MaybeError ErrorOf(const utils::Result<T>& r) {
  if (r.ok()) return std::nullopt;
  return r.error();
}

class OrderingTest : public ::testing::Test {
 protected:
  // Runs once before the fixture's first test, not before each one. The accessors below depend on
  // it, so they may be called from tests but not from static initializers, which run earlier.
  static void SetUpTestSuite() { quarnel::generated::RegisterAll(); }

  static const Descriptor& ServiceType() {
    const Descriptor* d = DescriptorOf("ovex.meta.v1alpha2.Service");
    // Aborts where a test would use ASSERT: the function has to return a reference, so it can
    // neither leave with a plain return nor hand back a missing descriptor.
    if (d == nullptr) std::abort();
    return *d;
  }
  // Its pagers take 10 items by default, where other resources take 100.
  static const Descriptor& AdminAreaType() {
    const Descriptor* d = DescriptorOf("ovex.sentrel.v1alpha2.AdminArea");
    if (d == nullptr) std::abort();
    return *d;
  }
  static const Descriptor& RegionType() {
    const Descriptor* d = DescriptorOf("ovex.meta.v1alpha2.Region");
    if (d == nullptr) std::abort();
    return *d;
  }

  // Builds an ordering from text for tests whose subject lies elsewhere. A bad text is recorded as
  // a failure without stopping the test, and the ordering then comes back without keys, since a
  // failed parse stores nothing.
  static OrderBy Order(const Descriptor& type, const std::string& text) {
    OrderBy order(type);
    if (auto err = order.ParseProtoString(text)) ADD_FAILURE() << text << ": " << err->Text();
    return order;
  }

  // A Service; an empty name leaves the name unset.
  static std::shared_ptr<pb::Message> Svc(const std::string& name, const std::string& display) {
    auto s = std::make_shared<Service>();
    // The difference between unset and empty matters to the ordering: a name left unset is a
    // missing value, which sorts first in "asc" and last in "desc". The display name is set in any
    // case, so it always counts as present, even when empty.
    if (!name.empty()) s->set_name(name);
    s->set_display_name(display);
    return s;
  }

  static std::vector<std::string> Names(const std::vector<std::shared_ptr<pb::Message>>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) {
      // The cast is unchecked, so the list may hold only Services and nulls. A null prints as
      // "<null>" to keep it apart from a Service without a name, which prints as an empty string.
      out.push_back(m == nullptr ? "<null>" : static_cast<const Service&>(*m).name());
    }
    return out;
  }
};

TEST_F(OrderingTest, DirectionReaders) {
  using Reader = utils::Result<std::string> (*)(std::string_view);
  struct Case {
    // The three readers share one signature, so a function pointer per row lets a single loop
    // serve them. The rows also show that the error quotes the text as received, spaces included,
    // and not the trimmed form.
    Reader read;
    std::string text;
    std::string want;
    std::string error;
  };
  const Case cases[] = {
      {OrderDirectionFromString, " DESC ", "desc", ""},
      {OrderDirectionFromString, "Asc", "asc", ""},
      {OrderDirectionFromString, "\tasc\xC2\xA0", "asc", ""},  // Unicode space trimmed
      {OrderDirectionFromString, "descending", "",
       "invalid order by direction: 'descending', allowed values are: 'asc', 'desc'"},
      {OrderDirectionFromString, "", "",
       "invalid order by direction: '', allowed values are: 'asc', 'desc'"},
      {OrderDirectionFromString, "a sc", "",
       "invalid order by direction: 'a sc', allowed values are: 'asc', 'desc'"},
      {PageDirectionFromString, "R", "r", ""},
      {PageDirectionFromString, " l\n", "l", ""},
      {PageDirectionFromString, "x", "",
       "invalid page direction: 'x', allowed values are: 'l', 'r'"},
      {PageDirectionFromString, "left", "",
       "invalid page direction: 'left', allowed values are: 'l', 'r'"},
      {CursorInclusionFromString, "E", "e", ""},
      {CursorInclusionFromString, "\xE3\x80\x80i", "i", ""},  // U+3000
      {CursorInclusionFromString, " x ", "",
       "invalid cursor inclusion: ' x ', allowed values are: 'i', 'e'"},
      {CursorInclusionFromString, "\xC2", "",  // a cut UTF-8 sequence is not white space
       "invalid cursor inclusion: '\xC2', allowed values are: 'i', 'e'"},
  };
  for (const Case& c : cases) {
    auto got = c.read(c.text);
    ExpectError(ErrorOf(got), {c.error}, c.text);
    if (got.ok()) {
      EXPECT_EQ(got.value(), c.want) << c.text;
    }
  }
}

// These helpers compare exactly and do not lower or trim, unlike the readers: "L" is not left
// here, though PageDirectionFromString would turn it into "l". Text from outside should pass a
// reader first. For unknown words, reversing follows the fallback of the matching test, as with
// page directions: anything but "l" counts as right, so its reverse is "l".
TEST_F(OrderingTest, DirectionTests) {
  EXPECT_EQ(ReverseOrderDirection("asc"), "desc");
  EXPECT_EQ(ReverseOrderDirection("desc"), "asc");
  EXPECT_EQ(ReverseOrderDirection(""), "asc");
  EXPECT_TRUE(IsLeft("l"));
  EXPECT_FALSE(IsLeft("L"));
  EXPECT_TRUE(IsRight(""));
  EXPECT_TRUE(IsRight("r"));
  EXPECT_EQ(ReversePageDirection("l"), "r");
  EXPECT_EQ(ReversePageDirection(""), "l");
  EXPECT_TRUE(IsExclusive("e"));
  EXPECT_TRUE(IsInclusive(""));
  EXPECT_FALSE(IsInclusive("e"));
  EXPECT_EQ(ReverseCursorInclusion("e"), "i");
  EXPECT_EQ(ReverseCursorInclusion("x"), "e");
}

TEST_F(OrderingTest, OffsetValues) {
  struct Case {
    std::string text;
    int32_t want;
    std::string error;
  };
  // The number is read as 64 bits and then narrowed. 4294967297 is 2^32 + 1, so 1 remains;
  // 2147483648 is 2^31, which sets just the sign bit and gives -2147483648; the largest 64-bit
  // value has all low bits set and gives -1. One more than that no longer fits 64 bits and is an
  // error. White space is not trimmed here, so " 1" fails.
  const Case cases[] = {
      {"-5", -5, ""},
      {"+7", 7, ""},
      {"0", 0, ""},
      {"4294967297", 1, ""},  // low 32 bits
      {"2147483648", -2147483648, ""},
      {"9223372036854775807", -1, ""},
      {"-9223372036854775808", 0, ""},
      {"12a", 0,
       R"(Cannot parse 12a as Offset Cursor: strconv.ParseInt: parsing "12a": invalid syntax)"},
      {"", 0, R"(Cannot parse  as Offset Cursor: strconv.ParseInt: parsing "": invalid syntax)"},
      {"-", 0, R"(Cannot parse - as Offset Cursor: strconv.ParseInt: parsing "-": invalid syntax)"},
      {" 1", 0,
       R"(Cannot parse  1 as Offset Cursor: strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"9223372036854775808", 0,
       "Cannot parse 9223372036854775808 as Offset Cursor: strconv.ParseInt: parsing "
       "\"9223372036854775808\": value out of range"},
      {"-99999999999999999999", 0,
       "Cannot parse -99999999999999999999 as Offset Cursor: strconv.ParseInt: parsing "
       "\"-99999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    auto got = ParseOffsetCursorValue(c.text);
    ExpectError(ErrorOf(got), {c.error}, c.text);
    if (!got.ok()) continue;
    EXPECT_EQ(got->GetValueType(), "O");
    EXPECT_EQ(got->GetOffset(), c.want) << c.text;
    // Printing uses the narrowed number and not the text read, so "+7" prints as "7" and
    // "4294967297" as "1".
    EXPECT_EQ(got->String(), std::to_string(c.want));
  }
}

TEST_F(OrderingTest, OffsetMoves) {
  struct Case {
    int32_t from;
    std::string direction;
    int32_t by;
    int32_t forward;
    int32_t backward;
  };
  // From 10 by 25, left gives -15, which stops at 0, while the backward move gives 35. The floor
  // holds for moves to the right as well: -20 forward by 5 would be -15 and still gives 0. A
  // negative step turns the move around, so 5 forward by -10 also ends at 0 and backward gives 15.
  // Near the top, 2147483600 + 100 would pass the 32-bit range, so the sum has to be worked out in
  // something wider.
  const Case cases[] = {
      {10, "l", 25, 0, 35},
      {10, "r", 25, 35, 0},
      {10, "", 5, 15, 5},  // any direction but "l" goes right
      {0, "l", 0, 0, 0},
      {2147483600, "r", 100, 2147483647, 2147483500},  // stops at the 32-bit limit
      {-20, "r", 5, 0, 0},
      {5, "r", -10, 0, 15},
  };
  for (const Case& c : cases) {
    const CursorValue v = CursorValue::Offset(c.from);
    SCOPED_TRACE(std::to_string(c.from) + " " + c.direction + " " + std::to_string(c.by));
    EXPECT_EQ(v.MakeForwardValue(c.direction, c.by).GetOffset(), c.forward);
    EXPECT_EQ(v.MakeBackwardValue(c.direction, c.by).GetOffset(), c.backward);
  }
  // A value of another kind moves from 0.
  EXPECT_EQ(CursorValue::Custom({}).MakeForwardValue("r", 3).GetOffset(), 3);
}

TEST_F(OrderingTest, CustomValues) {
  const std::string k = Base64Encode("k"), v = Base64Encode("v");
  // The value holds the separators of both the parameter list and the page token. Base64 uses none
  // of ",", ":" and ".", so encoding each part keeps the later splitting unambiguous.
  const std::string a = Base64Encode("a"), b = Base64Encode("b,:.");
  struct Case {
    std::string text;
    CursorValue::Params want;
    std::string error;
  };
  // Each item must split into exactly two parts at ":", so a trailing comma fails through the
  // empty item behind it and a second ":" fails as well. The row with the items swapped expects
  // the same parameters, because they are kept in a map. Encoded "v" needs its padding: "dg"
  // without "==" is refused.
  const Case cases[] = {
      {k + ":" + v, {{"k", "v"}}, ""},
      {a + ":" + b + "," + k + ":" + v, {{"a", "b,:."}, {"k", "v"}}, ""},
      {k + ":" + v + "," + a + ":" + b, {{"a", "b,:."}, {"k", "v"}}, ""},
      {k + ":" + v + "," + k + ":" + a, {{"k", "a"}}, ""},  // later key wins
      {":", {{"", ""}}, ""},
      {"", {}, "CustomCursorValue must consist of key values separated by ':' got "},
      {k + ":" + v + ",", {}, "CustomCursorValue must consist of key values separated by ':' got "},
      {k + ":" + v + ":" + v,
       {},
       "CustomCursorValue must consist of key values separated by ':' got " + k + ":" + v + ":" +
           v},
      {"!!:" + v,
       {},
       "error decoding key while parsing custom cursor value, !! is not valid base64: illegal "
       "base64 data at input byte 0"},
      {k + ":dg",
       {},
       "error decoding key while parsing custom cursor value, dg is not valid base64: illegal "
       "base64 data at input byte 0"},
  };
  for (const Case& c : cases) {
    auto got = ParseCustomCursorValue(c.text);
    ExpectError(ErrorOf(got), {c.error}, c.text);
    if (!got.ok()) continue;
    EXPECT_EQ(got->GetValueType(), "C");
    EXPECT_EQ(got->GetParams(), c.want) << c.text;
    // The printed form reads back to the same parameters.
    auto again = ParseCustomCursorValue(got->String());
    if (c.want.empty()) continue;
    ASSERT_TRUE(again.ok()) << got->String();
    EXPECT_EQ(again->GetParams(), c.want);
  }
  EXPECT_EQ(CursorValue::Custom({}).String(), "");
}

TEST_F(OrderingTest, SnapshotValues) {
  Service s;
  s.set_name("services/a");
  s.set_display_name("A");
  s.add_all_versions("v1");
  const std::string text = Base64Encode(s.SerializeAsString());

  auto got = ParseSnapshotCursorValue(ServiceType(), text);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->GetValueType(), "S");
  ASSERT_NE(got->GetSnapshot(), nullptr);
  // Protobuf descriptors are compared by address, so the decoded resource must be built on the
  // generated Service type and not on a like-named type from another descriptor pool.
  EXPECT_EQ(got->GetSnapshot()->GetDescriptor(), Service::descriptor());
  // Messages have no equality operator, so their binary encodings are compared instead.
  EXPECT_EQ(got->GetSnapshot()->SerializeAsString(), s.SerializeAsString());
  EXPECT_EQ(got->String(), text);

  auto empty = ParseSnapshotCursorValue(ServiceType(), "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->String(), "");
  EXPECT_EQ(CursorValue::Snapshot(nullptr).String(), "");

  struct Case {
    std::string text;
    std::string error;
  };
  // The first two rows fail in Base64, the others in the protobuf decoding. In the last one the
  // length byte promises 5 bytes and only two follow. Its literal is split in two because a hex
  // escape takes in every hex digit after it, and "\x05ab" would be read as a single escape.
  const Case failures[] = {
      {"!!!!", "illegal base64 data at input byte 0"},
      {"QQ", "illegal base64 data at input byte 0"},
      {Base64Encode("\xff"), "cannot parse invalid wire-format data"},
      {Base64Encode("\x0a\x05"
                    "ab"),
       "cannot parse invalid wire-format data"},  // cut short
  };
  for (const Case& c : failures) {
    // The explicit 0 demands an error without a status code; offset and custom values fail with
    // status 3 instead.
    ExpectError(ErrorOf(ParseSnapshotCursorValue(ServiceType(), c.text)), {c.error, 0}, c.text);
  }
  // The embedded resource's names are checked as a decoded response's are.
  Service bad;
  bad.set_name("services/a/b");
  // Here both decodings succeed and the name check refuses the resource, having one segment more
  // than "services/a". This failure does carry a status code, unlike those in the table.
  ExpectError(
      ErrorOf(ParseSnapshotCursorValue(ServiceType(), Base64Encode(bad.SerializeAsString()))),
      {"unable to parse 'services/a/b' as Service name", 3}, "bad name");
}

TEST_F(OrderingTest, PageTokens) {
  Service snap;
  snap.set_name("services/s");
  const std::string snap_text = Base64Encode(snap.SerializeAsString());
  const std::string custom_text = Base64Encode("k") + ":" + Base64Encode("v");
  // Every case starts from the cursor l.i.O.7, to show what a failure leaves behind.
  struct Case {
    std::string text;
    Want error;
    std::string direction;
    std::string inclusion;
    std::string printed;
  };
  // The expected leftovers follow the reading order: direction, inclusion, value. "x.e.O.1" clears
  // the direction and stops, so the old "i" and 7 remain and ".i.O.7" is printed. An unknown type
  // letter fails before the value is touched, so "r.i.o.20" keeps offset 7 beside the new
  // direction. "r.e.O.12a" gets as far as the value and clears it, and a cursor without a value
  // prints nothing. Direction and inclusion go through the tolerant readers, whereas the type
  // letter must match exactly.
  const Case cases[] = {
      {"r.e.O.100", {}, "r", "e", "r.e.O.100"},
      {"R.I.O.20", {}, "r", "i", "r.i.O.20"},
      {" r . e\t.O.5", {}, "r", "e", "r.e.O.5"},
      {"l.e.C." + custom_text, {}, "l", "e", "l.e.C." + custom_text},
      {"r.i.S." + snap_text, {}, "r", "i", "r.i.S." + snap_text},
      {"r.i.O", {"invalid cursor format: 'r.i.O'"}, "l", "i", "l.i.O.7"},
      {"r.i.O.20.5", {"invalid cursor format: 'r.i.O.20.5'"}, "l", "i", "l.i.O.7"},
      {"", {"invalid cursor format: ''"}, "l", "i", "l.i.O.7"},
      {"r.i.o.20", {"invalid cursor value type: 'o'"}, "r", "i", "r.i.O.7"},
      {"r.e.X.1", {"invalid cursor value type: 'X'"}, "r", "e", "r.e.O.7"},
      {"r.e. O.1", {"invalid cursor value type: ' O'"}, "r", "e", "r.e.O.7"},
      {"x.e.O.1", {"invalid page direction: 'x', allowed values are: 'l', 'r'"}, "", "i", ".i.O.7"},
      {"l.x.O.20",
       {"invalid cursor inclusion: 'x', allowed values are: 'i', 'e'"},
       "l",
       "",
       "l..O.7"},
      {"r.e.O.12a",
       {R"(Cannot parse 12a as Offset Cursor: strconv.ParseInt: parsing "12a": invalid syntax)"},
       "r",
       "e",
       ""},
      {"r.e.C.",
       {"CustomCursorValue must consist of key values separated by ':' got "},
       "r",
       "e",
       ""},
      {"r.e.S.@@", {"illegal base64 data at input byte 0", 0}, "r", "e", ""},
  };
  for (const Case& c : cases) {
    PagerCursor cursor(ServiceType());
    ASSERT_FALSE(cursor.ParseProtoString("l.i.O.7").has_value());
    ExpectError(cursor.ParseProtoString(c.text), c.error, c.text);
    EXPECT_EQ(cursor.GetPageDirection(), c.direction) << c.text;
    EXPECT_EQ(cursor.GetInclusion(), c.inclusion) << c.text;
    EXPECT_EQ(cursor.ProtoString(), c.printed) << c.text;
    EXPECT_EQ(cursor.String(), c.printed) << c.text;
    // Emptiness depends on the value alone: after "r.e.O.12a" the cursor still holds "r" and "e"
    // and yet counts as empty.
    EXPECT_EQ(cursor.IsEmpty(), c.printed.empty()) << c.text;
  }
}

TEST_F(OrderingTest, PageTokenPrinting) {
  PagerCursor cursor(ServiceType());
  EXPECT_TRUE(cursor.IsEmpty());
  EXPECT_EQ(cursor.ProtoString(), "");
  cursor.SetPageDirection("r");
  EXPECT_EQ(cursor.ProtoString(), "");  // still no value
  // Starts afresh to drop the "r" set above; with it the next token would print as "r..O.20".
  // Parts never set print as empty text, and such a token cannot be parsed again, because the
  // direction reader refuses an empty word.
  cursor = PagerCursor(ServiceType());
  cursor.SetCursorValue(CursorValue::Offset(20));
  EXPECT_EQ(cursor.ProtoString(), "..O.20");
  cursor.SetCursorValue(std::nullopt);
  EXPECT_TRUE(cursor.IsEmpty());

  // Set from a flag exactly as parsed.
  ASSERT_FALSE(cursor.SetFromCliFlag("L.E.O.-3").has_value());
  EXPECT_EQ(cursor.String(), "l.e.O.-3");
}

TEST_F(OrderingTest, OrderByTexts) {
  // The expected path error is taken from the descriptor itself, so the test demands that the
  // ordering passes it on unchanged without fixing its wording here.
  auto path_error = ServiceType().ParseFieldPath("bogus");
  ASSERT_FALSE(path_error.ok());
  // An absent status becomes 0, which is how Want asks for an error without one.
  const Want bad_path{path_error.error().Message(), path_error.error().StatusCode().value_or(0)};
  const auto spec = [](const std::string& piece) {
    return Want{"string '" + piece + "' doesn't parse as order by query specifier"};
  };
  const auto dir = [](const std::string& word) {
    return Want{"invalid order by direction: '" + word + "', allowed values are: 'asc', 'desc'"};
  };
  // Each case starts from "display_name desc", to show that a failure leaves it.
  struct Case {
    std::string text;
    Want error;
    std::string printed;
  };
  // Splitting at commas comes first, so an error quotes its piece untrimmed, as in " display_name
  // asc x". Within a piece the word count is checked before the direction and the direction before
  // the path. "name,bogus desc" shows that a good first piece is not stored when a later one
  // fails. Paths print in their declared form, so displayName comes back as display_name.
  const Case cases[] = {
      {"name", {}, "name asc"},
      {"name desc,display_name", {}, "name desc,display_name asc"},
      {"name  DESC", {}, "name desc"},
      {" metadata.create_time\tdesc ,displayName",
       {},
       "metadata.create_time desc,display_name asc"},
      {"name,name desc", {}, "name asc,name desc"},
      {"", spec(""), "display_name desc"},
      {"name,", spec(""), "display_name desc"},
      {",name", spec(""), "display_name desc"},
      {"  ", spec("  "), "display_name desc"},
      {"name asc extra", spec("name asc extra"), "display_name desc"},
      {"name, display_name asc x", spec(" display_name asc x"), "display_name desc"},
      {"name descending", dir("descending"), "display_name desc"},
      {"bogus sideways", dir("sideways"), "display_name desc"},  // direction read first
      {"bogus", bad_path, "display_name desc"},
      {"name,bogus desc", bad_path, "display_name desc"},
  };
  for (const Case& c : cases) {
    OrderBy order = Order(ServiceType(), "display_name desc");
    ExpectError(order.ParseProtoString(c.text), c.error, c.text);
    EXPECT_EQ(order.ProtoString(), c.printed) << c.text;
    EXPECT_EQ(order.String(), c.printed) << c.text;
  }

  OrderBy empty(ServiceType());
  EXPECT_EQ(empty.String(), "");

  // A flag value is one piece, appended.
  OrderBy flags = Order(ServiceType(), "name desc");
  // The comma is not a separator here: the piece splits at the space into the path "name" and the
  // direction "asc,display_name", which is refused. The final text shows that the failed call
  // appended nothing.
  ExpectError(flags.SetFromCliFlag("name asc,display_name"), dir("asc,display_name"), "flag");
  ExpectError(flags.SetFromCliFlag("display_name"), {}, "flag");
  EXPECT_EQ(flags.String(), "name desc,display_name asc");
}

TEST_F(OrderingTest, CompareServices) {
  using Make = std::function<std::shared_ptr<Service>()>;
  // Gives a factory instead of a message, so each row describes its resource in one expression and
  // builds it when the loop runs. The fill function is captured by copy because the factory
  // outlives this call.
  const auto svc = [](std::function<void(Service&)> fill) -> Make {
    return [fill] {
      auto s = std::make_shared<Service>();
      fill(*s);
      return s;
    };
  };
  const Make none = [] { return std::shared_ptr<Service>(); };
  const auto named = [&](const std::string& n) { return svc([n](Service& s) { s.set_name(n); }); };
  const auto shown = [&](const std::string& d) {
    return svc([d](Service& s) { s.set_display_name(d); });
  };
  const auto created = [&](int64_t seconds) {
    return svc([seconds](Service& s) {
      s.mutable_metadata()->mutable_create_time()->set_seconds(seconds);
    });
  };
  const auto versions = [&](std::vector<std::string> v) {
    return svc([v](Service& s) {
      for (const auto& x : v) s.add_all_versions(x);
    });
  };
  const auto both = [&](const std::string& d, const std::string& n) {
    return svc([d, n](Service& s) {
      s.set_display_name(d);
      s.set_name(n);
    });
  };
  struct Case {
    std::string order;
    Make left;
    Make right;
    int want;  // sign
  };
  // Presence is settled before values: an empty list or an unset message sorts ahead of a filled
  // one in "asc", although two filled ones give 0. For "display_name,name desc" with equal display
  // names the first key gives 0 and the second decides: descending puts services/b first, hence 1
  // for services/a on the left.
  const Case cases[] = {
      {"display_name", shown("a"), shown("b"), -1},
      {"display_name desc", shown("a"), shown("b"), 1},
      {"display_name", shown("a"), shown("a"), 0},
      {"display_name", shown(""), shown("a"), -1},  // an empty string is a present value
      {"name", svc([](Service&) {}), svc([](Service&) {}), 0},  // both unset
      {"name", svc([](Service&) {}), named("services/a"), -1},
      {"name desc", svc([](Service&) {}), named("services/a"), 1},
      {"name", named("services/a"), svc([](Service&) {}), 1},
      {"name", named("services/b"), named("services/a"), 1},
      {"metadata.create_time", created(5), created(9), -1},
      {"metadata.create_time desc", created(5), created(9), 1},
      {"metadata", created(5), created(9), 0},  // whole messages do not compare
      {"metadata", svc([](Service&) {}), created(9), -1},
      {"metadata desc", svc([](Service&) {}), created(9), 1},
      {"all_versions", versions({"a"}), versions({"b"}), 0},
      {"all_versions", versions({}), versions({"b"}), -1},
      {"all_versions desc", versions({}), versions({"b"}), 1},
      {"display_name", none, shown(""), -1},  // a missing resource has no value
      {"display_name desc", none, shown(""), 1},
      {"display_name", none, none, 0},
      {"display_name,name desc", both("x", "services/a"), both("x", "services/b"), 1},
      {"display_name desc,name desc", both("a", "services/a"), both("b", "services/b"), 1},
      {"", shown("a"), shown("b"), 0},
  };
  for (const Case& c : cases) {
    OrderBy order(ServiceType());
    // A row without keys keeps the fresh ordering, because the parser refuses an empty text.
    if (!c.order.empty()) order = Order(ServiceType(), c.order);
    const auto l = c.left(), r = c.right();
    const int got = order.Compare(l.get(), r.get());
    // Only the sign of a comparison is promised, so it is reduced to -1, 0 or 1 before the check.
    EXPECT_EQ((got > 0) - (got < 0), c.want) << c.order;
    // Swapping the sides must flip the sign, and 0 must stay 0. A sort needs this symmetry, also
    // for missing values and nulls.
    const int back = order.Compare(r.get(), l.get());
    EXPECT_EQ((back > 0) - (back < 0), -c.want) << c.order << " (swapped)";
  }
}

TEST_F(OrderingTest, CompareNestedRegionPaths) {
  // The bare region leaves its location, labels and scores unset, so each path tried on it breaks
  // off at a different kind of step: a message, a map key or a list.
  Region a, b, bare;
  a.mutable_location()->set_city("Berlin");
  b.mutable_location()->set_city("Paris");
  a.add_connectivity_scores()->set_score(1);
  b.add_connectivity_scores()->set_score(9);
  (*a.mutable_metadata()->mutable_labels())["env"] = "dev";
  (*b.mutable_metadata()->mutable_labels())["env"] = "prod";
  struct Case {
    std::string order;
    const Region* left;
    const Region* right;
    int want;
  };
  const Case cases[] = {
      {"location.city", &a, &b, -1},
      {"location.city desc", &a, &b, 1},
      {"location.city", &bare, &a, -1},
      {"metadata.labels.env", &a, &b, -1},
      {"metadata.labels.env", &bare, &a, -1},
      {"metadata.labels.env desc", &bare, &a, 1},
      {"connectivity_scores.score", &a, &b, 0},  // inside a list: no order between values
      {"connectivity_scores.score", &bare, &a, -1},
  };
  for (const Case& c : cases) {
    const OrderBy order = Order(RegionType(), c.order);
    // Takes the overload for references, which forwards the addresses to the pointer version.
    const int got = order.Compare(*c.left, *c.right);
    EXPECT_EQ((got > 0) - (got < 0), c.want) << c.order;
  }
}

TEST_F(OrderingTest, Sort) {
  std::vector<std::shared_ptr<pb::Message>> list = {
      Svc("services/c", "b"), Svc("services/a", "a"), nullptr,      Svc("", "b"),
      Svc("services/b", "a"), Svc("services/d", "b"), Svc("", "a"),
  };
  // No two items share both display name and name, so the result is fixed although equal items
  // have no guaranteed order. The null has no display name and comes first; then the "a" group
  // runs services/b, services/a and the unnamed one, since a missing name sorts last in "desc";
  // the "b" group follows the same way.
  Order(ServiceType(), "display_name,name desc").Sort(list);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"<null>", "services/b", "services/a", "",
                                                   "services/d", "services/c", ""}));

  // Starts from the sorted list. With both directions turned round the missing values change ends:
  // unnamed items now lead their groups and the null goes last.
  Order(ServiceType(), "display_name desc,name").Sort(list);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"", "services/c", "services/d", "", "services/a",
                                                   "services/b", "<null>"}));
}

TEST_F(OrderingTest, InsertSorted) {
  const OrderBy order = Order(ServiceType(), "display_name");
  std::vector<std::shared_ptr<pb::Message>> list;
  EXPECT_EQ(order.InsertSorted(list, Svc("services/m", "m")), 0u);
  EXPECT_EQ(order.InsertSorted(list, Svc("services/z", "z")), 1u);
  EXPECT_EQ(order.InsertSorted(list, Svc("services/a", "a")), 0u);
  // The list is a, m, z at this point. The new item goes behind the m it equals and before z, at
  // index 2; the next one lands behind both, at 3. Equal items therefore keep their order of
  // insertion.
  EXPECT_EQ(order.InsertSorted(list, Svc("services/m2", "m")), 2u);  // after its equal
  EXPECT_EQ(order.InsertSorted(list, Svc("services/m3", "m")), 3u);
  EXPECT_EQ(order.InsertSorted(list, nullptr), 0u);  // no value: first ascending
  EXPECT_EQ(Names(list), (std::vector<std::string>{"<null>", "services/a", "services/m",
                                                   "services/m2", "services/m3", "services/z"}));

  // Without keys every item compares equal and goes at the end.
  const OrderBy none(ServiceType());
  EXPECT_EQ(none.InsertSorted(list, Svc("services/0", "0")), 6u);
}

TEST_F(OrderingTest, FieldMaskOfOrdering) {
  const object::FieldMask mask =
      Order(ServiceType(), "name desc,metadata.create_time,name").GetFieldMask();
  EXPECT_FALSE(mask.is_absent());
  // The directions are dropped and the second "name" stays, so the mask mirrors the keys one to
  // one.
  EXPECT_EQ(mask.String(), "name, metadata.create_time, name");
  EXPECT_EQ(OrderBy(ServiceType()).GetFieldMask().PathsCount(), 0);
}

TEST_F(OrderingTest, MakePagerQuery) {
  struct Case {
    std::optional<std::string> order;  // nullopt: no ordering
    int64_t limit;
    std::string want_order;
    int64_t want_limit;
    // A reference, so a row names the registered descriptor itself; the address check in the loop
    // would fail on a copy. Rows that leave it out test the Service type.
    const Descriptor& type = ServiceType();
  };
  // The appended name key copies the direction of the last key, not the first: "display_name
  // desc,metadata.create_time" ends in "asc", so "name asc" follows. A name key in any position
  // prevents the addition, as in "name,display_name desc". Only a limit of 0 is replaced, by 100
  // or 10 depending on the type; 25 stays as given.
  const Case cases[] = {
      {std::nullopt, 0, "name asc", 100},
      {"display_name desc", 0, "display_name desc,name desc", 100},
      {"display_name desc,metadata.create_time", 0,
       "display_name desc,metadata.create_time asc,name asc", 100},
      {"name desc", 5, "name desc", 5},
      {"name,display_name desc", 5, "name asc,display_name desc", 5},
      {"", -3, "name asc", -3},  // an empty ordering; negative limits as they come
      {std::nullopt, 0, "name asc", 10, AdminAreaType()},
      {"display_name desc", 0, "display_name desc,name desc", 10, AdminAreaType()},
      {"hierarchy.country", 25, "hierarchy.country asc,name asc", 25, AdminAreaType()},
  };
  for (const Case& c : cases) {
    std::optional<OrderBy> order;
    if (c.order) {
      // An ordering cannot exist without its descriptor, so it is constructed in place before any
      // text is parsed into it.
      order.emplace(c.type);
      if (!c.order->empty()) order = Order(c.type, *c.order);
    }
    const std::string before = order ? order->String() : "";
    const PagerQuery q = MakePagerQuery(c.type, order ? &*order : nullptr, nullptr, c.limit, false);
    ASSERT_TRUE(q.GetOrderBy().has_value());
    EXPECT_EQ(q.GetOrderBy()->String(), c.want_order) << c.order.value_or("<none>");
    EXPECT_EQ(q.GetLimit(), c.want_limit);
    EXPECT_FALSE(q.GetCursor().has_value());
    EXPECT_FALSE(q.GetPeekForward());
    EXPECT_EQ(q.PageDirection(), "r");
    // Compares addresses: the query refers to the caller's descriptor, which must therefore
    // outlive it.
    EXPECT_EQ(&q.GetResourceDescriptor(), &c.type);
    if (order) {
      EXPECT_EQ(order->String(), before);  // the query holds its own copy
    }
  }

  // A type's default pager: no cursor, peeking forward, by name ascending, its default page size.
  const std::pair<const Descriptor*, int64_t> defaults[] = {{&ServiceType(), 100},
                                                            {&AdminAreaType(), 10}};
  for (const auto& [type, limit] : defaults) {
    const PagerQuery pager = NewResourcePager(*type);
    EXPECT_EQ(pager.GetOrderBy()->String(), "name asc");
    EXPECT_EQ(pager.GetLimit(), limit);
    EXPECT_FALSE(pager.GetCursor().has_value());
    EXPECT_TRUE(pager.GetPeekForward());
    EXPECT_EQ(&pager.GetResourceDescriptor(), type);
  }

  PagerCursor cursor(ServiceType());
  ASSERT_FALSE(cursor.ParseProtoString("l.e.O.40").has_value());
  PagerQuery q = MakePagerQuery(ServiceType(), nullptr, &cursor, 10, true);
  EXPECT_TRUE(q.GetPeekForward());
  EXPECT_EQ(q.PageDirection(), "l");
  q.SetPageDirection("r");
  // Only the direction changed; inclusion and offset are those of the parsed token.
  EXPECT_EQ(q.GetCursor()->ProtoString(), "r.e.O.40");
  q.SetCursor(std::nullopt);
  q.SetPageDirection("l");  // nothing to set without a cursor
  EXPECT_EQ(q.PageDirection(), "r");
}

TEST_F(OrderingTest, ForeignResourceStops) {
  const OrderBy order = Order(ServiceType(), "name");
  Region region;
  Service service;
  // The statement runs in a child process, which must exit with code 2 and write text matching the
  // pattern to standard error. The foreign resource stands on the right, so checking the left side
  // alone would not be enough.
  EXPECT_EXIT(order.Compare(service, region), ::testing::ExitedWithCode(2), "order by");
  PagerCursor cursor(ServiceType());
  // A snapshot value is made without a descriptor and accepts any message; the type is checked
  // when it is put into a cursor, which knows its resource type.
  EXPECT_EXIT(cursor.SetCursorValue(CursorValue::Snapshot(std::make_shared<Region>())),
              ::testing::ExitedWithCode(2), "cursor value");
}

}  // namespace
}  // namespace quarnel::resource
