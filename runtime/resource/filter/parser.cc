/*
 * Turns filter text into an expression tree and answers questions about its parts: whether a
 * comparison result fits an operator, whether one comparison implies another, and what JSON a
 * right-hand side stands for. Parse runs Lexer over the whole text first, then hands the tokens
 * and the end position to Parser, so a bad character late in the text is reported ahead of an
 * earlier grammar error. Parser walks the tokens by one shared index and moves it back when an
 * alternative is dropped. JSONValue works on a finished condition: it writes JSON through
 * MarshalJSON and has JsonChecker go over the result, because the lexer's numbers are looser than
 * JSON's.
 */
#include "runtime/resource/filter/parser.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "runtime/utils/fatal.h"
#include "runtime/utils/text.h"

namespace quarnel::filter {
namespace {

using parser::AndCondition;
using parser::Array;
using parser::Condition;
using parser::ConditionOperand;
using parser::ConditionRHS;
using parser::Expression;
using parser::Map;
using parser::MapEntry;
using parser::Value;
using quarnel::utils::AppendRune;
using quarnel::utils::DecodeRune;

// Parentheses, NOTs and maps nested deeper than this are refused, so that outside text cannot
// exhaust the stack.
constexpr int kMaxDepth = 100;

// ---------------------------------------------------------------------------------------------
// Lexer

// kDropped stands for comments and whitespace, which never reach the parser.
enum class TokenKind { kDropped, kFieldPath, kString, kCompareOperator, kNumber, kPunct };

// raw points into the text given to Parse, so a token must not outlive that text. The parser
// matches and stores value; raw serves the messages that quote an unexpected token.
struct Token {
  TokenKind kind;
  std::string value;     // unquoted for strings, backslash-dots rewritten for field paths
  std::string_view raw;  // as written
  int line;
  int column;
};

// The width of the character at the front of `s` when the lexer accepts it (valid UTF-8, at most
// U+FFFF), else 0.
size_t AcceptedWidth(std::string_view s) {
  auto [r, n] = DecodeRune(s);
  return (r < 0 || r > 0xFFFF) ? 0 : n;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentStart(char c) { return IsLetter(c) || c == '_'; }
// Since a hyphen may continue a name, a-5 is one identifier, and a--b holds no comment.
bool IsIdentPart(char c) { return IsIdentStart(c) || IsDigit(c) || c == '-' || c == '/'; }
bool IsOperatorChar(char c) { return c == '<' || c == '>' || c == '=' || c == '!'; }
// Covers the quote and the operator characters too, so Match may ask this only after it has tried
// strings and operators.
bool IsPunct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value of a string token (quotes included), or nullopt for an escape it does not allow.
std::optional<std::string> Unquote(std::string_view raw) {
  // Needs both quotes present, which Match ensures for kString; a shorter raw would make the
  // length wrap around.
  const std::string_view in = raw.substr(1, raw.size() - 2);
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  // Reads `digits` digits of the given base at i into `value`.
  const auto number = [&](int digits, int base, uint32_t& value) {
    // The digit count is exact, so \x4 at the end of a string is refused. i never exceeds
    // in.size(), so the subtraction cannot wrap, and the longest form, eight hex digits, just fits
    // 32 bits.
    if (in.size() - i < static_cast<size_t>(digits)) return false;
    value = 0;
    for (int k = 0; k < digits; ++k) {
      const int d = utils::HexDigitValue(in[i + k]);
      if (d < 0 || d >= base) return false;
      value = value * base + d;
    }
    i += digits;
    return true;
  };
  while (i < in.size()) {
    if (in[i] != '\\') {
      out.push_back(in[i++]);
      continue;
    }
    if (++i >= in.size()) return std::nullopt;  // the lexer never ends a string on a backslash
    const char c = in[i++];
    uint32_t r = 0;
    // Single-letter escapes write their byte and continue the outer loop; numeric escapes break
    // out of the switch and reach the range check and AppendRune below it.
    switch (c) {
      case 'a':
        out.push_back('\a');
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'v':
        out.push_back('\v');
        continue;
      case '\\':
        out.push_back('\\');
        continue;
      case '"':
        out.push_back('"');
        continue;
      case 'x':
        if (!number(2, 16, r)) return std::nullopt;
        break;
      case 'u':
        if (!number(4, 16, r)) return std::nullopt;
        break;
      case 'U':
        if (!number(8, 16, r)) return std::nullopt;
        break;
      default:
        if (c < '0' || c > '7') return std::nullopt;
        // The first octal digit was already consumed as c, so it is given back and read again as
        // one of three. \101 yields 65, while \777 yields 511 and is refused for exceeding 0377.
        --i;
        if (!number(3, 8, r) || r > 0377) return std::nullopt;
        break;
    }
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return std::nullopt;
    AppendRune(out, r);
  }
  return out;
}

// The "line:column: " that starts a message about the text at that place.
std::string Where(int line, int column) {
  return std::to_string(line) + ":" + std::to_string(column) + ": ";
}

// A lexer serves one pass over one text. Match measures the next token without moving, Run stores
// it, and Advance alone moves pos_, line_ and column_, so while a token is being handled the
// position is still that of its first character.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // Cuts the whole text into tokens, or answers the lexer's message.
  std::optional<std::string> Run(std::vector<Token>& tokens) {
    while (pos_ < text_.size()) {
      const size_t n = Match();
      if (n == 0) return BadCharacter();
      if (kind_ != TokenKind::kDropped) {
        Token t{kind_, std::string(text_.substr(pos_, n)), text_.substr(pos_, n), line_, column_};
        if (t.kind == TokenKind::kString) {
          auto value = Unquote(t.raw);
          if (!value) {
            // Advance has not run yet, so the position is that of the opening quote, not of the
            // faulty escape.
            return Where(line_, column_) + "invalid quoted string " + utils::GoQuote(t.raw) +
                   ": invalid syntax";
          }
          t.value = std::move(*value);
        } else if (t.kind == TokenKind::kFieldPath) {
          std::string path;
          for (size_t i = 0; i < t.value.size(); ++i) {
            // Drops the backslash of an escaped dot, so a\.b and a.b end with the same value, a.b,
            // and differ only in raw.
            if (t.value[i] == '\\' && i + 1 < t.value.size() && t.value[i + 1] == '.') continue;
            path.push_back(t.value[i]);
          }
          t.value = std::move(path);
        }
        tokens.push_back(std::move(t));
      }
      Advance(n);
    }
    return std::nullopt;
  }

  // After a successful Run, line and column stand just past the last character; Parse passes them
  // on for messages about an unexpected end of input.
  int line() const { return line_; }
  int column() const { return column_; }

 private:
  // Past the end this gives a NUL, which none of the character classes accept, so lookahead and
  // scanning loops need no bounds check of their own.
  char At(size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

  // The length of the token at pos_, its kind in kind_; 0 when no kind matches.
  size_t Match() {
    // The order of the attempts settles overlaps. Comments come before numbers and punctuation so
    // that "--" is not read as two hyphens, and operators and strings come before the punctuation
    // test that would also take their characters.
    const size_t p = pos_;
    // Comment
    if (At(p) == '-' && At(p + 1) == '-') {
      kind_ = TokenKind::kDropped;
      size_t i = p + 2;
      while (i < text_.size() && text_[i] != '\n') {
        const size_t w = AcceptedWidth(text_.substr(i));
        // The comment stops before a character the lexer refuses. The next Match then starts on
        // that character and returns 0, so it is reported even though it stood in a comment.
        if (w == 0) break;
        i += w;
      }
      return i - p;
    }
    // FieldPath: Ident, then any number of ("." or "\.") Ident.
    if (size_t n = Ident(p)) {
      kind_ = TokenKind::kFieldPath;
      size_t i = p + n;
      for (;;) {
        size_t dot = At(i) == '.' ? 1 : (At(i) == '\\' && At(i + 1) == '.') ? 2 : 0;
        if (dot == 0) break;
        // A dot belongs to the path only when an identifier follows. In a.5 the path ends at a,
        // and .5 becomes a number token.
        const size_t next = Ident(i + dot);
        if (next == 0) break;
        i += dot + next;
      }
      return i - p;
    }
    // String
    if (At(p) == '"') {
      size_t i = p + 1;
      while (i < text_.size()) {
        const char c = text_[i];
        if (c == '"') {
          kind_ = TokenKind::kString;
          return i + 1 - p;
        }
        // A backslash is taken together with the character after it, so \" does not close the
        // string. Whether the escape is a valid one is left to Unquote.
        const size_t skip = c == '\\' ? 1 : 0;
        if (i + skip >= text_.size()) break;
        const size_t w = AcceptedWidth(text_.substr(i + skip));
        if (w == 0) break;
        i += skip + w;
      }
      // Not a string: the quote is read as punctuation below.
    }
    // CompareOperator
    if (IsOperatorChar(At(p))) {
      kind_ = TokenKind::kCompareOperator;
      // Takes the longest run of operator characters, so => is one token that the parser can name
      // as an invalid operator, rather than two valid-looking ones.
      size_t i = p;
      while (IsOperatorChar(At(i))) ++i;
      return i - p;
    }
    // Number: [-+]? [.0-9]+ ([eE] [-+]? [0-9]+)?
    {
      size_t i = p;
      if (At(i) == '-' || At(i) == '+') ++i;
      const size_t body = i;
      while (At(i) == '.' || IsDigit(At(i))) ++i;
      // Dots and digits may come in any mix, so 1.2.3 is a number token here; JSONValue is where
      // it gets refused.
      if (i > body) {
        if (At(i) == 'e' || At(i) == 'E') {
          size_t j = i + 1;
          if (At(j) == '-' || At(j) == '+') ++j;
          const size_t digits = j;
          while (IsDigit(At(j))) ++j;
          // The exponent counts only when digits follow it. 1e5 is one number, but 1e is the
          // number 1 followed by the field path e.
          if (j > digits) i = j;
        }
        kind_ = TokenKind::kNumber;
        return i - p;
      }
    }
    if (IsPunct(At(p))) {
      kind_ = TokenKind::kPunct;
      return 1;
    }
    if (IsSpace(At(p))) {
      kind_ = TokenKind::kDropped;
      return 1;
    }
    return 0;
  }

  size_t Ident(size_t p) const {
    if (!IsIdentStart(At(p))) return 0;
    size_t i = p + 1;
    while (IsIdentPart(At(i))) ++i;
    return i - p;
  }

  void Advance(size_t n) {
    // Columns count characters, not bytes: a two-byte letter inside a string moves column_ by one.
    // A newline starts the next line at column 1, also when it lies inside a string.
    const size_t end = pos_ + n;
    while (pos_ < end) {
      if (text_[pos_] == '\n') {
        ++line_;
        column_ = 1;
        ++pos_;
      } else {
        // Token text is valid UTF-8 here, so this steps over whole characters.
        pos_ += std::min(DecodeRune(text_.substr(pos_)).second, end - pos_);
        ++column_;
      }
    }
  }

  std::string BadCharacter() const {
    auto [r, n] = DecodeRune(text_.substr(pos_));
    std::string where = Where(line_, column_);
    // A negative rune marks bytes that do not decode, so only the raw byte can be shown, such as
    // 0xff. A character that decodes but is not accepted is quoted with its code, such as U+00E9.
    if (r < 0) {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto b = static_cast<uint8_t>(text_[pos_]);
      return where + "invalid UTF-8 byte 0x" + kHex[b >> 4] + kHex[b & 0xF];
    }
    char code[16];
    snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(r));
    return where + "invalid character " + utils::GoQuote(text_.substr(pos_, n)) + " (" + code + ")";
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
  int column_ = 1;
  TokenKind kind_ = TokenKind::kDropped;
};

// ---------------------------------------------------------------------------------------------
// Parser
//
// Recursive descent with ordered alternatives. Each rule returns whether it matched; on a miss,
// pos_ stands after the tokens the rule accepted before failing. An alternative, optional part or
// repetition pass that misses after accepting at most one token is dropped (pos_ goes back);
// one that accepted two or more ends the parse (pos_ stays, and every enclosing rule sees the
// same).

bool IsValidOperator(std::string_view op) {
  return std::find(ValidCompareOperators.begin(), ValidCompareOperators.end(), op) !=
         ValidCompareOperators.end();
}

// Holds the state of one parse. The rules share pos_, the furthest failure seen and the list of
// bad operators, so an instance is good for a single Run. The token vector is held by reference
// and must outlive the parser.
class Parser {
 public:
  Parser(const std::vector<Token>& tokens, int end_line, int end_column)
      : tokens_(tokens), end_line_(end_line), end_column_(end_column) {}

  // The message of the failure, or nullopt when `out` holds the whole input.
  std::optional<std::string> Run(Expression& out) {
    const bool ok = ParseExpression(out);
    // An abort makes the enclosing rules fail in turn, so its own message must win over whatever
    // they noted while unwinding.
    if (aborted_) return abort_message_;
    if (!ok) {
      // Empty input fails here: the first condition misses at index 0, and the message becomes
      // "1:1: unexpected end of input (expected condition)".
      if (!has_deepest_) Expect("condition");
      return Unexpected(deepest_, deepest_expected_);
    }
    if (pos_ < tokens_.size()) {
      // Prefers the furthest failure over the first unread token. For "a = 1 AND b" the AND pass
      // is dropped and pos_ returns to AND, but deepest_ is at the end, so the message tells of a
      // missing operator after b instead of an unexpected AND.
      if (has_deepest_ && deepest_ > pos_) return Unexpected(deepest_, deepest_expected_);
      return Unexpected(pos_, "");
    }
    if (!bad_operators_.empty()) {
      // Indexes are in increasing order, so the front is the leftmost bad operator in the text;
      // later ones go unmentioned.
      const Token& t = tokens_[bad_operators_.front()];
      std::string valid;
      for (std::string_view op : ValidCompareOperators) {
        valid += (valid.empty() ? "" : " | ") + std::string(op);
      }
      return Where(t.line, t.column) + "invalid operator: '" + t.value + "', (expected: " + valid +
             " )";
    }
    return std::nullopt;
  }

 private:
  // Counts one level of nesting for the life of the guard.
  class Nesting {
   public:
    explicit Nesting(Parser& p) : p_(p) { ++p_.depth_; }
    ~Nesting() { --p_.depth_; }
    // False (and the parse aborted) past the limit.
    bool ok() {
      // Depth is one count for NOTs, parentheses and maps together: the 100th open level passes
      // and the 101st aborts. The destructor lowers the count on failure too, so a dropped
      // alternative leaves no depth behind.
      if (p_.depth_ <= kMaxDepth) return true;
      if (!p_.aborted_) {
        p_.aborted_ = true;
        p_.abort_message_ = p_.Place(p_.pos_) + "filter nested deeper than " +
                            std::to_string(kMaxDepth) + " levels";
      }
      return false;
    }

   private:
    Parser& p_;
  };

  const Token* Peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }

  bool IsKeyword(std::string_view word) const {
    const Token* t = Peek();
    // Keywords are ordinary field path tokens compared without regard to ASCII case. The lexer
    // reserves no words, which is why rules may have to retry a keyword as a field name. A quoted
    // "and" is a string and never a keyword.
    return t != nullptr && t->kind == TokenKind::kFieldPath &&
           utils::EqualFoldAscii(t->value, word);
  }
  bool IsPunct(char c) const {
    const Token* t = Peek();
    return t != nullptr && t->kind == TokenKind::kPunct && t->value.size() == 1 && t->value[0] == c;
  }
  bool IsKind(TokenKind kind) const {
    const Token* t = Peek();
    return t != nullptr && t->kind == kind;
  }
  // The comma expression steps past the token only on a match; otherwise pos_ is untouched and the
  // result is false.
  bool TakeKeyword(std::string_view word) { return IsKeyword(word) && (++pos_, true); }
  bool TakePunct(char c) { return IsPunct(c) && (++pos_, true); }

  // Whether a miss after `start` ends the parse.
  bool Hard(size_t start) const { return aborted_ || pos_ > start + 1; }
  // Drops what was accepted since `start`.
  void Restore(size_t start) {
    // Bad operators found in the dropped stretch must go as well, or Run would complain about an
    // operator that is not part of the accepted parse.
    pos_ = start;
    while (!bad_operators_.empty() && bad_operators_.back() >= start) bad_operators_.pop_back();
  }
  // The miss of a rule that began at `start`. When the miss is soft, what the rule stands for
  // (when given) is noted as expected there; a hard miss was noted where it happened.
  bool Miss(size_t start, const char* what) {
    if (!Hard(start)) {
      Restore(start);
      if (what != nullptr) Expect(what);
    }
    return false;
  }
  // Notes what the parse needed at pos_ when no point further on was reached; answers false. At
  // one point the last note wins: it comes from the outermost rule that failed there.
  bool Expect(const char* what) {
    // A note further left than the current one is ignored, so an outer rule that restores pos_ and
    // then reports its own miss cannot hide the more exact inner failure.
    if (!has_deepest_ || pos_ >= deepest_) {
      has_deepest_ = true;
      deepest_ = pos_;
      deepest_expected_ = what;
    }
    return false;
  }

  std::string Place(size_t index) const {
    if (index < tokens_.size()) return Where(tokens_[index].line, tokens_[index].column);
    return Where(end_line_, end_column_);
  }
  std::string Unexpected(size_t index, const std::string& expected) const {
    std::string text = Place(index);
    text += index < tokens_.size() ? "unexpected token " + utils::GoQuote(tokens_[index].raw)
                                   : std::string("unexpected end of input");
    if (!expected.empty()) text += " (expected " + expected + ")";
    return text;
  }

  // Expression: AndCondition (("OR" | "|") AndCondition)*
  bool ParseExpression(Expression& out) {
    // The member And collects the branches joined by OR, and AndCondition's member Or collects the
    // conditions joined by AND. Code that walks the tree must go by this structure and not by the
    // member names.
    AndCondition first;
    if (!ParseAndCondition(first)) return false;
    out.And.push_back(std::move(first));
    for (;;) {
      const size_t start = pos_;
      if (!TakeKeyword("OR") && !TakePunct('|')) break;
      AndCondition next;
      if (ParseAndCondition(next)) {
        out.And.push_back(std::move(next));
        continue;
      }
      // A hard miss leaves pos_ where it failed and goes up as a failure. A soft one gives back
      // the OR and still succeeds with the branches read so far, leaving Run to report the
      // leftover token.
      if (Hard(start)) return false;
      Restore(start);
      break;
    }
    return true;
  }

  // AndCondition: Condition (("AND" | "+")? Condition)*
  bool ParseAndCondition(AndCondition& out) {
    Condition first;
    if (!ParseCondition(first)) return false;
    out.Or.push_back(std::move(first));
    for (;;) {
      const size_t start = pos_;
      // The joining word is optional, so "a = 1 b = 2" gives two conditions. In "a = 1 OR b = 2"
      // this pass first tries OR as a field path; b is no operator, so the single token is given
      // back and ParseExpression finds its OR.
      if (!TakeKeyword("AND")) TakePunct('+');
      Condition next;
      if (ParseCondition(next)) {
        out.Or.push_back(std::move(next));
        continue;
      }
      if (Hard(start)) return false;
      Restore(start);
      break;
    }
    return true;
  }

  // Condition: "NOT" Condition | "(" Expression ")" | ConditionOperand
  bool ParseCondition(Condition& out) {
    if (aborted_) return false;
    const size_t start = pos_;
    if (TakeKeyword("NOT")) {
      // Must be constructed before the recursive call, since a long row of NOTs recurses once for
      // each.
      Nesting nesting(*this);
      if (!nesting.ok()) return false;
      auto inner = std::make_unique<Condition>();
      if (ParseCondition(*inner)) {
        out.not_ = std::move(inner);
        return true;
      }
      if (Hard(start)) return false;
      // Falls through so that NOT can still be a field name: in "not = 5" no condition starts at
      // the equals sign, the keyword is given back, and the field path branch below reads it.
      Restore(start);
    }
    if (TakePunct('(')) {
      Nesting nesting(*this);
      if (!nesting.ok()) return false;
      auto sub = std::make_unique<Expression>();
      if (ParseExpression(*sub)) {
        if (TakePunct(')')) {
          out.sub_expression = std::move(sub);
          return true;
        }
        // The sub-expression parsed but is not closed. At least two tokens were taken by now, so
        // the miss is hard and no other reading is tried.
        Expect("\")\"");
      }
      if (Hard(start)) return false;
      Restore(start);
    }
    if (IsKind(TokenKind::kFieldPath)) {
      ConditionOperand operand;
      operand.field_path = tokens_[pos_++].value;
      if (ParseRHS(operand.rhs)) {
        out.operand = std::move(operand);
        return true;
      }
    }
    // A lone field path is a single token and therefore soft; once ParseRHS has failed beyond the
    // next token, the miss is hard.
    return Miss(start, "condition");
  }

  // ConditionRHS: Compare | "IS" Is | "IN" ValueList | "NOT" "IN" ValueList
  //             | ("CONTAINS" | "HAS") Contains | "LIKE" String
  bool ParseRHS(ConditionRHS& out) {
    // The branches are told apart by their first token. A soft miss in one gives that token back
    // and falls on towards the Miss at the end, whose note lies further left than the branch's own
    // and so does not replace it.
    const size_t start = pos_;
    if (IsKind(TokenKind::kCompareOperator)) {
      parser::Compare compare;
      // The spelling == is stored as Eq, so later code that compares operators meets one form of
      // equality.
      compare.op = tokens_[pos_].value == "==" ? std::string(Eq) : tokens_[pos_].value;
      // Like a failed conversion of a captured token, a bad operator is reported only once the
      // grammar has matched the whole input.
      if (!IsValidOperator(compare.op)) bad_operators_.push_back(pos_);
      ++pos_;
      if (ParseValue(compare.value)) {
        out.compare = std::move(compare);
        return true;
      }
      if (Hard(start)) return false;
      Restore(start);
    }
    if (TakeKeyword("IS")) {
      parser::Is is;
      is.not_ = TakeKeyword("NOT");
      is.null = TakeKeyword("NULL");
      is.nan = !is.null && TakeKeyword("NAN");
      if (is.null || is.nan) {
        out.is = is;
        return true;
      }
      // After "IS NOT" two tokens are gone, so a wrong word there ends the parse, while after a
      // plain IS the miss is still soft.
      Expect("NULL or NAN");
      if (Hard(start)) return false;
      Restore(start);
    }
    if (TakeKeyword("IN")) {
      if (ParseValueList(out.in)) return true;
      if (Hard(start)) return false;
      Restore(start);
    }
    if (TakeKeyword("NOT")) {
      if (!IsKeyword("IN")) {
        Expect("IN");
      } else {
        ++pos_;
        if (ParseValueList(out.not_in)) return true;
      }
      if (Hard(start)) return false;
      Restore(start);
    }
    if (TakeKeyword("CONTAINS") || TakeKeyword("HAS")) {
      parser::Contains contains;
      if (ParseContains(contains)) {
        out.contains = std::move(contains);
        return true;
      }
      if (Hard(start)) return false;
      Restore(start);
    }
    if (TakeKeyword("LIKE")) {
      if (IsKind(TokenKind::kString)) {
        out.like = tokens_[pos_++].value;
        return true;
      }
      Expect("string");
      if (Hard(start)) return false;
      Restore(start);
    }
    return Miss(start, "operator, IS, IN, NOT IN, CONTAINS, HAS or LIKE");
  }

  // ValueList: "(" Value ("," Value)* ")" | "[" Value ("," Value)* "]"
  bool ParseValueList(Array& out) {
    const size_t start = pos_;
    char close;
    if (TakePunct('(')) {
      close = ')';
    } else if (TakePunct('[')) {
      close = ']';
    } else {
      return Expect("\"(\" or \"[\"");
    }
    // Values gather in a local and reach out only when the list is closed, so a failed list leaves
    // the field empty. At least one value is required, and "IN ()" is refused; that lets later
    // code read an empty array as "not this kind of condition".
    Array values(1);
    if (!ParseValue(values[0])) return Miss(start, nullptr);
    for (;;) {
      const size_t pass = pos_;
      if (!TakePunct(',')) break;
      Value next;
      if (ParseValue(next)) {
        values.push_back(std::move(next));
        continue;
      }
      if (Hard(pass)) return false;
      // Gives back a trailing comma, after which the closing bracket does not match. For "(1, )"
      // the furthest note is the one at the closing parenthesis, so the message asks for a value
      // there.
      Restore(pass);
      break;
    }
    if (!TakePunct(close)) {
      Expect(close == ')' ? "\")\"" : "\"]\"");
      return Miss(start, nullptr);
    }
    out = std::move(values);
    return true;
  }

  // Contains: "ANY" ValueList | "ALL" ValueList | "VALUE"? Value
  bool ParseContains(parser::Contains& out) {
    // Sets exactly one of any, all and value on success, which JSONValue and
    // ContainsTypeFromParser rely on when they test the three in different orders.
    const size_t start = pos_;
    if (TakeKeyword("ANY")) {
      if (ParseValueList(out.any)) return true;
      if (Hard(start)) return false;
      Restore(start);
    }
    if (TakeKeyword("ALL")) {
      if (ParseValueList(out.all)) return true;
      if (Hard(start)) return false;
      Restore(start);
    }
    // The result is ignored on purpose of the grammar: HAS VALUE "x" and HAS "x" give the same
    // tree.
    TakeKeyword("VALUE");
    Value value;
    if (ParseValue(value)) {
      out.value = std::move(value);
      return true;
    }
    return Miss(start, "ANY, ALL or a value");
  }

  // Value: "NULL" | ("TRUE" | "FALSE") | Number | String | Map
  bool ParseValue(Value& out) {
    // t keeps pointing at the value's first token after pos_ moves on, as the token vector does
    // not change during the parse.
    const Token* t = Peek();
    if (aborted_) return false;
    if (t == nullptr) return Expect("value");
    if (TakeKeyword("NULL")) {
      out.null = true;
    } else if (IsKeyword("TRUE") || IsKeyword("FALSE")) {
      out.boolean = IsKeyword("TRUE");
      ++pos_;
    } else if (t->kind == TokenKind::kNumber) {
      // The number stays text as written, so large or long numbers lose no digits.
      out.number = t->value;
      ++pos_;
    } else if (t->kind == TokenKind::kString) {
      out.string = t->value;
      ++pos_;
    } else if (IsPunct('{')) {
      const size_t start = pos_;
      Map map;
      if (!ParseMap(map)) return Miss(start, "value");
      out.map = std::move(map);
    } else {
      return Expect("value");
    }
    return true;
  }

  // Map: "{" (MapEntry (","? MapEntry)*)? "}"
  bool ParseMap(Map& out) {
    ++pos_;  // "{"
    // Maps recurse through ParseMapEntry and ParseValue, in keys as well as in values, so they
    // need the depth limit just as parentheses do.
    Nesting nesting(*this);
    if (!nesting.ok()) return false;
    const size_t entries = pos_;
    MapEntry first;
    if (ParseMapEntry(first)) {
      out.entries.push_back(std::move(first));
      for (;;) {
        const size_t pass = pos_;
        // Commas between entries and colons within them are optional, so {"a" 1 "b" 2} has two
        // entries. A comma with no entry after it is given back and then stands where the closing
        // brace is needed, so the map fails.
        TakePunct(',');
        MapEntry next;
        if (ParseMapEntry(next)) {
          out.entries.push_back(std::move(next));
          continue;
        }
        if (Hard(pass)) return false;
        Restore(pass);
        break;
      }
    } else {
      if (Hard(entries)) return false;
      Restore(entries);
    }
    if (!TakePunct('}')) return Expect("\"}\"");
    return true;
  }

  // MapEntry: Value ":"? Value
  bool ParseMapEntry(MapEntry& out) {
    // Reports a miss without restoring pos_; ParseMap measures from its own start and decides
    // whether the entry can be dropped.
    if (!ParseValue(out.key)) return false;
    TakePunct(':');
    return ParseValue(out.value);
  }

  const std::vector<Token>& tokens_;
  const int end_line_;
  const int end_column_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool aborted_ = false;
  std::string abort_message_;
  bool has_deepest_ = false;
  size_t deepest_ = 0;
  std::string deepest_expected_;
  // Token indexes of operators outside the six, in increasing order.
  std::vector<size_t> bad_operators_;
};

// ---------------------------------------------------------------------------------------------
// JSON

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c >= 0x80) {
      auto [r, n] = DecodeRune(s.substr(i));
      // Bytes that do not decode become the replacement character, so the output stays valid text.
      // Characters that do decode are copied unescaped.
      if (r < 0) {
        out += "\\ufffd";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Checks JSON syntax (RFC 8259) without building values, so that numbers of any size pass.
class JsonChecker {
 public:
  explicit JsonChecker(std::string_view text) : s_(text) {}

  // The syntax error, or nullopt for valid JSON.
  std::optional<std::string> Check() {
    // Each rule returns false as soon as Fail has run, so error_ holds the first error and i_ is
    // not moved after it.
    if (!Value()) return error_;
    SkipSpace();
    if (i_ < s_.size()) {
      Fail("after top-level value");
      return error_;
    }
    return std::nullopt;
  }

 private:
  bool Fail(const char* context) {
    // i_ must stand on the offending character when this is called. At the end of the text the
    // context is dropped, so callers need not test for a truncated input themselves.
    if (i_ >= s_.size()) {
      error_ = "unexpected end of JSON input";
    } else {
      const char c = s_[i_];
      std::string shown = c == '\''               ? "'\\''"
                          : c >= 0x20 && c < 0x7F ? std::string("'") + c + "'"
                                                  : utils::GoQuote(s_.substr(i_, 1));
      error_ = "invalid character " + shown + " " + context;
    }
    return false;
  }
  char At() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }
  bool Literal(std::string_view word) {
    for (char c : word) {
      if (At() != c) return Fail("in literal (expecting a keyword)");
      ++i_;
    }
    return true;
  }
  bool Digits() {
    if (!IsDigit(At())) return Fail("in numeric literal");
    while (IsDigit(At())) ++i_;
    return true;
  }
  bool Number() {
    if (At() == '-') ++i_;
    // A leading zero must stand alone. For 007 the number ends after the first zero, and Check
    // then fails on the second with "after top-level value".
    if (At() == '0') {
      ++i_;
    } else if (!Digits()) {
      return false;
    }
    if (At() == '.') {
      ++i_;
      if (!Digits()) return false;
    }
    if (At() == 'e' || At() == 'E') {
      ++i_;
      if (At() == '+' || At() == '-') ++i_;
      if (!Digits()) return false;
    }
    return true;
  }
  bool String() {
    ++i_;  // opening quote
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (static_cast<uint8_t>(c) < 0x20) return Fail("in string literal");
      ++i_;
      // After a backslash the next character is examined at once, so an escaped quote does not end
      // the string.
      if (c != '\\') continue;
      const char e = At();
      if (e == 'u') {
        ++i_;
        for (int k = 0; k < 4; ++k, ++i_) {
          if (utils::HexDigitValue(At()) < 0) return Fail("in \\u hexadecimal character escape");
        }
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                 e == 'r' || e == 't') {
        ++i_;
      } else {
        return Fail("in string escape code");
      }
    }
    return Fail("in string literal");
  }
  bool Value() {
    SkipSpace();
    const char c = At();
    if (c == '{' || c == '[') {
      // Objects and arrays share this loop; close tells them apart, and only objects read a key
      // and a colon before the value.
      const char close = c == '{' ? '}' : ']';
      ++i_;
      SkipSpace();
      if (At() == close) {
        ++i_;
        return true;
      }
      for (;;) {
        if (close == '}') {
          SkipSpace();
          if (At() != '"') return Fail("looking for beginning of object key string");
          if (!String()) return false;
          SkipSpace();
          if (At() != ':') return Fail("after object key");
          ++i_;
        }
        if (!Value()) return false;
        SkipSpace();
        if (At() == close) {
          ++i_;
          return true;
        }
        if (At() != ',') {
          return Fail(close == '}' ? "after object key:value pair" : "after array element");
        }
        // After a comma the loop demands another element, so [1,] fails at the bracket, where a
        // value should begin.
        ++i_;
      }
    }
    if (c == '"') return String();
    if (c == 't') return Literal("true");
    if (c == 'f') return Literal("false");
    if (c == 'n') return Literal("null");
    if (c == '-' || IsDigit(c)) return Number();
    return Fail("looking for beginning of value");
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string error_;
};

utils::Result<std::string> JsonArray(const Array& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    auto v = MarshalJSON(values[i]);
    if (!v.ok()) return v.error();
    if (i > 0) out.push_back(',');
    out += *v;
  }
  out.push_back(']');
  return out;
}

}  // namespace

