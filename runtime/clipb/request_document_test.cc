// Request documents in YAML or JSON, read into request messages of the test schemas.
#include "runtime/clipb/request_document.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>

#include "quarnel/gentest/fixture.pb.h"
#include "runtime/clipb/yaml_nesting.h"
#include "runtime/object/json.h"
#include "runtime/object/message_info.h"
#include "runtime/object/protobuf_forms.h"
#include "runtime/utils/json_reader.h"
#include "runtime/utils/text.h"
#include "schemas.h"
#include "testing/end_with_test.h"

namespace quarnel::generated {
void RegisterGeneratorFixtures();
}

namespace quarnel::clipb {
namespace {

class RequestDocumentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    quarnel::generated::RegisterAll();
    quarnel::generated::RegisterGeneratorFixtures();
  }
};

TEST_F(RequestDocumentTest, YamlScalarsTakeTheCoreSchemasTypes) {
  for (const auto& [yaml, json] : std::vector<std::pair<std::string, std::string>>{
           {"{\"a\": [1, \"2\", true, null]}", R"({"a":[1,"2",true,null]})"},
           {"a: 010\nb: 0x1F\nc: 0o17\nd: -5\ne: +7", R"({"a":10,"b":31,"c":15,"d":-5,"e":7})"},
           // Only decimal integers take a sign.
           {"a: +0x10\nb: +0o7\nc: -0x10", R"({"a":"+0x10","b":"+0o7","c":"-0x10"})"},
           {"a: 1.5\nb: .5\nc: 1e3\nd: -.inf\ne: .nan\nf: 2.",
            "{\"a\":1.5,\"b\":0.5,\"c\":1e3,"
            "\"d\":\"-Infinity\",\"e\":\"NaN\","
            "\"f\":2}"},
           {"a: ~\nb:\nc: True\nd: yes\ne: '010'\nf: 1.2.3", R"({"a":null,"b":null,"c":true,)"
                                                             R"("d":"yes","e":"010","f":"1.2.3"})"},
           {"a: &x [1]\nb: *x\n3: c", R"({"a":[1],"b":[1],"3":"c"})"},
           {"- a\n- {b: \"q\\\"\"}", R"(["a",{"b":"q\""}])"},
       }) {
    auto converted = YamlToJson(yaml);
    ASSERT_TRUE(converted.ok()) << yaml << ": " << converted.error().Text();
    EXPECT_EQ(*converted, json) << yaml;
  }
}

// The JSON of a document that holds `value` under the key "a".
std::string Member(const std::string& value) { return "{\"a\":" + object::JsonString(value) + "}"; }

