// YAML 1.2's own rules, apart from any parser.
#include "runtime/clipb/yaml_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quarnel::clipb {
namespace {

// What the core schema makes of a plain scalar's text, in the order a reader asks: null, a
// boolean, an integer, an infinity or not-a-number, a float; else the text stays text (nullopt).
std::optional<std::string> CoreSchemaJson(std::string_view text) {
  if (IsYamlNull(text)) return "null";
  if (auto b = YamlBoolean(text)) return b;
  if (auto i = YamlInteger(text)) return i;
  if (auto n = YamlNonFinite(text)) return n;
  return YamlFloating(text);
}

TEST(YamlRulesTest, TheCoreSchemaTypesPlainScalars) {
  for (const auto& [text, json] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"", "null"},
           {"~", "null"},
           {"NULL", "null"},
           {"nULL", std::nullopt},
           {"True", "true"},
           {"yes", std::nullopt},
           {"007", "7"},
           {"-0", "-0"},
           {"+12", "12"},
           {"0o17", "15"},
           {"0x1F", "31"},
           {"-0x1F", std::nullopt},
           {"+0x1F", std::nullopt},
           {"+0o17", std::nullopt},
           {"0xFFFFFFFFFFFFFFFF", "18446744073709551615"},
           {"0x10000000000000000", std::nullopt},
           {"0b101", std::nullopt},
           {"+.INF", "\"Infinity\""},
           {"-.inf", "\"-Infinity\""},
           {".NaN", "\"NaN\""},
           {".5", "0.5"},
           {"-01.50e+3", "-1.50e+3"},
           {"1.", "1"},
           {".", std::nullopt},
           {"1e", std::nullopt},
           {"1_000", std::nullopt},
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(CoreSchemaJson(text), json);
  }
}

// Lines end at any of YAML's line breaks; columns count characters, not bytes.
TEST(YamlRulesTest, LinesAndColumnsNameOffsets) {
  struct Case {
    std::string text;
    size_t offset;
    std::string position;
  };
  for (const Case& c : std::vector<Case>{
           {"a: b\n", 3, "line 1, column 4"},
           {"a: b\nc: d", 6, "line 2, column 2"},
           {"\u00e9\u4e2d: x", 5, "line 1, column 3"},
           {"a\n\u00e9\u00e9x", 6, "line 2, column 3"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(YamlPosition(c.text, c.offset), c.position);
    const size_t comma = c.position.find(',');
    EXPECT_EQ(YamlOffset(c.text, std::stoi(c.position.substr(5, comma - 5)),
                         std::stoi(c.position.substr(comma + 9))),
              c.offset);
  }
  EXPECT_EQ(YamlOffset("a\r\nb\rc", 3, 1), 5u);
  EXPECT_EQ(YamlOffset("a: b", 9, 1), 4u);  // past the end
}

}  // namespace
}  // namespace quarnel::clipb
