#include "runtime/resource/descriptor.h"

#include <google/protobuf/descriptor.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <optional>

#include "runtime/object/string_backed.h"
#include "runtime/resource/name.h"
#include "runtime/utils/fatal.h"

namespace quarnel::resource {

namespace pb = google::protobuf;
using utils::Code;
using utils::Error;

namespace {

// The id rule of a resource without one of its own.
constexpr const char* kDefaultIdRule = R"([\w][\w.-]{0,127})";

struct Registry {
  std::vector<std::unique_ptr<Descriptor>> owned;
  std::vector<const Descriptor*> order;
  std::map<std::string, std::map<std::string, const Descriptor*>, std::less<>> by_type;
  std::map<std::string, const Descriptor*, std::less<>> by_message;
};

Registry& TheRegistry() {
  static auto* registry = new Registry();
  return *registry;
}

std::string PackageOf(const std::string& full_name) {
  const auto dot = full_name.rfind('.');
  return dot == std::string::npos ? "" : full_name.substr(0, dot);
}

// The id rule of a segment's collection: that of the resource owning the collection, preferring
// one of `package`, else the default rule.
std::string IdRule(const std::string& collection, const std::string& package) {
  const Descriptor* found = nullptr;
  for (const Descriptor* d : TheRegistry().order) {
    if (d->table().collection != collection) continue;
    if (found == nullptr || PackageOf(d->full_name()) == package) found = d;
  }
  if (found == nullptr || found->table().id_pattern[0] == '\0') return kDefaultIdRule;
  return found->table().id_pattern;
}

}  // namespace

std::string TypeName::JSONSingular() const { return LowerCamel(singular); }
std::string TypeName::JSONPlural() const { return LowerCamel(plural); }

std::vector<std::string> NameDescriptor::GetAllSegmentIdFieldNames() const {
  std::vector<std::string> out = parent_id_field_names;
  out.push_back(id_field_name);
  return out;
}

struct Descriptor::Compiled {
  std::vector<std::unique_ptr<RE2>> full;    // per pattern
  std::vector<std::unique_ptr<RE2>> parent;  // per pattern
  std::vector<const Descriptor*> parent_types;
};

Descriptor::Descriptor(const object::MessageInfo& message) : message_(&message) {
  const object::ResourceTable& t = *message.resource;
  type_name_ = {t.singular, t.plural, t.domain, t.version};
  name_descriptor_.field_path = t.name_field;
  own_collection_ = t.collection;
  for (const char* const* p = t.patterns; *p != nullptr; ++p) {
    Pattern pattern;
    pattern.text = *p;
    pattern.segments = SegmentPatterns(pattern.text);
    if (pattern.segments.empty()) continue;
    for (size_t i = 0; i + 1 < pattern.segments.size(); ++i) {
      if (i > 0) pattern.parent_text += "/";
      pattern.parent_text += pattern.segments[i].String();
      const std::string key = pattern.segments[i].IdFieldName();
      pattern.parent_keys.push_back(key);
      auto& names = name_descriptor_.parent_id_field_names;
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

const std::string& Descriptor::full_name() const { return message_->descriptor()->full_name(); }

const Descriptor::Compiled& Descriptor::compiled() const {
  std::call_once(compile_once_, [this] {
    auto c = std::make_unique<Compiled>();
    const std::string package = PackageOf(full_name());
    const std::string own_rule =
        table().id_pattern[0] != '\0' ? std::string(table().id_pattern) : kDefaultIdRule;
    for (size_t k = 0; k < patterns_.size(); ++k) {
      const Pattern& p = patterns_[k];
      std::string parent;
      for (size_t i = 0; i + 1 < p.segments.size(); ++i) {
        if (i > 0) parent += "/";
        parent += RE2::QuoteMeta(p.segments[i].collection) + "/(-|" +
                  IdRule(p.segments[i].collection, package) + ")";
      }
      const std::string own =
          RE2::QuoteMeta(p.segments.back().collection) + "/(-|" + own_rule + ")";
      c->full.push_back(std::make_unique<RE2>(
          "^" + (parent.empty() ? own : parent + "/" + own) + "$", RE2::Quiet));
      c->parent.push_back(std::make_unique<RE2>("^" + parent + "$", RE2::Quiet));
      // The parent type: a listed parent resource whose pattern begins the parent part.
      const Descriptor* best = nullptr;
      size_t best_len = 0;
      for (const char* const* name = table().parents; *name != nullptr && !p.parent_text.empty();
           ++name) {
        std::string target = *name;
        const auto slash = target.rfind('/');
        target = slash != std::string::npos
                     ? target.substr(0, slash) + "." + target.substr(slash + 1)
                     : (package.empty() ? target : package + "." + target);
        const Descriptor* candidate = DescriptorOf(target);
        if (candidate == nullptr) continue;
        for (const Pattern& cp : candidate->patterns()) {
          if ((p.parent_text == cp.text || IsPrefixOf(cp.text + "/", p.parent_text)) &&
              cp.text.size() > best_len) {
            best = candidate;
            best_len = cp.text.size();
          }
        }
      }
      c->parent_types.push_back(best);
    }
    compiled_ = std::move(c);
  });
  return *compiled_;
}

int Descriptor::PatternIndex(std::string_view pattern) const {
  for (size_t i = 0; i < patterns_.size(); ++i) {
    if (patterns_[i].text == pattern) return static_cast<int>(i);
  }
  return -1;
}

const Descriptor* Descriptor::ParentType(int index) const {
  if (index < 0 || index >= static_cast<int>(patterns_.size())) return nullptr;
  return compiled().parent_types[index];
}

std::unique_ptr<pb::Message> Descriptor::NewResource() const {
  return std::unique_ptr<pb::Message>(
      pb::MessageFactory::generated_factory()->GetPrototype(message_->descriptor())->New());
}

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

namespace {

// Matches the whole text; answers the captured groups, or nullopt.
std::optional<std::vector<std::string>> Capture(const RE2& re, std::string_view text) {
  const int groups = re.NumberOfCapturingGroups();
  if (groups < 0) return std::nullopt;
  std::vector<std::string> captured(groups);
  std::vector<RE2::Arg> args(groups);
  std::vector<const RE2::Arg*> ptrs(groups);
  for (int i = 0; i < groups; ++i) {
    args[i] = RE2::Arg(&captured[i]);
    ptrs[i] = &args[i];
  }
  if (!RE2::FullMatchN(re2::StringPiece(text.data(), text.size()), re, ptrs.data(), groups)) {
    return std::nullopt;
  }
  return captured;
}

}  // namespace

utils::Result<Name> Descriptor::ParseResourceName(std::string_view text) const {
  const Compiled& c = compiled();
  for (size_t k = 0; k < patterns_.size(); ++k) {
    const Pattern& p = patterns_[k];
    auto captured = Capture(*c.full[k], text);
    if (!captured || captured->size() != p.segments.size()) continue;
    Name name(*this);
    name.parent_.pattern_ = p.text;
    for (size_t i = 0; i < p.parent_keys.size(); ++i)
      name.parent_.ids_[p.parent_keys[i]] = (*captured)[i];
    name.own_id_ = captured->back();
    return name;
  }
  return Error::Status(Code::kInvalidArgument, "unable to parse '" + std::string(text) + "' as " +
                                                   type_name_.singular + " name");
}

utils::Result<ParentName> Descriptor::ParseParentName(std::string_view text) const {
  const Compiled& c = compiled();
  for (size_t k = 0; k < patterns_.size(); ++k) {
    const Pattern& p = patterns_[k];
    auto captured = Capture(*c.parent[k], text);
    if (!captured || captured->size() != p.parent_keys.size()) continue;
    ParentName parent(*this);
    parent.pattern_ = p.text;
    for (size_t i = 0; i < p.parent_keys.size(); ++i)
      parent.ids_[p.parent_keys[i]] = (*captured)[i];
    return parent;
  }
  return Error::Status(Code::kInvalidArgument, "unable to parse '" + std::string(text) + "' as " +
                                                   type_name_.singular + " parent name");
}

utils::Result<object::FieldPath> Descriptor::ParseFieldPath(std::string_view text) const {
  return object::ParseFieldPath(*message_, text);
}

object::FieldMask Descriptor::NewResourceFieldMask() const { return object::FieldMask(*message_); }

const object::MessageInfo* Descriptor::ChangeMessage() const {
  for (const object::FileInfo* file : object::RegisteredFiles()) {
    for (int i = 0; i < file->message_count; ++i) {
      if (full_name() == file->messages[i]->change_of) return file->messages[i];
    }
  }
  return nullptr;
}

void RegisterDescriptor(const Descriptor* descriptor) {
  Registry& r = TheRegistry();
  const TypeName& t = descriptor->GetResourceTypeName();
  r.by_type[t.FullyQualifiedTypeName()][t.version] = descriptor;
  r.by_message[descriptor->full_name()] = descriptor;
  r.order.push_back(descriptor);
}

const Descriptor* FindResourceDescriptor(std::string_view type_key, std::string_view version) {
  const Registry& r = TheRegistry();
  auto type = r.by_type.find(type_key);
  if (type == r.by_type.end()) return nullptr;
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

std::vector<const Descriptor*> AllDescriptors() { return TheRegistry().order; }

void RegisterResourceTable(const object::MessageInfo& message) {
  if (message.resource == nullptr || DescriptorOf(message.full_name) != nullptr) return;
  auto descriptor = std::make_unique<Descriptor>(message);
  const Descriptor* d = descriptor.get();
  TheRegistry().owned.push_back(std::move(descriptor));
  RegisterDescriptor(d);
  using object::StringKind;
  auto name_parser = [d](std::string_view text) -> utils::Result<std::string> {
    auto name = d->ParseResourceName(text);
    if (!name.ok()) return name.error();
    return name->String();
  };
  auto parent_parser = [d](std::string_view text) -> utils::Result<std::string> {
    auto parent = d->ParseParentName(text);
    if (!parent.ok()) return parent.error();
    return parent->ProtoString();
  };
  object::RegisterStringBackedParser(StringKind::kName, message.full_name, name_parser);
  object::RegisterStringBackedParser(StringKind::kReference, message.full_name, name_parser);
  object::RegisterStringBackedParser(StringKind::kParentName, message.full_name, parent_parser);
  object::RegisterStringBackedParser(StringKind::kParentReference, message.full_name,
                                     parent_parser);
}

}  // namespace quarnel::resource
