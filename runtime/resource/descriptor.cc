/*
 * Builds descriptors from the resource tables of registered messages and turns text into names
 * with them. Lookups go through TheRegistry, which first takes in files registered since the last
 * call. A message gets one descriptor, which is never freed, so pointers can be kept and compared.
 * Parsing tries a type's patterns in order, and the first match decides the pattern and ids of the
 * name. Parent types are worked out later, on the first request, because that leads back into the
 * registry.
 */
#include "runtime/resource/descriptor.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <map>

#include "runtime/resource/name.h"
#include "runtime/resource/name_matcher.h"
#include "runtime/utils/fatal.h"

namespace quarnel::resource {

namespace pb = google::protobuf;
using utils::Code;
using utils::Error;

namespace {

// `owned` keeps the descriptors alive and the other containers point to them. The unique_ptr
// elements keep those addresses stable while the vector grows. `by_type` goes from type name to
// version to descriptor.
struct Registry {
  object::FileIndexer indexer;
  std::vector<std::unique_ptr<Descriptor>> owned;
  std::vector<const Descriptor*> order;
  std::map<std::string, std::map<std::string, const Descriptor*>, std::less<>> by_type;
  std::map<std::string, const Descriptor*, std::less<>> by_message;
};

// A message without a resource table is skipped, and so is a name that is already indexed: the
// first descriptor stays, and pointers to it remain good.
void Add(Registry& r, const object::MessageInfo& message) {
  if (message.resource == nullptr || r.by_message.count(message.full_name) > 0) return;
  r.owned.push_back(std::make_unique<Descriptor>(message));
  const Descriptor* d = r.owned.back().get();
  const TypeName& t = d->GetResourceTypeName();
  r.by_type[t.FullyQualifiedTypeName()][t.version] = d;
  r.by_message[d->full_name()] = d;
  r.order.push_back(d);
}

// The registry, holding a descriptor for every resource of the files registered so far.
Registry& TheRegistry() {
  static auto* registry = new Registry();
  // Runs on each lookup, so files registered after the first one are still picked up. The pointer
  // is static, which is why the lambda needs no capture.
  registry->indexer.CatchUp([](const object::FileInfo& file) {
    for (int i = 0; i < file.message_count; ++i) Add(*registry, *file.messages[i]);
  });
  return *registry;
}

// "a.b.C" gives "a.b"; a name without a dot gives an empty package.
std::string PackageOf(const std::string& full_name) {
  const auto dot = full_name.rfind('.');
  return dot == std::string::npos ? "" : full_name.substr(0, dot);
}

}  // namespace

std::string TypeName::JSONSingular() const { return LowerCamel(singular); }
std::string TypeName::JSONPlural() const { return LowerCamel(plural); }

std::vector<std::string> NameDescriptor::GetAllSegmentIdFieldNames() const {
  std::vector<std::string> out = parent_id_field_names;
  out.push_back(id_field_name);
  return out;
}

// Splits each pattern into segments and treats all but the last as the parent part. With segments
// A, B and C, parent_text is "A/B", parent_keys holds the id field names of A and B, and C
// supplies the resource's own id.
Descriptor::Descriptor(const object::MessageInfo& message)
    : message_(&message), full_name_(message.full_name) {
  const object::ResourceTable& t = *message.resource;
  type_name_ = {t.singular, t.plural, t.domain, t.version};
  name_descriptor_.field_path = t.name_field;
  own_collection_ = t.collection;
  for (int k = 0; k < t.pattern_count; ++k) {
    Pattern pattern;
    pattern.text = t.patterns[k].text;
    pattern.rules = t.patterns[k].segment_rules;
    pattern.segments = SegmentPatterns(pattern.text);
    // Patterns without segments are left out, so indexes count the kept patterns and may differ
    // from those of the table. The code below can rely on a last segment.
    if (pattern.segments.empty()) continue;
    for (size_t i = 0; i + 1 < pattern.segments.size(); ++i) {
      if (i > 0) pattern.parent_text += "/";
      pattern.parent_text += pattern.segments[i].String();
      const std::string key = pattern.segments[i].IdFieldName();
      pattern.parent_keys.push_back(key);
      auto& names = name_descriptor_.parent_id_field_names;
      // Patterns may share parent ids; each id field is listed once, in the order first met.
      if (std::find(names.begin(), names.end(), key) == names.end()) names.push_back(key);
    }
    if (pattern.segments.size() > 1) has_parent_part_ = true;
    if (name_descriptor_.id_field_name.empty()) {
      name_descriptor_.id_field_name = pattern.segments.back().IdFieldName();
    }
    name_descriptor_.name_patterns.push_back(pattern.text);
    patterns_.push_back(std::move(pattern));
  }
}

Descriptor::~Descriptor() = default;

int Descriptor::PatternIndex(std::string_view pattern) const {
  for (size_t i = 0; i < patterns_.size(); ++i) {
    if (patterns_[i].text == pattern) return static_cast<int>(i);
  }
  return -1;
}

const Descriptor* Descriptor::ParentType(int index) const {
  if (index < 0 || index >= static_cast<int>(patterns_.size())) return nullptr;
  // Not done in the constructor, since DescriptorOf would re-enter the registry while it is being
  // filled. The outcome is fixed by the first call, so a parent type registered after that stays
  // null here.
  std::call_once(parent_types_once_, [this] {
    const std::string package = PackageOf(full_name());
    for (const Pattern& p : patterns_) {
      // The parent type: a listed parent resource whose pattern begins the parent part.
      const Descriptor* best = nullptr;
      size_t best_len = 0;
      for (const char* const* name = table().parents; *name != nullptr && !p.parent_text.empty();
           ++name) {
        std::string target = *name;
        const auto slash = target.rfind('/');
        // A listed parent with a slash, such as "a.b/C", becomes "a.b.C"; a bare "C" is looked up
        // in this type's own package.
        target = slash != std::string::npos
                     ? target.substr(0, slash) + "." + target.substr(slash + 1)
                     : (package.empty() ? target : package + "." + target);
        const Descriptor* candidate = DescriptorOf(target);
        if (candidate == nullptr) continue;
        for (const Pattern& cp : candidate->patterns()) {
          // The added slash makes the prefix end at a segment: "a/b" begins "a/b/c" but not
          // "a/bc". The longest matching pattern wins, and the earlier candidate wins a tie.
          if ((p.parent_text == cp.text || IsPrefixOf(cp.text + "/", p.parent_text)) &&
              cp.text.size() > best_len) {
            best = candidate;
            best_len = cp.text.size();
          }
        }
      }
      // Pushed even when null, so that parent_types_ has the same indexes as patterns_.
      parent_types_.push_back(best);
    }
  });
  return parent_types_[index];
}

int64_t Descriptor::DefaultPageSize() const {
  constexpr int64_t kUsual = 100;
  const int size = table().default_page_size;
  // A size of 0 in the table means that none is set, and 100 is used.
  return size != 0 ? size : kUsual;
}

std::unique_ptr<pb::Message> Descriptor::NewResource() const {
  return std::unique_ptr<pb::Message>(
      pb::MessageFactory::generated_factory()->GetPrototype(message_->descriptor())->New());
}

// Starts from the first pattern, with the wildcard as own id and empty parent ids. If the segment
// just before the last is the "regions" collection, its id becomes the wildcard as well. A type
// without patterns gets a name with nothing filled in.
Name Descriptor::NewResourceName() const {
  Name name(*this);
  if (patterns_.empty()) return name;
  const Pattern& p = patterns_[0];
  name.parent_.pattern_ = p.text;
  for (const std::string& key : p.parent_keys) name.parent_.ids_[key] = "";
  if (p.segments.size() >= 2 && p.segments[p.segments.size() - 2].collection == "regions") {
    name.parent_.ids_[p.parent_keys.back()] = std::string(kWildcard);
  }
  name.own_id_ = std::string(kWildcard);
  return name;
}

utils::Result<Name> Descriptor::ParseResourceName(std::string_view text) const {
  for (const Pattern& p : patterns_) {
    // Asks for all segments, where ParseParentName asks for all but the last. The ids come in
    // segment order, so ids[i] belongs to parent_keys[i] and the last one is the resource's own.
    auto ids = MatchSegments(p.segments, p.rules, p.segments.size(), text);
    if (!ids) continue;
    Name name(*this);
    name.parent_.pattern_ = p.text;
    for (size_t i = 0; i < p.parent_keys.size(); ++i)
      name.parent_.ids_[p.parent_keys[i]] = std::string((*ids)[i]);
    name.own_id_ = std::string(ids->back());
    return name;
  }
  return Error::Status(Code::kInvalidArgument, "unable to parse '" + std::string(text) + "' as " +
                                                   type_name_.singular + " name");
}

// A full name takes precedence. Otherwise the text is checked against the id rule of the first
// pattern's last segment, and the resulting name has only its own id, with no pattern or parent
// ids. The final error is a plain one, not the status error of ParseResourceName.
utils::Result<Name> Descriptor::ParseNameOrId(std::string_view text) const {
  auto name = ParseResourceName(text);
  if (name.ok()) return name;
  if (!patterns_.empty()) {
    const Pattern& p = patterns_[0];
    if (MatchesIdRule(*p.rules[p.segments.size() - 1], text)) {
      Name bare(*this);
      bare.own_id_ = std::string(text);
      return bare;
    }
  }
  return Error::Plain("unable to parse '" + std::string(text) + "' as " + type_name_.singular +
                      " name or id");
}

utils::Result<ParentName> Descriptor::ParseParentName(std::string_view text) const {
  for (const Pattern& p : patterns_) {
    auto ids = MatchSegments(p.segments, p.rules, p.parent_keys.size(), text);
    if (!ids) continue;
    ParentName parent(*this);
    parent.pattern_ = p.text;
    for (size_t i = 0; i < p.parent_keys.size(); ++i)
      parent.ids_[p.parent_keys[i]] = std::string((*ids)[i]);
    return parent;
  }
  return Error::Status(Code::kInvalidArgument, "unable to parse '" + std::string(text) + "' as " +
                                                   type_name_.singular + " parent name");
}

utils::Result<object::FieldPath> Descriptor::ParseFieldPath(std::string_view text) const {
  return object::ParseFieldPath(*message_, text);
}

object::FieldMask Descriptor::NewResourceFieldMask() const { return object::FieldMask(*message_); }

// Searches the registered files anew on each call and returns the first message whose change_of
// names this type.
const object::MessageInfo* Descriptor::ChangeMessage() const {
  for (const object::FileInfo* file : object::RegisteredFiles()) {
    for (int i = 0; i < file->message_count; ++i) {
      if (full_name() == file->messages[i]->change_of) return file->messages[i];
    }
  }
  return nullptr;
}

const Descriptor* FindResourceDescriptor(std::string_view type_key, std::string_view version) {
  const Registry& r = TheRegistry();
  auto type = r.by_type.find(type_key);
  if (type == r.by_type.end()) return nullptr;
  // The inner map has no transparent comparison, so the version has to be copied into a
  // std::string.
  auto found = type->second.find(std::string(version));
  return found == type->second.end() ? nullptr : found->second;
}

const Descriptor* DescriptorOf(std::string_view message_full_name) {
  const Registry& r = TheRegistry();
  auto it = r.by_message.find(message_full_name);
  return it == r.by_message.end() ? nullptr : it->second;
}

const Descriptor* DescriptorOf(const object::MessageInfo& message) {
  return DescriptorOf(message.full_name);
}

const Descriptor& DescriptorFor(const object::MessageInfo& message) {
  const Descriptor* d = DescriptorOf(message);
  if (d == nullptr) utils::Fatal(std::string(message.full_name) + " is not a registered resource");
  return *d;
}

std::vector<const Descriptor*> AllDescriptors() { return TheRegistry().order; }

// Checks name text by parsing it and returns it as the parsed value writes it. For the parent
// kinds the text is a parent of `target`, not a name of it. An unregistered target ends in Fatal,
// while text that doesn't parse comes back as an error.
utils::Result<std::string> CanonicalNameText(object::StringKind kind, std::string_view target,
                                             std::string_view text) {
  const Descriptor* d = DescriptorOf(target);
  if (d == nullptr) utils::Fatal("no resource " + std::string(target) + " for a name field");
  if (kind == object::StringKind::kParentName || kind == object::StringKind::kParentReference) {
    auto parent = d->ParseParentName(text);
    if (!parent.ok()) return parent.error();
    return parent->ProtoString();
  }
  auto name = d->ParseResourceName(text);
  if (!name.ok()) return name.error();
  return name->String();
}

}  // namespace quarnel::resource