// The rules of YAML to the letter: what a lenient reader would take in silently is refused.
TEST_F(RequestDocumentTest, YamlIsReadByItsRulesToTheLetter) {
  using namespace std::string_literals;
  const auto NotAllowed = [](const std::string& code) {
    return "the character U+" + code +
           " is not allowed in YAML; write it as an escape in double quotes";
  };
  const std::string kEmptyItem =
      "a list item without a value, at its key's indentation, is not read; write null for an "
      "empty item";
  const std::string kEmptyBlock =
      "a block scalar without text, followed by a line no more indented than its parent, is not "
      "read; write \"\" for an empty text";
  struct Case {
    std::string yaml;
    std::string json;   // the conversion, when it succeeds
    std::string error;  // else the error's text
  };
  for (const Case& c : std::vector<Case>{
           // A quote left open, or closed on a line indented as a key, takes in no key.
           {"a: \"x\nb: 1\n", "", "yaml: line 1, column 4: wrongly indented double-quoted scalar"},
           {"a: 'x\nb: 1\n", "", "yaml: line 1, column 4: wrongly indented single-quoted scalar"},
           {"a: \"x\nb: y\"\n", "",
            "yaml: line 1, column 4: wrongly indented double-quoted scalar"},
           {"a: \"x\n  y\"\n", R"({"a":"x y"})", ""},
           {"a: [1,\n2]\n", "", "yaml: line 2, column 1: wrongly indented flow sequence"},
           // A tab before a block indicator in an explicit key is refused, and nothing of the
           // parser's is left in a state that ends the program.
           {"? \"\":\t?", "",
            "yaml: line 1, column 6: cannot use tab for indentation of block entry"},
           {"? a:\t- b\n", "",
            "yaml: line 1, column 5: cannot use tab for indentation of block entry"},
           {"k:\n  ? a:\t|\n    x\n", "",
            "yaml: line 2, column 7: cannot use tab for indentation of block entry"},
           {"a:\t|\n  x\n", R"({"a":"x\n"})", ""},
           // One document, and nothing after it.
           {"{\"a\": 1}, {\"b\": 2}", "", "yaml: line 1, column 9: missing document start"},
           {"{\"a\": 1}\n{\"b\": 2}\n", "", "yaml: line 2, column 1: missing document start"},
           {"a: 1\n---\nb: 2\n", "", "yaml: line 2, column 1: a second document in the input"},
           {"a: 1\n...\n", R"({"a":1})", ""},
           {"a: 1\na: 2\n", "", "yaml: the key \"a\" is given twice"},
           // Escapes as JSON writes them, surrogate pairs included.
           {"a: \"\\ud83d\\ude00 \\u00e9\"", "{\"a\":\"\U0001F600 \u00e9\"}", ""},
           {"a: \"\\ud83d\"", "",
            "yaml: line 1, column 5: double-quoted scalar has invalid UTF8 escape"},
           {"a: b\xff"
            "c\n",
            "", "line 1, column 5: the text is not valid UTF-8"},
           // Only the characters YAML allows stand in a document, wherever they are: in a
           // comment, a plain or block scalar, between keys. The parser would stop at a NUL as if
           // the document ended there. Escapes in double quotes still give any character.
           {"a: 1 # note\0 more\nb: 2\n"s, "", "yaml: line 1, column 12: " + NotAllowed("0000")},
           {"a: x\0y\n"s, "", "yaml: line 1, column 5: " + NotAllowed("0000")},
           {"a: |\n  x\0y\nb: 2\n"s, "", "yaml: line 2, column 4: " + NotAllowed("0000")},
           {"a: 1\n\0\nb: 2\n"s, "", "yaml: line 2, column 1: " + NotAllowed("0000")},
           {"a: x\x01y", "", "yaml: line 1, column 5: " + NotAllowed("0001")},
           {"a: 'x\x1b'", "", "yaml: line 1, column 6: " + NotAllowed("001B")},
           {"a:\n- \u00e9\x7f", "", "yaml: line 2, column 4: " + NotAllowed("007F")},
           {"a: \"\u0080\"", "", "yaml: line 1, column 5: " + NotAllowed("0080")},
           {"a: x\uffff", "", "yaml: line 1, column 5: " + NotAllowed("FFFF")},
           {"a: x\ufffe", "", "yaml: line 1, column 5: " + NotAllowed("FFFE")},
           {"a: x\u0085\u00a0\ufffd\U0010FFFF\t\r\n", Member("x\u0085\u00a0\ufffd\U0010FFFF"), ""},
           {R"(a: "\0\x01\e\x7f\x80\uFFFE\uffff")", Member("\0\x01\x1b\x7f\u0080\ufffe\uffff"s),
            ""},
           // Quoted scalars have the values YAML gives them, as writers fold long texts: quotes
           // doubled in a row, an escaped backslash before an escaped line break, beside
           // characters of several bytes.
           {"a: 'ab''''cd'", Member("ab''cd"), ""},
           {"a: '\u00e9''''\u00e9'", Member("\u00e9''\u00e9"), ""},
           {"a: \"X\\\\\\\n    Y\"", Member("X\\Y"), ""},
           {"a: \"\u4e2d\\\\\\\n  \u4e2d\"", Member("\u4e2d\\\u4e2d"), ""},
           {"a: \"C:\\\\Program Files\\\\\\\n  App\\\\\"", Member("C:\\Program Files\\App\\"), ""},
           // Escapes name characters, never bytes; a surrogate stands only in a pair.
           {R"(a: "\x80\xff\u00e9\U0001F600\N\_")",
            Member("\u0080\u00ff\u00e9\U0001F600\u0085\u00a0"), ""},
           {R"(a: "\udc00")", "",
            "yaml: line 1, column 5: double-quoted scalar has invalid UTF8 escape"},
           // The quoted scalars of YAML 1.2's own examples (2.17, 2.18, 5.13, 6.8, 7.4 to 7.9).
           {"unicode: \"Sosa did fine.\\u263A\"\n"
            "control: \"\\b1998\\t1999\\t2000\\n\"\n"
            "hex esc: \"\\x0d\\x0a is \\r\\n\"\n\n"
            "single: '\"Howdy!\" he cried.'\n"
            "quoted: ' # Not a ''comment''.'\n"
            "tie-fighter: '|\\-*-/|'\n",
            "{\"unicode\":\"Sosa did fine.\u263a\",\"control\":\"\\b1998\\t1999\\t2000\\n\","
            R"("hex esc":"\r\n is \r\n","single":"\"Howdy!\" he cried.",)"
            R"("quoted":" # Not a 'comment'.","tie-fighter":"|\\-*-/|"})",
            ""},
           {"plain:\n  This unquoted scalar\n  spans many lines.\n\n"
            "quoted: \"So does this\n  quoted scalar.\\n\"\n",
            R"({"plain":"This unquoted scalar spans many lines.",)"
            R"("quoted":"So does this quoted scalar.\n"})",
            ""},
           {"\"Fun with \\\\\n\\\" \\a \\b \\e \\f \\\n\\n \\r \\t \\v \\0 \\\n"
            "\\  \\_ \\N \\L \\P \\\n\\x41 \\u0041 \\U00000041\"\n",
            object::JsonString(std::string("Fun with \x5C \x22 \x07 \x08 \x1B \x0C \x0A \x0D \x09 "
                                           "\x0B ") +
                               '\0' + " \x20 \u00a0 \u0085 \u2028 \u2029 A A A"),
            ""},
           {"\"\n  foo \n \n  \t bar\n\n  baz\n\"\n", R"(" foo\nbar\nbaz ")", ""},
           {"\"implicit block key\" : [\n  \"implicit flow key\" : value,\n ]\n",
            R"({"implicit block key":[{"implicit flow key":"value"}]})", ""},
           {"\"folded \nto a space,\t\n \nto a line feed, or \t\\\n \\ \tnon-content\"\n",
            R"("folded to a space,\nto a line feed, or \t \tnon-content")", ""},
           {"\" 1st non-empty\n\n 2nd non-empty \n\t3rd non-empty \"\n",
            R"(" 1st non-empty\n2nd non-empty 3rd non-empty ")", ""},
           {"'here''s to \"quotes\"'\n", R"("here's to \"quotes\"")", ""},
           {"'implicit block key' : [\n  'implicit flow key' : value,\n ]\n",
            R"({"implicit block key":[{"implicit flow key":"value"}]})", ""},
           {"' 1st non-empty\n\n 2nd non-empty \n\t3rd non-empty '\n",
            R"(" 1st non-empty\n2nd non-empty 3rd non-empty ")", ""},
           // Block scalars too: an empty line before a more indented one in folded style, and
           // YAML 1.2's examples 8.1, 8.2, 8.4 to 8.10.
           {"a: >-\n  `\n\n   Z\n", Member("`\n\n Z"), ""},
           {"- | # Empty header\n literal\n- >1 # Indentation indicator\n  folded\n"
            "- |+ # Chomping indicator\n keep\n\n- >1- # Both indicators\n  strip\n",
            R"(["literal\n"," folded\n","keep\n\n"," strip"])", ""},
           {"- |\n detected\n- >\n \n  \n  # detected\n- |1\n  explicit\n- >\n \t\n detected\n",
            R"(["detected\n","\n\n# detected\n"," explicit\n","\t\ndetected\n"])", ""},
           {"strip: |-\n  text\nclip: |\n  text\nkeep: |+\n  text\n",
            R"({"strip":"text","clip":"text\n","keep":"text\n"})", ""},
           {" # Strip\n  # Comments:\nstrip: |-\n  # text\n  \n # Clip\n  # comments:\n\n"
            "clip: |\n  # text\n \n # Keep\n  # comments:\n\nkeep: |+\n  # text\n\n # Trail\n"
            "  # comments.\n",
            R"({"strip":"# text","clip":"# text\n","keep":"# text\n\n"})", ""},
           {"strip: >-\n\nclip: >\n\nkeep: |+\n\n", R"({"strip":"","clip":"","keep":"\n"})", ""},
           {"|\n literal\n \ttext\n\n", R"("literal\n\ttext\n")", ""},
           {"|\n \n  \n  literal\n   \n  \n  text\n\n # Comment\n", R"("\n\nliteral\n \n\ntext\n")",
            ""},
           {">\n folded\n text\n\n", R"("folded text\n")", ""},
           // A block scalar without text in a nested block ends where a line no more indented
           // than that block starts; the parser takes the line in as the scalar's text.
           {"a:\n  k0: |\n  k1: x\n", "", "yaml: line 2, column 7: " + kEmptyBlock},
           {"a:\n  - >-\n\n  - x\n", "", "yaml: line 2, column 5: " + kEmptyBlock},
           {"- k: |\n  x\n", "", "yaml: line 1, column 6: " + kEmptyBlock},
           {"a:\n  k0: |\nb: x\n", R"({"a":{"k0":""},"b":"x"})", ""},
           {"a:\n  b:\n    k0: |+\n\n  k1: x\n", R"({"a":{"b":{"k0":"\n"},"k1":"x"}})", ""},
           {"k0: |\nk1: x\n", R"({"k0":"","k1":"x"})", ""},
           // An empty list item at the indentation of its list's key is a null item in YAML; the
           // parser takes the next line for its value and fails there, or past the end.
           {"a:\n- x\n-\n", "", "yaml: line 3, column 1: " + kEmptyItem},
           {"a:\n  b:\n  -   # none\n  - x\nc: 1\n", "", "yaml: line 3, column 3: " + kEmptyItem},
           {"a:\n  - x\n  -\n", R"({"a":["x",null]})", ""},
           {"a:\n- x\n- ~\n", R"({"a":["x",null]})", ""},
           {"--- |\nroot\n", R"("root\n")", ""},
           {">\n\n folded\n line\n\n next\n line\n   * bullet\n\n   * list\n   * lines\n\n"
            " last\n line\n\n# Comment\n",
            R"("\nfolded line\nnext line\n  * bullet\n\n  * list\n  * lines\n\nlast line\n")", ""},
       }) {
    SCOPED_TRACE(c.yaml);
    auto converted = YamlToJson(c.yaml);
    EXPECT_EQ(converted.ok() ? *converted : converted.error().Text(),
              c.error.empty() ? c.json : c.error);
  }
}

// JSON has no number for an infinity or a not-a-number: a floating-point field takes the JSON
// mapping's texts for them, any other field refuses them as it refuses a number.
TEST_F(RequestDocumentTest, NonFiniteFloatsFitOnlyFloatingPointFields) {
  const google::protobuf::Descriptor* widget = quarnel::gentest::Widget::descriptor();
  for (const auto& [yaml, result] : std::vector<std::pair<std::string, std::string>>{
           {"ratio: .inf", R"({"ratio":"Infinity"})"},
           {"ratio: -.Inf", R"({"ratio":"-Infinity"})"},
           {"ratio: .NaN", R"({"ratio":"NaN"})"},
           {"ratio: '.inf'", R"({"ratio":".inf"})"},
           {"text: '.inf'", R"({"text":".inf"})"},
           {"text: .inf", "(text): invalid value .inf for type TYPE_STRING"},
           {"dhcp4: -.inf", "(dhcp4): invalid value -.inf for type TYPE_INT32"},
           {"wait: .nan",
            "(wait): invalid value .nan for type type.googleapis.com/google.protobuf.Duration"},
           {"items: [{name: a}, {name: .inf}]",
            "(items[1].name): invalid value .inf for type TYPE_STRING"},
           {"labels: {a: .inf}", R"((labels["a"]): invalid value .inf for type TYPE_STRING)"},
           // Nor has protobuf's reader a number past a double's range: the field that refuses it
           // is named, with the number as written.
           {"ratio: 1e400", "(ratio): invalid value 1e400 for type TYPE_DOUBLE"},
           {"ratio: -1.0E+400", "(ratio): invalid value -1.0E+400 for type TYPE_DOUBLE"},
           {"ratio: !!float 1e400", "(ratio): invalid value 1e400 for type TYPE_DOUBLE"},
           {"ratio: 1" + std::string(400, '0'),
            "(ratio): invalid value 1" + std::string(400, '0') + " for type TYPE_DOUBLE"},
           {"dhcp4: 1e400", "(dhcp4): invalid value 1e400 for type TYPE_INT32"},
           {"ratio: 1e-400", R"({"ratio":1e-400})"},  // taken as zero
           {"ratio: '1e400'", R"({"ratio":"1e400"})"},
           {"nothing: .inf", R"({"nothing":"Infinity"})"},  // the JSON reader refuses the member
       }) {
    SCOPED_TRACE(yaml);
    auto converted = YamlToJson(yaml, widget);
    EXPECT_EQ(converted.ok() ? *converted : converted.error().Text(), result);
  }
}

// A tag of YAML's core schema gives its value whatever the scalar's style; the JSON mapping writes
// bytes in base64 and takes the texts of an infinity or a not-a-number in floating-point fields
// only.
TEST_F(RequestDocumentTest, TaggedScalarsTakeTheValueOfTheirTag) {
  const google::protobuf::Descriptor* widget = quarnel::gentest::Widget::descriptor();
  const google::protobuf::Descriptor* probe = quarnel::gentest::Probe::descriptor();
  struct Case {
    const google::protobuf::Descriptor* type;
    std::string yaml;
    std::string result;  // the JSON, or the error's text
  };
  for (const Case& c : std::vector<Case>{
           {probe, "count: !!int 0x10", R"({"count":16})"},
           {probe, "count: !!int '-12'", R"({"count":-12})"},
           {probe, "count: !<tag:yaml.org,2002:int> 0o17", R"({"count":15})"},
           {widget, "ratio: !!float .inf", R"({"ratio":"Infinity"})"},
           {widget, "ratio: !!float .NaN", R"({"ratio":"NaN"})"},
           {widget, "ratio: !!float \"1\"", R"({"ratio":1})"},
           {widget, "text: !!float .inf", "(text): invalid value .inf for type TYPE_STRING"},
           {probe, "displayName: !!null", R"({"displayName":null})"},
           {probe, "displayName: !!null ~", R"({"displayName":null})"},
           {probe, "displayName: !!str 010", R"({"displayName":"010"})"},
           {probe, "displayName: ! 010", R"({"displayName":"010"})"},
           {widget, "tags: !!seq [!!str true, !!str null, !!bool 'TRUE']",
            R"({"tags":["true","null",true]})"},
           {widget, "items: [!!map {name: a}]", R"({"items":[{"name":"a"}]})"},
           {widget, "blob: !!binary |\n  QUJD\n  REVG\n", R"({"blob":"QUJDREVG"})"},
           {widget, "blob: !!binary QUJD REVG\n  R0g=", R"({"blob":"QUJDREVGR0g="})"},
           {widget, "text: !!binary QUJD", "(text): invalid value !!binary for type TYPE_STRING"},
           // YAML 1.2's example 7.2.
           {nullptr, "{ foo : !!str,\n  !!str : bar,\n}", R"({"foo":"","":"bar"})"},
           // A value its tag does not take, and tags the reader does not know.
           {probe, "count: !!int 1.5", "yaml: line 1, column 8: invalid !!int value \"1.5\""},
           {probe, "count: !!int 0x", "yaml: line 1, column 8: invalid !!int value \"0x\""},
           {probe, "count: !!int +0x10", "yaml: line 1, column 8: invalid !!int value \"+0x10\""},
           {widget, "ratio: !!float 1e", "yaml: line 1, column 8: invalid !!float value \"1e\""},
           {probe, "displayName: !!bool yes",
            "yaml: line 1, column 14: invalid !!bool value \"yes\""},
           {probe, "displayName: !!null x", "yaml: line 1, column 14: invalid !!null value \"x\""},
           {widget, "blob: !!binary QUJ", "yaml: line 1, column 7: invalid !!binary value \"QUJ\""},
           {probe, "displayName: !!timestamp 2001-12-14",
            "yaml: line 1, column 14: unknown tag !!timestamp"},
           {probe, "displayName: !local x", "yaml: line 1, column 14: unknown tag !local"},
           {probe, "displayName: !!seq x",
            "yaml: line 1, column 14: !!seq is not a tag of scalars"},
           {widget, "tags: !!str [a]", "yaml: line 1, column 7: !!str is not a tag of sequences"},
           {widget, "items: !set {a: null}", "yaml: line 1, column 8: unknown tag !set"},
       }) {
    SCOPED_TRACE(c.yaml);
    auto converted = YamlToJson(c.yaml, c.type);
    EXPECT_EQ(converted.ok() ? *converted : converted.error().Text(), c.result);
  }
  quarnel::gentest::Widget read;
  ASSERT_FALSE(ParseRequestDocument("blob: !!binary |\n  QUJD\n  REVG\n", read));
  EXPECT_EQ(read.blob(), "ABCDEF");
}

TEST_F(RequestDocumentTest, DocumentsThatWouldExhaustTheProgramAreRefused) {
  const auto repeat = [](std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  // Lists of `count` aliases of the anchor `of`, each anchored in turn.
  const auto levels = [&repeat](std::string of, int levels, int count) {
    std::string yaml;
    for (int level = 1; level <= levels; ++level) {
      const std::string name = "l" + std::to_string(level);
      yaml += name + ": &" + name + " [*" + of + repeat(", *" + of, count - 1) + "]\n";
      of = name;
    }
    return yaml;
  };
  const std::string long_text = "s: &s " + std::string(10'000, 'x') + "\n";
  const std::string million = "[1" + repeat(",1", 1'000'000) + "]";
  const std::string expands = "aliases";
  const std::string brackets(150, '[');
  struct Case {
    std::string what;
    std::string yaml;
    std::string error;  // empty: the document is read, the same as its JSON twin when one is given
    std::string twin = "";
  };
  for (const Case& c : std::vector<Case>{
           // Aliases may add ten times the document's size, and at least a mebibyte.
           {"a long text a hundred times", long_text + levels("s", 1, 100), ""},
           {"a long text a hundred times a hundred times", long_text + levels("s", 2, 100),
            expands},
           {"a long text a hundred times a hundred times a hundred times",
            long_text + levels("s", 3, 100), expands},
           {"lists of two items, each of the one before", "l0: &l0 [x, x]\n" + levels("l0", 30, 2),
            expands},
           // What an alias adds is the JSON its node becomes: "\0" is six bytes there.
           {"an escaped text nineteen times",
            "s: &s \"" + repeat("\\0", 40'000) + "\"\n" + levels("s", 1, 19), expands},
           // Without aliases a document is read whole, as JSON is.
           {"a million and one items", million, "", million},
           {"a million and one items in YAML's block form", repeat("- 1\n", 1'000'001), "",
            million},
           {"nesting past a hundred levels", std::string(150, '[') + std::string(150, ']'),
            "JSON nesting exceeds 100 levels"},
           {"an unclosed nesting past a hundred levels", std::string(100000, '['),
            "JSON nesting exceeds 100 levels"},
           // The parser reads a nested flow collection whole before it tells of its first item:
           // the nesting is refused before it reads past the bound, here to the quote it would
           // find unclosed, or the bracket that does not match.
           {"nesting past a hundred levels, and then a quote left open",
            std::string(150, '[') + "\"a", "JSON nesting exceeds 100 levels"},
           {"nesting past a hundred levels in a block, and then a bracket that does not match",
            "a:\n  b: " + std::string(150, '{') + "c]", "JSON nesting exceeds 100 levels"},
           // Brackets that are text nest nothing.
           {"brackets in scalars and comments",
            "a: \"" + std::string(150, '[') + "\"\nb: '" + std::string(150, '[') + "' # " +
                std::string(150, '[') + "\nc: x" + std::string(150, '[') + "\nd: |\n  " +
                std::string(150, '[') + "\n",
            ""},
           // So do brackets in explicit keys in flow collections, whatever commas, brackets and
           // quotes the keys hold, as writers write long keys and canonical documents; in a plain
           // scalar going on less indented than it starts; in a comment past a U+2028, which
           // breaks no line.
           {"an explicit key of brackets", "{? \"" + brackets + "\" : v}", "",
            "{\"" + brackets + "\":\"v\"}"},
           {"brackets after an explicit key with a comma",
            "{? \"a,\" : b, c: \"" + brackets + "\"}", "",
            "{\"a,\":\"b\",\"c\":\"" + brackets + "\"}"},
           {"a canonical document",
            "---\n!!map {\n  ? !!str \"" + brackets + "\"\n  : !!seq [\n    !!str \"" + brackets +
                "\",\n  ],\n}\n",
            "", "{\"" + brackets + "\":[\"" + brackets + "\"]}"},
           {"brackets on a less indented line of a plain scalar",
            "k:\n      word\n    " + brackets + "\n", "", "{\"k\":\"word " + brackets + "\"}"},
           {"brackets in a comment past a U+2028", "a: 1 # \u2028" + brackets + "\n", "",
            "{\"a\":1}"},
       }) {
    SCOPED_TRACE(c.what);
    auto converted = YamlToJson(c.yaml);
    if (c.error.empty()) {
      ASSERT_TRUE(converted.ok()) << converted.error().Text();
      if (!c.twin.empty()) {
        EXPECT_EQ(*converted, c.twin);
      }
      continue;
    }
    if (converted.ok()) {
      ADD_FAILURE() << "read as " << converted->size() << " bytes of JSON";
      continue;
    }
    EXPECT_EQ(converted.error().Text(), c.error != expands
                                            ? c.error
                                            : "yaml: the aliases expand a document of " +
                                                  std::to_string(c.yaml.size()) +
                                                  " bytes by more than 1048576 bytes");
  }
  EXPECT_FALSE(YamlToJson("{[a]: 1}").ok());  // a key that JSON cannot hold
}

// What a child process made of a document, and how far its peak memory grew while it read it.
struct ChildRead {
  std::string result;  // the error's text, or "read"
  long grown_kib = 0;
};

ChildRead ReadInChild(const std::string& yaml) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {"no pipe"};
  const pid_t test = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    vantle::testing::EndWithTest(test);
    close(pipe_fds[0]);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    auto converted = YamlToJson(yaml);
    getrusage(RUSAGE_SELF, &after);
    const std::string report = std::to_string(after.ru_maxrss - before.ru_maxrss) + " " +
                               (converted.ok() ? "read" : converted.error().Text());
    _exit(write(pipe_fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size())
              ? 0
              : 1);
  }
  close(pipe_fds[1]);
  std::string report;
  char buffer[512];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  close(pipe_fds[0]);
  waitpid(pid, nullptr, 0);
  const size_t space = report.find(' ');
  if (space == std::string::npos) return {"no report"};
  return {report.substr(space + 1), std::strtol(report.c_str(), nullptr, 10)};
}

// Nesting past the bound is refused before the parser reads it, whatever comes before it in the
// document: the parser spends hundreds of bytes on each bracket, a gigabyte on these.
TEST_F(RequestDocumentTest, DeepNestingIsRefusedBeforeItIsRead) {
  const std::string deep(4 << 20, '[');
  const std::string too_deep = "JSON nesting exceeds 100 levels";
  struct Case {
    std::string what;
    std::string yaml;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing", deep, too_deep},
           {"a block scalar and a key beside it in a list item",
            "- key: |\n    t\n  o: " + deep + "\n", too_deep},
           {"a list in a list item and an item after it", "- - word\n  - " + deep + "\n", too_deep},
           {"an explicit key of a bracket", "{? \"]\" : v, b: " + deep + "}", too_deep},
           {"an explicit key of a brace", "{? \"}\" : v, b: " + deep + "}", too_deep},
           {"a U+2028 in a comment, which breaks its line in YAML 1.1",
            "%YAML 1.1\n---\n# note\u2028" + deep + "\n", too_deep},
           // Where the count stops at a fault before it, also one YAML 1.2 would read past.
           {"a tab after a list item's indicator", "- \ta\n- " + deep + "\n",
            "yaml: line 1, column 3: found character that cannot start any token while scanning "
            "for the next token"},
           {"an empty key in a flow mapping", "{: v, b: " + deep + "}",
            "yaml: line 1, column 2: did not find expected node content while parsing a flow "
            "node"},
       }) {
    SCOPED_TRACE(c.what);
    const ChildRead read = ReadInChild(c.yaml);
    EXPECT_EQ(read.result, c.error);
    EXPECT_LT(read.grown_kib, 100 << 10);
  }
}

TEST_F(RequestDocumentTest, TheDocumentReplacesTheRequest) {
  using namespace std::string_literals;
  quarnel::gentest::UpdateGadgetRequest request;
  request.set_allow_missing(true);  // as a flag would have set it
  ASSERT_FALSE(
      ParseRequestDocument("gadget:\n  name: projects/a/gadgets/g1\n"
                           "  spec: {enabled: true}\nupdateMask: displayName,spec.enabled\n",
                           request)
          .has_value());
  EXPECT_EQ(request.ShortDebugString(),
            "gadget { name: \"projects/a/gadgets/g1\" spec { enabled: true } } update_mask { "
            "paths: \"display_name\" paths: \"spec.enabled\" }");

  struct Case {
    std::string document;
    std::string error;  // the start of the error's text
  };
  for (const Case& c : std::vector<Case>{
           {"gadget: [",
            "failed to parse json/yaml from input: yaml: line 2, column 1: flow sequence without a "
            "closing bracket"},
           // Text meant as JSON hears of it in JSON's terms.
           {R"({"allowMissing": true} x)",
            "failed to parse json/yaml from input: parse error at line 1, column 24: syntax error "
            "while parsing value - invalid literal"},
           {R"({"allowMissing": true "gadget": {}})",
            "failed to parse json/yaml from input: parse error at line 1, column 30: syntax error "
            "while parsing object - unexpected string literal; expected '}'"},
           // Also where the YAML reader stops before brackets enough to nest past the bound.
           {R"({"allowMissing": true,, "gadget": {"notes": [")" + std::string(150, '[') + R"("]}})",
            "failed to parse json/yaml from input: parse error at line 1, column 23: syntax error "
            "while parsing object key - unexpected ','; expected string literal"},
           {"gadget: {name: \"projects/a/gadgets/g1\"}\n---\n",
            "failed to parse json/yaml from input: yaml: line 2, column 1: a second document"},
           // YAML in flow style hears of it in YAML's terms.
           {"{allowMissing: true, allowMissing: false}",
            "failed to parse json/yaml from input: yaml: the key \"allowMissing\" is given twice"},
           {"{gadget: *g}", "failed to parse json/yaml from input: yaml: unknown anchor \"g\""},
           {"{allowMissing: true}\n---\n{allowMissing: false}\n",
            "failed to parse json/yaml from input: yaml: line 2, column 1: a second document in "
            "the input"},
           {"{allowMissing: true, gadget: {displayName: a}\n",
            "failed to parse json/yaml from input: yaml: line 2, column 1: missing comma in flow "
            "mapping"},
           {"{gadget: {notes: " + std::string(150, '[') + std::string(150, ']') + "}}",
            "failed to parse json/yaml from input: JSON nesting exceeds 100 levels"},
           // What follows a NUL is read, and refused with it: the mask after it is not lost.
           {"gadget:\n  name: projects/a/gadgets/g1\n  displayName: x # \0\n  notes: [a]\n"
            "updateMask: displayName,notes\n"s,
            "failed to parse json/yaml from input: yaml: line 3, column 20: the character U+0000 "
            "is not allowed in YAML"},
           // JSON allows no raw control character in a string, and says so in its own terms.
           {"{\"gadget\": {\"displayName\": \"a\x01"
            "b\"}}",
            "failed to parse json/yaml from input: parse error at line 1, column 30: syntax error "
            "while parsing value - invalid string: control character U+0001 (SOH) must be escaped"},
           // A list is given as a list of its items, in YAML and JSON alike.
           {"gadget: {notes: [[a, b], c]}",
            R"((gadget.notes[0]): invalid value ["a","b"] for type TYPE_STRING)"},
           {R"({"gadget": {"notes": [["a", "b"], "c"]}})",
            R"((gadget.notes[0]): invalid value ["a","b"] for type TYPE_STRING)"},
           {"gadget: {notes: [a, null]}",
            "(gadget.notes[1]): invalid value null for type TYPE_STRING"},
           {R"({"gadget": {"notes": ["a", null]}})",
            "(gadget.notes[1]): invalid value null for type TYPE_STRING"},
           {"gadget: {notes: a}",
            R"((gadget.notes): invalid value "a" for type type.googleapis.com/list)"},
           {R"({"gadget": {"notes": "a"}})",
            R"((gadget.notes): invalid value "a" for type type.googleapis.com/list)"},
           {R"({"gadget": {"notes": [[1.50]]}})",
            "(gadget.notes[0]): invalid value [1.50] for type TYPE_STRING"},
           {"gadget: {notes: [[]]}", "(gadget.notes[0]): invalid value [] for type TYPE_STRING"},
           // An integer written as a fraction, with an exponent or past 64 bits reaches protobuf's
           // reader as a double: it is refused unless the double holds it exactly.
           {R"({"gadget": {"count": -9223372036854775809}})",
            "(gadget.count): invalid value -9223372036854775809 for type TYPE_INT64"},
           {R"({"gadget": {"count": 1.00000000000000001}})",
            "(gadget.count): invalid value 1.00000000000000001 for type TYPE_INT64"},
           {"gadget: {count: 12345678901234567890e-1}",
            "(gadget.count): invalid value 12345678901234567890e-1 for type TYPE_INT64"},
           {"gadget: {count: 1e-400}", "(gadget.count): invalid value 1e-400 for type TYPE_INT64"},
           {"gadget: {displayName: .inf}",
            "(gadget.display_name): invalid value .inf for type "
            "TYPE_STRING"},
           {"nothing: 1", "nothing: Cannot find field."},
           {"gadget: {name: g1}",
            "could not construct g1 from *gadget.Name: rpc error: code = InvalidArgument desc = "
            "unable to parse 'g1' as Gadget name"},
           {"updateMask: nope", "rpc error: code = InvalidArgument desc = unknown field path"},
           // A null item in a list is refused by the list, also where the parser cannot read it.
           {"gadget:\n  notes:\n  - a\n  -\n",
            "(gadget.notes[1]): invalid value null for type TYPE_STRING"},
           {"gadget:\n  notes:\n  -\n  - b\nallowMissing: true\n",
            "(gadget.notes[0]): invalid value null for type TYPE_STRING"},
           // A document without a node holds no request.
           {"", "failed to parse json/yaml from input: the document is empty"},
           {"# a comment only\n", "failed to parse json/yaml from input: the document is empty"},
           {" \n\t\n", "failed to parse json/yaml from input: the document is empty"},
           {"\xef\xbb\xbf", "failed to parse json/yaml from input: the document is empty"},
           {"--- # nothing\n...\n", "failed to parse json/yaml from input: the document is empty"},
           {"null", ": Root element must be a message."},
       }) {
    SCOPED_TRACE(c.document);
    auto err = ParseRequestDocument(c.document, request);
    if (!err) {
      ADD_FAILURE() << "read as " << request.ShortDebugString();
      continue;
    }
    EXPECT_EQ(err->Text().rfind(c.error, 0), 0u) << err->Text();
  }
  // A JSON value holds lists in lists and nulls as it likes.
  google::protobuf::Value value;
  ASSERT_FALSE(ParseRequestDocument("[[a], null, {b: [null, [[]]]}]", value));
  EXPECT_EQ(value.list_value().values(1).kind_case(), google::protobuf::Value::kNullValue);
  // A whole number that a double holds exactly is taken in any of JSON's forms.
  for (const auto& [document, count] : std::vector<std::pair<std::string, int64_t>>{
           {"gadget: {count: 1e2}", 100},
           {R"({"gadget": {"count": -12.5e1}})", -125},
           {R"({"gadget": {"count": 9007199254740992.0}})", 9007199254740992},
           {R"({"gadget": {"count": 1e17}})", 100000000000000000},  // a double holds it exactly
           {R"({"gadget": {"count": 1)" + std::string(100005, '0') + "e-100005}}", 1},
           {R"({"gadget": {"count": -0.0e-7}})", 0},
       }) {
    SCOPED_TRACE(document);
    ASSERT_FALSE(ParseRequestDocument(document, request));
    EXPECT_EQ(request.gadget().count(), count);
  }
}

// A text of the characters YAML writers treat specially: quotes, backslashes, blanks at either
// end, tabs, line breaks of every kind, indicators, characters of several bytes and ones that
// must be escaped. U+0085, U+2028 and U+2029 are left out: writers of YAML 1.1 break lines at
// them, YAML 1.2 keeps them as text.
std::string RandomYamlText(std::mt19937& random) {
  static const uint32_t kCharacters[] = {
      'a', 'b',  'Z',  ' ', ' ', ' ',  '\t', '\n', '\n', '\r', '\'',   '\'',   '"',
      '"', '\\', '\\', '#', ':', '-',  '?',  ',',  '[',  '}',  '&',    '*',    '!',
      '|', '>',  '%',  '@', '`', 0x01, 0x1b, 0x7f, 0xa0, 0xe9, 0x4e2d, 0xfeff, 0x1f600};
  std::string text;
  const size_t length = random() % 4 == 0 ? random() % 200 : random() % 24;
  for (size_t n = length; n > 0; --n) {
    utils::AppendRune(text, kCharacters[random() % std::size(kCharacters)]);
  }
  return text;
}

// Whether libyaml's emitter may write the text wrongly in folded style: it breaks a line that
// starts with white space at a space where the line grows wider than `room` (what its width leaves
// beside the indentation), and YAML folds no such line, so a reader keeps the break.
bool EmitterFoldsWrongly(std::string_view text, size_t room) {
  for (std::string_view line : utils::Split(text, '\n')) {
    if (line.empty() || (line[0] != ' ' && line[0] != '\t') || line.size() < room) continue;
    for (size_t i = line.find(' '); i != std::string_view::npos; i = line.find(' ', i + 1)) {
      if (i + 1 < line.size() && line[i + 1] != ' ') return true;
    }
  }
  return false;
}

// libyaml's emitter writing a document into a string, at a random line width, indentation and
// kind of line break, with the characters past ASCII as they are or escaped; canonical, it writes
// every node in flow style with its tag, and every key explicit.
class Writer {
 public:
  explicit Writer(std::mt19937& random, bool canonical = false) {
    EXPECT_TRUE(yaml_emitter_initialize(&emitter_));
    yaml_emitter_set_output(
        &emitter_,
        [](void* data, unsigned char* buffer, size_t size) {
          static_cast<std::string*>(data)->append(reinterpret_cast<char*>(buffer), size);
          return 1;
        },
        &out_);
    width_ = 10 + static_cast<int>(random() % 71);
    indent_ = 2 + static_cast<int>(random() % 8);
    yaml_emitter_set_width(&emitter_, width_);
    yaml_emitter_set_indent(&emitter_, indent_);
    yaml_emitter_set_unicode(&emitter_, random() % 2);
    static const yaml_break_t kBreaks[] = {YAML_LN_BREAK, YAML_CR_BREAK, YAML_CRLN_BREAK};
    yaml_emitter_set_break(&emitter_, kBreaks[random() % 3]);
    yaml_emitter_set_canonical(&emitter_, canonical);
    Emit(yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING));
    Emit(yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1));
  }
  ~Writer() { yaml_emitter_delete(&emitter_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  int width() const { return width_; }
  int indent() const { return indent_; }

  // Writes `event`, which `initialized` says was made, and takes it.
  void Emit(int initialized) {
    EXPECT_TRUE(initialized);
    EXPECT_TRUE(yaml_emitter_emit(&emitter_, &event)) << emitter_.problem;
  }

  void Scalar(std::string_view text, yaml_scalar_style_t style, bool tagged) {
    static char kStr[] = "tag:yaml.org,2002:str";
    // Plain text that the core schema would read as null is written only quoted.
    Emit(yaml_scalar_event_initialize(
        &event, nullptr, tagged ? reinterpret_cast<yaml_char_t*>(kStr) : nullptr,
        reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
        static_cast<int>(text.size()), !tagged && !text.empty(), !tagged, style));
  }

  // The document, ended.
  std::string Finish() {
    Emit(yaml_document_end_event_initialize(&event, 1));
    Emit(yaml_stream_end_event_initialize(&event));
    return out_;
  }

  yaml_event_t event;

 private:
  yaml_emitter_t emitter_;
  std::string out_;
  int width_ = 0;
  int indent_ = 0;
};

const yaml_scalar_style_t kScalarStyles[] = {
    YAML_PLAIN_SCALAR_STYLE, YAML_SINGLE_QUOTED_SCALAR_STYLE, YAML_DOUBLE_QUOTED_SCALAR_STYLE,
    YAML_LITERAL_SCALAR_STYLE, YAML_FOLDED_SCALAR_STYLE};

// Writes `texts` under the key "texts" with libyaml's emitter: each in a random scalar style (the
// emitter picks another where YAML does not allow it), some with an explicit !!str; as the items
// of a list in block or flow style, as the values of a mapping, or as the values of mappings in
// a list; at a random line width, indentation and kind of line break.
std::string EmitYaml(const std::vector<std::string>& texts, std::mt19937& random) {
  Writer writer(random);
  yaml_event_t& event = writer.event;
  // The emitter writes at 80 columns when the width leaves less than two indentations, and no
  // text here is indented more than two.
  const int width = writer.width(), indent = writer.indent();
  const size_t room = static_cast<size_t>((width <= 2 * indent ? 80 : width) - 2 * indent);
  const auto emit = [&writer](int initialized) { writer.Emit(initialized); };
  const auto text = [&](const std::string& t) {
    yaml_scalar_style_t style = kScalarStyles[random() % std::size(kScalarStyles)];
    if (style == YAML_FOLDED_SCALAR_STYLE && EmitterFoldsWrongly(t, room)) {
      style = YAML_LITERAL_SCALAR_STYLE;
    }
    writer.Scalar(t, style, random() % 8 == 0);
  };
  emit(yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE));
  writer.Scalar("texts", YAML_PLAIN_SCALAR_STYLE, false);
  switch (random() % 4) {
    case 0:  // a mapping of the texts by their places
      emit(yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1,
                                               YAML_BLOCK_MAPPING_STYLE));
      for (size_t i = 0; i < texts.size(); ++i) {
        writer.Scalar(std::to_string(i), YAML_PLAIN_SCALAR_STYLE, false);
        text(texts[i]);
      }
      emit(yaml_mapping_end_event_initialize(&event));
      break;
    case 1:  // a list of mappings, each of one text
      emit(yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1,
                                                YAML_BLOCK_SEQUENCE_STYLE));
      for (const std::string& t : texts) {
        emit(yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1,
                                                 YAML_BLOCK_MAPPING_STYLE));
        writer.Scalar("t", YAML_PLAIN_SCALAR_STYLE, false);
        text(t);
        emit(yaml_mapping_end_event_initialize(&event));
      }
      emit(yaml_sequence_end_event_initialize(&event));
      break;
    default:  // a list of the texts
      emit(yaml_sequence_start_event_initialize(
          &event, nullptr, nullptr, 1,
          random() % 2 == 0 ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE));
      for (const std::string& t : texts) text(t);
      emit(yaml_sequence_end_event_initialize(&event));
  }
  emit(yaml_mapping_end_event_initialize(&event));
  return writer.Finish();
}