utils::Result<Expression> Parse(std::string_view text) {
  const auto fail = [&](const std::string& message) {
    return utils::Error::Plain("error when parsing filter expression: \"" + utils::GoQuote(text) +
                               "\": " + message);
  };
  std::vector<Token> tokens;
  Lexer lexer(text);
  // A returned message means failure, so the parser runs only on a complete token list.
  if (auto message = lexer.Run(tokens)) return fail(*message);
  Expression expression;
  Parser parser(tokens, lexer.line(), lexer.column());
  if (auto message = parser.Run(expression)) return fail(*message);
  return expression;
}

// cmp is the order of the operator's right-hand value against the tested value, not the reverse.
// For "x > 5" with x = 7 the caller passes the order of 5 against 7, which is negative, and Gt
// holds. An operator outside the six ends in utils::Fatal.
bool MatchCompareResult(std::string_view op, int cmp) {
  if (op == Eq) return cmp == 0;
  if (op == Neq) return cmp != 0;
  if (op == Gt) return cmp < 0;
  if (op == Gte) return cmp <= 0;
  if (op == Lt) return cmp > 0;
  if (op == Lte) return cmp >= 0;
  utils::Fatal("Invalid compare operator");
}

// Tells whether whatever meets op with its operand must also meet refop with its own. cmp is the
// order of op's operand against refop's. For refop > 5 and op > 7 it is positive, and the cell NYY
// answers Y. Swapped, it is negative and answers N, since 6 is above 5 but not above 7.
bool CompareSatisfies(std::string_view refop, std::string_view op, int cmp) {
  // kTable[refop][op] holds the answers for cmp negative, zero and positive, as "YNY" letters.
  static constexpr const char* kTable[6][6] = {
      // op:   =      !=     >      >=     <      <=
      /* = */ {"NYN", "NNN", "NNN", "NNN", "NNN", "NNN"},
      /* != */ {"YNY", "NYN", "NYY", "NNY", "YYN", "YNN"},
      /* > */ {"NNY", "NNN", "NYY", "NNY", "NNN", "NNN"},
      /* >= */ {"NYY", "NNN", "NYY", "NYY", "NNN", "NNN"},
      /* < */ {"YNN", "NNN", "NNN", "NNN", "YYN", "YNN"},
      /* <= */ {"YYN", "NNN", "NNN", "NNN", "YYN", "YYN"},
  };
  // Rows and columns are found by position in ValidCompareOperators, so that array and the table
  // must keep the same order. An unknown operator gets the end position, which the bounds test
  // turns into false.
  const auto index = [](std::string_view o) {
    return std::find(ValidCompareOperators.begin(), ValidCompareOperators.end(), o) -
           ValidCompareOperators.begin();
  };
  const auto r = index(refop);
  const auto o = index(op);
  if (r >= 6 || o >= 6) return false;
  return kTable[r][o][cmp < 0 ? 0 : cmp == 0 ? 1 : 2] == 'Y';
}

