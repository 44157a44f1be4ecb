// Resource descriptors: what the framework knows of a resource type (its type name, name
// patterns and id keys) and the factories of its companions; and the registry that finds them
// by type and version. Descriptors are built from the generated tables when the schemas register.
#pragma once

#include <google/protobuf/message.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/object/field_mask.h"
#include "runtime/object/field_path.h"
#include "runtime/object/message_info.h"
#include "runtime/resource/name_pattern.h"
#include "runtime/utils/error.h"

namespace quarnel::resource {

class Name;
class ParentName;

struct TypeName {
  std::string singular;  // "ProbingTarget"
  std::string plural;    // "ProbingTargets"
  std::string domain;
  std::string version;  // "v1alpha2"

  std::string JSONSingular() const;  // "probingTarget"
  std::string JSONPlural() const;    // "probingTargets"
  std::string FullyQualifiedTypeName() const { return domain + "/" + singular; }
};

struct NameDescriptor {
  std::string field_path;  // the resource's own name field
  std::string pattern_field_name = "pattern";
  std::string id_field_name;                       // "probeId"
  std::vector<std::string> parent_id_field_names;  // in order of first appearance
  std::vector<std::string> name_patterns;          // schema order

  // The parent id field names followed by the id field name.
  std::vector<std::string> GetAllSegmentIdFieldNames() const;
};

class Descriptor {
 public:
  explicit Descriptor(const object::MessageInfo& message);
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();

  const TypeName& GetResourceTypeName() const { return type_name_; }
  const NameDescriptor& GetNameDescriptor() const { return name_descriptor_; }
  const object::MessageInfo& message() const { return *message_; }
  const object::ResourceTable& table() const { return *message_->resource; }
  // The message's full protobuf name ("ovex.meta.v1alpha2.Region").
  const std::string& full_name() const { return full_name_; }
  // The own collection ("regions") and whether any pattern has a parent part.
  const std::string& own_collection() const { return own_collection_; }
  bool HasParentPart() const { return has_parent_part_; }
  // The page size of the type's pagers when none is asked for: 100 unless the schema says.
  int64_t DefaultPageSize() const;

  std::unique_ptr<google::protobuf::Message> NewResource() const;
  // The first pattern with "-" as own id (and as a region id right before the own segment).
  Name NewResourceName() const;
  utils::Result<Name> ParseResourceName(std::string_view text) const;
  // A full name, else a bare id that follows the own id rule ("-" only where the rule admits it):
  // a name of that id alone, with no pattern and no parent ids, which is not specified and prints
  // as the collection and the id, a text that the name parser may refuse. Otherwise a plain
  // error, without a status code.
  utils::Result<Name> ParseNameOrId(std::string_view text) const;
  utils::Result<ParentName> ParseParentName(std::string_view text) const;
  utils::Result<object::FieldPath> ParseFieldPath(std::string_view text) const;
  object::FieldMask NewResourceFieldMask() const;
  // The record of a watch change of this type, or nullptr when the schemas hold none.
  const object::MessageInfo* ChangeMessage() const;

  // What the name runtime needs of each pattern, in schema order.
  struct Pattern {
    std::string text;
    NameSegmentPatterns segments;          // every segment, the own one last
    const object::IdRule* const* rules;    // the id rule of each segment
    std::string parent_text;               // "services/{service}"; "" without a parent part
    std::vector<std::string> parent_keys;  // id keys of the parent segments
  };
  const std::vector<Pattern>& patterns() const { return patterns_; }
  // Index of a pattern text among this type's patterns, or -1.
  int PatternIndex(std::string_view pattern) const;
  // The resource type whose own pattern is the parent part of pattern `index`, or nullptr.
  const Descriptor* ParentType(int index) const;

 private:
  const object::MessageInfo* message_;
  std::string full_name_;
  TypeName type_name_;
  NameDescriptor name_descriptor_;
  std::vector<Pattern> patterns_;
  std::string own_collection_;
  bool has_parent_part_ = false;
  mutable std::once_flag parent_types_once_;
  mutable std::vector<const Descriptor*> parent_types_;
};

// The registry of resource descriptors, keyed by fully qualified type name, then version. It holds
// a descriptor for every resource message of the registered schemas, made on first use.
const Descriptor* FindResourceDescriptor(std::string_view type_key, std::string_view version);
// The descriptor of a resource message, or nullptr.
const Descriptor* DescriptorOf(const object::MessageInfo& message);
const Descriptor* DescriptorOf(std::string_view message_full_name);
// The descriptor of a message that must be a registered resource; any other message is a
// programming error that stops the program.
const Descriptor& DescriptorFor(const object::MessageInfo& message);
// Every registered descriptor, in registration order.
std::vector<const Descriptor*> AllDescriptors();

// The parser of names, references, parent names and parent references of every resource, for
// the string-backed fields (see object::RegisterStringBackedParser).
utils::Result<std::string> CanonicalNameText(object::StringKind kind, std::string_view target,
                                             std::string_view text);

}  // namespace quarnel::resource