// The texts of a document EmitYaml wrote, as the reader gave them.
std::vector<nlohmann::json> TextsRead(const nlohmann::json& read) {
  const auto member = [](const nlohmann::json& object, const std::string& key) {
    auto it = object.find(key);
    return it == object.end() ? nlohmann::json() : *it;
  };
  std::vector<nlohmann::json> texts;
  const nlohmann::json all = read.is_object() ? member(read, "texts") : nlohmann::json();
  if (all.is_object()) {
    for (size_t i = 0; i < all.size(); ++i) texts.push_back(member(all, std::to_string(i)));
  } else if (all.is_array()) {
    for (const nlohmann::json& item : all) {
      texts.push_back(item.is_object() ? member(item, "t") : item);
    }
  }
  return texts;
}

// Texts written by another YAML writer, in every style it has, come back unchanged. The seed and
// the number of documents can be given (QUARNEL_YAML_SEED, QUARNEL_YAML_DOCUMENTS) for longer runs.
TEST_F(RequestDocumentTest, TextsOfAnotherYamlWriterArriveUnchanged) {
  const char* seed = std::getenv("QUARNEL_YAML_SEED");
  const char* documents = std::getenv("QUARNEL_YAML_DOCUMENTS");
  std::mt19937 random(seed != nullptr ? std::strtoul(seed, nullptr, 10) : 20250611);
  const long count = documents != nullptr ? std::strtol(documents, nullptr, 10) : 400;
  size_t texts_read = 0;
  int failures = 0;
  for (long d = 0; d < count && failures < 5; ++d) {
    std::vector<std::string> texts(1 + random() % 16);
    for (std::string& text : texts) text = RandomYamlText(random);
    const std::string yaml = EmitYaml(texts, random);
    auto json = YamlToJson(yaml);
    if (!json.ok()) {
      ADD_FAILURE() << json.error().Text() << "\n" << yaml;
      ++failures;
      continue;
    }
    const std::vector<nlohmann::json> read =
        TextsRead(nlohmann::json::parse(*json, nullptr, false));
    ASSERT_EQ(read.size(), texts.size()) << *json;
    for (size_t i = 0; i < texts.size(); ++i) {
      ++texts_read;
      if (read[i] != texts[i]) {
        ADD_FAILURE() << "text " << i << " was " << object::JsonString(texts[i]) << ", read as "
                      << read[i].dump() << " from\n"
                      << yaml;
        ++failures;
      }
    }
  }
  std::cerr << texts_read << " texts of " << count << " documents read back\n";
}

