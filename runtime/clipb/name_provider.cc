/*
 * Splits names into words to get one spelling per segment, then uses those keys to complete
 * resource names. SegmentFlagsFor hands a command the shared cells that its flags write to; after
 * parsing, FillName and FillParentName read the same cells through Choose. Context defaults are
 * stored under the same normalized keys, so flags and defaults meet whatever style they were
 * written in. Choose scores the patterns of a type and returns the segments of the best one.
 */
#include "runtime/clipb/name_provider.h"

#include <functional>
#include <set>

#include "runtime/object/message_info.h"
#include "runtime/resource/descriptor.h"

namespace quarnel::clipb {

namespace pb = google::protobuf;

namespace {

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Cuts text at separators and at changes of case or between digit and non-digit. In a run of
// capitals the cut falls before the last one when a lower-case letter follows: in "HTTPServer" the
// S comes after P and before e, giving "HTTP" and "Server". "ipv6Address" gives "ipv", "6" and
// "Address".
std::vector<std::string> Words(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    // A moved-from string has an unspecified value, so it is cleared before the next word is
    // collected.
    word.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '_' || c == '-' || c == '.') {
      flush();
      continue;
    }
    if (!word.empty()) {
      const char p = word.back();
      const bool next_lower = i + 1 < text.size() && IsLower(text[i + 1]);
      const bool letter_digit = (IsDigit(c) && !IsDigit(p)) || (!IsDigit(c) && IsDigit(p));
      if ((IsUpper(c) && (IsLower(p) || IsDigit(p))) || letter_digit ||
          (IsUpper(c) && IsUpper(p) && next_lower)) {
        flush();
      }
    }
    word.push_back(c);
  }
  flush();
  return words;
}

}  // namespace

