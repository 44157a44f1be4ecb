/*
 * Converts between raw bytes and text: UTF-8 decoding, quoting and escaping, number texts, base64,
 * hex, trimming and splitting. The loops that quote, escape, trim, count and check text advance by
 * DecodeRune, which reports a malformed byte as -1 with width 1, so they always move forward and
 * can still show the raw byte. Functions keep no state between calls. Parsers of base64, hex and
 * integers check their input and return an Error that describes what is wrong. TrimSpace and Split
 * return views into the caller's text, which must outlive them.
 */
#include "runtime/utils/text.h"

#include <google/protobuf/descriptor.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

namespace quarnel::utils {
namespace {

// Whether a character prints as itself in quoted text: letters, marks, numbers, punctuation,
// symbols and the ASCII space. Space separators, format and control characters, surrogates,
// private-use characters and non-characters do not.
bool IsPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1) return false;  // C1 controls and the no-break space
  // Inclusive ranges, searched from the start; only characters from 0xA1 up get here.
  static constexpr std::array<std::pair<int32_t, int32_t>, 24> kNotPrint = {{
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
      {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
      {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  }};
  for (const auto& [lo, hi] : kNotPrint) {
    if (r >= lo && r <= hi) return false;
  }
  // The last two code points of every plane are non-characters, so U+1FFFE is caught here without
  // a table entry of its own.
  return (r & 0xFFFF) < 0xFFFE;
}

// Writes exactly `digits` lower-case digits, highest first, padded with zeros: 7 with two digits
// gives "07". Bits above those digits are dropped.
void AppendHex(std::string& out, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet. It gives -1 for '=' as well, so a caller must deal with padding before
// asking.
int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error IllegalBase64(size_t at) {
  return Error::Plain("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

// Decodes the first character of `s`, which must not be empty, and returns it with the number of
// bytes it takes. Malformed input gives {-1, 1}, so a caller steps over one byte and tries again
// at the next. The bytes E2 82 AC start with r = 2, become 0x82 after the second byte and 0x20AC
// after the third, with width 3.
std::pair<int32_t, size_t> DecodeRune(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t n;
  int32_t r;
  int32_t min;
  // The lead bytes 0xC0 and 0xC1 could only begin overlong forms of ASCII, and those above 0xF4
  // only values past 0x10FFFF, so both fall through to the error.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (s.size() < n) return {-1, 1};
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b(i) & 0x3F);
  }
  // The lead byte alone does not rule out every bad value: E0 80 80 decodes to 0, below the
  // minimum for three bytes, and ED A0 80 to the surrogate 0xD800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, n};
}

// The shortest digits that read back as the same value, in plain notation from 1e-6 up to but not
// including 1e21, and with an exponent outside that range. Zero stays in plain notation.
std::string ShortestNumberText(double d, bool single) {
  char buf[64];
  const double a = std::fabs(d);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  const auto format = exp ? std::chars_format::scientific : std::chars_format::fixed;
  // A single-precision value is narrowed before printing: 0.1f held in a double would otherwise
  // print the digits of its widened value, 0.10000000149011612.
  auto res = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d), format)
                    : std::to_chars(buf, buf + sizeof buf, d, format);
  std::string out(buf, res.ptr);
  if (exp) {
    const auto e = out.find('e');
    // to_chars writes at least two exponent digits; the character after the sign is dropped when
    // it is zero, so "1e-07" becomes "1e-7" while "1e+21" stays.
    if (e != std::string::npos && e + 2 < out.size() && out[e + 2] == '0') out.erase(e + 2, 1);
  }
  return out;
}

// Cuts the bracketed prefix through the first "] "; a message without one is returned whole.
std::string JsonReaderError(const std::exception& e) {
  std::string text = e.what();
  if (!text.empty() && text.front() == '[') {
    const auto end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

namespace {

// The escape of a character that does not print, as Go's %q writes it.
void AppendEscape(std::string& out, int32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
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
    case '\v':
      out += "\\v";
      break;
    default:
      if (r < ' ' || r == 0x7F) {
        out += "\\x";
        AppendHex(out, static_cast<uint32_t>(r), 2);
      } else if (r < 0x10000) {
        out += "\\u";
        AppendHex(out, static_cast<uint32_t>(r), 4);
      } else {
        out += "\\U";
        AppendHex(out, static_cast<uint32_t>(r), 8);
      }
  }
}

// The characters that steer the direction of the text after them (Unicode's Bidi_Control).
bool IsBidiControl(int32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

// Wraps the text in double quotes; printable characters, non-ASCII ones too, are copied byte for
// byte.
std::string GoQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const auto [r, width] = DecodeRune(text);
    // Tested first because -1 no longer tells which byte was malformed; the escape is made from
    // the byte itself.
    if (r < 0) {
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(text[0]), 2);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(text.substr(0, width));
    } else {
      AppendEscape(out, r);
    }
    text.remove_prefix(width);
  }
  out.push_back('"');
  return out;
}

// Makes control and direction characters visible and leaves the rest as it is. Line breaks are
// always kept, tabs only on request. A backslash is not escaped, so the result is meant for
// display: a real control character and its spelled-out escape look alike in it.
std::string EscapeControls(std::string_view text, bool keep_tabs) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto [r, width] = DecodeRune(text);
    // Must come before the range test, since -1 is also below ' ' and would be escaped there
    // without its byte value.
    if (r < 0) {
      // A lone byte of 0x80 to 0x9F is a control character to a terminal in 8-bit mode.
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(text[0]), 2);
    } else if ((r < ' ' && r != '\n' && !(keep_tabs && r == '\t')) || (r >= 0x7F && r < 0xA0) ||
               IsBidiControl(r)) {
      AppendEscape(out, r);
    } else {
      out.append(text.substr(0, width));
    }
    text.remove_prefix(width);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Every started group of three bytes takes four characters, so this is the exact final size.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits. For "A" (0x41) the first two groups of six bits are
    // both 16, giving "QQ" and then "==".
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Strict decoding in groups of four characters: padding is required, and line breaks or spaces are
// errors like any other foreign character. The error carries the offset where the text went wrong.
// Empty text gives empty bytes.
Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  while (i < text.size()) {
    int values[4];
    size_t have = 0;
    for (; have < 4; ++have) {
      const size_t at = i + have;
      if (at >= text.size()) {
        // Padding is required, so a quantum cut short is wrong from its start.
        return IllegalBase64(i);
      }
      const char c = text[at];
      // Leaves `have` at the number of real characters in the group, which the padding branch
      // relies on.
      if (c == '=') break;
      values[have] = DecodeChar(c);
      if (values[have] < 0) return IllegalBase64(at);
    }
    if (have < 4) {
      // Padding: allowed only as "xx==" or "xxx=" ending the text.
      const size_t pad_at = i + have;
      // One character holds only six bits, too few for a byte.
      if (have < 2) return IllegalBase64(pad_at);
      const size_t pads = 4 - have;
      for (size_t k = 0; k < pads; ++k) {
        if (pad_at + k >= text.size() || text[pad_at + k] != '=') return IllegalBase64(pad_at + k);
      }
      // Nothing may follow the padding; the error points at the first extra character.
      if (pad_at + pads != text.size()) return IllegalBase64(pad_at + pads);
      // values[2] is not set when only two characters were read, hence the test on `have`.
      const uint32_t v = (values[0] << 18) | (values[1] << 12) | (have == 3 ? values[2] << 6 : 0);
      // Bits that belong to no output byte must be zero, so that one byte string has one spelling:
      // "QQ==" gives "A", while "QR==" has a leftover bit set and fails at byte 1.
      if ((have == 2 && (values[1] & 0x0F) != 0) || (have == 3 && (values[2] & 0x03) != 0)) {
        return IllegalBase64(pad_at - 1);
      }
      out.push_back(static_cast<char>((v >> 16) & 0xFF));
      if (have == 3) out.push_back(static_cast<char>((v >> 8) & 0xFF));
      return out;
    }
    const uint32_t v = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
    i += 4;
  }
  return out;
}