// A mapping key: a text as RandomYamlText makes them, or one of brackets, commas, quotes and line
// breaks, at times longer than the 128 characters a writer puts before a colon without an
// explicit key.
std::string RandomKey(std::mt19937& random) {
  if (random() % 2 == 0) return RandomYamlText(random);
  static constexpr std::string_view kCharacters = "[[[]{{{},,\"'?: #\nab";
  std::string key;
  for (size_t n = random() % 4 == 0 ? 129 + random() % 40 : random() % 12; n > 0; --n) {
    key.push_back(kCharacters[random() % kCharacters.size()]);
  }
  return key;
}

// A random tree of mappings, lists and texts, `levels` deep at most, a collection at its root as
// a request's is.
nlohmann::json RandomTree(std::mt19937& random, int levels, bool root = true) {
  const unsigned kind = levels == 0 ? 0 : root ? 1 + random() % 2 : random() % 3;
  if (kind == 0) return RandomYamlText(random);
  nlohmann::json tree = kind == 1 ? nlohmann::json::array() : nlohmann::json::object();
  for (size_t n = random() % 7; n > 0; --n) {
    nlohmann::json item = RandomTree(random, levels - 1, false);
    if (kind == 1) {
      tree.push_back(std::move(item));
    } else {
      tree[RandomKey(random)] = std::move(item);  // a key drawn twice keeps one value
    }
  }
  return tree;
}

