#include "runtime/resource/name_matcher.h"

#include "runtime/utils/text.h"

namespace quarnel::resource {

namespace {

// The length of the character of `item`'s class at the start of `text`, or 0 when there is none.
size_t ClassCharAt(const object::IdRuleItem& item, std::string_view text) {
  if (text.empty()) return 0;
  if (item.any) {
    // A byte that starts no character is none: it would reach the server as it is.
    const auto [rune, width] = utils::DecodeRune(text);
    return rune < 0 || rune == '\n' ? 0 : width;
  }
  const auto c = static_cast<unsigned char>(text[0]);
  if (c >= 128) return 0;
  return (item.ascii[c / 64] >> (c % 64)) & 1 ? 1 : 0;
}

// Matches the rule's items from `k` on, starting at `pos`, then asks `rest` whether the text
// after the id matches too; every item takes as many characters as it can first and gives them
// back one by one (an id may hold the separator of the text that follows it).
template <typename Rest>
bool MatchItems(const object::IdRule& rule, int k, std::string_view text, size_t pos, Rest& rest) {
  if (k == rule.item_count) return rest(pos);
  const object::IdRuleItem& item = rule.items[k];
  // ends[n] is where the item ends after taking n characters.
  size_t stack_ends[130];
  std::vector<size_t> heap_ends;
  size_t* ends = stack_ends;
  if (item.max + 1u > std::size(stack_ends)) {
    heap_ends.resize(item.max + 1u);
    ends = heap_ends.data();
  }
  ends[0] = pos;
  size_t taken = 0;
  while (taken < item.max) {
    const size_t width = ClassCharAt(item, text.substr(ends[taken]));
    if (width == 0) break;
    ends[taken + 1] = ends[taken] + width;
    ++taken;
  }
  for (size_t n = taken + 1; n-- > item.min;) {
    if (MatchItems(rule, k + 1, text, ends[n], rest)) return true;
  }
  return false;
}

struct Matcher {
  const NameSegmentPatterns& segments;
  const object::IdRule* const* rules;
  size_t count;
  std::string_view text;
  std::vector<std::string_view>& ids;

  bool From(size_t seg, size_t pos) {
    const std::string& collection = segments[seg].collection;
    if (text.substr(pos, collection.size()) != collection ||
        pos + collection.size() >= text.size() || text[pos + collection.size()] != '/') {
      return false;
    }
    const size_t start = pos + collection.size() + 1;
    auto rest = [&](size_t end) {
      if (seg + 1 == count) {
        if (end != text.size()) return false;
      } else if (end >= text.size() || text[end] != '/' || !From(seg + 1, end + 1)) {
        return false;
      }
      ids[seg] = text.substr(start, end - start);
      return true;
    };
    if (text.substr(start, 1) == "-" && rest(start + 1)) return true;
    return MatchItems(*rules[seg], 0, text, start, rest);
  }
};

}  // namespace

bool MatchesIdRule(const object::IdRule& rule, std::string_view id) {
  auto whole = [&](size_t end) { return end == id.size(); };
  return MatchItems(rule, 0, id, 0, whole);
}

std::optional<std::vector<std::string_view>> MatchSegments(const NameSegmentPatterns& segments,
                                                           const object::IdRule* const* rules,
                                                           size_t segment_count,
                                                           std::string_view text) {
  if (segment_count > segments.size()) return std::nullopt;
  std::vector<std::string_view> ids(segment_count);
  // No segments: the parent part of a pattern without one, which only the empty text matches.
  if (segment_count == 0) return text.empty() ? std::optional(ids) : std::nullopt;
  Matcher m{segments, rules, segment_count, text, ids};
  if (!m.From(0, 0)) return std::nullopt;
  return ids;
}

}  // namespace quarnel::resource