// The first member set wins; ParseValue sets just one, and a Value with none is an error. The text
// is not checked here: numbers and map keys go out as they are, so the map {1: 2} becomes {1:2},
// which JSONValue refuses because a JSON key must be a string.
utils::Result<std::string> MarshalJSON(const Value& value) {
  if (value.null) return std::string("null");
  if (value.boolean) return std::string(*value.boolean ? "true" : "false");
  if (value.number) return *value.number;
  if (value.string) {
    std::string out;
    AppendJsonString(out, *value.string);
    return out;
  }
  if (value.map) {
    std::string out = "{";
    for (size_t i = 0; i < value.map->entries.size(); ++i) {
      const MapEntry& entry = value.map->entries[i];
      auto key = MarshalJSON(entry.key);
      if (!key.ok()) return key.error().Wrap("error marshaling map key: ");
      auto val = MarshalJSON(entry.value);
      if (!val.ok()) return val.error().Wrap("error marshaling map value: ");
      if (i > 0) out.push_back(',');
      out += *key + ":" + *val;
    }
    out.push_back('}');
    return out;
  }
  return utils::Error::Plain("primitive value contains none of Null, Boolean, Number nor String");
}

utils::Result<std::string> JSONValue(const ConditionRHS& rhs) {
  // The null stays in place for IS conditions, which carry no value; what they test is told by
  // rhs.is alone.
  utils::Result<std::string> json = std::string("null");
  if (rhs.compare) {
    json = MarshalJSON(rhs.compare->value);
  } else if (!rhs.in.empty()) {
    // A non-empty list is what marks IN and NOT IN, as ParseValueList never yields an empty one.
    json = JsonArray(rhs.in);
  } else if (!rhs.not_in.empty()) {
    json = JsonArray(rhs.not_in);
  } else if (rhs.like) {
    std::string out;
    AppendJsonString(out, *rhs.like);
    json = out;
  } else if (rhs.contains) {
    if (!rhs.contains->any.empty()) {
      json = JsonArray(rhs.contains->any);
    } else if (!rhs.contains->all.empty()) {
      json = JsonArray(rhs.contains->all);
    } else if (rhs.contains->value) {
      json = MarshalJSON(*rhs.contains->value);
    } else {
      return utils::Error::Plain("contains condition holds no value");
    }
  } else if (!rhs.is) {
    return utils::Error::Plain("condition right-hand side holds nothing");
  }
  if (!json.ok()) return json;
  // Catches what the filter grammar allows but JSON does not, such as the numbers +5, 007 and
  // 1.2.3 or map keys that are not strings.
  if (auto error = JsonChecker(*json).Check()) {
    return utils::Error::Plain("invalid JSON " + *json + ": " + *error);
  }
  return json;
}

