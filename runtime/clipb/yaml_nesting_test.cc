// The nesting bound of YAML documents, on libyaml's events.
#include "runtime/clipb/yaml_nesting.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quarnel::clipb {
namespace {

// What the count makes of a text under a bound: "deeper", "within", or the error's text.
std::string Verdict(std::string_view text, int limit) {
  auto deeper = YamlNestsDeeper(text, limit);
  return deeper.ok() ? (*deeper ? "deeper" : "within") : deeper.error().Text();
}

// Every collection counts, block and flow alike, as the parser finds it: brackets in scalars and
// comments are text.
TEST(YamlNestingTest, CollectionsCountAsTheParserFindsThem) {
  struct Case {
    std::string text;
    int levels;              // the least bound the text keeps to
    std::string fault = "";  // the error one level below, where libyaml stops at a fault first
  };
  for (const Case& c : std::vector<Case>{
           {"[[]]", 2},
           {"[[[]]]", 3},
           {"[[[", 3},
           // libyaml holds back a collection's start while it may be a key, which a fault in the
           // next thousand characters stops.
           {"[[[[\"a", 4},
           {"{a: [b, {c: d}]}", 3},
           {"a: [[]]\nb: [[]]\n", 3},
           {"a:\t[[[", 4},
           {"\xef\xbb\xbf[[[", 3},
           {"a:\n  b:\n    c:\n      - [[x]]\n", 6},
           // Quoted scalars, their quotes doubled or escaped, in flow and block alike.
           {"a: \"[[[\"", 1},
           {"a: '[[['", 1},
           {"a: \"\\\"[[[\"", 1},
           {"a: 'it''s [[['", 1},
           {"[\"]]]\", '[[[', [[x]]]", 3},
           {"a: \"x\n  [[[\"\n", 1},
           // A quote inside a plain scalar opens nothing.
           {"[don't, \"[[[\"]", 1},
           {"[don't, [[x]]]", 3},
           {"- it's\n- [[[", 4},
           // Comments.
           {"# [[[\na: 1 # [[[\n", 1},
           {"[a, # [[[\n b]", 1},
           // Plain scalars on their lines and the lines that go on with them, also ones less
           // indented than the first (YAML asks only for more than the parent node).
           {"a: b[[[\n", 1},
           {"- x [[[\n", 1},
           {"a: b\n  [[[\n", 1},
           {"k:\n      word\n    [[[[\n", 1},
           // Block scalars, to the end of their lines; a sibling key after one in a list item.
           {"a: |\n  [[[\n", 1},
           {"a: >-\n  x\n\n  [[[\nb: 1\n", 1},
           {"a: |\n  x\nb: [[[\n", 4},
           {"a: |\r\n  [[[\r\nb: 1\r\n", 1},
           {"--- |\n [[[\n", 0},
           {"--- |\n x\n---\n[[[\n", 3},
           {"- key: |\n    t\n  o: [[[[]]]]\n", 6},
           {"- - word\n  - [[[[]]]]\n", 6},
           // Tags and anchors come before nodes, aliases are nodes.
           {"a: !!str \"[[[\"", 1},
           {"[&x \"[[[\", *x]", 1},
           {"a: &x [[[", 4},
           // Explicit keys in flow collections, as YAML writers write long keys and canonical
           // documents: their quoted text is text, whatever brackets, commas and quotes it holds.
           {"{? \"[[[[\" : v}", 1},
           {"{? \"a,\" : b, c: \"[[[[\"}", 1},
           {"{? \"]\" : v, b: [[[[]]]]}", 5},
           {"{? \"}\" : v, b: [[[[]]]]}", 5},
           {"--- !!map {\n  ? !!str \"a, [b\"\n  : !!seq [\n    !!str \"[[[[\",\n  ],\n}\n", 2},
           // NEL, U+2028 and U+2029 break no line in YAML 1.2: a comment or plain scalar goes on
           // past them.
           {"# note\u2028[[[[\n", 0},
           {"a: x\u0085[[[[\n", 1},
           {"[a\u2028#, [[[[]]]]]", 5},
           {"[a\u2029#, [[[[]]]]]", 5},
           {"[a\u0085#, [[[[]]]]]", 5},
           {"%YAML 1.2\n---\n# note\u2028[[[[\n", 0},
           // YAML 1.1 breaks lines there, and the reader's parser reads a document that names it
           // by its rules.
           {"%YAML 1.1\n---\n# note\u2028[[[[\n", 4},
           {"%YAML 1.1\n---\n[a\u2028#, [[[[]]]]]\n", 5},
           {"a: 1\n---\nb: [x]\n...\n%YAML 1.1\n---\n# note\u2029[[[[\n", 4},
           // Where libyaml stops at a fault it reads no further: the brackets after its last
           // event may nest. A line no more indented than its parent starts a node; a flow
           // collection's item takes a comma after it, a value a blank after its colon.
           {"a: b\n[[[\n", 4,
            "yaml: line 3, column 1: could not find expected ':' while scanning a simple key"},
           {"[a#[[[]", 4,
            "yaml: line 1, column 4: did not find expected ',' or ']' while parsing a flow "
            "sequence"},
           {"[a\u2028#[[[[\n]", 5,
            "yaml: line 1, column 5: did not find expected ',' or ']' while parsing a flow "
            "sequence"},
           {"[\"[[[[\", \"a", 5,
            "yaml: line 1, column 12: found unexpected end of stream while scanning a quoted "
            "scalar"},
           {"{a:[[]]}", 3,
            "yaml: line 1, column 3: found unexpected ':' while scanning a plain scalar"},
           // Also where YAML 1.2 reads on: a tab after an indicator, an empty key in a flow
           // mapping, a block scalar at the root whose lines start in the first column.
           {"- \ta\n- [[[[]]]]\n", 5,
            "yaml: line 1, column 3: found character that cannot start any token while scanning "
            "for the next token"},
           {"- \u00e9\u4e2d\n-\t[[]]\n", 3,
            "yaml: line 2, column 2: found character that cannot start any token while scanning "
            "for the next token"},
           {"{: v, b: [[[[]]]]}", 5,
            "yaml: line 1, column 2: did not find expected node content while parsing a flow node"},
           {"--- |\n[[[\n", 3, "yaml: line 2, column 1: did not find expected <document start>"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Verdict(c.text, c.levels), "within");
    if (c.levels > 0) {
      EXPECT_EQ(Verdict(c.text, c.levels - 1), c.fault.empty() ? "deeper" : c.fault);
    }
  }
}

}  // namespace
}  // namespace quarnel::clipb
