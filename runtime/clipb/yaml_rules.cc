/*
 * Turns YAML scalars as written into their values and finds places in a YAML text by offset, line
 * or column. Plain scalars are matched against one form at a time: each of those functions gives a
 * normalised text, or nothing when the scalar has another form, and ApplyYamlTag picks among them
 * by the tag's name. Quoted and block scalars are unfolded by YamlQuotedValue and YamlBlockValue,
 * the latter from the offset of an indicator such as YamlBlockHeader finds. Nothing is kept
 * between calls.
 */
#include "runtime/clipb/yaml_rules.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>
#include <vector>

#include "runtime/utils/text.h"

namespace quarnel::clipb {

namespace {

using utils::Error;

// False for an empty text, so that callers which need at least one digit get that check with it.
bool AllOf(std::string_view s, std::string_view chars) {
  return !s.empty() && s.find_first_not_of(chars) == std::string_view::npos;
}

// The white space YAML folds and trims around line breaks.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// NEL, U+2028 and U+2029 are not among the breaks, as YAML 1.2 reads them as ordinary characters.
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
    // Blanks that run to the end of the text are no empty line, since no break ends them. For "\n
    // \n\n x" from offset 0 the result is two empty lines and offset 5, that of "x".
    if (j == s.size() || !IsBreak(s[j])) return {empty, j};
    ++empty;
    i = SkipBreak(s, j);
  }
}

// The code point of the `digits` hexadecimal digits at `i`, or -1.
int64_t HexValue(std::string_view s, size_t i, size_t digits) {
  if (i + digits > s.size()) return -1;
  // Eight digits, the most an escape takes, stay below 2^32, so the value cannot overflow or turn
  // negative and be taken for the -1 of a failure.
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

// The prefix of YAML's own tags in their full form, which "!!" stands for: "!!int" is
// "tag:yaml.org,2002:int".
constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

// The line break that ends the line holding `i`, or the text's end.
size_t LineEnd(std::string_view s, size_t i) {
  while (i < s.size() && !IsBreak(s[i])) ++i;
  return i;
}

// The spaces that start the line at `begin`.
size_t Indentation(std::string_view s, size_t begin) {
  size_t i = begin;
  while (i < s.size() && s[i] == ' ') ++i;
  return i - begin;
}

}  // namespace

size_t YamlUnprintableAt(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // Of the ASCII control characters only tab, line feed and carriage return may stand in a
      // YAML text.
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return i;
      ++i;
      continue;
    }
    const auto [rune, width] = utils::DecodeRune(text.substr(i));
    // The controls from U+0080 to U+009F are refused too, except NEL (U+0085), and so are the
    // noncharacters U+FFFE and U+FFFF.
    if (rune < 0 || (rune < 0xa0 && rune != 0x85) || rune == 0xfffe || rune == 0xffff) return i;
    i += width;
  }
  return std::string_view::npos;
}

// Just these spellings are null: "nULL" is text. An empty scalar counts, as in `k:` with nothing
// after it.
bool IsYamlNull(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::optional<std::string> YamlBoolean(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return "true";
  if (text == "false" || text == "False" || text == "FALSE") return "false";
  return std::nullopt;
}

// The result is decimal without leading zeros or "+": "+007" gives "7", "0x1F" gives "31", "0o17"
// gives "15". Decimal digits are handled as text and may be of any length, while octal and
// hexadecimal values must fit 64 bits.
std::optional<std::string> YamlInteger(std::string_view text) {
  std::string sign;
  const bool signed_text = !text.empty() && (text[0] == '-' || text[0] == '+');
  if (signed_text) {
    if (text[0] == '-') sign = "-";
    text.remove_prefix(1);
  }
  int base = 10;
  // A bare "0x" or "0o" is too short for this branch and fails the decimal check below on its
  // letter.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'x')) {
    base = text[1] == 'o' ? 8 : 16;
    text.remove_prefix(2);
    // Only decimal integers take a sign.
    if (signed_text || !AllOf(text, base == 8 ? "01234567" : "0123456789abcdefABCDEF")) {
      return std::nullopt;
    }
    uint64_t value = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The digits are checked already, so what is left to fail here is a value past 64 bits.
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
    return std::to_string(value);
  }
  if (!AllOf(text, "0123456789")) return std::nullopt;
  const size_t first = text.find_first_not_of('0');
  return sign + (first == std::string_view::npos ? "0" : std::string(text.substr(first)));
}

// The names come with their quotes as part of the result, ready to be written as strings, since
// JSON has no numbers for these values.
std::optional<std::string> YamlNonFinite(std::string_view text) {
  if (text == ".inf" || text == ".Inf" || text == ".INF" || text == "+.inf" || text == "+.Inf" ||
      text == "+.INF") {
    return "\"Infinity\"";
  }
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") return "\"-Infinity\"";
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return "\"NaN\"";
  return std::nullopt;
}

