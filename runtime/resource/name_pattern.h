// Name patterns ("projects/{project}/regions/{region}/probes/{probe}") and the segments of
// concrete names (collection/id pairs; the id "-" is the wildcard).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarnel::resource {

inline constexpr std::string_view kWildcard = "-";

struct NameSegment {
  std::string collection;  // "probes"
  std::string id;          // "p1", or "-"

  std::string String() const { return collection + "/" + id; }
  bool operator==(const NameSegment&) const = default;
};
using NameSegments = std::vector<NameSegment>;
// Every collection and id joined by "/"; "" for no segments.
std::string SegmentsString(const NameSegments& segments);

struct NameSegmentPattern {
  std::string collection;  // "probingTargetGroups"
  std::string singular;    // "probingTargetGroup", the placeholder in lower camel case

  // "probingTargetGroups/{probing_target_group}"
  std::string String() const;
  NameSegment MakeSegment(std::string id) const { return {collection, std::move(id)}; }
  // "probingTargetGroupId": the key of this segment's id among a name's id parts.
  std::string IdFieldName() const { return singular + "Id"; }
};
using NameSegmentPatterns = std::vector<NameSegmentPattern>;
std::string SegmentPatternsString(const NameSegmentPatterns& patterns);

// Operations on a pattern text.
int SegmentsCount(std::string_view pattern);
NameSegmentPatterns SegmentPatterns(std::string_view pattern);
bool IsPrefixOf(std::string_view pattern, std::string_view other);

// "probing_target_group" -> "probingTargetGroup"; "ProbingTargetGroups" -> "probingTargetGroups".
std::string LowerCamel(std::string_view text);

}  // namespace quarnel::resource
