/*
 * Keeps resource names as ids tied to one pattern of a type's Descriptor, and formats, compares
 * and matches them. A Name holds only its own id; the remaining ids and the chosen pattern live in
 * its ParentName, so Name methods combine their own check with the parent's. Parsing text is left
 * to the Descriptor, and a successful parse replaces the whole name. Reference and ParentReference
 * pair a name with loaded protobuf messages and drop those messages once a new name has been
 * parsed. A null name still knows its type, and the comparison methods treat a null pointer like a
 * null name.
 */
#include "runtime/resource/name.h"

#include <google/protobuf/descriptor.h>

#include "runtime/utils/fatal.h"

namespace quarnel::resource {

namespace pb = google::protobuf;
using utils::Code;
using utils::Error;

namespace {

const std::string& Empty() {
  // Allocated once and not destroyed, so the references that id() hands out for missing keys stay
  // valid even during program exit.
  static const auto* empty = new std::string();
  return *empty;
}

// A wildcard id counts as set but not as qualified; this is the whole difference between
// IsSpecified and IsFullyQualified.
bool IdSet(const std::string& id) { return !id.empty(); }
bool IdQualified(const std::string& id) { return !id.empty() && id != kWildcard; }

}  // namespace

// ---- ParentName ----

ParentName ParentName::Null(const Descriptor& descriptor) {
  ParentName p(descriptor);
  p.null_ = true;
  return p;
}

// The pattern is stored as text and looked up on each call. Callers must test for a negative index
// before using it on patterns().
int ParentName::pattern_index() const { return d_->PatternIndex(pattern_); }

// A key without an entry reads as an empty id, so callers cannot tell a missing id from an empty
// one.
const std::string& ParentName::id(const std::string& key) const {
  auto it = ids_.find(key);
  return it == ids_.end() ? Empty() : it->second;
}

std::string ParentName::String() const {
  if (null_) return "<nil>";
  const int k = pattern_index();
  if (k < 0) return "";
  const Descriptor::Pattern& p = d_->patterns()[k];
  std::string out;
  // parent_keys[i] holds the id for segments[i]. With collections "a" and "b" and ids "1" and "2"
  // the result is "a/1/b/2".
  for (size_t i = 0; i < p.parent_keys.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += p.segments[i].collection + "/" + id(p.parent_keys[i]);
  }
  return out;
}

// Null becomes the empty string here, whereas String() prints "<nil>", which is meant for display
// and must not end up in a message field.
std::string ParentName::ProtoString() const { return null_ ? "" : String(); }

bool ParentName::IsSpecified() const {
  const int k = null_ ? -1 : pattern_index();
  if (k < 0) return false;
  // A pattern without parent keys passes this loop untested, so the result is true as soon as the
  // pattern is known.
  for (const std::string& key : d_->patterns()[k].parent_keys) {
    if (!IdSet(id(key))) return false;
  }
  return true;
}

bool ParentName::IsFullyQualified() const {
  const int k = null_ ? -1 : pattern_index();
  if (k < 0) return false;
  for (const std::string& key : d_->patterns()[k].parent_keys) {
    if (!IdQualified(id(key))) return false;
  }
  return true;
}

utils::Result<std::string> ParentName::FullyQualifiedName() const {
  // Wildcards and empty ids are refused, so the string after the domain names exactly one parent.
  if (!IsFullyQualified()) {
    return Error::Status(
        Code::kInvalidArgument,
        "Parent name for " + d_->GetResourceTypeName().singular + " is not fully qualified");
  }
  return "//" + d_->GetResourceTypeName().domain + "/" + String();
}

std::map<std::string, std::string> ParentName::GetIdParts() const {
  std::map<std::string, std::string> out;
  // The keys come from the name descriptor, not from the current pattern, so a null name still
  // yields each key, with an empty value.
  for (const std::string& key : d_->GetNameDescriptor().parent_id_field_names) {
    out[key] = null_ ? "" : id(key);
  }
  return out;
}

NameSegments ParentName::GetSegments() const {
  const int k = null_ ? -1 : pattern_index();
  if (k < 0) return {};
  const Descriptor::Pattern& p = d_->patterns()[k];
  NameSegments out;
  for (size_t i = 0; i < p.parent_keys.size(); ++i) {
    out.push_back(p.segments[i].MakeSegment(id(p.parent_keys[i])));
  }
  return out;
}

// The first pattern with the same number of parent keys and the same collections in the same order
// wins. Ids are taken as they are, so empty ones and wildcards are accepted and show up later in
// IsSpecified or IsFullyQualified.
utils::MaybeError ParentName::SetFromSegments(const NameSegments& segments) {
  for (const Descriptor::Pattern& p : d_->patterns()) {
    if (p.parent_keys.size() != segments.size()) continue;
    bool fits = true;
    for (size_t i = 0; i < segments.size() && fits; ++i) {
      fits = segments[i].collection == p.segments[i].collection;
    }
    if (!fits) continue;
    // Members are written only after a pattern has fitted, so a failed call leaves the name as it
    // was.
    null_ = false;
    pattern_ = p.text;
    for (size_t i = 0; i < segments.size(); ++i) ids_[p.parent_keys[i]] = segments[i].id;
    return std::nullopt;
  }
  return Error::Status(Code::kInvalidArgument,
                       "unable to use segments " + SegmentsString(segments) + " to form " +
                           d_->GetResourceTypeName().singular + " parent name");
}

// The text is parsed into a separate object first; on an error this name keeps its old value.
utils::MaybeError ParentName::ParseProtoString(std::string_view text) {
  auto parsed = d_->ParseParentName(text);
  if (!parsed.ok()) return parsed.error();
  *this = std::move(parsed).value();
  return std::nullopt;
}

bool ParentName::QuarnelEqual(const ParentName* other) const {
  if (other == nullptr) return null_;
  // Descriptors are compared by address, so a type must be represented by one Descriptor object.
  // Names of different types differ even when both are null.
  if (other->d_ != d_) return false;
  if (other->null_) return null_;
  if (null_) return false;
  if (pattern_ != other->pattern_) return false;
  for (const std::string& key : d_->GetNameDescriptor().parent_id_field_names) {
    if (id(key) != other->id(key)) return false;
  }
  return true;
}

// Matching is one-sided: wildcards count only in this name. If this has ids "1" and wildcard, it
// matches "1" and "2"; with the two names swapped the result is false.
bool ParentName::Matches(const ParentName* other) const {
  if (other == nullptr) return null_;
  if (other->d_ != d_) return false;
  if (other->null_) return null_;
  if (null_) return false;
  if (pattern_ != other->pattern_) return false;
  const int k = pattern_index();
  if (k < 0) return true;
  for (const std::string& key : d_->patterns()[k].parent_keys) {
    if (id(key) != other->id(key) && id(key) != kWildcard) return false;
  }
  return true;
}

bool ParentName::DescendsFrom(std::string_view collection) const {
  const int k = null_ ? -1 : pattern_index();
  if (k < 0) return false;
  const Descriptor::Pattern& p = d_->patterns()[k];
  for (size_t i = 0; i < p.parent_keys.size(); ++i) {
    if (p.segments[i].collection == collection) return true;
  }
  return false;
}

std::optional<Name> ParentName::GetUnderlyingName() const {
  const int k = null_ ? -1 : pattern_index();
  const Descriptor* parent_type = d_->ParentType(k);
  // The code below indexes patterns() with k, so ParentType must return nullptr for the -1 that a
  // null name or an unknown pattern gives.
  if (parent_type == nullptr) return std::nullopt;
  // The parent type's pattern that begins this parent part; its ids come from this name.
  const std::string text = String();
  for (const Descriptor::Pattern& pp : parent_type->patterns()) {
    // The added slash makes the prefix end at a segment boundary; a pattern "a/b" would otherwise
    // also be taken for the start of "a/bc".
    if (!(d_->patterns()[k].parent_text == pp.text ||
          IsPrefixOf(pp.text + "/", d_->patterns()[k].parent_text))) {
      continue;
    }
    Name name(*parent_type);
    // A Name keeps its full pattern in its parent part, so the parent type's pattern goes there
    // and not into the Name itself.
    name.parent_.pattern_ = pp.text;
    for (const std::string& key : pp.parent_keys) name.parent_.ids_[key] = id(key);
    // The last segment of the parent type's pattern is that resource's own id. It is looked up
    // here by field name, so it comes out empty unless both types use the same key.
    name.own_id_ = id(pp.segments.back().IdFieldName());
    return name;
  }
  return std::nullopt;
}

// ---- Name ----

Name Name::Null(const Descriptor& descriptor) {
  Name n(descriptor);
  n.null_ = true;
  // Both flags are set, so a null name's parent part also reports null when it is asked directly.
  n.parent_.null_ = true;
  return n;
}

const std::string& Name::id(const std::string& key) const {
  // The own id is not stored in the parent's map, so its key has to be caught before the lookup is
  // passed on.
  if (key == d_->GetNameDescriptor().id_field_name) return own_id_;
  return parent_.id(key);
}

std::string Name::String() const {
  if (null_) return "<nil>";
  const std::string parent = d_->HasParentPart() ? parent_.String() : "";
  // An empty parent adds no slash: collection "c" with id "3" gives "c/3", and below parent "a/1"
  // it gives "a/1/c/3".
  return (parent.empty() ? "" : parent + "/") + d_->own_collection() + "/" + own_id_;
}

std::string Name::ProtoString() const { return null_ ? "" : String(); }

bool Name::IsSpecified() const {
  if (null_ || !IdSet(own_id_)) return false;
  return parent_.IsSpecified();
}

bool Name::IsFullyQualified() const {
  if (null_ || !IdQualified(own_id_)) return false;
  // Without a parent part the own id alone decides.
  if (!d_->HasParentPart()) return true;
  return parent_.IsFullyQualified();
}

utils::Result<std::string> Name::FullyQualifiedName() const {
  if (!IsFullyQualified()) {
    return Error::Status(Code::kInvalidArgument, "Name for " + d_->GetResourceTypeName().singular +
                                                     " is not fully qualified");
  }
  return "//" + d_->GetResourceTypeName().domain + "/" + String();
}

std::map<std::string, std::string> Name::GetIdParts() const {
  std::map<std::string, std::string> out = parent_.GetIdParts();
  out[d_->GetNameDescriptor().id_field_name] = null_ ? "" : own_id_;
  return out;
}

NameSegments Name::GetSegments() const {
  if (null_ || pattern().empty()) return {};
  NameSegments out = parent_.GetSegments();
  out.push_back({d_->own_collection(), own_id_});
  return out;
}

// For a type with a parent part, the last segment is the resource and those before it form the
// parent: from a/1, b/2, c/3 the parent receives the first two and the own id becomes "3".
utils::MaybeError Name::SetFromSegments(const NameSegments& segments) {
  const std::string& singular = d_->GetResourceTypeName().singular;
  // The code below takes back() and end() - 1, which need at least one segment.
  if (segments.empty()) {
    return Error::Status(Code::kInvalidArgument, "No segments given for " + singular + " name");
  }
  if (d_->HasParentPart()) {
    ParentName parent = parent_;
    if (auto err = parent.SetFromSegments(NameSegments(segments.begin(), segments.end() - 1))) {
      return err;
    }
    parent_ = std::move(parent);
    null_ = false;
  }
  if (segments.back().collection != d_->own_collection()) {
    return Error::Status(
        Code::kInvalidArgument,
        "unable to use segments " + SegmentsString(segments) + " to form " + singular + " name");
  }
  null_ = false;
  parent_.null_ = false;
  own_id_ = segments.back().id;
  // With no parent part, no pattern has been chosen above. IsSpecified still looks one up through
  // parent_, and would return false without this.
  if (!d_->HasParentPart() && !d_->patterns().empty()) parent_.pattern_ = d_->patterns()[0].text;
  return std::nullopt;
}

utils::MaybeError Name::ParseProtoString(std::string_view text) {
  auto parsed = d_->ParseResourceName(text);
  if (!parsed.ok()) return parsed.error();
  *this = std::move(parsed).value();
  return std::nullopt;
}

bool Name::QuarnelEqual(const Name* other) const {
  if (other == nullptr) return null_;
  if (other->d_ != d_) return false;
  if (other->null_) return null_;
  if (null_) return false;
  if (own_id_ != other->own_id_) return false;
  return !d_->HasParentPart() || parent_.QuarnelEqual(&other->parent_);
}

// As in ParentName, only this name's wildcards count, for the parent ids and the own id alike.
bool Name::Matches(const Name* other) const {
  if (other == nullptr) return null_;
  if (other->d_ != d_) return false;
  if (other->null_) return null_;
  if (null_) return false;
  if (d_->HasParentPart() && !parent_.Matches(&other->parent_)) return false;
  return own_id_ == other->own_id_ || own_id_ == kWildcard;
}

std::optional<ParentName> Name::GetIParentName() const {
  if (!d_->HasParentPart() || null_) return std::nullopt;
  return parent_;
}

// Gives the parent as a Name of its own type, while GetIParentName gives a copy of the parent
// part, which still belongs to this type.
std::optional<Name> Name::GetIUnderlyingParentName() const {
  if (!d_->HasParentPart() || null_) return std::nullopt;
  return parent_.GetUnderlyingName();
}

std::string Name::CelTypeName() const { return "." + d_->full_name() + ".Name"; }

cel::Value Name::CelReceive(std::string_view function, const std::vector<cel::Value>& args) const {
  if (function == "getId") return cel::Value::String(own_id_);
  if (function == "satisfies") {
    if (args.empty() || args[0].kind != cel::Value::Kind::kString) {
      return cel::Value::Error("no such overload");
    }
    auto parsed = d_->ParseResourceName(args[0].text);
    if (!parsed.ok()) {
      return cel::Value::Error("function " + std::string(function) +
                               " name parse error: " + parsed.error().Text());
    }
    // The argument is the pattern side: a wildcard in it accepts any id in this name, but a
    // wildcard in this name is accepted only by a wildcard in the argument.
    return cel::Value::Bool(parsed->Matches(this));
  }
  return cel::Value::Error("no such function - " + std::string(function));
}

cel::Value Name::CelConvertToType(std::string_view type_name) const {
  if (type_name == "string") return cel::Value::String(String());
  // Nothing is returned after this call, so Fatal must not come back.
  utils::Fatal("unable to convert Name to CEL type " + std::string(type_name));
}

// ---- Reference ----

utils::MaybeError Reference::ParseProtoString(std::string_view text) {
  // The held resource belongs to the old name, so it is dropped, but only once the new text has
  // parsed; after an error both stay.
  if (auto err = name_.ParseProtoString(text)) return err;
  resource_.reset();
  return std::nullopt;
}

utils::MaybeError Reference::ResolveRaw(std::shared_ptr<const pb::Message> resource) {
  // Passing null is the way to forget the resource.
  if (resource == nullptr) {
    resource_.reset();
    return std::nullopt;
  }
  // Protobuf descriptors are compared by address, so a message of the same type name built from
  // another descriptor pool is refused. The caller must pass the resource that the name refers to.
  if (resource->GetDescriptor() != name_.descriptor().message().descriptor()) {
    return Error::Status(Code::kInternal, "Invalid resource type for " +
                                              name_.descriptor().GetResourceTypeName().singular +
                                              ": " + resource->GetDescriptor()->name());
  }
  resource_ = std::move(resource);
  return std::nullopt;
}

// Only the names are compared; whether either side has a resource loaded makes no difference.
bool Reference::QuarnelEqual(const Reference* other) const {
  return name_.QuarnelEqual(other != nullptr ? &other->name_ : nullptr);
}

bool Reference::Matches(const Reference* other) const {
  return name_.Matches(other != nullptr ? &other->name_ : nullptr);
}

// ---- ParentReference ----

utils::MaybeError ParentReference::ParseProtoString(std::string_view text) {
  if (auto err = name_.ParseProtoString(text)) return err;
  cache_.clear();
  return std::nullopt;
}

utils::MaybeError ParentReference::ResolveRaw(std::shared_ptr<const pb::Message> parent) {
  const Descriptor& d = name_.descriptor();
  if (parent == nullptr) {
    cache_.clear();
    return std::nullopt;
  }
  // Two checks follow. If the patterns have parent types A and B and the name uses A's, a message
  // of type C is an internal error, while one of type B is an invalid argument.
  const Descriptor* type = DescriptorOf(parent->GetDescriptor()->full_name());
  bool known = false;
  for (int k = 0; k < static_cast<int>(d.patterns().size()); ++k) {
    known = known || (type != nullptr && d.ParentType(k) == type);
  }
  if (!known) {
    return Error::Status(Code::kInternal, "Invalid parent type for " +
                                              d.GetResourceTypeName().singular + ", got " +
                                              parent->GetDescriptor()->name());
  }
  // Once known is true, type is not null, so the error message can dereference it.
  if (d.ParentType(name_.pattern_index()) != type) {
    return Error::Status(Code::kInvalidArgument,
                         "cannot set " + type->GetResourceTypeName().singular + " as parent of " +
                             d.GetResourceTypeName().singular + ", because pattern does not match");
  }
  cache_[type] = std::move(parent);
  return std::nullopt;
}

bool ParentReference::Resolved() const {
  const Descriptor* type = name_.descriptor().ParentType(name_.pattern_index());
  // A pattern without a parent type has nothing to load and counts as resolved, although
  // GetRawResource returns null for it.
  if (type == nullptr) return true;
  // The entry is looked up by the current pattern's parent type, so a message cached under another
  // type does not count.
  auto it = cache_.find(type);
  return it != cache_.end() && it->second != nullptr;
}

std::shared_ptr<const pb::Message> ParentReference::GetRawResource() const {
  const Descriptor* type = name_.descriptor().ParentType(name_.pattern_index());
  auto it = cache_.find(type);
  return type == nullptr || it == cache_.end() ? nullptr : it->second;
}

bool ParentReference::QuarnelEqual(const ParentReference* other) const {
  if (other == nullptr) return name_.is_null();
  // The cached messages are shared pointers and compare by address, so equal names with separately
  // loaded copies of the same parent are not equal. Matches looks at the names alone.
  return cache_ == other->cache_ && name_.QuarnelEqual(&other->name_);
}

bool ParentReference::Matches(const ParentReference* other) const {
  return name_.Matches(other != nullptr ? &other->name_ : nullptr);
}

std::string ParentReference::CelTypeName() const {
  return "." + name_.descriptor().full_name() + ".ParentReference";
}

cel::Value ParentReference::CelReceive(std::string_view function,
                                       const std::vector<cel::Value>& args) const {
  if (function != "satisfies")
    return cel::Value::Error("no such function - " + std::string(function));
  if (args.empty() || args[0].kind != cel::Value::Kind::kString) {
    return cel::Value::Error("no such overload");
  }
  auto parsed = name_.descriptor().ParseParentName(args[0].text);
  if (!parsed.ok()) {
    return cel::Value::Error("function " + std::string(function) +
                             " name parse error: " + parsed.error().Text());
  }
  // The parsed argument supplies the wildcards, as in Name::CelReceive, but it is read as a parent
  // name of this type.
  return cel::Value::Bool(parsed->Matches(&name_));
}

}  // namespace quarnel::resource
