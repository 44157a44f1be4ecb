/*
 * Parses semantic versions and version ranges, orders versions by precedence, and answers whether
 * a software version has a given feature. The feature checks at the end pass a fixed range to
 * InVersionRange, which goes through SatisfiesRange to VersionRange::Parse, ParseSemVer and
 * Contains. A range is a list of alternatives split by "||", each a list of comparisons that must
 * all hold. Parsing reports errors with a reason, and only InVersionRange turns them into a plain
 * false.
 */
#include "resources/v1alpha2/common/software_version.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "runtime/utils/text.h"

namespace ovex::sentrel::v1alpha2 {
namespace {

using quarnel::utils::Error;
using quarnel::utils::Result;
using quarnel::utils::Split;

// Explicit ranges keep the result independent of the locale and refuse bytes outside ASCII.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// True for an empty text as well, so callers have to rule that out first.
bool AllDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), IsDigit); }

Error VersionError(std::string_view text, const std::string& why) {
  return Error::Plain("invalid version '" + std::string(text) + "': " + why);
}

// Dot-separated identifiers of letters, digits and hyphens, none empty; `numeric_rule` also
// refuses numeric identifiers with leading zeros.
std::optional<std::string> CheckIdentifiers(std::string_view part, bool numeric_rule,
                                            const char* what) {
  // The result is the reason for a refusal, so a value means failure and nullopt means that the
  // whole part is well formed.
  for (std::string_view id : Split(part, '.')) {
    if (id.empty()) return std::string("empty ") + what + " identifier";
    if (!std::all_of(id.begin(), id.end(), IsIdentChar)) {
      return std::string(what) + " identifier '" + std::string(id) +
             "' holds a character other than letters, digits and hyphens";
    }
    // Under the rule "01" is refused, while "0" and "0a" pass. CompareNumeric depends on this, as
    // it takes the longer number for the larger.
    if (numeric_rule && id.size() > 1 && id[0] == '0' && AllDigits(id)) {
      return std::string(what) + " identifier '" + std::string(id) + "' has a leading zero";
    }
  }
  return std::nullopt;
}

