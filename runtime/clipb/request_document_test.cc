// Request documents in YAML or JSON, read into request messages of the test schemas.
#include "runtime/clipb/request_document.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>

#include "quarnel/gentest/fixture.pb.h"
#include "runtime/object/message_info.h"
#include "runtime/object/protobuf_forms.h"
#include "runtime/utils/text.h"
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

// The rules of YAML to the letter: what a lenient reader would take in silently is refused.
TEST_F(RequestDocumentTest, YamlIsReadByItsRulesToTheLetter) {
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
       }) {
    SCOPED_TRACE(c.yaml);
    auto converted = YamlToJson(c.yaml);
    if (c.error.empty()) {
      ASSERT_TRUE(converted.ok()) << converted.error().Text();
      EXPECT_EQ(*converted, c.json);
    } else {
      ASSERT_FALSE(converted.ok()) << *converted;
      EXPECT_EQ(converted.error().Text(), c.error);
    }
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
           {"nothing: .inf", R"({"nothing":"Infinity"})"},  // the JSON reader refuses the member
       }) {
    SCOPED_TRACE(yaml);
    auto converted = YamlToJson(yaml, widget);
    EXPECT_EQ(converted.ok() ? *converted : converted.error().Text(), result);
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
           {"gadget: [",
            "failed to parse json/yaml from input: yaml: line 2, column 1: flow sequence without a "
            "closing bracket"},
           // Text meant as JSON hears of it in JSON's terms.
           {R"({"allowMissing": true} x)",
            "failed to parse json/yaml from input: parse error at line 1, column 24: syntax error "
            "while parsing value - invalid literal"},
           {"gadget: {name: \"projects/a/gadgets/g1\"}\n---\n",
            "failed to parse json/yaml from input: yaml: line 2, column 1: a second document"},
           {"gadget: {displayName: .inf}",
            "(gadget.display_name): invalid value .inf for type "
            "TYPE_STRING"},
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