enum class TreeStyle { kFlow, kBlock, kCanonical };

// Writes a tree: each text in a random scalar style (one that does not fold a line), every
// collection in `style`.
void EmitTree(const nlohmann::json& tree, TreeStyle style, Writer& writer, std::mt19937& random) {
  static char kSeq[] = "tag:yaml.org,2002:seq", kMap[] = "tag:yaml.org,2002:map";
  const bool canonical = style == TreeStyle::kCanonical;
  const bool flow = style != TreeStyle::kBlock;
  const auto text = [&](const std::string& t) {
    yaml_scalar_style_t scalar = kScalarStyles[random() % std::size(kScalarStyles)];
    if (scalar == YAML_FOLDED_SCALAR_STYLE && EmitterFoldsWrongly(t, 0)) {
      scalar = YAML_LITERAL_SCALAR_STYLE;
    }
    writer.Scalar(t, scalar, canonical);
  };
  yaml_event_t& event = writer.event;
  if (tree.is_string()) {
    text(tree.get<std::string>());
  } else if (tree.is_array()) {
    writer.Emit(yaml_sequence_start_event_initialize(
        &event, nullptr, canonical ? reinterpret_cast<yaml_char_t*>(kSeq) : nullptr, !canonical,
        flow ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE));
    for (const nlohmann::json& item : tree) EmitTree(item, style, writer, random);
    writer.Emit(yaml_sequence_end_event_initialize(&event));
  } else {
    writer.Emit(yaml_mapping_start_event_initialize(
        &event, nullptr, canonical ? reinterpret_cast<yaml_char_t*>(kMap) : nullptr, !canonical,
        flow ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE));
    for (const auto& [key, value] : tree.items()) {
      text(key);
      EmitTree(value, style, writer, random);
    }
    writer.Emit(yaml_mapping_end_event_initialize(&event));
  }
}

