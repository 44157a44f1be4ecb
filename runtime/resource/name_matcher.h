// Matches name texts against a resource type's patterns without regular expressions: each
// segment's collection word is fixed, and its id is the wildcard "-" or an id that follows the
// segment's rule, a short sequence of character classes with counts compiled by the generator.
// Nothing is compiled at run time, so the first name parse of a type costs what any other does.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "runtime/object/message_info.h"
#include "runtime/resource/name_pattern.h"

namespace quarnel::resource {

// Whether `id` as a whole follows the rule.
bool MatchesIdRule(const object::IdRule& rule, std::string_view id);

// Matches the whole text against the first `segment_count` segments of a pattern (`segments` and
// `rules` hold at least that many, outermost first) and answers the id of each, or nullopt. No
// segments match the empty text only.
std::optional<std::vector<std::string_view>> MatchSegments(const NameSegmentPatterns& segments,
                                                           const object::IdRule* const* rules,
                                                           size_t segment_count,
                                                           std::string_view text);

}  // namespace quarnel::resource
