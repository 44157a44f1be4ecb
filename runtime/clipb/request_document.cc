#include "runtime/clipb/request_document.h"

#include <libfyaml.h>

#include <algorithm>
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

Error TooDeep() {
  return Error::Plain("JSON nesting exceeds " + std::to_string(utils::kMaxJsonDepth) + " levels");
}

bool AllOf(std::string_view s, std::string_view chars) {
  return !s.empty() && s.find_first_not_of(chars) == std::string_view::npos;
}

// Whether a text is the core schema's null.
bool IsNull(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// A boolean of the core schema in JSON, or nullopt.
std::optional<std::string> Boolean(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return "true";
  if (text == "false" || text == "False" || text == "FALSE") return "false";
  return std::nullopt;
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

// The white space YAML folds and trims around line breaks.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsBreak(char c) { return c == '\n' || c == '\r'; }

// The position after the line break at `i` ("\r\n" is one).
size_t SkipBreak(std::string_view s, size_t i) {
  return i + (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1);
}

// From the line break at `i`: the number of empty lines (blanks only) after it, and the position
// of the next line's first character that is no blank.
std::pair<size_t, size_t> EmptyLinesAfter(std::string_view s, size_t i) {
  i = SkipBreak(s, i);
  size_t empty = 0;
  while (true) {
    size_t j = i;
    while (j < s.size() && IsBlank(s[j])) ++j;
    if (j == s.size() || !IsBreak(s[j])) return {empty, j};
    ++empty;
    i = SkipBreak(s, j);
  }
}

// The code point of the `digits` hexadecimal digits at `i`, or -1.
int64_t HexValue(std::string_view s, size_t i, size_t digits) {
  if (i + digits > s.size()) return -1;
  int64_t value = 0;
  for (size_t k = 0; k < digits; ++k) {
    const int d = utils::HexDigitValue(s[i + k]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

// YAML's escapes of one character after the backslash, and the characters they stand for; "x",
// "u" and "U" take the code point in hexadecimal digits.
constexpr std::pair<char, uint32_t> kEscapes[] = {
    {'0', 0},    {'a', 0x07},  {'b', 0x08}, {'t', 0x09}, {'\t', 0x09},  {'n', 0x0a},
    {'v', 0x0b}, {'f', 0x0c},  {'r', 0x0d}, {'e', 0x1b}, {' ', ' '},    {'"', '"'},
    {'/', '/'},  {'\\', '\\'}, {'N', 0x85}, {'_', 0xa0}, {'L', 0x2028}, {'P', 0x2029}};

// The value of a quoted scalar from its text between the quotes, by YAML 1.2's rules: a line
// break folds into a space, or into the line feeds of the empty lines after it, and takes the
// blanks around it; in double quotes an escape names a character (never a byte), and an escaped
// line break is dropped with the blanks after it while the blanks before it stay. The parser has
// checked the scalar's shape; what it would have let through unchecked is an error here.
utils::Result<std::string> QuotedValue(std::string_view raw, bool double_quoted) {
  const auto bad = [] { return Error::Plain("a quoted scalar that YAML does not allow"); };
  std::string out;
  size_t blanks = 0;  // blanks read and not yet written: dropped when a line break follows
  size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (IsBlank(c)) {
      ++blanks;
      ++i;
      continue;
    }
    if (IsBreak(c)) {
      const auto [empty, next] = EmptyLinesAfter(raw, i);
      out.append(empty == 0 ? 1 : empty, empty == 0 ? ' ' : '\n');
      blanks = 0;
      i = next;
      continue;
    }
    out.append(raw.substr(i - blanks, blanks));
    blanks = 0;
    if (!double_quoted) {
      if (c == '\'' && (i + 1 == raw.size() || raw[i + 1] != '\'')) return bad();
      out.push_back(c);
      i += c == '\'' ? 2 : 1;
      continue;
    }
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 == raw.size()) return bad();
    const char e = raw[i + 1];
    if (IsBreak(e)) {
      const auto [empty, next] = EmptyLinesAfter(raw, i + 1);
      out.append(empty, '\n');
      i = next;
      continue;
    }
    i += 2;
    if (const auto* it = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                                      [e](const auto& escape) { return escape.first == e; });
        it != std::end(kEscapes)) {
      utils::AppendRune(out, it->second);
      continue;
    }
    const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0) return bad();
    int64_t rune = HexValue(raw, i, digits);
    i += digits;
    // A character past the Basic Multilingual Plane as JSON writes it: a surrogate pair.
    if (digits == 4 && rune >= 0xd800 && rune < 0xdc00 && raw.substr(i, 2) == "\\u") {
      const int64_t low = HexValue(raw, i + 2, 4);
      if (low >= 0xdc00 && low < 0xe000) {
        rune = 0x10000 + ((rune - 0xd800) << 10) + (low - 0xdc00);
        i += 6;
      }
    }
    if (rune < 0 || rune > 0x10ffff || (rune >= 0xd800 && rune < 0xe000)) return bad();
    utils::AppendRune(out, static_cast<uint32_t>(rune));
  }
  out.append(raw.substr(i - blanks, blanks));
  return out;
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
  enum class Kind : uint8_t { kScalar, kSequence, kMapping };
  // How a scalar becomes JSON: by the core schema's rules and the field it fills (a plain scalar
  // without a tag), as text, as the JSON literal its tag made of it, or, by its tag, as a float
  // that only a floating-point field takes in the JSON mapping's texts (an infinity, a
  // not-a-number) or as bytes in base64, which only a bytes field takes.
  enum class Form : uint8_t { kPlain, kText, kLiteral, kNonFinite, kBinary };
  explicit Node(Kind k) : kind(k) {}
  Kind kind;
  Form form = Form::kText;
  std::string text;
  std::vector<size_t> items;
  // The size of its JSON, roughly, with every alias expanded; saturates far below overflow.
  uint64_t size = 0;
};

constexpr uint64_t kSizeCap = uint64_t{1} << 62;
// What a node adds to the size of the JSON besides its items: a scalar's text, its quotes and a
// separator; a collection's brackets and separator.
uint64_t OwnSize(const Node& node) { return node.text.size() + 3; }
uint64_t Add(uint64_t a, uint64_t b) { return std::min(a + b, kSizeCap); }

// What aliases may add to a document: ten times its own size, and a mebibyte whatever its size.
constexpr uint64_t kAliasRatio = 10;
constexpr uint64_t kAliasFloor = uint64_t{1} << 20;

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

// Gives a node the value its tag says: the tags of YAML's core schema and the non-specific "!";
// another tag, or a scalar that is no value of its tag, is refused. `written` is the tag as the
// document writes it.
utils::MaybeError ApplyTag(std::string_view tag, std::string_view written, Mark at, Node& node) {
  if (tag == "!") return std::nullopt;  // a scalar is text, a collection what it is
  std::string_view name =
      tag.substr(0, kCoreTag.size()) == kCoreTag ? tag.substr(kCoreTag.size()) : std::string_view();
  static constexpr std::string_view kScalarTags[] = {"str",  "int",  "float",
                                                     "bool", "null", "binary"};
  const bool scalar_tag =
      std::find(std::begin(kScalarTags), std::end(kScalarTags), name) != std::end(kScalarTags);
  if (!scalar_tag && name != "seq" && name != "map") {
    return At(at, "unknown tag " + std::string(written));
  }
  const char* kinds[] = {"scalars", "sequences", "mappings"};
  const Node::Kind kind = name == "seq"   ? Node::Kind::kSequence
                          : name == "map" ? Node::Kind::kMapping
                                          : Node::Kind::kScalar;
  if (kind != node.kind) {
    return At(at, std::string(written) + " is not a tag of " + kinds[static_cast<int>(node.kind)]);
  }
  if (kind != Node::Kind::kScalar) return std::nullopt;
  const std::string& text = node.text;
  std::optional<std::string> value;
  Node::Form form = Node::Form::kLiteral;
  if (name == "str") {
    value = text;
    form = Node::Form::kText;
  } else if (name == "int") {
    value = Integer(text);
  } else if (name == "float") {
    if (NonFinite(text)) {
      value = text;
      form = Node::Form::kNonFinite;
    } else {
      value = Floating(text);
    }
  } else if (name == "bool") {
    value = Boolean(text);
  } else if (name == "null") {
    if (IsNull(text)) value = "null";
  } else {  // binary: base64, broken into lines and spaced as the writer likes
    std::string base64;
    for (char c : text) {
      if (!IsBlank(c) && !IsBreak(c)) base64.push_back(c);
    }
    if (utils::Base64Decode(base64).ok()) value = std::move(base64);
    form = Node::Form::kBinary;
  }
  if (!value) return At(at, "invalid " + std::string(written) + " value " + utils::GoQuote(text));
  node.text = std::move(*value);
  node.form = form;
  return std::nullopt;
}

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

// The value of a block scalar, by YAML 1.2's rules, from its header at `header` and its lines
// [begin, end); `indentation` is that of the node that holds it, -1 at the document's root. Each
// line loses the content's indentation; a literal scalar keeps its line breaks, a folded one turns
// the break between two lines of text into a space, or, with empty lines between them, into their
// line feeds, and keeps the breaks beside lines that start with white space; the header's chomping
// indicator decides the line breaks at the end.
utils::Result<std::string> BlockValue(std::string_view text, size_t header, size_t begin,
                                      size_t end, int indentation) {
  const bool folded = text[header] == '>';
  int increment = 0;
  char chomp = ' ';
  for (size_t i = header + 1; i < header + 3 && i < text.size(); ++i) {
    if (text[i] >= '1' && text[i] <= '9' && increment == 0) {
      increment = text[i] - '0';
    } else if ((text[i] == '+' || text[i] == '-') && chomp == ' ') {
      chomp = text[i];
    } else {
      break;
    }
  }
  struct Line {
    std::string_view text;
    bool broken;  // ends in a line break
  };
  std::vector<Line> lines;
  for (size_t i = begin; i < end;) {
    size_t j = i;
    while (j < end && !IsBreak(text[j])) ++j;
    lines.push_back({text.substr(i, j - i), j < end});
    i = j < end ? SkipBreak(text, j) : j;
  }
  const auto spaces = [](std::string_view line) {
    const size_t n = line.find_first_not_of(' ');
    return n == std::string_view::npos ? line.size() : n;
  };
  // The content's indentation: given by the header, else that of the first line that holds more
  // than spaces, else that of the longest line.
  size_t content = 0;
  if (increment > 0) {
    content = static_cast<size_t>(std::max(indentation, 0) + increment);
  } else {
    for (const Line& line : lines) {
      if (spaces(line.text) < line.text.size()) {
        content = spaces(line.text);
        // Text no more indented than the node that holds the scalar is not the scalar's: the
        // scalar is empty and the text goes on the node that holds it. The parser takes such
        // text into the scalar (a key after an empty `k: |` becomes the text of k), and what it
        // then makes of the rest of the document cannot be trusted.
        if (indentation >= 0 && content <= static_cast<size_t>(indentation)) {
          return Error::Plain(
              "a block scalar without text, followed by a line no more indented than its parent, "
              "is not read; write \"\" for an empty text");
        }
        break;
      }
      content = std::max(content, line.text.size());
    }
  }
  std::string out;
  std::optional<std::string_view> last;  // the last line of content written
  size_t empty = 0;                      // empty lines since
  bool broken = false;                   // whether the last line of content ended in a break
  for (const Line& line : lines) {
    if (spaces(line.text) == line.text.size() && line.text.size() <= content) {
      empty += line.broken ? 1 : 0;
      continue;
    }
    if (spaces(line.text) < content) return Error::Plain("a block scalar's line is not indented");
    const std::string_view value = line.text.substr(content);
    if (!last) {
      out.append(empty, '\n');
    } else if (folded && !IsBlank(last->front()) && !IsBlank(value.front())) {
      out.append(empty == 0 ? 1 : empty, empty == 0 ? ' ' : '\n');
    } else {
      out.append(empty + 1, '\n');
    }
    out.append(value);
    last = value;
    empty = 0;
    broken = line.broken;
  }
  if (chomp == '+') {
    out.append((last && broken ? 1 : 0) + empty, '\n');
  } else if (chomp == ' ' && last && broken) {
    out.push_back('\n');
  }
  return out;
}

// Where a block scalar's header is: on the line before its lines, the first "|" or ">" after
// `from` (past what precedes the scalar on that line: a key, indicators, its own tag and anchor)
// that only indicators and a comment follow.
std::optional<size_t> BlockHeader(std::string_view text, size_t begin, size_t from) {
  size_t line_end = std::min(begin, text.size());
  if (line_end > 0 && text[line_end - 1] == '\n') --line_end;
  if (line_end > 0 && text[line_end - 1] == '\r') --line_end;
  size_t line_start = line_end;
  while (line_start > 0 && !IsBreak(text[line_start - 1])) --line_start;
  for (size_t i = std::max(line_start, from); i < line_end; ++i) {
    if (text[i] != '|' && text[i] != '>') continue;
    size_t j = i + 1;
    while (j < line_end && j < i + 3 &&
           (text[j] == '+' || text[j] == '-' || (text[j] >= '1' && text[j] <= '9'))) {
      ++j;
    }
    const size_t blanks = j;
    while (j < line_end && IsBlank(text[j])) ++j;
    if (j == line_end || (j > blanks && text[j] == '#')) return i;
  }
  return std::nullopt;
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
    auto quoted = QuotedValue(*source, style == FYSS_DOUBLE_QUOTED);
    if (!quoted.ok()) return At(StartOf(token), quoted.error().Text());
    value = std::move(quoted).value();
  } else {
    const size_t begin = static_cast<size_t>(source->data() - place.text.data());
    const auto header = BlockHeader(place.text, begin, place.after);
    if (!header) return At(StartOf(token), "a block scalar without its header");
    auto block = BlockValue(place.text, *header, begin, begin + source->size(), place.indentation);
    if (!block.ok()) {
      return Error::Plain("yaml: " + Position(place.text, *header) + ": " + block.error().Text());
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

// Reads the document; where the YAML parser itself stopped goes to `parser_at` (the reader's own
// refusals leave it unset).
utils::Result<Document> ReadNodes(std::string_view text, std::optional<Mark>& parser_at) {
  Events events(text);
  Document doc;
  std::vector<Node>& nodes = doc.nodes;
  std::map<std::string, size_t> anchors;
  struct Open {
    size_t node;
    std::string anchor;
    int indentation;  // the column of its start
  };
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
      if (auto err = ApplyTag(resolved, written ? *written : std::string_view(resolved),
                              StartOf(tag), node)) {
        return err;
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
        if (open.size() >= static_cast<size_t>(utils::kMaxJsonDepth)) return TooDeep();
        const bool sequence = e->type == FYET_SEQUENCE_START;
        fy_token* tag = sequence ? e->sequence_start.tag : e->mapping_start.tag;
        fy_token* anchor = sequence ? e->sequence_start.anchor : e->mapping_start.anchor;
        if (auto err = make(Node(sequence ? Node::Kind::kSequence : Node::Kind::kMapping), tag)) {
          return *err;
        }
        const fy_mark* start = fy_event_start_mark(e);
        open.push_back(Open{nodes.size() - 1, anchor == nullptr ? "" : TokenText(anchor),
                            start == nullptr ? 0 : start->column});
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
    parser_at = at;
    return *err;
  }
  return doc;
}

// Writes nodes as JSON, reading each as the value of the slot it fills.
class Converter {
 public:
  explicit Converter(const std::vector<Node>& nodes) : nodes_(nodes) {}

  utils::MaybeError Emit(size_t index, const object::JsonSlot& slot, int depth) {
    if (depth > utils::kMaxJsonDepth) return TooDeep();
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
      case Node::Form::kLiteral:
        return node.text;
      case Node::Form::kNonFinite:
        return NonFiniteValue(node.text, slot);
      case Node::Form::kBinary:
        if (!slot.IsBytes()) Misfit(slot, "!!binary");
        return object::JsonString(node.text);
    }
    return "null";
  }

  std::string PlainScalar(const std::string& text, const object::JsonSlot& slot) {
    if (IsNull(text)) return "null";
    if (auto b = Boolean(text)) return *b;
    if (auto i = Integer(text)) return *i;
    if (NonFinite(text)) return NonFiniteValue(text, slot);
    if (auto f = Floating(text)) return *f;
    return object::JsonString(text);
  }

  // JSON has no such number: only a floating-point field takes the mapping's text for it.
  std::string NonFiniteValue(const std::string& text, const object::JsonSlot& slot) {
    if (!slot.IsFloat()) Misfit(slot, text);
    return *NonFinite(text);
  }

  void Misfit(const object::JsonSlot& slot, const std::string& value) {
    if (slot.unknown() || misfit_) return;
    misfit_ = slot.InvalidValue(value);
  }

  const std::vector<Node>& nodes_;
  std::string out_;
  std::optional<Error> misfit_;
};

// The JSON of a YAML document; `misfit` receives the first value its field cannot hold, and
// `parser_at` where the YAML parser stopped when it did.
utils::Result<std::string> Convert(std::string_view yaml, const pb::Descriptor* type,
                                   std::optional<Error>& misfit, std::optional<Mark>& parser_at) {
  auto doc = ReadNodes(yaml, parser_at);
  if (!doc.ok()) return doc.error();
  if (!doc->root) return std::string("null");
  // What aliases add is known before anything is written.
  const uint64_t expanded = doc->nodes[*doc->root].size;
  const uint64_t allowed = std::max(kAliasFloor, kAliasRatio * yaml.size());
  if (expanded > doc->own && expanded - doc->own > allowed) {
    return Error::Plain("yaml: the aliases expand a document of " + std::to_string(yaml.size()) +
                        " bytes by more than " + std::to_string(allowed) + " bytes");
  }
  Converter converter(doc->nodes);
  if (auto err = converter.Emit(*doc->root, object::JsonSlot::Top(type), 1)) return *err;
  misfit = std::move(converter.misfit());
  return std::move(converter.out());
}

// Where the text stops being UTF-8. The YAML parser is never handed such text, which can make it
// loop.
utils::MaybeError NotUtf8(std::string_view text) {
  const size_t at = utils::InvalidUtf8At(text);
  if (at == std::string_view::npos) return std::nullopt;
  return Error::Plain(Position(text, at) + ": the text is not valid UTF-8");
}

// The offset of the character at a line and column (both from 1, the column counting
// characters, a line ending at any line break); the text's size past its end.
size_t Offset(std::string_view text, Mark at) {
  size_t i = 0;
  for (int line = 1; line < at.line && i < text.size(); ++i) {
    if (IsBreak(text[i])) {
      i = SkipBreak(text, i) - 1;
      ++line;
    }
  }
  for (int column = 1; column < at.column && i < text.size() && !IsBreak(text[i]); ++column) {
    i += utils::DecodeRune(text.substr(i)).second;
  }
  return std::min(i, text.size());
}

}  // namespace

utils::Result<std::string> YamlToJson(std::string_view yaml, const pb::Descriptor* type) {
  if (auto err = NotUtf8(yaml)) return *err;
  std::optional<Error> misfit;
  std::optional<Mark> parser_at;
  auto json = Convert(yaml, type, misfit, parser_at);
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
  size_t json_at = 0;
  if (auto doc = utils::ReadJson(text, &json_at); !doc.ok()) {
    std::optional<Error> misfit;
    std::optional<Mark> parser_at;
    auto yaml = Convert(text, request.GetDescriptor(), misfit, parser_at);
    if (!yaml.ok()) {
      // Text is meant as JSON when it opens as JSON does and the JSON reader gets as far into it
      // as the YAML parser: then JSON's terms name the fault. The JSON reader stops at the end of
      // the token it refuses, the YAML parser at the start of the next, so what follows the JSON
      // reader's stop up to the next token counts as reached. YAML in flow style, which the JSON
      // reader stops at early, hears of its fault in YAML's terms, and so does every document
      // the YAML parser reads whole (a key given twice, an unknown alias, a second document).
      const size_t first = text.find_first_not_of(" \t\r\n");
      const size_t reached = std::min(text.find_first_not_of(" \t\r\n", json_at + 1), text.size());
      const bool meant_as_json = first != std::string_view::npos &&
                                 (text[first] == '{' || text[first] == '[') && parser_at &&
                                 reached >= Offset(text, *parser_at);
      return refused(meant_as_json ? doc.error() : yaml.error());
    }
    if (misfit) return *misfit;
    converted = std::move(yaml).value();
    json = converted;
  }
  request.Clear();
  return object::ReadRecordJson(json, request);
}

}  // namespace quarnel::clipb
