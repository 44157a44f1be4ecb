/*
 * Scans a metadata record's owner references and labels one by one, keeping no state between
 * calls. The lookup by descriptor only derives a version and a kind and hands them to the lookup
 * by type. The pointers handed back point into the record itself, so they last no longer than it
 * does and can dangle once its owner list changes.
 */
#include "common/types/meta/meta.h"

namespace ovex::types {

const OwnerReference* GetController(const Meta& meta) {
  for (const OwnerReference& ref : meta.owner_references()) {
    if (ref.controller()) return &ref;
  }
  return nullptr;
}

const OwnerReference* FindOwnerByType(const Meta* meta, std::string_view version,
                                      std::string_view kind) {
  if (meta == nullptr) return nullptr;
  for (const OwnerReference& ref : meta->owner_references()) {
    if (ref.version() == version && ref.kind() == kind) return &ref;
  }
  return nullptr;
}

const OwnerReference* FindOwnerByDescriptor(const Meta* meta,
                                            const quarnel::resource::Descriptor& descriptor) {
  const auto& type = descriptor.GetResourceTypeName();
  return FindOwnerByType(meta, type.version, type.FullyQualifiedTypeName());
}

bool AddUniqueOwnerReference(Meta& meta, OwnerReference owner) {
  for (OwnerReference& ref : *meta.mutable_owner_references()) {
    if (ref.name() == owner.name()) {
      ref.MergeFrom(owner);
      return false;
    }
  }
  *meta.add_owner_references() = std::move(owner);
  return true;
}

bool Matches(const LabelSelector* selector, const Meta* meta) {
  if (selector == nullptr) return true;
  for (const auto& [key, value] : selector->match_labels()) {
    // Stays empty for a null record or a missing key, so a required "" passes while a required
    // "prod" fails.
    std::string_view have;
    if (meta != nullptr) {
      auto it = meta->labels().find(key);
      if (it != meta->labels().end()) have = it->second;
    }
    if (have != value) return false;
  }
  return true;
}

}  // namespace ovex::types