// Numeric identifiers have no leading zeros, so the longer one is the larger.
int CompareNumeric(std::string_view a, std::string_view b) {
  // Comparing lengths and then characters avoids converting to an integer, so identifiers of any
  // length work: "9" comes before "10" because it is shorter.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int CompareIdentifier(std::string_view a, std::string_view b) {
  const bool an = AllDigits(a), bn = AllDigits(b);
  if (an && bn) return CompareNumeric(a, b);
  // A numeric identifier ranks below one with letters or hyphens, so 1.0.0-1 comes before
  // 1.0.0-alpha.
  if (an != bn) return an ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

template <typename T>
int Order(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// cmp is the order of the tested version against the one in the range, in that direction; swapping
// them would turn ">" into "<".
bool Holds(VersionRange::Op op, int cmp) {
  switch (op) {
    case VersionRange::Op::kEq:
      return cmp == 0;
    case VersionRange::Op::kNe:
      return cmp != 0;
    case VersionRange::Op::kGt:
      return cmp > 0;
    case VersionRange::Op::kGe:
      return cmp >= 0;
    case VersionRange::Op::kLt:
      return cmp < 0;
    case VersionRange::Op::kLe:
      return cmp <= 0;
  }
  return false;
}

// Operators by text, longest first so that ">=" is not read as ">" followed by "=...".
constexpr std::array<std::pair<std::string_view, VersionRange::Op>, 7> kOperators = {{
    {">=", VersionRange::Op::kGe},
    {"<=", VersionRange::Op::kLe},
    {"!=", VersionRange::Op::kNe},
    {"==", VersionRange::Op::kEq},
    {">", VersionRange::Op::kGt},
    {"<", VersionRange::Op::kLt},
    {"=", VersionRange::Op::kEq},
}};

bool IsOperatorChar(char c) { return c == '<' || c == '>' || c == '=' || c == '!'; }

Error RangeError(std::string_view text, const std::string& why) {
  return Error::Plain("invalid version range '" + std::string(text) + "': " + why);
}

}  // namespace

Result<SemVer> ParseSemVer(std::string_view text) {
  if (text.empty()) return VersionError(text, "empty text");
  std::string_view rest = text;
  // The build part is cut off first because it may hold hyphens: in "1.0.0+a-b" the hyphen does
  // not start a prerelease. It is checked and then dropped, so versions that differ only there
  // compare as equal.
  if (const size_t plus = rest.find('+'); plus != std::string_view::npos) {
    if (auto why = CheckIdentifiers(rest.substr(plus + 1), false, "build")) {
      return VersionError(text, *why);
    }
    rest = rest.substr(0, plus);
  }
  SemVer v;
  // The first hyphen starts the prerelease and later ones belong to it: "1.0.0-x-y.1" gives the
  // identifiers "x-y" and "1". It has to go before the split below, since it may hold dots of its
  // own.
  if (const size_t dash = rest.find('-'); dash != std::string_view::npos) {
    const std::string_view pre = rest.substr(dash + 1);
    if (auto why = CheckIdentifiers(pre, true, "prerelease")) return VersionError(text, *why);
    for (std::string_view id : Split(pre, '.')) v.prerelease.emplace_back(id);
    rest = rest.substr(0, dash);
  }
  const std::vector<std::string_view> numbers = Split(rest, '.');
  if (numbers.size() != 3) {
    return VersionError(text, "expected MAJOR.MINOR.PATCH, got " + std::to_string(numbers.size()) +
                                  " dot-separated parts");
  }
  std::array<uint64_t*, 3> into = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    const std::string_view n = numbers[i];
    // The empty check is needed because AllDigits accepts an empty text, as in "1..2".
    if (n.empty() || !AllDigits(n)) {
      return VersionError(text, "'" + std::string(n) + "' is not a decimal number");
    }
    if (n.size() > 1 && n[0] == '0') {
      return VersionError(text, "'" + std::string(n) + "' has a leading zero");
    }
    uint64_t value = 0;
    for (char c : n) {
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tests before multiplying, so nothing wraps. With 1844674407370955161 read so far, a 5 is
      // accepted and gives exactly UINT64_MAX; for a 6 the limit drops to ...160 and the number is
      // refused.
      if (value > (UINT64_MAX - digit) / 10) {
        return VersionError(text, "'" + std::string(n) + "' does not fit in 64 bits");
      }
      value = value * 10 + digit;
    }
    *into[i] = value;
  }
  return v;
}

int CompareSemVer(const SemVer& a, const SemVer& b) {
  if (int c = Order(a.major, b.major)) return c;
  if (int c = Order(a.minor, b.minor)) return c;
  if (int c = Order(a.patch, b.patch)) return c;
  // With equal numbers, a version without a prerelease is the later one: 1.0.0-alpha comes before
  // 1.0.0.
  if (a.prerelease.empty() != b.prerelease.empty()) return a.prerelease.empty() ? 1 : -1;
  const size_t shared = std::min(a.prerelease.size(), b.prerelease.size());
  for (size_t i = 0; i < shared; ++i) {
    if (int c = CompareIdentifier(a.prerelease[i], b.prerelease[i])) return c;
  }
  // When all shared identifiers are equal, the longer list wins: 1.0.0-alpha comes before
  // 1.0.0-alpha.1.
  return Order(a.prerelease.size(), b.prerelease.size());
}

