// The walks over a decoded answer read its maps where they lie: what each of them makes of a map
// of every kind of value, and that none of them leaves a copy of the map's entries behind.
#include "runtime/object/map_entries.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quarnel/gentest/fixture.pb.h"
#include "runtime/object/field_path.h"
#include "runtime/object/json.h"
#include "runtime/object/nesting.h"
#include "runtime/object/string_backed.h"
#include "schemas.h"

namespace quarnel::generated {
void RegisterGeneratorFixtures();
}

namespace quarnel::object {
namespace {

using quarnel::gentest::Shelf;

class MapEntriesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    quarnel::generated::RegisterAll();
    quarnel::generated::RegisterGeneratorFixtures();
  }
  // The shelf as an answer holds it: decoded from the wire, each map in protobuf's map alone.
  static Shelf Decoded(const std::string& text) {
    Shelf written, decoded;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &written)) << text;
    EXPECT_TRUE(decoded.ParseFromString(written.SerializeAsString()));
    return decoded;
  }
  static std::string Read(const Shelf& shelf, const char* path) {
    auto p = ParseFieldPath(*FindMessageInfo("quarnel.gentest.Shelf"), path);
    EXPECT_TRUE(p.ok()) << path;
    auto [value, present] = p->GetSingle(&shelf);
    return present ? value.DebugString() : "absent";
  }
};

TEST_F(MapEntriesTest, WalksReadEachMapWhereItLies) {
  const char* text = R"(
    labels {key: "b" value: "2"} labels {key: "a" value: "1"}
    colors {key: "x" value: RED} colors {key: "w" value: GREEN} colors {key: "u" value: 7}
    widgets {key: "k" value {name: "widgets/w" update_mask {paths: "items-by-key.k"}
                             labels {key: "z" value: "1"}}}
    widgets {key: "e" value {}}
    blobs {key: 10 value: "hi"} blobs {key: 9 value: "\001"})";
  struct Walk {
    const char* what;
    std::function<std::string(Shelf&)> run;
    std::string result;
  };
  for (const Walk& walk : std::vector<Walk>{
           // The mask in a map's value is checked and rewritten in place.
           {"the boundary walker",
            [](Shelf& s) {
              auto err = NormalizeStringBackedFields(s);
              return err ? err->Text() : s.widgets().at("k").update_mask().paths(0);
            },
            "items_by_key.k"},
           {"the nesting bound",
            [](Shelf& s) {
              auto err = CheckNesting(s, 0);
              return err ? err->Text() : "within";
            },
            "within"},
           // Keys sorted as texts, numbers as well; an enum's unknown number as a number. An
           // answer is printed once the walker has checked it.
           {"the JSON writer",
            [](Shelf& s) {
              if (auto err = NormalizeStringBackedFields(s)) return err->Text();
              auto json = MessageToJson(s);
              return json.ok() ? *json : json.error().Text();
            },
            R"({"labels":{"a":"1","b":"2"},"colors":{"u":7,"w":"GREEN","x":"RED"},)"
            R"("widgets":{"e":{},"k":{"name":"widgets/w","updateMask":"itemsByKey.k",)"
            R"("labels":{"z":"1"}}},"blobs":{"10":"aGk=","9":"AQ=="}})"},
           {"a path to a map of scalars", [](Shelf& s) { return Read(s, "labels"); },
            "map[a:1 b:2]"},
           {"a path to a map of enums", [](Shelf& s) { return Read(s, "colors"); },
            "map[u:7 w:GREEN x:RED]"},
           {"a path to a map of messages", [](Shelf& s) { return Read(s, "widgets"); },
            R"(map[e: k:name: "widgets/w" update_mask { paths: "items-by-key.k" } )"
            R"(labels { key: "z" value: "1" }])"},
           {"a path to one key", [](Shelf& s) { return Read(s, "widgets.k"); },
            R"(name: "widgets/w" update_mask { paths: "items-by-key.k" } )"
            R"(labels { key: "z" value: "1" })"},
           {"a path to a key it lacks", [](Shelf& s) { return Read(s, "labels.c"); }, "absent"},
       }) {
    SCOPED_TRACE(walk.what);
    Shelf shelf = Decoded(text);
    const size_t held = shelf.SpaceUsedLong();
    EXPECT_EQ(walk.run(shelf), walk.result);
    // Protobuf's list view of a map would hold a copy of every entry beside the map.
    EXPECT_EQ(shelf.SpaceUsedLong(), held);
  }
}

TEST_F(MapEntriesTest, AMapsValuesLieOneLevelBelowIt) {
  struct Case {
    int levels;     // of the innermost shelf, the outermost at level 0
    bool switches;  // whether it holds a switch (a message one level further down) or a label
    bool within;
  };
  for (const Case& c : std::vector<Case>{
           {100, false, true}, {101, false, false}, {99, true, true}, {100, true, false}}) {
    SCOPED_TRACE(std::to_string(c.levels) + (c.switches ? " and a switch" : " and a label"));
    Shelf shelf;
    Shelf* at = &shelf;
    for (int i = 0; i < c.levels; ++i) at = &(*at->mutable_shelves())["s"];
    if (c.switches) {
      (*at->mutable_switches())["a"].set_on(true);
    } else {
      (*at->mutable_labels())["a"] = "1";
    }
    const auto walked = NormalizeStringBackedFields(shelf);
    const auto checked = CheckNesting(shelf, 0);
    const auto json = MessageToJson(shelf);
    EXPECT_EQ(!walked, c.within);
    EXPECT_EQ(!checked, c.within);
    EXPECT_EQ(json.ok(), c.within);
    if (!c.within) {
      EXPECT_EQ(walked->Text(), "message nesting exceeds 100 levels");
      EXPECT_EQ(checked->Text(), "message nesting exceeds 100 levels");
      EXPECT_EQ(json.error().Text(), "message nesting exceeds 100 levels");
    }
  }
}

}  // namespace
}  // namespace quarnel::object