std::string SegmentKey(std::string_view name) {
  std::string out;
  for (const std::string& w : Words(name)) {
    if (!out.empty()) out.push_back('-');
    for (char c : w) out.push_back(IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::string UpperCamelWords(std::string_view name) {
  std::string out;
  for (std::string w : Words(name)) {
    if (!w.empty() && IsLower(w[0])) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    out += w;
  }
  return out;
}

// Keys that normalize alike share one entry, and the last in map order wins: with both "Project"
// and "project" given, the value of "project" stays.
NameProvider::NameProvider(const std::map<std::string, std::string>& defaults) {
  for (const auto& [key, value] : defaults) from_context_[SegmentKey(key)] = value;
}

std::shared_ptr<std::string> NameProvider::Cell(const std::string& key) {
  auto& cell = from_flags_[key];
  // The map slot starts out null and is filled on first request; later callers get the same
  // pointer, which is how flags on different leaves share a value.
  if (!cell) cell = std::make_shared<std::string>();
  return cell;
}

std::vector<NameProvider::SegmentFlag> NameProvider::SegmentFlagsFor(
    const pb::Descriptor& request) {
  std::vector<SegmentFlag> flags;
  std::set<std::string> handled;
  std::set<const pb::Descriptor*> visiting;
  std::function<void(const pb::Descriptor&)> visit = [&](const pb::Descriptor& type) {
    if (!visiting.insert(&type).second) return;  // recursive message types end here
    const object::MessageInfo* info = object::FindMessageInfo(&type);
    for (int i = 0; i < type.field_count(); ++i) {
      const pb::FieldDescriptor* f = type.field(i);
      if (f->is_repeated()) continue;
      if (f->message_type() != nullptr) {
        visit(*f->message_type());
        continue;
      }
      if (info == nullptr || f->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING) continue;
      const object::FieldInfo& fi = info->field(i);
      if (fi.kind != object::FieldKind::kName || fi.no_segment_flags) continue;
      const resource::Descriptor* d = resource::DescriptorOf(fi.string_target);
      if (d == nullptr) continue;
      const bool parent = fi.string_kind == object::StringKind::kParentName ||
                          fi.string_kind == object::StringKind::kParentReference;
      // Outer ids come before the type's own id, which fixes the order of the flags. A parent name
      // stops short of that own id.
      std::vector<std::string> keys = d->GetNameDescriptor().parent_id_field_names;
      if (!parent) keys.push_back(d->GetNameDescriptor().id_field_name);
      for (const std::string& key : keys) {
        std::string segment = key;
        // "probeGroupId" becomes "probeGroup", while a field named just "Id" keeps its name
        // because stripping it would leave nothing.
        if (segment.size() > 2 && segment.compare(segment.size() - 2, 2, "Id") == 0) {
          segment.resize(segment.size() - 2);
        }
        if (!handled.insert(segment).second) continue;
        const std::string flag_key = SegmentKey(segment);
        auto cell = Cell(flag_key);
        // This empties the cell for the whole tree, so flags must be collected before values are
        // parsed into them.
        cell->clear();
        flags.push_back({flag_key, UpperCamelWords(segment), cell});
      }
    }
    // The set holds only the types on the current path. A type reached again through a sibling
    // field is walked again, and the handled set keeps its segments from being listed twice.
    visiting.erase(&type);
  };
  visit(request);
  return flags;
}

// Builds one candidate per allowed pattern and keeps the best: more ids from flags first, then
// more from the context, then fewer segments. On a full tie the earlier pattern stays. A name that
// already has a pattern is matched against that one only. With `full` false the last segment is
// left out, as a parent name needs.
template <typename N>
std::optional<resource::NameSegments> NameProvider::Choose(const N& name, bool full) const {
  const resource::Descriptor& d = name.descriptor();
  const auto ids = name.GetIdParts();
  std::optional<Candidate> best;
  for (const resource::Descriptor::Pattern& p : d.patterns()) {
    if (!name.pattern().empty() && p.text != name.pattern()) continue;
    Candidate c;
    const size_t count = full ? p.segments.size() : p.segments.size() - 1;
    for (size_t i = 0; i < count; ++i) {
      const resource::NameSegmentPattern& seg = p.segments[i];
      std::string id;
      auto own = ids.find(seg.IdFieldName());
      // An id that is present but empty counts as missing.
      if (own != ids.end() && !own->second.empty()) {
        id = own->second;
      } else {
        const std::string key = SegmentKey(seg.singular);
        auto flag = from_flags_.find(key);
        auto ctx = from_context_.find(key);
        // An empty flag counts as not given, whereas a context default counts by its presence,
        // even when its value is empty.
        if (flag != from_flags_.end() && !flag->second->empty()) {
          id = *flag->second;
          ++c.by_flags;
        } else if (ctx != from_context_.end()) {
          id = ctx->second;
          ++c.by_context;
        } else {
          id = std::string(resource::kWildcard);
        }
      }
      c.segments.push_back(seg.MakeSegment(id));
    }
    if (!best || c.by_flags > best->by_flags ||
        (c.by_flags == best->by_flags &&
         (c.by_context > best->by_context ||
          (c.by_context == best->by_context && c.segments.size() < best->segments.size())))) {
      best = std::move(c);
    }
  }
  if (!best) return std::nullopt;
  return best->segments;
}

utils::MaybeError NameProvider::FillName(resource::Name& name) const {
  if (name.IsSpecified()) return std::nullopt;
  auto segments = Choose(name, true);
  if (!segments) return utils::Error::Plain("could not provide " + name.String());
  return name.SetFromSegments(*segments);
}

utils::MaybeError NameProvider::FillParentName(resource::ParentName& name) const {
  if (name.IsSpecified()) return std::nullopt;
  auto segments = Choose(name, false);
  if (!segments) return utils::Error::Plain("could not provide " + name.String());
  return name.SetFromSegments(*segments);
}

// The keys are looked up as they are, so they must already be in the form SegmentKey gives.
bool NameProvider::AnyFlagGiven(const std::vector<std::string>& keys) const {
  for (const std::string& key : keys) {
    auto flag = from_flags_.find(key);
    if (flag != from_flags_.end() && !flag->second->empty()) return true;
  }
  return false;
}

}  // namespace quarnel::clipb