// Rewrites the number into a form JSON allows without converting it, so no digits are lost to
// rounding: "+012.50E-3" gives "12.50e-3", ".5" gives "0.5" and "1." gives "1". Integers pass as
// well.
std::optional<std::string> YamlFloating(std::string_view text) {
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
  // One side of the dot may be empty but not both: "." and "e5" are no numbers.
  if ((whole.empty() && fraction.empty()) || (!whole.empty() && !AllOf(whole, "0123456789")) ||
      (!fraction.empty() && !AllOf(fraction, "0123456789"))) {
    return std::nullopt;
  }
  if (e != std::string_view::npos) {
    std::string_view digits = exponent;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    // An exponent needs a digit after its sign, so "1e" and "1e+" are refused.
    if (!AllOf(digits, "0123456789")) return std::nullopt;
  }
  const size_t first = whole.find_first_not_of('0');
  std::string out =
      sign + (first == std::string_view::npos ? "0" : std::string(whole.substr(first)));
  if (!fraction.empty()) out += "." + std::string(fraction);
  if (e != std::string_view::npos) out += "e" + std::string(exponent);
  return out;
}

// `text` and `form` change only when a scalar's tag is applied with success; on an error, for "!"
// and for collections they stay as they were.
utils::MaybeError ApplyYamlTag(std::string_view tag, std::string_view written, YamlKind kind,
                               std::string& text, YamlForm& form) {
  if (tag == "!") return std::nullopt;  // a scalar is text, a collection what it is
  // A tag outside YAML's own gets an empty name, which matches none of the names below and so ends
  // as an unknown tag.
  std::string_view name =
      tag.substr(0, kCoreTag.size()) == kCoreTag ? tag.substr(kCoreTag.size()) : std::string_view();
  static constexpr std::string_view kScalarTags[] = {"str",  "int",  "float",
                                                     "bool", "null", "binary"};
  const bool scalar_tag =
      std::find(std::begin(kScalarTags), std::end(kScalarTags), name) != std::end(kScalarTags);
  if (!scalar_tag && name != "seq" && name != "map") {
    return Error::Plain("unknown tag " + std::string(written));
  }
  // Indexed by the value of YamlKind, so the order here must follow that of the enumerators.
  const char* kinds[] = {"scalars", "sequences", "mappings"};
  const YamlKind tagged = name == "seq"   ? YamlKind::kSequence
                          : name == "map" ? YamlKind::kMapping
                                          : YamlKind::kScalar;
  if (tagged != kind) {
    return Error::Plain(std::string(written) + " is not a tag of " + kinds[static_cast<int>(kind)]);
  }
  if (kind != YamlKind::kScalar) return std::nullopt;
  std::optional<std::string> value;
  YamlForm value_form = YamlForm::kLiteral;
  if (name == "str") {
    value = text;
    value_form = YamlForm::kText;
  } else if (name == "int") {
    value = YamlInteger(text);
  } else if (name == "float") {
    if (YamlNonFinite(text)) {
      // The scalar keeps its own spelling, such as ".inf"; the form is what tells that it is not
      // finite.
      value = text;
      value_form = YamlForm::kNonFinite;
    } else {
      value = YamlFloating(text);
    }
  } else if (name == "bool") {
    value = YamlBoolean(text);
  } else if (name == "null") {
    if (IsYamlNull(text)) value = "null";
  } else {  // binary: base64, broken into lines and spaced as the writer likes
    std::string base64;
    for (char c : text) {
      if (!IsBlank(c) && !IsBreak(c)) base64.push_back(c);
    }
    // Decoding only checks the text. The value stays in base64, with the blanks and breaks taken
    // out.
    if (utils::Base64Decode(base64).ok()) value = std::move(base64);
    value_form = YamlForm::kBinary;
  }
  if (!value)
    return Error::Plain("invalid " + std::string(written) + " value " + utils::GoQuote(text));
  // Replaced only now, after the error above has had the chance to quote the text as it was
  // written.
  text = std::move(*value);
  form = value_form;
  return std::nullopt;
}

// `raw` is what stands between the quotes, without them. Blanks are held back as a count until the
// next character shows whether they are text or the end of a folded line.
utils::Result<std::string> YamlQuotedValue(std::string_view raw, bool double_quoted) {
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
      // A single break folds into one blank; with empty lines each of them gives a "\n" and the
      // first break gives nothing. "a  \n  b" becomes "a b", and "a\n\nb" becomes "a\nb".
      out.append(empty == 0 ? 1 : empty, empty == 0 ? ' ' : '\n');
      blanks = 0;
      i = next;
      continue;
    }
    out.append(raw.substr(i - blanks, blanks));
    blanks = 0;
    if (!double_quoted) {
      // Within single quotes a quote is written twice. One that stands alone would have ended the
      // scalar.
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
      // An escaped break joins the lines without a blank. Blanks before the backslash were written
      // above and stay, while those that start the next line are skipped.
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
    // With digits missing this may pass the end of `raw`, but `rune` is then -1: the surrogate
    // test fails before it takes a substring at `i`, and the range check below returns the error.
    i += digits;
    // A character past the Basic Multilingual Plane as JSON writes it: a surrogate pair.
    if (digits == 4 && rune >= 0xd800 && rune < 0xdc00 && raw.substr(i, 2) == "\\u") {
      const int64_t low = HexValue(raw, i + 2, 4);
      if (low >= 0xdc00 && low < 0xe000) {
        rune = 0x10000 + ((rune - 0xd800) << 10) + (low - 0xdc00);
        i += 6;
      }
    }
    // A surrogate that found no partner ends here too, as it is no character of its own.
    if (rune < 0 || rune > 0x10ffff || (rune >= 0xd800 && rune < 0xe000)) return bad();
    utils::AppendRune(out, static_cast<uint32_t>(rune));
  }
  // Blanks before the closing quote are text, since no line break follows them.
  out.append(raw.substr(i - blanks, blanks));
  return out;
}

