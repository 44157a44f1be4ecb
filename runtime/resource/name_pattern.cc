/*
 * Converts between pattern texts and lists of collection/placeholder segments, and prints concrete
 * name segments in the same slash-joined form. SegmentPatterns stores placeholders in lower camel
 * case, and NameSegmentPattern::String turns them back into lower snake case for printing. The
 * functions keep no state and don't validate their input.
 */
#include "runtime/resource/name_pattern.h"

#include "runtime/utils/naming.h"

namespace quarnel::resource {

std::string SegmentsString(const NameSegments& segments) {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += segments[i].String();
  }
  return out;
}

std::string NameSegmentPattern::String() const {
  return collection + "/{" + utils::LowerSnake(singular) + "}";
}

std::string SegmentPatternsString(const NameSegmentPatterns& patterns) {
  std::string out;
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += patterns[i].String();
  }
  return out;
}

int SegmentsCount(std::string_view pattern) {
  int slashes = 0;
  for (char c : pattern) slashes += c == '/';
  // Every segment is two parts, so three segments have five slashes and (5 + 1) / 2 = 3.
  return (slashes + 1) / 2;
}

NameSegmentPatterns SegmentPatterns(std::string_view pattern) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = pattern.find('/', start);
    parts.push_back(pattern.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  NameSegmentPatterns out;
  // A last part without a partner is dropped, so "" yields no segments.
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    std::string_view placeholder = parts[i + 1];
    // Cuts the outer characters, taken to be braces.
    if (placeholder.size() >= 2) placeholder = placeholder.substr(1, placeholder.size() - 2);
    out.push_back({std::string(parts[i]), LowerCamel(placeholder)});
  }
  return out;
}

bool IsPrefixOf(std::string_view pattern, std::string_view other) {
  return other.substr(0, pattern.size()) == pattern;
}

std::string LowerCamel(std::string_view text) { return utils::LowerCamel(text); }

}  // namespace quarnel::resource
