// The depth every walk over a message keeps to, through what Anys hold, in each printer and in
// the comparison, and what those Anys may unpack to.
#include "runtime/object/nesting.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plexum/common/rpc/status.pb.h"
#include "runtime/object/json.h"
#include "runtime/object/protobuf_forms.h"
#include "testing/nested_any.h"

namespace quarnel::object {
namespace {

using ovex::rpc::Status;

// A Status whose first detail packs a Status, and so on, `levels` Statuses below the first: two
// levels each, the Any and the Status in it. The innermost one holds `code`.
Status StatusChain(int levels, int code) {
  Status s;
  s.set_code(code);
  for (int i = 0; i < levels; ++i) {
    Status outer;
    outer.add_details()->PackFrom(s);
    s = std::move(outer);
  }
  return s;
}

// A Status whose first detail is an Any packing an Any, `levels` Anys in all, the last packing a
// StringValue of `text`.
Status AnyChain(int levels, const std::string& text) {
  google::protobuf::StringValue leaf;
  leaf.set_value(text);
  Status s;
  EXPECT_TRUE(s.add_details()->ParseFromString(vantle::testing::NestedAny(levels, leaf)));
  return s;
}

TEST(NestingTest, WhatAnysHoldIsFollowedToTheBoundAndNoFurther) {
  struct Case {
    const char* what;
    Status message, other;  // `other` differs from `message` only at its innermost level
    int depth;              // the level the message is taken to lie at
    bool within;
    std::string refusal = "message nesting exceeds 100 levels";
  };
  const std::string mib(1 << 20, 'x');
  for (const Case& c : std::vector<Case>{
           // The innermost StringValue lies one level below the last Any.
           {"99 Anys", AnyChain(99, "a"), AnyChain(99, "b"), 0, true},
           {"99 Anys one level down", AnyChain(99, "a"), AnyChain(99, "b"), 1, false},
           {"100 Anys", AnyChain(100, "a"), AnyChain(100, "b"), 0, false},
           {"20 000 Anys", AnyChain(20000, "a"), AnyChain(20000, "b"), 0, false},
           // Types of the schemas in Anys: the Status of the 50th Any lies 100 levels down.
           {"50 packed Statuses", StatusChain(50, 1), StatusChain(50, 2), 0, true},
           {"51 packed Statuses", StatusChain(51, 1), StatusChain(51, 2), 0, false},
           // Each level unpacks about the whole message again: ten times its size at most.
           {"9 Anys of 1 MiB", AnyChain(9, mib), AnyChain(9, mib + "b"), 0, true},
           {"11 Anys of 1 MiB", AnyChain(11, mib), AnyChain(11, mib + "b"), 0, false,
            "the Any values of a message of 1049087 bytes unpack to more than 10490870 bytes"},
       }) {
    SCOPED_TRACE(c.what);
    auto check = CheckNesting(c.message, c.depth);
    EXPECT_EQ(!check, c.within);
    auto json = MessageToJson(c.message, c.depth);
    EXPECT_EQ(json.ok(), c.within);
    auto text = ShortUtf8Text(c.message, c.depth);
    EXPECT_EQ(text.ok(), c.within);
    if (!c.within) {
      EXPECT_EQ(check->Text(), c.refusal);
      EXPECT_EQ(json.error().Text(), c.refusal);
      EXPECT_EQ(text.error().Text(), c.refusal);
    }
    // A copy is equal and a change at the innermost level is seen, however deep: beyond the bound
    // the comparison is by bytes.
    const Status copy = c.message;
    EXPECT_TRUE(MessagesEqual(&c.message, &copy));
    EXPECT_FALSE(MessagesEqual(&c.message, &c.other));
  }
  // The debug text shows what an Any holds only when the message is within the bound.
  EXPECT_NE(ShortText(AnyChain(99, "a")).find("[type.googleapis.com/google.protobuf.StringValue]"),
            std::string::npos);
  EXPECT_EQ(
      ShortText(AnyChain(100, "a"))
          .rfind(R"(details { type_url: "type.googleapis.com/google.protobuf.Any" value: ")", 0),
      0u);
}

}  // namespace
}  // namespace quarnel::object
