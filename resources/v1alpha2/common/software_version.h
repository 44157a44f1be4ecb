// Agent software versions against version ranges: strict semantic versions, range texts of
// comparisons joined by blanks (all must hold) and "||" (any alternative may hold), and the
// feature gates that tell whether an agent is new enough for a feature.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/utils/error.h"
#include "sentrel/proto/v1alpha2/common.pb.h"

namespace ovex::sentrel::v1alpha2 {

// A version of the MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD] form. Build metadata is checked when
// parsing but plays no part in ordering, so it is not kept.
struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> prerelease;
};

// Reads the whole text as a version: no blanks, no "v" prefix, no leading zeros, numbers up to
// 64 bits, identifiers of letters, digits and hyphens that are never empty.
quarnel::utils::Result<SemVer> ParseSemVer(std::string_view text);

// Precedence: negative when a ranks below b, 0 when equal, positive when above. Numbers compare
// numerically; a version without a prerelease ranks above one with; prerelease identifiers
// compare numerically when both are numeric, a numeric one below a textual one, text by bytes,
// and more identifiers rank higher when the shared ones are equal.
int CompareSemVer(const SemVer& a, const SemVer& b);

class VersionRange {
 public:
  enum class Op { kEq, kNe, kGt, kGe, kLt, kLe };
  struct Comparison {
    Op op;
    SemVer version;
  };

  // Alternatives separated by "||", each one or more comparisons separated by blanks; a
  // comparison is an optional operator (">", ">=", "<", "<=", "!=", "=", "==", none meaning
  // equal), optional blanks and a version.
  static quarnel::utils::Result<VersionRange> Parse(std::string_view text);

  bool Contains(const SemVer& version) const;

 private:
  std::vector<std::vector<Comparison>> alternatives_;
};

// Whether the message's version (exactly as stored; "" for no message) lies in the range. The
// range's parse error comes first, then the version's.
quarnel::utils::Result<bool> SatisfiesRange(const SoftwareVersion* version, std::string_view range);
// SatisfiesRange for a gate: any error reads as false.
bool InVersionRange(const SoftwareVersion* version, std::string_view range);

// Feature gates: a fixed minimum version each; any error reads as false.
bool SupportsTargetId(const SoftwareVersion* version);
bool SupportsContinentsAdmin4Labels(const SoftwareVersion* version);
bool SupportsAdminAreaWithIds(const SoftwareVersion* version);

}  // namespace ovex::sentrel::v1alpha2
