#include "runtime/clipb/request_document.h"

#include <google/protobuf/util/json_util.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdint>
#include <exception>

#include "runtime/object/json.h"
#include "runtime/object/string_backed.h"
#include "runtime/utils/json_reader.h"

namespace quarnel::clipb {

namespace {

using utils::Error;

// Aliases let a short document stand for a huge one; converting stops past this many values.
constexpr size_t kMaxValues = 1'000'000;

bool AllOf(std::string_view s, std::string_view chars) {
  return !s.empty() && s.find_first_not_of(chars) == std::string_view::npos;
}

// An integer of the core schema in JSON: decimal digits kept as they are (without leading zeros),
// octal and hexadecimal converted; nullopt when the text is no integer or does not fit.
std::optional<std::string> Integer(std::string_view text) {
  std::string sign;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    if (text[0] == '-') sign = "-";
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'x')) {
    base = text[1] == 'o' ? 8 : 16;
    text.remove_prefix(2);
    if (!sign.empty() || !AllOf(text, base == 8 ? "01234567" : "0123456789abcdefABCDEF")) {
      return std::nullopt;
    }
    uint64_t value = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
    return std::to_string(value);
  }
  if (!AllOf(text, "0123456789")) return std::nullopt;
  const size_t first = text.find_first_not_of('0');
  return sign + (first == std::string_view::npos ? "0" : std::string(text.substr(first)));
}

// A floating-point number of the core schema in JSON, or nullopt.
std::optional<std::string> Floating(std::string_view text) {
  if (text == ".inf" || text == ".Inf" || text == ".INF" || text == "+.inf" || text == "+.Inf" ||
      text == "+.INF") {
    return std::string("\"Infinity\"");
  }
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") return std::string("\"-Infinity\"");
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return std::string("\"NaN\"");
  std::string sign;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    if (text[0] == '-') sign = "-";
    text.remove_prefix(1);
  }
  const size_t e = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, e);
  std::string_view exponent = e == std::string_view::npos ? "" : text.substr(e + 1);
  const size_t dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : mantissa.substr(dot + 1);
  if ((whole.empty() && fraction.empty()) || (!whole.empty() && !AllOf(whole, "0123456789")) ||
      (!fraction.empty() && !AllOf(fraction, "0123456789"))) {
    return std::nullopt;
  }
  if (e != std::string_view::npos) {
    std::string_view digits = exponent;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    if (!AllOf(digits, "0123456789")) return std::nullopt;
  }
  const size_t first = whole.find_first_not_of('0');
  std::string out =
      sign + (first == std::string_view::npos ? "0" : std::string(whole.substr(first)));
  if (!fraction.empty()) out += "." + std::string(fraction);
  if (e != std::string_view::npos) out += "e" + std::string(exponent);
  return out;
}

std::string PlainScalar(const std::string& text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return "null";
  }
  if (text == "true" || text == "True" || text == "TRUE") return "true";
  if (text == "false" || text == "False" || text == "FALSE") return "false";
  if (auto i = Integer(text)) return *i;
  if (auto f = Floating(text)) return *f;
  return object::JsonString(text);
}

class Converter {
 public:
  utils::MaybeError Emit(const YAML::Node& node, int depth) {
    if (depth > utils::kMaxJsonDepth) {
      return Error::Plain("JSON nesting exceeds " + std::to_string(utils::kMaxJsonDepth) +
                          " levels");
    }
    if (++values_ > kMaxValues) {
      return Error::Plain("the document expands to more than " + std::to_string(kMaxValues) +
                          " values");
    }
    switch (node.Type()) {
      case YAML::NodeType::Scalar:
        // Quoted and tagged scalars keep their text; plain ones take their core-schema type.
        out_ += node.Tag() == "?" ? PlainScalar(node.Scalar()) : object::JsonString(node.Scalar());
        return std::nullopt;
      case YAML::NodeType::Sequence: {
        out_ += "[";
        bool first = true;
        for (const YAML::Node& item : node) {
          if (!first) out_ += ",";
          first = false;
          if (auto err = Emit(item, depth + 1)) return err;
        }
        out_ += "]";
        return std::nullopt;
      }
      case YAML::NodeType::Map: {
        out_ += "{";
        bool first = true;
        for (const auto& entry : node) {
          if (!entry.first.IsScalar()) return Error::Plain("a map key is not a scalar");
          if (!first) out_ += ",";
          first = false;
          out_ += object::JsonString(entry.first.Scalar()) + ":";
          if (auto err = Emit(entry.second, depth + 1)) return err;
        }
        out_ += "}";
        return std::nullopt;
      }
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        out_ += "null";
        return std::nullopt;
    }
    return std::nullopt;
  }

  std::string& out() { return out_; }

 private:
  std::string out_;
  size_t values_ = 0;
};

}  // namespace

utils::Result<std::string> YamlToJson(std::string_view yaml) {
  try {
    const YAML::Node root = YAML::Load(std::string(yaml));
    Converter converter;
    if (auto err = converter.Emit(root, 1)) return *err;
    return std::move(converter.out());
  } catch (const std::exception& e) {
    return Error::Plain(e.what());
  }
}

utils::MaybeError ParseRequestDocument(std::string_view text, google::protobuf::Message& request) {
  auto json = YamlToJson(text);
  if (!json.ok()) {
    return Error::Plain("failed to parse json/yaml from input: " + json.error().Text());
  }
  request.Clear();
  return object::ReadRecordJson(*json, request);
}

}  // namespace quarnel::clipb