// Trees of mappings, lists and texts written by another YAML writer in flow, block and canonical
// style, with keys long, bracketed and broken over lines, which it writes as explicit keys, read
// as the trees they are. QUARNEL_YAML_SEED and QUARNEL_YAML_DOCUMENTS set the seed and the number
// of trees, as above.
TEST_F(RequestDocumentTest, TreesOfAnotherYamlWriterArriveUnchanged) {
  const char* seed = std::getenv("QUARNEL_YAML_SEED");
  const char* documents = std::getenv("QUARNEL_YAML_DOCUMENTS");
  std::mt19937 random(seed != nullptr ? std::strtoul(seed, nullptr, 10) : 20250612);
  const long count = documents != nullptr ? std::strtol(documents, nullptr, 10) : 300;
  size_t bracketed = 0;  // documents of brackets enough to be counted before they are read
  int failures = 0;
  for (long d = 0; d < count && failures < 5; ++d) {
    const nlohmann::json tree = RandomTree(random, 1 + static_cast<int>(random() % 5));
    for (TreeStyle style : {TreeStyle::kFlow, TreeStyle::kBlock, TreeStyle::kCanonical}) {
      Writer writer(random, style == TreeStyle::kCanonical);
      EmitTree(tree, style, writer, random);
      const std::string yaml = writer.Finish();
      bracketed += YamlOpeningBrackets(yaml) > static_cast<size_t>(utils::kMaxJsonDepth);
      auto json = YamlToJson(yaml);
      const nlohmann::json read =
          json.ok() ? nlohmann::json::parse(*json, nullptr, false) : nlohmann::json();
      if (read != tree) {
        ADD_FAILURE() << (json.ok() ? "read as " + *json : json.error().Text()) << "\nfrom\n"
                      << yaml << "\nof " << tree.dump();
        ++failures;
      }
    }
  }
  std::cerr << 3 * count << " documents read back, " << bracketed
            << " of more brackets than the nesting bound\n";
}

