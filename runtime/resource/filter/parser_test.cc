#include "runtime/resource/filter/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/utils/text.h"

namespace quarnel::filter {
namespace {

using namespace parser;  // NOLINT: the tree's types throughout

// The tree in a compact form that shows every member that is set: OR as " | ", AND as " & ",
// NOT as "!", numbers as "#text", strings quoted. A node with other than exactly one alternative
// set prints as "<bad>".
std::string Print(const Expression& e);

std::string Print(const Value& v) {
  const int set = v.null + v.boolean.has_value() + v.number.has_value() + v.string.has_value() +
                  v.map.has_value();
  if (set != 1) return "<bad>";
  if (v.null) return "null";
  if (v.boolean) return *v.boolean ? "true" : "false";
  if (v.number) return "#" + *v.number;
  if (v.string) return utils::GoQuote(*v.string);
  std::string out = "{";
  for (size_t i = 0; i < v.map->entries.size(); ++i) {
    out += (i ? "," : "") + Print(v.map->entries[i].key) + ":" + Print(v.map->entries[i].value);
  }
  return out + "}";
}

std::string Print(const Array& a) {
  std::string out = "[";
  for (size_t i = 0; i < a.size(); ++i) out += (i ? "," : "") + Print(a[i]);
  return out + "]";
}

std::string Print(const ConditionRHS& r) {
  const int set = r.compare.has_value() + r.is.has_value() + !r.in.empty() + !r.not_in.empty() +
                  r.contains.has_value() + r.like.has_value();
  if (set != 1) return "<bad>";
  if (r.compare) return r.compare->op + " " + Print(r.compare->value);
  if (r.is) {
    if (r.is->null == r.is->nan) return "<bad>";
    return std::string("IS ") + (r.is->not_ ? "NOT " : "") + (r.is->null ? "NULL" : "NAN");
  }
  if (!r.in.empty()) return "IN " + Print(r.in);
  if (!r.not_in.empty()) return "NOT IN " + Print(r.not_in);
  if (r.like) return "LIKE " + utils::GoQuote(*r.like);
  const Contains& c = *r.contains;
  if (c.value.has_value() + !c.any.empty() + !c.all.empty() != 1) return "<bad>";
  if (c.value) return "CONTAINS " + Print(*c.value);
  return std::string("CONTAINS ") + (c.any.empty() ? "ALL " + Print(c.all) : "ANY " + Print(c.any));
}

std::string Print(const Condition& c) {
  if ((c.not_ != nullptr) + (c.sub_expression != nullptr) + c.operand.has_value() != 1) {
    return "<bad>";
  }
  if (c.not_) return "!" + Print(*c.not_);
  if (c.sub_expression) return "(" + Print(*c.sub_expression) + ")";
  return c.operand->field_path + " " + Print(c.operand->rhs);
}

std::string Print(const Expression& e) {
  std::string out;
  for (size_t i = 0; i < e.And.size(); ++i) {
    if (i) out += " | ";
    if (e.And[i].Or.empty()) out += "<bad>";
    for (size_t j = 0; j < e.And[i].Or.size(); ++j) {
      out += (j ? " & " : "") + Print(e.And[i].Or[j]);
    }
  }
  return e.And.empty() ? "<bad>" : out;
}

// The printed tree, or "error: <message>".
std::string ParsePrinted(std::string_view text) {
  auto parsed = Parse(text);
  return parsed.ok() ? Print(*parsed) : "error: " + parsed.error().Text();
}

struct TreeCase {
  std::string text;
  std::string tree;
};

TEST(FilterParse, BuildsTheTree) {
  const std::vector<TreeCase> cases = {
      // AND written, implied or as "+"; OR as "|"; precedence and grouping.
      {"a = 1 b = 2", "a = #1 & b = #2"},
      {"a = 1 AND b = 2", "a = #1 & b = #2"},
      {"a = 1 + b = 2", "a = #1 & b = #2"},
      {"a = 1 | b = 2", "a = #1 | b = #2"},
      {"a = 1 or b = 2 and c = 3", "a = #1 | b = #2 & c = #3"},
      {"NOT a = 1 b = 2 OR c = 3", "!a = #1 & b = #2 | c = #3"},
      {"NOT (a = 1 OR b = 2) c = 3", "!(a = #1 | b = #2) & c = #3"},
      {"not NOT a = 1", "!!a = #1"},
      {"((a = 1))", "((a = #1))"},
      {"a = 1 AND NOT b = 2", "a = #1 & !b = #2"},
      // Keywords in any case.
      {"a is not null", "a IS NOT NULL"},
      {"a IS NaN", "a IS NAN"},
      {"a Is Not nan", "a IS NOT NAN"},
      {"a In [1]", "a IN [#1]"},
      {"tags HAS any (\"x\")", "tags CONTAINS ANY [\"x\"]"},
      {"tags contains All [1, 2]", "tags CONTAINS ALL [#1,#2]"},
      {"a = nUlL", "a = null"},
      {"a = True b = FALSE", "a = true & b = false"},
      // Operators; "==" is "=". A bad operator is caught after the grammar (see the errors).
      {"a == 5", "a = #5"},
      {"a != 1 b > 2 c >= 3 d < 4 e <= 5", "a != #1 & b > #2 & c >= #3 & d < #4 & e <= #5"},
      {"a=1", "a = #1"},
      {"a=-5", "a = #-5"},
      {"a>=.5e-3", "a >= #.5e-3"},
      // Value lists: parentheses and brackets give the same tree.
      {"a IN (1, 2)", "a IN [#1,#2]"},
      {"a IN [1, 2]", "a IN [#1,#2]"},
      {"a NOT IN [null, \"x\", true, {}]", "a NOT IN [null,\"x\",true,{}]"},
      // CONTAINS with and without VALUE.
      {"labels CONTAINS \"x\"", "labels CONTAINS \"x\""},
      {"labels CONTAINS VALUE \"x\"", "labels CONTAINS \"x\""},
      {"labels CONTAINS {\"k\": 1}", "labels CONTAINS {\"k\":#1}"},
      {"a LIKE \"x%\"", "a LIKE \"x%\""},
      // Maps: ":" and "," between entries are optional; maps nest; keys need not be strings.
      {"m = {\"k\": 1, \"j\" 2}", "m = {\"k\":#1,\"j\":#2}"},
      {"m = {}", "m = {}"},
      {"m = {1 {2: null} true: [}", "error"},  // "[" is no value
      {"m = {1 {2: null} true: \"x\"}", "m = {#1:{#2:null},true:\"x\"}"},
      // Numbers are kept as written, valid JSON or not.
      {"a = +5", "a = #+5"},
      {"a = 1.2.3", "a = #1.2.3"},
      {"a = 1E+5", "a = #1E+5"},
      {"a = 007", "a = #007"},
      // Field paths: backslash-dot, "-", "/" and "_" inside, keywords as paths.
      {"a.b\\.c = 1", "a.b.c = #1"},
      {"_a-b/c.d_2 = 1", "_a-b/c.d_2 = #1"},
      {"a-- = 1", "a-- = #1"},
      {"not in (1)", "not IN [#1]"},
      {"or = 1", "or = #1"},
      {"a = 1 or = 2", "a = #1 & or = #2"},
      {"a = 1 NOT IN (1)", "a = #1 & NOT IN [#1]"},
      {"null IS NULL", "null IS NULL"},
      // Comments and whitespace.
      {"a = 1 -- note", "a = #1"},
      {"a = 1--note\r\n\tb = 2", "a = #1 & b = #2"},
      {"-- first\na = 1 -- second\n-- third", "a = #1"},
      // Strings: escapes, characters up to U+FFFF, keyword-like text stays a string.
      {R"(s = "x\"y")", R"(s = "x\"y")"},
      {R"(s = "\a\b\f\n\r\t\v\\")", R"(s = "\a\b\f\n\r\t\v\\")"},
      {R"(s = "\x41\101\u00e9\U0001F600")", "s = \"AAé😀\""},
      {R"(s = "\xff\377")", "s = \"ÿÿ\""},
      {R"(s = "\x00")", R"(s = "\x00")"},
      {"s = \"é中\xef\xbf\xbd\"", "s = \"é中\xef\xbf\xbd\""},
      {"s = \"a\nb\"", R"(s = "a\nb")"},
      {R"(s = "NULL")", R"(s = "NULL")"},
      {R"(s = "")", R"(s = "")"},
  };
  for (const auto& c : cases) {
    const std::string got = ParsePrinted(c.text);
    if (c.tree == "error") {
      EXPECT_EQ(got.rfind("error: ", 0), 0u) << c.text << " -> " << got;
    } else {
      EXPECT_EQ(got, c.tree) << c.text;
    }
  }
}

struct ErrorCase {
  std::string text;
  std::string message;  // after the quoted text
};

TEST(FilterParse, ReportsFailures) {
  const std::vector<ErrorCase> cases = {
      // Nothing to parse.
      {"", "1:1: unexpected end of input (expected condition)"},
      {"  \n", "2:1: unexpected end of input (expected condition)"},
      {"-- only a comment", "1:18: unexpected end of input (expected condition)"},
      // Operators outside the six, reported once the rest has parsed.
      {"a => 5", "1:3: invalid operator: '=>', (expected: = | != | > | >= | < | <= )"},
      {"a = 1 b ! 5 c === 1", "1:9: invalid operator: '!', (expected: = | != | > | >= | < | <= )"},
      {"a => 5 )", "1:8: unexpected token \")\""},
      // Grammar.
      {"a IN ()", "1:7: unexpected token \")\" (expected value)"},
      {"a IN (1,)", "1:9: unexpected token \")\" (expected value)"},
      {"a IN (1]", "1:8: unexpected token \"]\" (expected \")\")"},
      {"a",
       "1:2: unexpected end of input (expected operator, IS, IN, NOT IN, CONTAINS, HAS or LIKE)"},
      {"a =", "1:4: unexpected end of input (expected value)"},
      {"a = b", "1:5: unexpected token \"b\" (expected value)"},
      {"a = 1\n  b =", "2:6: unexpected end of input (expected value)"},
      {"a IS", "1:5: unexpected end of input (expected NULL or NAN)"},
      {"a IS NOT foo", "1:10: unexpected token \"foo\" (expected NULL or NAN)"},
      {"a NOT x (1)", "1:7: unexpected token \"x\" (expected IN)"},
      {"a LIKE 5", "1:8: unexpected token \"5\" (expected string)"},
      {"a = 1 )", "1:7: unexpected token \")\""},
      {"(a = 1", "1:7: unexpected end of input (expected \")\")"},
      {"a = 1 AND", "1:10: unexpected end of input (expected condition)"},
      {"a = 1 OR", "1:9: unexpected end of input (expected condition)"},
      {"a = 1 and = 2", "1:11: unexpected token \"=\" (expected condition)"},
      {"\"a\" = 1", "1:1: unexpected token \"\\\"a\\\"\" (expected condition)"},
      {"m = {1:}", "1:8: unexpected token \"}\" (expected value)"},
      {"m = {1: 2", "1:10: unexpected end of input (expected \"}\")"},
      {"a = \"abc", "1:5: unexpected token \"\\\"\" (expected value)"},
      {"tags CONTAINS ANY", "1:18: unexpected end of input (expected \"(\" or \"[\")"},
      // Strings that do not unquote.
      {R"(a = "x\'y")", R"(1:5: invalid quoted string "\"x\\'y\"": invalid syntax)"},
      {R"(a = "\q")", R"(1:5: invalid quoted string "\"\\q\"": invalid syntax)"},
      {R"(a = "\x4")", R"(1:5: invalid quoted string "\"\\x4\"": invalid syntax)"},
      {R"(a = "\400")", R"(1:5: invalid quoted string "\"\\400\"": invalid syntax)"},
      {R"(a = "\18")", R"(1:5: invalid quoted string "\"\\18\"": invalid syntax)"},
      {R"(a = "\uD800")", R"(1:5: invalid quoted string "\"\\uD800\"": invalid syntax)"},
      {R"(a = "\U00110000")", R"(1:5: invalid quoted string "\"\\U00110000\"": invalid syntax)"},
      {R"(a = "\u12")", R"(1:5: invalid quoted string "\"\\u12\"": invalid syntax)"},
      // Characters no token takes: above U+FFFF anywhere, controls and non-ASCII outside strings,
      // bytes that are not UTF-8.
      {"a = \"x😀\"", "1:7: invalid character \"😀\" (U+1F600)"},
      {"a = 😀", "1:5: invalid character \"😀\" (U+1F600)"},
      {"a = 1 -- 😀", "1:10: invalid character \"😀\" (U+1F600)"},
      {"a = \"\\😀\"", "1:7: invalid character \"😀\" (U+1F600)"},
      {"é = 1", "1:1: invalid character \"é\" (U+00E9)"},
      {std::string("a = \0", 5), "1:5: invalid character \"\\x00\" (U+0000)"},
      {"a =\v1", "1:4: invalid character \"\\v\" (U+000B)"},
      {"a = \"\xff\"", "1:6: invalid UTF-8 byte 0xff"},
      {"a = \"\xed\xa0\x80\"", "1:6: invalid UTF-8 byte 0xed"},
      {"a\xc3", "1:2: invalid UTF-8 byte 0xc3"},
  };
  for (const auto& c : cases) {
    auto parsed = Parse(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text << " -> " << Print(*parsed);
    EXPECT_EQ(parsed.error().Text(), "error when parsing filter expression: \"" +
                                         utils::GoQuote(c.text) + "\": " + c.message)
        << c.text;
    EXPECT_FALSE(parsed.error().StatusCode().has_value());
  }
}

TEST(FilterParse, WrapsTheTextInGoQuotesBetweenQuotes) {
  auto parsed = Parse("a => \"q\"\n");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().Text(),
            R"(error when parsing filter expression: ""a => \"q\"\n"": 1:3: invalid operator: )"
            R"('=>', (expected: = | != | > | >= | < | <= ))");
}

// A failing alternative is dropped only when it took at most one token; past that the whole
// parse fails, even when a later alternative would have matched.
TEST(FilterParse, DropsAlternativesThatTookAtMostOneToken) {
  const std::vector<TreeCase> cases = {
      // "NOT" Condition fails after one token, so "not" is read as a field path.
      {"not = 1", "not = #1"},
      {"NOT IS NULL", "NOT IS NULL"},
      // IS NOT then neither NULL nor NAN: two tokens taken, no retry as NOT IN etc.
      {"a IS NOT IN (1)", "error"},
      // A repetition pass that fails after "AND" ends the list; the text left over fails.
      {"a = 1 AND IN (1)", "error"},
      {"a = 1 and in IN (1)", "a = #1 & in IN [#1]"},
      {"a = 1 AND = 2", "error"},
      // CONTAINS ANY without a list: ANY is then tried as a value and fails.
      {"t CONTAINS ANY 1", "error"},
      // Inside a map, an entry that fails after key and ":" is fatal.
      {"m = {\"a\": }", "error"},
      // A map entry without a value: the optional entries are dropped, then "}" is missing.
      {"m = {\"a\"}", "error"},
  };
  for (const auto& c : cases) {
    const std::string got = ParsePrinted(c.text);
    if (c.tree == "error") {
      EXPECT_EQ(got.rfind("error: ", 0), 0u) << c.text << " -> " << got;
    } else {
      EXPECT_EQ(got, c.tree) << c.text;
    }
  }
}

TEST(FilterParse, RefusesDeepNestingWithoutCrashing) {
  const auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const auto message = [](std::string_view text) {
    auto parsed = Parse(text);
    return parsed.ok() ? std::string("ok") : parsed.error().Text();
  };
  EXPECT_EQ(message(repeat("(", 100) + "a = 1" + repeat(")", 100)), "ok");
  EXPECT_EQ(message(repeat("NOT ", 100) + "a = 1"), "ok");
  EXPECT_EQ(message("a = " + repeat("{1:", 99) + "{}" + repeat("}", 99)), "ok");
  EXPECT_EQ(message(repeat("NOT (", 50) + "a = 1" + repeat(")", 50)), "ok");

  for (const std::string& text : {
           repeat("(", 101) + "a = 1" + repeat(")", 101),
           repeat("NOT ", 101) + "a = 1",
           "a = " + repeat("{1:", 100) + "{}" + repeat("}", 100),
           repeat("NOT (", 50) + "NOT a = 1" + repeat(")", 50),
           repeat("(", 200000),
           repeat("NOT ", 200000),
           "a IN (" + repeat("{", 200000),
       }) {
    EXPECT_NE(message(text).find("filter nested deeper than 100 levels"), std::string::npos)
        << text.substr(0, 40);
  }
}

TEST(FilterParse, HandlesLongFlatInput) {
  std::string text = "a = 1";
  for (int i = 0; i < 20000; ++i) text += " OR b IN (1, 2) c CONTAINS ANY [\"x\"]";
  auto parsed = Parse(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  EXPECT_EQ(parsed->And.size(), 20001u);
}

// x op v for real numbers.
bool Holds(std::string_view op, double x, double v) {
  if (op == Eq) return x == v;
  if (op == Neq) return x != v;
  if (op == Gt) return x > v;
  if (op == Gte) return x >= v;
  if (op == Lt) return x < v;
  return x <= v;
}

TEST(CompareOperators, ValidListInOrder) {
  EXPECT_EQ(
      std::vector<std::string_view>(ValidCompareOperators.begin(), ValidCompareOperators.end()),
      (std::vector<std::string_view>{"=", "!=", ">", ">=", "<", "<="}));
}

TEST(CompareOperators, MatchCompareResultReadsTheOperatorWithConditionValueOnTheRight) {
  // cmp compares the condition's value c with the record's value r; "a > 5" holds for a = 7.
  for (std::string_view op : ValidCompareOperators) {
    for (const auto& [c, r] : std::vector<std::pair<int, int>>{{5, 7}, {5, 5}, {7, 5}}) {
      const int cmp = c < r ? -1 : c == r ? 0 : 1;
      EXPECT_EQ(MatchCompareResult(op, cmp), Holds(op, r, c)) << r << " " << op << " " << c;
      EXPECT_EQ(MatchCompareResult(op, cmp * 42), Holds(op, r, c)) << "magnitude ignored";
    }
  }
  EXPECT_TRUE(MatchCompareResult(Gt, -1));  // 7 > 5
}

TEST(CompareOperatorsDeathTest, MatchCompareResultStopsOnAnUnknownOperator) {
  EXPECT_EXIT(MatchCompareResult("=>", 0), testing::ExitedWithCode(2), "Invalid compare operator");
  EXPECT_EXIT(MatchCompareResult("==", 0), testing::ExitedWithCode(2), "Invalid compare operator");
}

// Every one of the 108 cells, checked against what implication means: whether each x on a fine
// grid that has `x op a` also has `x refop b`.
TEST(CompareOperators, CompareSatisfiesMeansImplication) {
  const std::vector<std::pair<double, double>> ab = {{4, 5}, {5, 5}, {5, 4}};  // cmp -, 0, +
  int yes = 0;
  for (std::string_view refop : ValidCompareOperators) {
    for (std::string_view op : ValidCompareOperators) {
      for (size_t k = 0; k < ab.size(); ++k) {
        const auto [a, b] = ab[k];
        bool implies = true;
        for (double x = -10; x <= 20; x += 0.5) {
          if (Holds(op, x, a) && !Holds(refop, x, b)) implies = false;
        }
        const int cmp = static_cast<int>(k) - 1;
        EXPECT_EQ(CompareSatisfies(refop, op, cmp), implies)
            << "refop " << refop << " op " << op << " cmp " << cmp;
        EXPECT_EQ(CompareSatisfies(refop, op, cmp * 9), implies);
        yes += implies;
      }
    }
  }
  EXPECT_EQ(yes, 30);  // the number of "yes" cells in the reference table
}

TEST(CompareOperators, CompareSatisfiesSpotChecksAndUnknownOperators) {
  EXPECT_TRUE(CompareSatisfies(">", ">", 0));    // x > 5 implies x > 5
  EXPECT_TRUE(CompareSatisfies(">", ">", 2));    // x > 7 implies x > 5
  EXPECT_FALSE(CompareSatisfies(">", ">", -2));  // x > 3 does not imply x > 5
  EXPECT_TRUE(CompareSatisfies("!=", "<", 0));
  EXPECT_FALSE(CompareSatisfies("=", "!=", 0));
  EXPECT_FALSE(CompareSatisfies("==", "=", 0));
  EXPECT_FALSE(CompareSatisfies("=", "=>", 0));
}

struct JsonCase {
  std::string text;
  std::string json;  // or "error: <part of the message>"
};

TEST(FilterJson, RightHandSides) {
  const std::vector<JsonCase> cases = {
      {"a = 1", "1"},
      {"a = -1.5e3", "-1.5e3"},
      {"a = 1E+5", "1E+5"},
      {"a = null", "null"},
      {"a = TRUE", "true"},
      {"a = false", "false"},
      {R"(a = "x\"y\\z")", R"("x\"y\\z")"},
      {R"(a = "\n\r\t\x01\x7f é")", "\"\\n\\r\\t\\u0001\x7f é\""},
      {R"(a = "<&>")", R"("<&>")"},
      {"a IN (1, \"b\", null)", R"([1,"b",null])"},
      {"a NOT IN [true]", "[true]"},
      {R"(a LIKE "x%\"")", R"("x%\"")"},
      {"a CONTAINS ANY (1, 2)", "[1,2]"},
      {"a CONTAINS ALL [\"x\"]", R"(["x"])"},
      {"a CONTAINS 3", "3"},
      {"a CONTAINS VALUE {}", "{}"},
      {"a IS NULL", "null"},
      {"a IS NOT NAN", "null"},
      {R"(m = {"k": 1, "j" 2})", R"({"k":1,"j":2})"},
      {R"(m = {"k": {"j": [}})", "error:"},  // does not parse; see below for JSON failures
      {R"(m = {"k": {"j": null}, "l": "v"})", R"({"k":{"j":null},"l":"v"})"},
      // Numbers: any size and form JSON takes; the others fail.
      {"a = 1e400", "1e400"},
      {"a = -0.0e-0", "-0.0e-0"},
      {"a = 123456789012345678901234567890", "123456789012345678901234567890"},
      {"a = +5", "error: invalid JSON +5: invalid character '+' looking for beginning of value"},
      {"a = -.", "error: invalid JSON -.: invalid character '.' in numeric literal"},
      {"a = 00", "error: invalid JSON 00: invalid character '0' after top-level value"},
      {"a = 1.", "error: invalid JSON 1.: unexpected end of JSON input"},
      {"a = .5", "error: invalid JSON .5"},
      {"a = -.5", "error: invalid JSON -.5"},
      {"a = 5.", "error: invalid JSON 5."},
      {"a = 1.2.3", "error: invalid JSON 1.2.3"},
      {"a = 01", "error: invalid JSON 01"},
      {"a = .", "error: invalid JSON ."},
      {"a IN (1, +2)", "error: invalid JSON [1,+2]"},
      // Map keys must be strings.
      {"m = {1: 2}",
       "error: invalid JSON {1:2}: invalid character '1' looking for beginning of object key "
       "string"},
      {"m = {\"a\": {true: 2}}", "error: invalid JSON {\"a\":{true:2}}"},
      {"m = {null: 2}", "error: invalid JSON {null:2}"},
  };
  for (const auto& c : cases) {
    auto parsed = Parse(c.text);
    if (!parsed.ok()) {
      EXPECT_EQ(c.json, "error:") << c.text << ": " << parsed.error().Text();
      continue;
    }
    auto json = JSONValue(parsed->And.at(0).Or.at(0).operand->rhs);
    if (c.json.rfind("error:", 0) == 0) {
      ASSERT_FALSE(json.ok()) << c.text << " -> " << *json;
      EXPECT_EQ(json.error().Text().rfind(c.json.substr(7), 0), 0u) << json.error().Text();
    } else {
      ASSERT_TRUE(json.ok()) << c.text << ": " << json.error().Text();
      EXPECT_EQ(*json, c.json) << c.text;
    }
  }
}

TEST(FilterJson, MarshalJSONOfBuiltValues) {
  Value number;
  number.number = "+5";
  EXPECT_EQ(*MarshalJSON(number), "+5");  // as written; only JSONValue checks it

  Value bad_utf8;
  bad_utf8.string = "a\xff";
  EXPECT_EQ(*MarshalJSON(bad_utf8), "\"a\\ufffd\"");

  Value empty;
  EXPECT_EQ(MarshalJSON(empty).error().Text(),
            "primitive value contains none of Null, Boolean, Number nor String");

  Value map;
  map.map.emplace();
  map.map->entries.push_back({Value{}, number});
  EXPECT_EQ(MarshalJSON(map).error().Text(),
            "error marshaling map key: primitive value contains none of Null, Boolean, Number nor "
            "String");
  map.map->entries[0] = MapEntry{bad_utf8, Value{}};
  EXPECT_EQ(MarshalJSON(map).error().Text(),
            "error marshaling map value: primitive value contains none of Null, Boolean, Number "
            "nor String");

  ConditionRHS rhs;
  rhs.compare.emplace();
  rhs.compare->value = map;
  EXPECT_FALSE(JSONValue(rhs).ok());
  EXPECT_FALSE(JSONValue(ConditionRHS{}).ok());
}

TEST(FilterContains, TypesAndArrays) {
  struct Case {
    std::string text;
    ContainsType type;
    std::string name;
    size_t array_size;  // 0: no array
  };
  const std::vector<Case> cases = {
      {"t CONTAINS 1", ContainsType::kValue, "VALUE", 0},
      {"t HAS value [", ContainsType::kNone, "", 0},  // does not parse
      {"t CONTAINS ANY (1, 2)", ContainsType::kAny, "ANY", 2},
      {"t CONTAINS ALL [1]", ContainsType::kAll, "ALL", 1},
  };
  for (const auto& c : cases) {
    auto parsed = Parse(c.text);
    if (c.type == ContainsType::kNone) {
      EXPECT_FALSE(parsed.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
    const Contains& contains = *parsed->And[0].Or[0].operand->rhs.contains;
    EXPECT_EQ(ContainsTypeFromParser(contains), c.type) << c.text;
    EXPECT_EQ(ContainsTypeString(c.type), c.name);
    if (c.array_size > 0) {
      EXPECT_EQ(GetArray(contains).size(), c.array_size) << c.text;
    }
  }
  EXPECT_EQ(static_cast<int>(ContainsType::kValue), 1);
  EXPECT_EQ(static_cast<int>(ContainsType::kAny), 2);
  EXPECT_EQ(static_cast<int>(ContainsType::kAll), 3);
}

TEST(FilterContainsDeathTest, ImpossibleStatesStop) {
  EXPECT_EXIT(ContainsTypeFromParser(Contains{}), testing::ExitedWithCode(2),
              "empty filter parser contains");
  EXPECT_EXIT(GetArray(Contains{}), testing::ExitedWithCode(2), "neither");
  EXPECT_EXIT(ContainsTypeString(ContainsType::kNone), testing::ExitedWithCode(2), "");
  EXPECT_EXIT(ContainsTypeString(static_cast<ContainsType>(7)), testing::ExitedWithCode(2), "");
}

}  // namespace
}  // namespace quarnel::filter
