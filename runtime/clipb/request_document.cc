#include "runtime/clipb/request_document.h"

#include <libfyaml.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "runtime/object/json.h"
#include "runtime/object/json_slot.h"
#include "runtime/object/string_backed.h"
#include "runtime/utils/json_reader.h"
#include "runtime/utils/text.h"

namespace quarnel::clipb {

namespace {

namespace pb = google::protobuf;
using utils::Error;

// Aliases let a short document stand for a huge one; converting stops past this many values.
constexpr size_t kMaxValues = 1'000'000;

Error TooDeep() {
  return Error::Plain("JSON nesting exceeds " + std::to_string(utils::kMaxJsonDepth) + " levels");
}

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

// The JSON mapping's text of an infinite or not-a-number float of the core schema, or nullopt.
std::optional<std::string> NonFinite(std::string_view text) {
  if (text == ".inf" || text == ".Inf" || text == ".INF" || text == "+.inf" || text == "+.Inf" ||
      text == "+.INF") {
    return "\"Infinity\"";
  }
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") return "\"-Infinity\"";
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return "\"NaN\"";
  return std::nullopt;
}

// A finite floating-point number of the core schema in JSON, or nullopt.
std::optional<std::string> Floating(std::string_view text) {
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

// A YAML node as the events describe it. A mapping's items are its keys and values in turn; an
// alias is the index of the node it names, so a node may be the item of several.
struct Node {
  enum class Kind { kScalar, kSequence, kMapping };
  explicit Node(Kind k) : kind(k) {}
  Kind kind;
  bool plain = false;  // a plain scalar without a tag: its type comes from the core schema
  std::string text;
  std::vector<size_t> items;
};

// The events of a parser, each freed when the next is taken.
class Events {
 public:
  explicit Events(std::string_view text) {
    fy_diag_cfg diag_cfg;
    fy_diag_cfg_default(&diag_cfg);
    diag_cfg.fp = nullptr;
    diag_ = fy_diag_create(&diag_cfg);
    if (diag_ != nullptr) fy_diag_set_collect_errors(diag_, true);
    fy_parse_cfg cfg{};
    cfg.flags =
        static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE);
    cfg.diag = diag_;
    if (diag_ != nullptr) parser_ = fy_parser_create(&cfg);
    if (parser_ != nullptr && fy_parser_set_string(parser_, text.data(), text.size()) != 0) {
      fy_parser_destroy(parser_);
      parser_ = nullptr;
    }
  }
  ~Events() {
    Free();
    if (parser_ != nullptr) fy_parser_destroy(parser_);
    if (diag_ != nullptr) fy_diag_destroy(diag_);
  }
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // The next event; nullptr at the end of the stream or at an error (then `error` is set).
  fy_event* Next() {
    Free();
    if (parser_ == nullptr) return nullptr;
    event_ = fy_parser_parse(parser_);
    return event_;
  }

  // The parser's first error, with its position; nullopt when it met none.
  std::optional<Error> error() {
    if (parser_ == nullptr) return Error::Plain("yaml: the parser cannot start");
    if (!fy_parser_get_stream_error(parser_)) return std::nullopt;
    void* at = nullptr;
    if (fy_diag_error* e = fy_diag_errors_iterate(diag_, &at)) {
      return Error::Plain("yaml: line " + std::to_string(e->line) + ", column " +
                          std::to_string(e->column) + ": " + (e->msg != nullptr ? e->msg : ""));
    }
    return Error::Plain("yaml: the document does not parse");
  }

 private:
  void Free() {
    if (event_ != nullptr) fy_parser_event_free(parser_, event_);
    event_ = nullptr;
  }

  fy_diag* diag_ = nullptr;
  fy_parser* parser_ = nullptr;
  fy_event* event_ = nullptr;
};

std::string TokenText(fy_token* token) {
  size_t length = 0;
  const char* text = token == nullptr ? nullptr : fy_token_get_text(token, &length);
  return text == nullptr ? std::string() : std::string(text, length);
}

// The nodes of the stream's one document; the index of its root, nullopt for a stream without
// one.
utils::Result<std::optional<size_t>> ReadNodes(std::string_view text, std::vector<Node>& nodes) {
  Events events(text);
  std::map<std::string, size_t> anchors;
  std::vector<std::pair<size_t, std::string>> open;  // collections and their anchors
  std::optional<size_t> root;
  bool document = false;
  const auto add = [&](size_t index) {
    if (open.empty()) {
      root = index;
    } else {
      nodes[open.back().first].items.push_back(index);
    }
  };
  while (fy_event* e = events.Next()) {
    switch (e->type) {
      case FYET_DOCUMENT_START:
        if (document) {
          const fy_mark* at = fy_event_start_mark(e);
          return Error::Plain("yaml: line " + std::to_string(at == nullptr ? 0 : at->line + 1) +
                              ", column " + std::to_string(at == nullptr ? 0 : at->column + 1) +
                              ": a second document in the input");
        }
        document = true;
        break;
      case FYET_SCALAR: {
        Node node(Node::Kind::kScalar);
        node.text = TokenText(e->scalar.value);
        node.plain =
            e->scalar.tag == nullptr && fy_token_scalar_style(e->scalar.value) == FYSS_PLAIN;
        nodes.push_back(std::move(node));
        if (e->scalar.anchor != nullptr) anchors[TokenText(e->scalar.anchor)] = nodes.size() - 1;
        add(nodes.size() - 1);
        break;
      }
      case FYET_ALIAS: {
        // An anchor is known once its node is complete, so a node cannot hold itself.
        auto it = anchors.find(TokenText(e->alias.anchor));
        if (it == anchors.end()) {
          return Error::Plain("yaml: unknown anchor " + utils::GoQuote(TokenText(e->alias.anchor)));
        }
        add(it->second);
        break;
      }
      case FYET_SEQUENCE_START:
      case FYET_MAPPING_START: {
        if (open.size() >= static_cast<size_t>(utils::kMaxJsonDepth)) return TooDeep();
        const bool sequence = e->type == FYET_SEQUENCE_START;
        nodes.emplace_back(sequence ? Node::Kind::kSequence : Node::Kind::kMapping);
        add(nodes.size() - 1);
        fy_token* anchor = sequence ? e->sequence_start.anchor : e->mapping_start.anchor;
        open.emplace_back(nodes.size() - 1, anchor == nullptr ? "" : TokenText(anchor));
        break;
      }
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END:
        if (open.empty()) break;
        if (!open.back().second.empty()) anchors[open.back().second] = open.back().first;
        open.pop_back();
        break;
      default:
        break;
    }
  }
  if (auto err = events.error()) return *err;
  return root;
}

// Writes nodes as JSON, reading each as the value of the slot it fills.
class Converter {
 public:
  explicit Converter(const std::vector<Node>& nodes) : nodes_(nodes) {}