namespace pb = google::protobuf;

// A text of characters a JSON writer escapes, of several UTF-8 lengths and past the Basic
// Multilingual Plane.
std::string RandomText(std::mt19937& random) {
  static const uint32_t kCharacters[] = {'a',  'Z',  '0',    ' ',    '"',    '\\',    '\n',    0x01,
                                         0xe9, 0x7f, 0x2028, 0x4e2d, 0xfeff, 0x1f600, 0x10ffff};
  std::string text;
  for (size_t n = random() % 6; n > 0; --n) {
    utils::AppendRune(text, kCharacters[random() % std::size(kCharacters)]);
  }
  return text;
}

// Sets about half the fields of `m` (all of a map entry) to random values, the string-backed ones
// (which must parse) and typed masks left out.
void Fill(pb::Message& m, std::mt19937& random, int depth) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  if (d->full_name() == "google.protobuf.Timestamp" ||
      d->full_name() == "google.protobuf.Duration") {
    r->SetInt64(&m, d->FindFieldByNumber(1), static_cast<int64_t>(random() % 4'000'000'000u));
    r->SetInt32(&m, d->FindFieldByNumber(2), static_cast<int32_t>(random() % 1'000'000'000u));
    return;
  }
  if (depth > 3) return;
  const object::MessageInfo* info = object::FindMessageInfo(d);
  const bool entry = d->options().map_entry();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (!entry && (random() % 2 || info == nullptr ||
                   info->field(i).string_kind != object::StringKind::kNone)) {
      continue;
    }
    const int count = f->is_repeated() ? static_cast<int>(random() % 3) : 1;
    for (int k = 0; k < count; ++k) {
      const bool add = f->is_repeated();
      switch (f->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_INT32: {
          const auto v = static_cast<int32_t>(random());
          add ? r->AddInt32(&m, f, v) : r->SetInt32(&m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_INT64: {
          const auto v = static_cast<int64_t>((uint64_t{random()} << 32) | random());
          add ? r->AddInt64(&m, f, v) : r->SetInt64(&m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_UINT32: {
          const auto v = static_cast<uint32_t>(random());
          add ? r->AddUInt32(&m, f, v) : r->SetUInt32(&m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_UINT64: {
          const uint64_t v = (uint64_t{random()} << 32) | random();
          add ? r->AddUInt64(&m, f, v) : r->SetUInt64(&m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        case pb::FieldDescriptor::CPPTYPE_FLOAT: {
          const double v = std::ldexp(static_cast<double>(random()) - 2'147'483'648.0,
                                      static_cast<int>(random() % 200) - 100);
          if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_FLOAT) {
            add ? r->AddFloat(&m, f, static_cast<float>(v))
                : r->SetFloat(&m, f, static_cast<float>(v));
          } else {
            add ? r->AddDouble(&m, f, v) : r->SetDouble(&m, f, v);
          }
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_BOOL:
          add ? r->AddBool(&m, f, random() % 2) : r->SetBool(&m, f, random() % 2);
          break;
        case pb::FieldDescriptor::CPPTYPE_ENUM: {
          const int v = f->enum_type()->value(random() % f->enum_type()->value_count())->number();
          add ? r->AddEnumValue(&m, f, v) : r->SetEnumValue(&m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_STRING: {
          std::string v = RandomText(random);
          if (f->type() == pb::FieldDescriptor::TYPE_BYTES) v.push_back('\xff');
          add ? r->AddString(&m, f, v) : r->SetString(&m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_MESSAGE:
          Fill(add ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), random, depth + 1);
          break;
      }
    }
  }
}

// Every character past ASCII as \uXXXX, surrogate pairs past the Basic Multilingual Plane.
std::string EscapeAll(std::string_view json) {
  std::string out;
  char hex[16];
  while (!json.empty()) {
    const auto [rune, width] = utils::DecodeRune(json);
    if (rune < 0x80) {
      out.push_back(json[0]);
    } else if (rune < 0x10000) {
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(rune));
      out += hex;
    } else {
      const uint32_t v = static_cast<uint32_t>(rune) - 0x10000;
      std::snprintf(hex, sizeof hex, "\\u%04x", 0xd800 + (v >> 10));
      out += hex;
      std::snprintf(hex, sizeof hex, "\\u%04x", 0xdc00 + (v & 0x3ff));
      out += hex;
    }
    json.remove_prefix(width);
  }
  return out;
}

// What another protobuf JSON writer makes of a request reaches the request unchanged: protobuf's
// own writer here, with the escapes that writers keeping to ASCII use.
TEST_F(RequestDocumentTest, RequestsOfAnotherWriterArriveUnchanged) {
  std::mt19937 random(20240501);
  for (const pb::Descriptor* type :
       {quarnel::gentest::Widget::descriptor(), quarnel::gentest::Checked::descriptor(),
        quarnel::gentest::UpdateGadgetRequest::descriptor()}) {
    const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(type);
    for (int i = 0; i < 100; ++i) {
      std::unique_ptr<pb::Message> written(prototype->New()), read(prototype->New());
      Fill(*written, random, 0);
      // A map keeps the last of entries of one key, as a reader of its bytes does.
      ASSERT_TRUE(written->ParseFromString(written->SerializeAsString()));
      std::string json;
      ASSERT_TRUE(pb::util::MessageToJsonString(*written, &json).ok());
      for (const std::string& document : {json, EscapeAll(json)}) {
        SCOPED_TRACE(document);
        auto err = ParseRequestDocument(document, *read);
        ASSERT_FALSE(err) << err->Text();
        EXPECT_TRUE(object::MessagesEqual(read.get(), written.get()))
            << read->ShortDebugString() << "\n"
            << written->ShortDebugString();
      }
    }
  }
}

}  // namespace
}  // namespace quarnel::clipb