std::string Base64UrlEncode(std::string_view bytes) {
  std::string text = Base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// Maps the URL alphabet back to the standard one and restores the padding, then decodes strictly.
// Characters are replaced one for one, so error offsets still match the input, though they may
// point into the added padding. A length of 4n+1 would need three '=' and is refused by
// Base64Decode.
Result<std::string> Base64UrlDecode(std::string_view text) {
  std::string padded(text);
  for (char& c : padded) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (padded.size() % 4 != 0) padded += '=';
  return Base64Decode(padded);
}

// Appends `r` as UTF-8 without checking it; the caller passes a valid code point. It is the
// inverse of DecodeRune: 0x20AC gives E2 82 AC.
void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsUnicodeSpace(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Malformed bytes are not spaces, so they end the trimming and are kept. Text made only of spaces
// gives an empty view.
std::string_view TrimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const auto [r, width] = DecodeRune(text.substr(begin));
    if (!IsUnicodeSpace(r)) break;
    begin += width;
  }
  size_t end = begin;
  // Characters are decoded forward only, so the end is found by moving it past each character that
  // is not a space: " a b " begins at 1 and ends at 4, the inner space included.
  for (size_t i = begin; i < text.size();) {
    const auto [r, width] = DecodeRune(text.substr(i));
    i += width;
    if (!IsUnicodeSpace(r)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Bytes outside A to Z, those of non-ASCII characters included, must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) AppendHex(out, static_cast<uint8_t>(c), 2);
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checks every byte before the length, so a text with both faults reports the bad byte. For "zz"
// the message is "invalid byte: U+007A 'z'".
Result<std::string> HexDecode(std::string_view text) {
  for (const char c : text) {
    if (HexDigitValue(c) >= 0) continue;
    // A byte names the character of the same number (Latin-1), as peers print it.
    const auto r = static_cast<uint8_t>(c);
    std::string name = "U+";
    AppendHex(name, r, 4);
    for (char& h : name) h = static_cast<char>(h >= 'a' && h <= 'f' ? h - 'a' + 'A' : h);
    if (IsPrint(r)) {
      name += " '";
      AppendRune(name, r);
      name += "'";
    }
    return Error::Plain("invalid byte: " + name);
  }
  if (text.size() % 2 != 0) return Error::Plain("odd length hex string");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    // Both lookups are at least 0 here, as the first loop let only hex digits through.
    out.push_back(static_cast<char>(HexDigitValue(text[i]) << 4 | HexDigitValue(text[i + 1])));
  }
  return out;
}

// Falls back to the decimal number when there is no descriptor or the enum does not define the
// value.
std::string EnumValueName(const google::protobuf::EnumDescriptor* descriptor, int number) {
  if (descriptor != nullptr) {
    if (const auto* value = descriptor->FindValueByNumber(number)) return value->name();
  }
  return std::to_string(number);
}

// Each malformed byte counts as one character.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += DecodeRune(s.substr(i)).second) ++n;
  return n;
}