  utils::MaybeError Emit(size_t index, const object::JsonSlot& slot, int depth) {
    if (depth > utils::kMaxJsonDepth) return TooDeep();
    if (++values_ > kMaxValues) {
      return Error::Plain("the document expands to more than " + std::to_string(kMaxValues) +
                          " values");
    }
    const Node& node = nodes_[index];
    switch (node.kind) {
      case Node::Kind::kScalar:
        out_ += node.plain ? PlainScalar(node.text, slot) : object::JsonString(node.text);
        return std::nullopt;
      case Node::Kind::kSequence:
        out_ += "[";
        for (size_t i = 0; i < node.items.size(); ++i) {
          if (i > 0) out_ += ",";
          if (auto err = Emit(node.items[i], slot.Element(i), depth + 1)) return err;
        }
        out_ += "]";
        return std::nullopt;
      case Node::Kind::kMapping:
        return EmitMapping(node, slot, depth);
    }
    return std::nullopt;
  }

  std::string& out() { return out_; }
  // The first value that the field it fills cannot hold.
  std::optional<Error>& misfit() { return misfit_; }

 private:
  utils::MaybeError EmitMapping(const Node& node, const object::JsonSlot& slot, int depth) {
    const pb::Descriptor* packed = nullptr;
    for (size_t i = 0; i + 1 < node.items.size(); i += 2) {
      const Node& key = nodes_[node.items[i]];
      if (key.kind != Node::Kind::kScalar) return Error::Plain("a map key is not a scalar");
      if (slot.IsAny() && key.text == "@type" &&
          nodes_[node.items[i + 1]].kind == Node::Kind::kScalar) {
        packed = object::PackedType(nodes_[node.items[i + 1]].text);
      }
    }
    std::set<std::string_view> keys;
    out_ += "{";
    for (size_t i = 0; i + 1 < node.items.size(); i += 2) {
      const std::string& key = nodes_[node.items[i]].text;
      if (!keys.insert(key).second) {
        return Error::Plain("yaml: the key " + utils::GoQuote(key) + " is given twice");
      }
      if (i > 0) out_ += ",";
      out_ += object::JsonString(key) + ":";
      if (auto err = Emit(node.items[i + 1], slot.Member(key, packed), depth + 1)) return err;
    }
    out_ += "}";
    return std::nullopt;
  }

