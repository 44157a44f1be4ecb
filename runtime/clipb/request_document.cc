#include "runtime/clipb/request_document.h"

#include <libfyaml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "runtime/clipb/yaml_nesting.h"
#include "runtime/clipb/yaml_rules.h"
#include "runtime/object/json.h"
#include "runtime/object/json_slot.h"
#include "runtime/object/string_backed.h"
#include "runtime/utils/json_reader.h"
#include "runtime/utils/text.h"

namespace quarnel::clipb {

namespace {

namespace pb = google::protobuf;
using utils::Error;

// Where a token starts, from 1.
struct Mark {
  int line = 0, column = 0;
};

Mark StartOf(fy_token* token) {
  const fy_mark* m = token == nullptr ? nullptr : fy_token_start_mark(token);
  return m == nullptr ? Mark{} : Mark{m->line + 1, m->column + 1};
}

Error At(Mark at, const std::string& what) {
  return Error::Plain("yaml: line " + std::to_string(at.line) + ", column " +
                      std::to_string(at.column) + ": " + what);
}

// A YAML node as the events describe it. A mapping's items are its keys and values in turn; an
// alias is the index of the node it names, so a node may be the item of several.
struct Node {
  using Kind = YamlKind;
  using Form = YamlForm;
  explicit Node(Kind k) : kind(k) {}
  Kind kind;
  Form form = Form::kText;
  std::string text;
  std::vector<size_t> items;
  // The size of its JSON, at most, with every alias expanded; saturates far below overflow.
  uint64_t size = 0;
};

constexpr uint64_t kSizeCap = uint64_t{1} << 62;
// What a node adds to the size of the JSON besides its items: a scalar's JSON, which is at most
// its text as a JSON string, escapes and all, and the four bytes the name of an infinity adds,
// and a separator; a collection's brackets and separator.
uint64_t OwnSize(const Node& node) {
  return node.kind == Node::Kind::kScalar ? object::JsonStringSize(node.text) + 5 : 3;
}
uint64_t Add(uint64_t a, uint64_t b) { return std::min(a + b, kSizeCap); }

// What aliases may add to a document: ten times its own size, and a mebibyte whatever its size.
constexpr uint64_t kAliasRatio = 10;
constexpr uint64_t kAliasFloor = uint64_t{1} << 20;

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
    if (parser_ != nullptr && !KeyReusedTwice()) fy_parser_destroy(parser_);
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

  // The parser's first error, with its position (also in `at`); nullopt when it met none.
  std::optional<Error> error(Mark& at) {
    if (parser_ == nullptr) return Error::Plain("yaml: the parser cannot start");
    if (!fy_parser_get_stream_error(parser_)) return std::nullopt;
    void* iter = nullptr;
    if (fy_diag_error* e = fy_diag_errors_iterate(diag_, &iter)) {
      at = Mark{e->line, e->column};
      return At(at, e->msg != nullptr ? e->msg : "");
    }
    return Error::Plain("yaml: the document does not parse");
  }