Result<VersionRange> VersionRange::Parse(std::string_view text) {
  VersionRange range;
  std::string_view rest = text;
  // Each round takes the text up to the next "||" as one alternative; the last has none and ends
  // the loop. In ">=1.2.0 <2.0.0 || 3.0.0" the first alternative holds two comparisons and the
  // second one.
  while (true) {
    const size_t bar = rest.find("||");
    const std::string_view alternative = rest.substr(0, bar);
    std::vector<Comparison> all;
    size_t i = 0;
    while (true) {
      while (i < alternative.size() && IsBlank(alternative[i])) ++i;
      if (i == alternative.size()) break;
      // The whole run of operator characters is taken and has to equal an entry of the table, so
      // "=>" is an unknown operator. An empty run means equality.
      size_t op_end = i;
      while (op_end < alternative.size() && IsOperatorChar(alternative[op_end])) ++op_end;
      const std::string_view op_text = alternative.substr(i, op_end - i);
      Op op = Op::kEq;
      if (!op_text.empty()) {
        auto it = std::find_if(kOperators.begin(), kOperators.end(),
                               [&](const auto& o) { return o.first == op_text; });
        if (it == kOperators.end()) {
          return RangeError(text, "unknown operator '" + std::string(op_text) + "'");
        }
        op = it->second;
      }
      i = op_end;
      while (i < alternative.size() && IsBlank(alternative[i])) ++i;
      // The version runs to the next blank, so comparisons need a blank between them, while blanks
      // between an operator and its version are skipped.
      size_t end = i;
      while (end < alternative.size() && !IsBlank(alternative[end])) ++end;
      if (end == i) return RangeError(text, "no version after '" + std::string(op_text) + "'");
      auto version = ParseSemVer(alternative.substr(i, end - i));
      if (!version.ok()) return version.error().Wrap("invalid version range: ");
      all.push_back({op, std::move(version).value()});
      i = end;
    }
    // Covers an empty text and a "||" with nothing on one side, as in "1.0.0 ||"; the message
    // depends on whether the text has a "||" at all.
    if (all.empty()) {
      return RangeError(text, text.find("||") == std::string_view::npos
                                  ? "no comparison"
                                  : "'||' without a comparison on each side");
    }
    range.alternatives_.push_back(std::move(all));
    if (bar == std::string_view::npos) break;
    rest = rest.substr(bar + 2);
  }
  return range;
}

bool VersionRange::Contains(const SemVer& version) const {
  // One alternative whose comparisons all hold is enough. Prereleases get no special treatment:
  // "<1.0.0" contains 1.0.0-alpha.
  return std::any_of(alternatives_.begin(), alternatives_.end(), [&](const auto& all) {
    return std::all_of(all.begin(), all.end(), [&](const Comparison& c) {
      return Holds(c.op, CompareSemVer(version, c.version));
    });
  });
}

Result<bool> SatisfiesRange(const SoftwareVersion* version, std::string_view range) {
  // The range is parsed first, so its error is the one returned when both texts are bad. An absent
  // version is read as an empty text and gives an error, not false.
  auto parsed_range = VersionRange::Parse(range);
  if (!parsed_range.ok()) return parsed_range.error();
  auto parsed = ParseSemVer(version != nullptr ? version->version() : "");
  if (!parsed.ok()) return parsed.error();
  return parsed_range->Contains(*parsed);
}

bool InVersionRange(const SoftwareVersion* version, std::string_view range) {
  auto result = SatisfiesRange(version, range);
  // A version that is absent or cannot be parsed counts as outside the range, so the feature
  // checks below answer false for it.
  return result.ok() && *result;
}

bool SupportsTargetId(const SoftwareVersion* version) {
  // The bound is itself a prerelease: 0.2.15-alpha and 0.2.15 pass, while 0.2.14 does not, and
  // neither does 0.2.15-1, whose numeric identifier ranks below "alpha".
  return InVersionRange(version, ">=0.2.15-alpha");
}

bool SupportsContinentsAdmin4Labels(const SoftwareVersion* version) {
  // Parts compare as numbers, not as text, so 0.2.10 passes here although "10" sorts before "9" as
  // text.
  return InVersionRange(version, ">=0.2.9-alpha");
}

bool SupportsAdminAreaWithIds(const SoftwareVersion* version) {
  return InVersionRange(version, ">=0.2.11-alpha");
}

}  // namespace ovex::sentrel::v1alpha2