  std::string PlainScalar(const std::string& text, const object::JsonSlot& slot) {
    if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
      return "null";
    }
    if (text == "true" || text == "True" || text == "TRUE") return "true";
    if (text == "false" || text == "False" || text == "FALSE") return "false";
    if (auto i = Integer(text)) return *i;
    if (auto f = NonFinite(text)) {
      // JSON has no such number: only a floating-point field takes the mapping's text for it.
      if (!slot.IsFloat() && !slot.unknown() && !misfit_) {
        misfit_ = Error::Plain("(" + slot.path() + "): invalid value " + text + " for type " +
                               slot.TypeName());
      }
      return *f;
    }
    if (auto f = Floating(text)) return *f;
    return object::JsonString(text);
  }

  const std::vector<Node>& nodes_;
  std::string out_;
  size_t values_ = 0;
  std::optional<Error> misfit_;
};

// The JSON of a YAML document; `misfit` receives the first value its field cannot hold.
utils::Result<std::string> Convert(std::string_view yaml, const pb::Descriptor* type,
                                   std::optional<Error>& misfit) {
  std::vector<Node> nodes;
  auto root = ReadNodes(yaml, nodes);
  if (!root.ok()) return root.error();
  if (!root->has_value()) return std::string("null");
  Converter converter(nodes);
  if (auto err = converter.Emit(**root, object::JsonSlot::Top(type), 1)) return *err;
  misfit = std::move(converter.misfit());
  return std::move(converter.out());
}

// "line L, column C" of the byte at `at`, counting characters.
std::string Position(std::string_view text, size_t at) {
  const size_t newline = text.rfind('\n', at);
  const size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
  size_t line = 1;
  for (size_t i = 0; i < begin; ++i) line += text[i] == '\n';
  return "line " + std::to_string(line) + ", column " +
         std::to_string(utils::RuneCount(text.substr(begin, at - begin)) + 1);
}

// Where the text stops being UTF-8. The YAML parser is never handed such text, which can make it
// loop.
utils::MaybeError NotUtf8(std::string_view text) {
  const size_t at = utils::InvalidUtf8At(text);
  if (at == std::string_view::npos) return std::nullopt;
  return Error::Plain(Position(text, at) + ": the text is not valid UTF-8");
}

}  // namespace

utils::Result<std::string> YamlToJson(std::string_view yaml, const pb::Descriptor* type) {
  if (auto err = NotUtf8(yaml)) return *err;
  std::optional<Error> misfit;
  auto json = Convert(yaml, type, misfit);
  if (json.ok() && misfit) return *misfit;
  return json;
}

utils::MaybeError ParseRequestDocument(std::string_view text, pb::Message& request) {
  constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  const auto refused = [](const Error& cause) {
    return Error::Plain("failed to parse json/yaml from input: " + cause.Text());
  };
  if (auto err = NotUtf8(text)) return refused(*err);
  std::string converted;
  std::string_view json = text;
  if (auto doc = utils::ReadJson(text); !doc.ok()) {
    std::optional<Error> misfit;
    auto yaml = Convert(text, request.GetDescriptor(), misfit);
    if (!yaml.ok()) {
      // Text meant as JSON is best told what JSON makes of it.
      const size_t first = text.find_first_not_of(" \t\r\n");
      const bool json_like =
          first != std::string_view::npos && (text[first] == '{' || text[first] == '[');
      return refused(json_like ? doc.error() : yaml.error());
    }
    if (misfit) return *misfit;
    converted = std::move(yaml).value();
    json = converted;
  }
  request.Clear();
  return object::ReadRecordJson(json, request);
}

}  // namespace quarnel::clipb