// The offset of the first byte that does not begin a well-formed character, or npos when the whole
// text is valid.
size_t InvalidUtf8At(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII, almost all of a text, need no decoding.
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto [r, width] = DecodeRune(s.substr(i));
    if (r < 0) return i;
    i += width;
  }
  return std::string_view::npos;
}

// Gives one part more than there are separators, empty ones included: "a,,b" gives three parts,
// and an empty text gives one empty part.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Reads a decimal number with an optional sign; spaces, other bases and digit separators are
// syntax errors. The message quotes the whole input, sign included.
Result<int64_t> ParseInt64(std::string_view text) {
  const auto fail = [&](std::string_view why) {
    return Error::Plain("strconv.ParseInt: parsing " + GoQuote(text) + ": " + std::string(why));
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Checked up front because from_chars would stop quietly at the first other character and accept
  // the "12" of "12x".
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail("invalid syntax");
  }
  // Read the magnitude unsigned so that the smallest 64-bit value reads too.
  uint64_t magnitude = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The negative side reaches one further: 2^63 is allowed after '-', but only 2^63 - 1 without
  // it.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (res.ec != std::errc() || magnitude > limit) return fail("value out of range");
  // Negating while unsigned avoids signed overflow: for 2^63 the subtraction wraps to 2^63 again,
  // which converts to the smallest int64_t.
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

}  // namespace quarnel::utils
