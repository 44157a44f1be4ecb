// Typed resource names, parent names and references, for every resource type through its
// descriptor. A name is a pattern of the type and one id per segment; "-" is the wildcard id.
// A name of a type without a parent part ("services/{service}") is its own id alone; one of a
// type with parent parts embeds a parent name that holds the pattern and the parent ids.
#pragma once

#include <google/protobuf/message.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/resource/cel.h"
#include "runtime/resource/descriptor.h"
#include "runtime/resource/name_pattern.h"
#include "runtime/utils/error.h"

namespace quarnel::resource {

class Name;

class ParentName {
 public:
  // An unset parent name (no pattern, no ids) of the type.
  explicit ParentName(const Descriptor& descriptor) : d_(&descriptor) {}
  static ParentName Null(const Descriptor& descriptor);

  const Descriptor& descriptor() const { return *d_; }
  bool is_null() const { return null_; }
  // The pattern of the resource type that this parent part belongs to; "" when unset.
  const std::string& pattern() const { return pattern_; }
  const std::string& id(const std::string& key) const;

  std::string String() const;       // "<nil>" for a null parent name
  std::string ProtoString() const;  // "" for a null parent name
  bool IsSpecified() const;
  bool IsFullyQualified() const;
  utils::Result<std::string> FullyQualifiedName() const;
  std::map<std::string, std::string> GetIdParts() const;
  NameSegments GetSegments() const;
  utils::MaybeError SetFromSegments(const NameSegments& segments);
  utils::MaybeError ParseProtoString(std::string_view text);
  // Exact equality; `other` null is an absent value.
  bool QuarnelEqual(const ParentName* other) const;
  // Whether `other` falls under this parent name, whose "-" ids match any id.
  bool Matches(const ParentName* other) const;
  // Whether the collection is one of the parent part's collections.
  bool DescendsFrom(std::string_view collection) const;
  // The name of the parent resource the parent part points to, as a name of its own type.
  std::optional<Name> GetUnderlyingName() const;
  // The index of the pattern held among the type's patterns, or -1.
  int pattern_index() const;

 private:
  friend class Name;
  friend class Descriptor;

  const Descriptor* d_;
  bool null_ = false;
  std::string pattern_;
  std::map<std::string, std::string> ids_;
};

class Name {
 public:
  // An unset name (no pattern, no ids) of the type.
  explicit Name(const Descriptor& descriptor) : d_(&descriptor), parent_(descriptor) {}
  static Name Null(const Descriptor& descriptor);

  const Descriptor& descriptor() const { return *d_; }
  bool is_null() const { return null_; }
  const std::string& pattern() const { return parent_.pattern_; }
  const std::string& own_id() const { return own_id_; }
  const std::string& id(const std::string& key) const;

  std::string String() const;       // "<nil>" for a null name
  std::string ProtoString() const;  // "" for a null name
  bool IsSpecified() const;
  bool IsFullyQualified() const;
  utils::Result<std::string> FullyQualifiedName() const;
  std::map<std::string, std::string> GetIdParts() const;
  NameSegments GetSegments() const;
  utils::MaybeError SetFromSegments(const NameSegments& segments);
  utils::MaybeError ParseProtoString(std::string_view text);
  bool QuarnelEqual(const Name* other) const;
  bool Matches(const Name* other) const;
  // The parent part (types with parent parts only).
  std::optional<ParentName> GetIParentName() const;
  std::optional<Name> GetIUnderlyingParentName() const;

  // CEL face: a value of the CEL type "Name" whose only trait is the receiver trait.
  std::string CelTypeName() const;
  cel::Value CelType() const { return cel::Value::Type("Name"); }
  bool CelHasTrait(int trait) const { return trait == cel::kReceiverTrait; }
  cel::Value CelEqual() const { return cel::Value::Bool(false); }
  cel::Value CelMatch() const { return cel::Value::Bool(true); }
  // "getId": the own id; "satisfies": whether the name in the first argument matches this one.
  cel::Value CelReceive(std::string_view function, const std::vector<cel::Value>& args) const;
  // The CEL string of String(); any other type is a programming error that stops the program.
  cel::Value CelConvertToType(std::string_view type_name) const;

 private:
  friend class Descriptor;
  friend class ParentName;

  const Descriptor* d_;
  bool null_ = false;
  ParentName parent_;  // holds the pattern (also for types without parent parts) and parent ids
  std::string own_id_;
};

// A name that can also hold the resolved resource.
class Reference {
 public:
  explicit Reference(Name name) : name_(std::move(name)) {}
  const Name& name() const { return name_; }
  Name& mutable_name() { return name_; }

  utils::MaybeError ParseProtoString(std::string_view text);  // drops the resource
  // Holds the resource; null drops it; a resource of another type is refused (INTERNAL).
  utils::MaybeError ResolveRaw(std::shared_ptr<const google::protobuf::Message> resource);
  bool Resolved() const { return resource_ != nullptr; }
  void ClearCached() { resource_.reset(); }
  const std::shared_ptr<const google::protobuf::Message>& GetRawResource() const {
    return resource_;
  }
  // Compare the names only.
  bool QuarnelEqual(const Reference* other) const;
  bool Matches(const Reference* other) const;

 private:
  Name name_;
  std::shared_ptr<const google::protobuf::Message> resource_;
};

// A parent name that can also hold the resolved parent, one slot per parent type.
class ParentReference {
 public:
  explicit ParentReference(ParentName name) : name_(std::move(name)) {}
  const ParentName& name() const { return name_; }

  utils::MaybeError ParseProtoString(std::string_view text);  // drops every cached parent
  utils::MaybeError ResolveRaw(std::shared_ptr<const google::protobuf::Message> parent);
  // Whether the parent of the pattern held is cached; true for a pattern without a parent.
  bool Resolved() const;
  void ClearCached() { cache_.clear(); }
  std::shared_ptr<const google::protobuf::Message> GetRawResource() const;
  // Equal parent names and the same cached parents (the same objects, or none).
  bool QuarnelEqual(const ParentReference* other) const;
  bool Matches(const ParentReference* other) const;

  std::string CelTypeName() const;
  cel::Value CelReceive(std::string_view function, const std::vector<cel::Value>& args) const;

 private:
  ParentName name_;
  std::map<const Descriptor*, std::shared_ptr<const google::protobuf::Message>> cache_;
};

}  // namespace quarnel::resource