 private:
  void Free() {
    if (event_ != nullptr) fy_parser_event_free(parser_, event_);
    event_ = nullptr;
  }
  // Debian's libfyaml 0.7, refusing a tab before a block indicator after a key inside an explicit
  // key ("? a:\t-"), puts that key on its list of keys to reuse twice: the list then runs in a
  // loop, and destroying the parser walks it into memory it does not own. Such a parser is left as
  // it is (it has stopped at its error and is not read again): the program reads one document and
  // exits, so what it holds is never more than that document's tokens.
  bool KeyReusedTwice() {
    if (!fy_parser_get_stream_error(parser_)) return false;
    void* iter = nullptr;
    while (fy_diag_error* e = fy_diag_errors_iterate(diag_, &iter)) {
      if (e->msg != nullptr &&
          std::string_view(e->msg) == "cannot use tab for indentation of block entry") {
        return true;
      }
    }
    return false;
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

// The text of the document between a token's start and end.
std::optional<std::string_view> Source(fy_token* token, std::string_view text) {
  const fy_mark* begin = fy_token_start_mark(token);
  const fy_mark* end = fy_token_end_mark(token);
  if (begin == nullptr || end == nullptr || begin->input_pos > end->input_pos ||
      end->input_pos > text.size()) {
    return std::nullopt;
  }
  return text.substr(begin->input_pos, end->input_pos - begin->input_pos);
}

// What the text of a scalar is read from besides its own token: the document, the indentation of
// the node that holds it and where the tokens before it end.
struct ScalarPlace {
  std::string_view text;
  int indentation;
  size_t after;
};

// A scalar's text. The parser's own text is wrong for some quoted scalars (a doubled quote beside
// another, an escaped backslash before an escaped line break) and folded ones (an empty line
// before a more indented one), so those are read from the document.
utils::Result<std::string> ScalarText(fy_token* token, const ScalarPlace& place) {
  const fy_scalar_style style = fy_token_scalar_style(token);
  const auto source = Source(token, place.text);
  std::string value;
  if (style == FYSS_PLAIN) {
    value = TokenText(token);
  } else if (!source) {
    return At(StartOf(token), "a scalar without its text");
  } else if (style == FYSS_SINGLE_QUOTED || style == FYSS_DOUBLE_QUOTED) {
    auto quoted = YamlQuotedValue(*source, style == FYSS_DOUBLE_QUOTED);
    if (!quoted.ok()) return At(StartOf(token), quoted.error().Text());
    value = std::move(quoted).value();
  } else {
    const size_t begin = static_cast<size_t>(source->data() - place.text.data());
    const auto header = YamlBlockHeader(place.text, begin, place.after);
    if (!header) return At(StartOf(token), "a block scalar without its header");
    auto block =
        YamlBlockValue(place.text, *header, begin, begin + source->size(), place.indentation);
    if (!block.ok()) {
      return Error::Plain("yaml: " + YamlPosition(place.text, *header) + ": " +
                          block.error().Text());
    }
    value = std::move(block).value();
  }
  if (!utils::IsValidUtf8(value)) return At(StartOf(token), "a scalar is not valid UTF-8");
  return value;
}

// The nodes of the stream's one document.
struct Document {
  std::vector<Node> nodes;
  std::optional<size_t> root;  // none for a stream without a document
  uint64_t own = 0;            // the size of the JSON with each node written once
};

// What the reading of a YAML document finds besides its JSON.
struct Findings {
  std::optional<Error> misfit;     // the first value the field it fills cannot hold
  std::optional<size_t> fault_at;  // where the text stopped being YAML, when it did
  bool empty = false;              // the document holds no node: null in JSON
};

// A collection whose items are being read.
struct Open {
  size_t node;
  std::string anchor;
  int indentation;  // the column of its start
  bool block;       // a block collection
};

// The parser cannot read a list item without a value at the indentation of its list's key
// ("k:\n-\n"): it takes the next line for the item's value, and fails there or past the end. When
// such an item of the list read last lies between the end of the last event (`after`) and where
// the parser stopped (`stop`), the failure is the item's: the list refuses a null item unless it
// takes nulls (in `misfit`), and the reader refuses what the parser cannot read.
std::optional<Error> EmptyItem(std::string_view text, size_t after, size_t stop,
                               const std::vector<Node>& nodes, const std::vector<Open>& open,
                               const pb::Descriptor* type, std::optional<Error>& misfit) {
  if (open.empty() || !open.back().block || nodes[open.back().node].kind != Node::Kind::kSequence) {
    return std::nullopt;
  }
  const size_t at =
      YamlEmptyItemAt(text, after, stop, static_cast<size_t>(open.back().indentation));
  if (at == std::string_view::npos) return std::nullopt;
  // The list's slot, by the keys and places that lead to it; none is known past a key that is
  // no scalar.
  object::JsonSlot slot = object::JsonSlot::Top(type);
  for (size_t k = 0; k + 1 < open.size(); ++k) {
    const Node& holder = nodes[open[k].node];
    const std::vector<size_t>& items = holder.items;
    if (holder.kind == Node::Kind::kSequence) {
      slot = slot.Element(items.size() - 1);
      continue;
    }
    // A value of a mapping, whose key is the item before it.
    if (items.size() % 2 != 0 || nodes[items[items.size() - 2]].kind != Node::Kind::kScalar) {
      slot = object::JsonSlot::Top(nullptr);
      break;
    }
    const pb::Descriptor* packed = nullptr;
    for (size_t i = 0; slot.IsAny() && i + 2 < items.size(); i += 2) {
      if (nodes[items[i]].text == "@type" && nodes[items[i + 1]].kind == Node::Kind::kScalar) {
        packed = object::PackedType(nodes[items[i + 1]].text);
      }
    }
    slot = slot.Member(nodes[items[items.size() - 2]].text, packed);
  }
  const object::JsonSlot item = slot.Element(nodes[open.back().node].items.size());
  if (slot.IsList() && !item.HoldsNull()) misfit = item.InvalidValue("null");
  return Error::Plain("yaml: " + YamlPosition(text, at) +
                      ": a list item without a value, at its key's indentation, is not read; "
                      "write null for an empty item");
}

// Reads the document as a message of `type`; what it finds besides the nodes goes to `found`:
// where the YAML parser itself stopped (the reader's own refusals leave it unset), the null item
// its list refuses where the parser cannot read it.
utils::Result<Document> ReadNodes(std::string_view text, const pb::Descriptor* type,
                                  Findings& found) {
  Events events(text);
  Document doc;
  std::vector<Node>& nodes = doc.nodes;
  std::map<std::string, size_t> anchors;
  std::vector<Open> open;
  bool document = false;
  size_t after = 0;  // where the last event ends
  const auto add = [&](size_t index) {
    if (open.empty()) {
      doc.root = index;
    } else {
      nodes[open.back().node].items.push_back(index);
    }
  };
  const auto end_of = [](fy_token* token, size_t at) {
    const fy_mark* m = token == nullptr ? nullptr : fy_token_end_mark(token);
    return m == nullptr ? at : std::max(at, m->input_pos);
  };
  // A new node, its tag applied.
  const auto make = [&](Node node, fy_token* tag) -> utils::MaybeError {
    if (tag != nullptr) {
      const std::string resolved = TokenText(tag);
      const auto written = Source(tag, text);
      if (auto err = ApplyYamlTag(resolved, written ? *written : std::string_view(resolved),
                                  node.kind, node.text, node.form)) {
        return At(StartOf(tag), err->Text());
      }
    }
    node.size = OwnSize(node);
    doc.own = Add(doc.own, node.size);
    nodes.push_back(std::move(node));
    add(nodes.size() - 1);
    return std::nullopt;
  };
  while (fy_event* e = events.Next()) {
    switch (e->type) {
      case FYET_DOCUMENT_START:
        if (document) {
          const fy_mark* m = fy_event_start_mark(e);
          return At(m == nullptr ? Mark{} : Mark{m->line + 1, m->column + 1},
                    "a second document in the input");
        }
        document = true;
        break;
      case FYET_SCALAR: {
        Node node(Node::Kind::kScalar);
        // A document's root is indented less than its first column.
        const ScalarPlace place{text, open.empty() ? -1 : open.back().indentation,
                                end_of(e->scalar.anchor, end_of(e->scalar.tag, after))};
        auto value = ScalarText(e->scalar.value, place);
        if (!value.ok()) return value.error();
        node.text = std::move(value).value();
        node.form = e->scalar.tag == nullptr && fy_token_scalar_style(e->scalar.value) == FYSS_PLAIN
                        ? Node::Form::kPlain
                        : Node::Form::kText;
        if (auto err = make(std::move(node), e->scalar.tag)) return *err;
        if (e->scalar.anchor != nullptr) anchors[TokenText(e->scalar.anchor)] = nodes.size() - 1;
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
        if (open.size() >= static_cast<size_t>(utils::kMaxJsonDepth)) return utils::JsonTooDeep();
        const bool sequence = e->type == FYET_SEQUENCE_START;
        fy_token* tag = sequence ? e->sequence_start.tag : e->mapping_start.tag;
        fy_token* anchor = sequence ? e->sequence_start.anchor : e->mapping_start.anchor;
        if (auto err = make(Node(sequence ? Node::Kind::kSequence : Node::Kind::kMapping), tag)) {
          return *err;
        }
        const fy_mark* start = fy_event_start_mark(e);
        open.push_back(Open{nodes.size() - 1, anchor == nullptr ? "" : TokenText(anchor),
                            start == nullptr ? 0 : start->column,
                            start != nullptr && start->input_pos < text.size() &&
                                text[start->input_pos] != '[' && text[start->input_pos] != '{'});
        break;
      }
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END: {
        if (open.empty()) break;
        // Every item is complete, an alias's node too: the collection's size is known.
        Node& node = nodes[open.back().node];
        for (size_t item : node.items) node.size = Add(node.size, nodes[item].size);
        if (!open.back().anchor.empty()) anchors[open.back().anchor] = open.back().node;
        open.pop_back();
        break;
      }
      default:
        break;
    }
    if (const fy_mark* m = fy_event_end_mark(e)) after = std::max(after, m->input_pos);
  }
  Mark at;
  if (auto err = events.error(at)) {
    found.fault_at = YamlOffset(text, at.line, at.column);
    if (auto item = EmptyItem(text, after, *found.fault_at, nodes, open, type, found.misfit)) {
      return *item;
    }
    return *err;
  }
  return doc;
}

// Writes nodes as JSON, reading each as the value of the slot it fills.
class Converter {
 public:
  explicit Converter(const std::vector<Node>& nodes) : nodes_(nodes) {}

  utils::MaybeError Emit(size_t index, const object::JsonSlot& slot, int depth) {
    if (depth > utils::kMaxJsonDepth) return utils::JsonTooDeep();
    const Node& node = nodes_[index];
    switch (node.kind) {
      case Node::Kind::kScalar:
        out_ += Scalar(node, slot);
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

  std::string Scalar(const Node& node, const object::JsonSlot& slot) {
    switch (node.form) {
      case Node::Form::kPlain:
        return PlainScalar(node.text, slot);
      case Node::Form::kText:
        return object::JsonString(node.text);
      case Node::Form::kLiteral:  // a number, a boolean or null
        return Number(node.text, node.text, slot);
      case Node::Form::kNonFinite:
        return NonFiniteValue(node.text, slot);
      case Node::Form::kBinary:
        if (!slot.IsBytes()) Misfit(slot, "!!binary");
        return object::JsonString(node.text);
    }
    return "null";
  }

  std::string PlainScalar(const std::string& text, const object::JsonSlot& slot) {
    if (IsYamlNull(text)) return "null";
    if (auto b = YamlBoolean(text)) return *b;
    if (auto i = YamlInteger(text)) return Number(std::move(*i), text, slot);
    if (YamlNonFinite(text)) return NonFiniteValue(text, slot);
    if (auto f = YamlFloating(text)) return Number(std::move(*f), text, slot);
    return object::JsonString(text);
  }

  // JSON's numbers have no bound, but protobuf's reader refuses one past a double's range in words
  // of its own, quoting the converted JSON: the field it fills refuses it as the user wrote it.
  std::string Number(std::string json, const std::string& written, const object::JsonSlot& slot) {
    if (std::isinf(std::strtod(json.c_str(), nullptr))) Misfit(slot, written);
    return json;
  }

  // JSON has no such number: only a floating-point field takes the mapping's text for it.
  std::string NonFiniteValue(const std::string& text, const object::JsonSlot& slot) {
    if (!slot.IsFloat()) Misfit(slot, text);
    return *YamlNonFinite(text);
  }

  void Misfit(const object::JsonSlot& slot, const std::string& value) {
    if (slot.unknown() || misfit_) return;
    misfit_ = slot.InvalidValue(value);
  }

  const std::vector<Node>& nodes_;
  std::string out_;
  std::optional<Error> misfit_;
};

// The JSON of a YAML document.
utils::Result<std::string> Convert(std::string_view yaml, const pb::Descriptor* type,
                                   Findings& found) {
  // The parser takes a NUL for the end of the text and reads no further: a character YAML does
  // not allow is refused before the parser sees it.
  if (const size_t at = YamlUnprintableAt(yaml); at != std::string_view::npos) {
    found.fault_at = at;
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X",
                  static_cast<unsigned>(utils::DecodeRune(yaml.substr(at)).first));
    return Error::Plain("yaml: " + YamlPosition(yaml, at) + ": the character " + code +
                        " is not allowed in YAML; write it as an escape in double quotes");
  }
  // The parser reads a nested flow collection whole before it tells of its first item, and
  // spends hundreds of bytes on each bracket: the nesting is bounded before the parser reads it,
  // on the events of one that reads incrementally. Blocks nest no deeper than their events tell,
  // which the reader bounds as they come, and flow collections no deeper than the brackets that
  // open them: a text of fewer brackets than the bound is not read twice.
  if (YamlOpeningBrackets(yaml) > static_cast<size_t>(utils::kMaxJsonDepth)) {
    size_t fault_at = 0;
    auto deeper = YamlNestsDeeper(yaml, utils::kMaxJsonDepth, &fault_at);
    if (!deeper.ok()) {
      found.fault_at = fault_at;
      return deeper.error();
    }
    if (*deeper) return utils::JsonTooDeep();
  }
  auto doc = ReadNodes(yaml, type, found);
  if (!doc.ok()) return doc.error();
  // A stream of white space, comments and markers only, which a document without a node is too.
  if (!doc->root ||
      (doc->nodes[*doc->root].form == Node::Form::kPlain && doc->nodes[*doc->root].text.empty())) {
    found.empty = true;
    return std::string("null");
  }
  // What aliases add is known before anything is written.
  const uint64_t expanded = doc->nodes[*doc->root].size;
  const uint64_t allowed = std::max(kAliasFloor, kAliasRatio * yaml.size());
  if (expanded > doc->own && expanded - doc->own > allowed) {
    return Error::Plain("yaml: the aliases expand a document of " + std::to_string(yaml.size()) +
                        " bytes by more than " + std::to_string(allowed) + " bytes");
  }
  Converter converter(doc->nodes);
  if (auto err = converter.Emit(*doc->root, object::JsonSlot::Top(type), 1)) return *err;
  found.misfit = std::move(converter.misfit());
  return std::move(converter.out());
}

// Where the text stops being UTF-8. The YAML parser is never handed such text, which can make it
// loop.
utils::MaybeError NotUtf8(std::string_view text) {
  const size_t at = utils::InvalidUtf8At(text);
  if (at == std::string_view::npos) return std::nullopt;
  return Error::Plain(YamlPosition(text, at) + ": the text is not valid UTF-8");
}

}  // namespace

utils::Result<std::string> YamlToJson(std::string_view yaml, const pb::Descriptor* type) {
  if (auto err = NotUtf8(yaml)) return *err;
  Findings found;
  auto json = Convert(yaml, type, found);
  if (found.misfit) return *found.misfit;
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
  size_t json_at = 0;
  if (auto doc = utils::ReadJson(text, &json_at); !doc.ok()) {
    Findings found;
    auto yaml = Convert(text, request.GetDescriptor(), found);
    // A value its field refuses, also one where the parser failed (a null item it cannot read),
    // is refused by the field.
    if (found.misfit) return *found.misfit;
    if (!yaml.ok()) {
      // Text is meant as JSON when it opens as JSON does and the JSON reader gets as far into it
      // as the YAML reader: then JSON's terms name the fault. The JSON reader stops at the end of
      // the token it refuses, the YAML parser at the start of the next, so what follows the JSON
      // reader's stop up to the next token counts as reached. YAML in flow style, which the JSON
      // reader stops at early, hears of its fault in YAML's terms, and so does every document
      // the YAML parser reads whole (a key given twice, an unknown alias, a second document).
      const size_t first = text.find_first_not_of(" \t\r\n");
      const size_t reached = std::min(text.find_first_not_of(" \t\r\n", json_at + 1), text.size());
      const bool meant_as_json = first != std::string_view::npos &&
                                 (text[first] == '{' || text[first] == '[') && found.fault_at &&
                                 reached >= *found.fault_at;
      return refused(meant_as_json ? doc.error() : yaml.error());
    }
    // No request is read from nothing; protobuf's reader would say its root is no message.
    if (found.empty) return refused(Error::Plain("the document is empty"));
    converted = std::move(yaml).value();
    json = converted;
  }
  request.Clear();
  return object::ReadRecordJson(json, request);
}

}  // namespace quarnel::clipb
