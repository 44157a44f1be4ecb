#include "runtime/validate/checks.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/utils/text.h"

namespace quarnel::validate {
namespace {

using utils::Error;
using utils::MaybeError;
using utils::Result;

// The width of the valid, shortest-form UTF-8 character at the front of `s`; 0 when the first
// byte does not start one (or `s` is empty).
size_t Utf8Width(std::string_view s) {
  if (s.empty()) return 0;
  const auto [rune, width] = utils::DecodeRune(s);
  return rune < 0 ? 0 : width;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ---- e-mail addresses ----

constexpr std::string_view kMissingAt = "mail: missing @ in addr-spec";

// A parser of one RFC 5322 address (RFC 6532 UTF-8 allowed in words); no comments, no groups.
class MailParser {
 public:
  explicit MailParser(std::string_view text) : s_(text) {}

  // Parses the whole text as one address; answers it as "local@domain", the local part without
  // its quotes.
  Result<std::string> ParseSingle() {
    SkipBlanks();
    if (Empty()) return Error::Plain("mail: no address");
    const size_t start = pos_;
    // A bare addr-spec is the narrower form, so it is tried first.
    Result<std::string> spec = ConsumeAddrSpec();
    if (spec.ok()) return AtEnd(std::move(spec));
    pos_ = start;

    std::string name;
    if (Peek() != '<') {
      Result<std::string> phrase = ConsumePhrase();
      if (!phrase.ok()) return phrase.error();
      name = std::move(*phrase);
    }
    SkipBlanks();
    if (!Consume('<')) {
      // The addr-spec attempt explains the failure better, unless it only lacked the "@".
      if (spec.error().Text() != kMissingAt) return spec.error();
      // Text that is all one could-be local part reads as an address without its "@".
      bool local_like = Empty();
      for (const char c : name) {
        if (static_cast<uint8_t>(c) < 0x80 && c != '.' && !IsAsciiAtext(c)) local_like = false;
      }
      return Error::Plain(local_like ? std::string(kMissingAt) : "mail: no angle-addr");
    }
    Result<std::string> inner = ConsumeAddrSpec();
    if (!inner.ok()) return inner.error();
    SkipBlanks();
    if (!Consume('>')) return Error::Plain("mail: unclosed angle-addr");
    return AtEnd(std::move(inner));
  }

 private:
  bool Empty() const { return pos_ >= s_.size(); }
  char Peek() const { return Empty() ? '\0' : s_[pos_]; }
  std::string_view Rest() const { return s_.substr(pos_); }

  bool Consume(char c) {
    if (Empty() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  void SkipBlanks() {
    while (!Empty() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) {
      ++pos_;
    }
  }

  Result<std::string> AtEnd(Result<std::string> address) {
    SkipBlanks();
    if (!Empty()) return Error::Plain("mail: expected single address");
    return address;
  }

  static bool IsAsciiAtext(char c) {
    static constexpr std::string_view kSpecials = "!#$%&'*+-/=?^_`{|}~";
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSpecials.find(c) != std::string_view::npos;
  }

  // The width of the atext character (ASCII or any UTF-8 character beyond ASCII) at the front
  // of `s`; 0 if there is none.
  static size_t AtextWidth(std::string_view s) {
    if (s.empty()) return 0;
    if (static_cast<uint8_t>(s[0]) >= 0x80) return Utf8Width(s);
    return IsAsciiAtext(s[0]) ? 1 : 0;
  }

  // A run of atext characters, and of dots too when `dots` is set.
  std::string_view ConsumeRun(bool dots) {
    const size_t start = pos_;
    while (!Empty()) {
      if (dots && s_[pos_] == '.') {
        ++pos_;
        continue;
      }
      const size_t w = AtextWidth(Rest());
      if (w == 0) break;
      pos_ += w;
    }
    return s_.substr(start, pos_ - start);
  }

  // dot-atom-text: atoms joined by single dots.
  Result<std::string> ConsumeDotAtom() {
    const std::string_view run = ConsumeRun(/*dots=*/true);
    if (run.empty()) return Error::Plain("mail: invalid string");
    if (run.front() == '.' || run.back() == '.' || run.find("..") != std::string_view::npos) {
      return Error::Plain("mail: misplaced dot in dot-atom");
    }
    return std::string(run);
  }

  // A quoted string at pos_ (which holds the opening quote); answers its content unescaped.
  Result<std::string> ConsumeQuotedString() {
    ++pos_;
    std::string out;
    while (true) {
      if (Empty()) return Error::Plain("mail: unclosed quoted-string");
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        ++pos_;
        if (Empty()) return Error::Plain("mail: unclosed quoted-string");
        c = s_[pos_];
      }
      const auto u = static_cast<uint8_t>(c);
      size_t width = 1;
      if (u >= 0x80) {
        width = Utf8Width(Rest());
      } else if (!(c == ' ' || c == '\t' || (u >= 0x21 && u <= 0x7E))) {
        width = 0;
      }
      if (width == 0) return Error::Plain("mail: bad character in quoted-string");
      out.append(s_.substr(pos_, width));
      pos_ += width;
    }
  }

  Result<std::string> ConsumeAddrSpec() {
    const size_t start = pos_;
    auto fail = [&](Error error) -> Result<std::string> {
      pos_ = start;
      return error;
    };
    SkipBlanks();
    Result<std::string> local = Peek() == '"' ? ConsumeQuotedString() : ConsumeDotAtom();
    if (!local.ok()) return fail(local.error());
    SkipBlanks();
    if (!Consume('@')) return fail(Error::Plain(std::string(kMissingAt)));
    SkipBlanks();
    if (AtextWidth(Rest()) == 0) return fail(Error::Plain("mail: missing domain in addr-spec"));
    Result<std::string> domain = ConsumeDotAtom();
    if (!domain.ok()) return fail(domain.error());
    return *local + "@" + *domain;
  }

  // phrase = word *(word / "." / blanks), words being atoms or quoted strings.
  Result<std::string> ConsumePhrase() {
    std::vector<std::string> words;
    while (true) {
      SkipBlanks();
      if (Empty()) break;
      if (Peek() == '"') {
        Result<std::string> word = ConsumeQuotedString();
        if (!word.ok()) return word.error();
        words.push_back(std::move(*word));
        continue;
      }
      if (AtextWidth(Rest()) == 0 && (Peek() != '.' || words.empty())) break;
      words.emplace_back(ConsumeRun(/*dots=*/true));
    }
    if (words.empty()) return Error::Plain("mail: missing word in phrase");
    std::string out;
    for (const auto& word : words) {
      if (!out.empty()) out.push_back(' ');
      out += word;
    }
    return out;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// ---- PEM ----

struct Line {
  std::string_view text;  // without the line break and trailing blanks
  size_t consumed;        // bytes up to and including the line break
};

Line GetLine(std::string_view data) {
  size_t end = data.find('\n');
  size_t consumed;
  if (end == std::string_view::npos) {
    end = data.size();
    consumed = end;
  } else {
    consumed = end + 1;
  }
  std::string_view text = data.substr(0, end);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return {text, consumed};
}

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Decodes the first PEM block of `data`, passing over text before its BEGIN line; answers the
// bytes it covers (through the END line's break), or nothing when the first BEGIN line does not
// start a whole, well-formed block.
std::optional<size_t> DecodePEMBlock(std::string_view data) {
  // Find the first BEGIN line: a line that starts with kBegin and ends with kDashes.
  size_t at = 0;
  std::string_view type;
  while (true) {
    if (at >= data.size()) return std::nullopt;
    if (data.substr(at).starts_with(kBegin)) {
      const Line line = GetLine(data.substr(at + kBegin.size()));
      if (line.text.ends_with(kDashes)) {
        type = line.text.substr(0, line.text.size() - kDashes.size());
        at += kBegin.size() + line.consumed;
        break;
      }
    }
    const size_t newline = data.find('\n', at);
    if (newline == std::string_view::npos) return std::nullopt;
    at = newline + 1;
  }

  // Header lines ("Key: value") come first; base64 never holds a colon.
  while (true) {
    if (at >= data.size()) return std::nullopt;
    const Line line = GetLine(data.substr(at));
    if (line.text.find(':') == std::string_view::npos) break;
    at += line.consumed;
  }

  const std::string_view rest = data.substr(at);
  size_t body_end;
  size_t trailer;
  if (rest.starts_with(kEnd)) {
    body_end = 0;
    trailer = kEnd.size();
  } else {
    const size_t found = rest.find("\n-----END ");
    if (found == std::string_view::npos) return std::nullopt;
    body_end = found;
    trailer = found + 1 + kEnd.size();
  }
  const std::string_view end_line = rest.substr(trailer);
  if (!end_line.starts_with(type) || !end_line.substr(type.size()).starts_with(kDashes)) {
    return std::nullopt;
  }
  const Line after = GetLine(end_line.substr(type.size() + kDashes.size()));
  if (!after.text.empty()) return std::nullopt;

  std::string body;
  for (const char c : rest.substr(0, body_end)) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body.push_back(c);
  }
  if (!utils::Base64Decode(body).ok()) return std::nullopt;
  return at + trailer + type.size() + kDashes.size() + after.consumed;
}

// ---- IP addresses ----

bool IsIPv4(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    int value = 0;
    while (n < s.size() && IsDigit(s[n])) {
      value = value * 10 + (s[n] - '0');
      if (++n > 3) return false;
    }
    if (n == 0 || value > 255 || (n > 1 && s[0] == '0')) return false;
    s.remove_prefix(n);
  }
  return s.empty();
}

bool IsIPv6(std::string_view s) {
  int groups = 0;  // 16-bit groups written out
  bool ellipsis = false;
  size_t i = 0;
  if (s.starts_with("::")) {
    ellipsis = true;
    i = 2;
  }
  while (i < s.size()) {
    size_t n = 0;
    while (i + n < s.size() && IsHexDigit(s[i + n])) ++n;
    if (i + n < s.size() && s[i + n] == '.') {
      // An IPv4 tail fills the last two groups and ends the address.
      if (groups + 2 > 8 || !IsIPv4(s.substr(i))) return false;
      groups += 2;
      i = s.size();
      break;
    }
    if (n == 0 || n > 4) return false;
    if (++groups > 8) return false;
    i += n;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    if (i + 1 < s.size() && s[i + 1] == ':') {
      if (ellipsis) return false;
      ellipsis = true;
      i += 2;
    } else {
      ++i;
      if (i == s.size()) return false;  // a single trailing colon
    }
  }
  return ellipsis ? groups <= 7 : groups == 8;
}

}  // namespace

// ---- durations ----

namespace {
constexpr int64_t kNanosPerSecond = 1'000'000'000;
}  // namespace

int64_t SaturatedNanos(int64_t seconds, int32_t nanos) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Far outside the range no nanos can bring the total back.
  constexpr int64_t kFar = 100'000'000'000;
  if (seconds > kFar) return kMax;
  if (seconds < -kFar) return kMin;
  int64_t s = seconds + nanos / kNanosPerSecond;
  int64_t n = nanos % kNanosPerSecond;
  if (s > 0 && n < 0) {
    --s;
    n += kNanosPerSecond;
  } else if (s < 0 && n > 0) {
    ++s;
    n -= kNanosPerSecond;
  }
  if (s > kMax / kNanosPerSecond) return kMax;
  if (s < kMin / kNanosPerSecond) return kMin;
  const int64_t whole = s * kNanosPerSecond;
  if (n > 0 && n > kMax - whole) return kMax;
  if (n < 0 && n < kMin - whole) return kMin;
  return whole + n;
}

MaybeError ValidateHostname(std::string_view hostname) {
  if (hostname.empty()) return std::nullopt;
  if (hostname.size() > 253) return Error::Plain("hostname cannot exceed 253 characters");
  if (hostname.ends_with('.')) hostname.remove_suffix(1);
  std::string lowered(hostname);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view rest = lowered;
  while (true) {
    const size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    if (part.empty() || part.size() > 63) {
      return Error::Plain("hostname part cannot be empty and cannot exceed 63 characters");
    }
    if (part.front() == '-' || part.back() == '-') {
      return Error::Plain("hostname part cannot start or end with a hyphen");
    }
    for (size_t i = 0; i < part.size(); ++i) {
      const char c = part[i];
      if ((c >= 'a' && c <= 'z') || IsDigit(c) || c == '-') continue;
      const size_t width = std::max<size_t>(Utf8Width(part.substr(i)), 1);
      return Error::Plain("hostname part can contain only letters, digits or hyphens, got " +
                          utils::GoQuote(part.substr(i, width)));
    }
    if (dot == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(dot + 1);
  }
}

MaybeError ValidateEmail(std::string_view email) {
  if (email.empty()) return std::nullopt;
  Result<std::string> address = MailParser(email).ParseSingle();
  if (!address.ok()) return address.error();
  const size_t at = address->find('@');
  if (at == std::string::npos) return std::nullopt;  // a parsed address always holds one
  return ValidateHostname(std::string_view(*address).substr(at + 1));
}

MaybeError ValidatePEM(std::string_view pem) {
  size_t covered = 0;
  while (covered < pem.size()) {
    const std::optional<size_t> used = DecodePEMBlock(pem.substr(covered));
    if (!used) break;
    covered += *used;
  }
  if (covered >= pem.size()) return std::nullopt;
  return Error::Plain("PEM encoding not satisfied starting at byte " + std::to_string(covered + 1));
}

bool IsIPAddress(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return IsIPv6(text);
  return IsIPv4(text);
}

std::string DurationText(int64_t seconds, int32_t nanos) {
  const int64_t total = SaturatedNanos(seconds, nanos);
  if (total == 0) return "0s";
  uint64_t u = static_cast<uint64_t>(total);
  if (total < 0) u = 0 - u;

  // Written backwards from the end of the buffer.
  char buf[40];
  size_t w = sizeof(buf);
  const auto put = [&](std::string_view text) {
    for (size_t i = text.size(); i > 0; --i) buf[--w] = text[i - 1];
  };
  // The low `digits` decimal digits of u as a fraction without trailing zeros; u keeps the rest.
  const auto fraction = [&](int digits) {
    bool shown = false;
    for (int i = 0; i < digits; ++i) {
      const char digit = static_cast<char>('0' + u % 10);
      shown = shown || digit != '0';
      if (shown) buf[--w] = digit;
      u /= 10;
    }
    if (shown) buf[--w] = '.';
  };
  const auto integer = [&](uint64_t v) {
    do {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
  };

  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    int digits;
    if (u < 1000) {
      put("ns");
      digits = 0;
    } else if (u < 1'000'000) {
      put("\xc2\xb5s");
      digits = 3;
    } else {
      put("ms");
      digits = 6;
    }
    fraction(digits);
    integer(u);
  } else {
    put("s");
    fraction(9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      put("m");
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        put("h");
        integer(u);
      }
    }
  }
  if (total < 0) put("-");
  return std::string(buf + w, sizeof(buf) - w);
}

MaybeError CheckDuration(int64_t seconds, int32_t nanos) {
  constexpr int64_t kTenThousandYears = 315'576'000'000;
  const char* problem = nullptr;
  if (seconds < -kTenThousandYears) {
    problem = "exceeds -10000 years";
  } else if (seconds > kTenThousandYears) {
    problem = "exceeds +10000 years";
  } else if (nanos <= -kNanosPerSecond || nanos >= kNanosPerSecond) {
    problem = "has out-of-range nanos";
  } else if ((seconds > 0 && nanos < 0) || (seconds < 0 && nanos > 0)) {
    problem = "has seconds and nanos with different signs";
  } else {
    return std::nullopt;
  }
  return Error::Plain("duration (seconds:" + std::to_string(seconds) +
                      " nanos:" + std::to_string(nanos) + ") " + problem);
}

}  // namespace quarnel::validate
