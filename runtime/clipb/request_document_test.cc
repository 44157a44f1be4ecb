// Request documents in YAML or JSON, read into request messages of the test schemas.
#include "runtime/clipb/request_document.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "quarnel/gentest/fixture.pb.h"
#include "schemas.h"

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

TEST_F(RequestDocumentTest, DocumentsThatWouldExhaustTheProgramAreRefused) {
  // Every alias level doubles the values; the document is a few lines long.
  std::string bomb = "a0: &a0 [x, x]\n";
  for (int i = 1; i < 30; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) +
            ", *a" + std::to_string(i - 1) + "]\n";
  }
  auto expanded = YamlToJson(bomb);
  ASSERT_FALSE(expanded.ok());
  EXPECT_EQ(expanded.error().Text(), "the document expands to more than 1000000 values");
  auto deep = YamlToJson(std::string(150, '[') + std::string(150, ']'));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Text(), "JSON nesting exceeds 100 levels");
  auto deeper = YamlToJson(std::string(100000, '['));
  EXPECT_FALSE(deeper.ok());
  EXPECT_FALSE(YamlToJson("{[a]: 1}").ok());  // a key that JSON cannot hold
}

TEST_F(RequestDocumentTest, TheDocumentReplacesTheRequest) {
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
           {"gadget: [", "failed to parse json/yaml from input: yaml-cpp: error at line 1"},
           {"nothing: 1", "nothing: Cannot find field."},
           {"gadget: {name: g1}",
            "could not construct g1 from *gadget.Name: rpc error: code = InvalidArgument desc = "
            "unable to parse 'g1' as Gadget name"},
           {"updateMask: nope", "rpc error: code = InvalidArgument desc = unknown field path"},
           {"", ""},
       }) {
    SCOPED_TRACE(c.document);
    auto err = ParseRequestDocument(c.document, request);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text().rfind(c.error, 0), 0u) << err->Text();
  }
}

}  // namespace
}  // namespace quarnel::clipb