// Expects a filled Contains, as ParseContains leaves it; one with no member set ends in
// utils::Fatal instead of an error result.
ContainsType ContainsTypeFromParser(const parser::Contains& contains) {
  if (contains.value) return ContainsType::kValue;
  if (!contains.any.empty()) return ContainsType::kAny;
  if (!contains.all.empty()) return ContainsType::kAll;
  utils::Fatal("empty filter parser contains");
}

std::string ContainsTypeString(ContainsType type) {
  switch (type) {
    case ContainsType::kValue:
      return "VALUE";
    case ContainsType::kAny:
      return "ANY";
    case ContainsType::kAll:
      return "ALL";
    default:
      break;
  }
  // Reached only by a number cast to ContainsType that names none of the three cases.
  utils::Fatal("unknown condition contains type " + std::to_string(static_cast<int>(type)));
}

// Returns a reference into contains, which must stay alive while the array is used. The VALUE form
// has no list and ends in utils::Fatal, so callers settle the type first, for instance with
// ContainsTypeFromParser.
const Array& GetArray(const parser::Contains& contains) {
  if (!contains.any.empty()) return contains.any;
  if (!contains.all.empty()) return contains.all;
  utils::Fatal("filter contains condition has neither an ANY nor an ALL list");
}

}  // namespace quarnel::filter