// `header` is the offset of the "|" or ">", the lines from `begin` to `end` are the content, and
// `indentation` is that of the node that holds the scalar, negative where there is none to compare
// with.
utils::Result<std::string> YamlBlockValue(std::string_view text, size_t header, size_t begin,
                                          size_t end, int indentation) {
  const bool folded = text[header] == '>';
  int increment = 0;
  char chomp = ' ';
  // The header takes up to one digit and one chomping sign in either order, so "|2-" and "|-2"
  // mean the same.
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
    // The digit counts from the parent's indentation: with a parent at 2, "|2" puts the content at
    // column 4.
    content = static_cast<size_t>(std::max(indentation, 0) + increment);
  } else {
    for (const Line& line : lines) {
      // Only spaces indent, so a line that holds a tab after its spaces counts as text.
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
      // Reached while every line so far holds only spaces; the first line of text replaces this
      // length with its own indentation.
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
    // Never empty: a line that ends at or before the content's indentation was skipped as empty or
    // refused above. The calls of front() below rely on this.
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
  // For "x" followed by one empty line, "+" keeps both breaks, no sign keeps one and "-" keeps
  // none. Without a line of content, only "+" writes anything.
  if (chomp == '+') {
    out.append((last && broken ? 1 : 0) + empty, '\n');
  } else if (chomp == ' ' && last && broken) {
    out.push_back('\n');
  }
  return out;
}

std::optional<size_t> YamlBlockHeader(std::string_view text, size_t begin, size_t from) {
  // `begin` is the start of the content, so the header's line is the one before it: one break is
  // stepped over, "\r\n" as a whole.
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
    // An indicator counts only when nothing but blanks or a comment follows it on the line, which
    // passes over the first "|" in "a|b: |2- # note". The "#" needs a blank before it to start a
    // comment.
    if (j == line_end || (j > blanks && text[j] == '#')) return i;
  }
  return std::nullopt;
}

// Looks at the lines from the one that holds `from` to the last that starts at or before `to`.
// `column` counts from 0 and must equal the dash's indentation, so items of lists nested deeper or
// less deep are passed over.
size_t YamlEmptyItemAt(std::string_view text, size_t from, size_t to, size_t column) {
  size_t begin = std::min(from, text.size());
  while (begin > 0 && !IsBreak(text[begin - 1])) --begin;
  while (begin <= to && begin < text.size()) {
    const size_t dash = begin + Indentation(text, begin);
    if (dash - begin == column && dash < text.size() && text[dash] == '-') {
      size_t j = dash + 1;
      while (j < text.size() && IsBlank(text[j])) ++j;
      // Without a blank between them, "-#" is the start of a plain scalar and not an empty item
      // with a comment.
      if (j == text.size() || IsBreak(text[j]) || (j > dash + 1 && text[j] == '#')) return dash;
    }
    const size_t end = LineEnd(text, begin);
    // The last line may have no break, and SkipBreak must not be called at the text's end, where
    // it would read past it.
    if (end == text.size()) break;
    begin = SkipBreak(text, end);
  }
  return std::string_view::npos;
}

std::string YamlPosition(std::string_view text, size_t at) {
  const size_t newline = text.rfind('\n', at);
  const size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
  size_t line = 1;
  for (size_t i = 0; i < begin; ++i) line += text[i] == '\n';
  return "line " + std::to_string(line) + ", column " +
         std::to_string(utils::RuneCount(text.substr(begin, at - begin)) + 1);
}

size_t YamlOffset(std::string_view text, int line, int column) {
  size_t i = 0;
  for (int l = 1; l < line && i < text.size(); ++i) {
    if (IsBreak(text[i])) {
      i = SkipBreak(text, i) - 1;
      ++l;
    }
  }
  // A column past the end of its line stops at the line's break instead of running on into the
  // next line.
  for (int c = 1; c < column && i < text.size() && !IsBreak(text[i]); ++c) {
    i += utils::DecodeRune(text.substr(i)).second;
  }
  return std::min(i, text.size());
}

}  // namespace quarnel::clipb
