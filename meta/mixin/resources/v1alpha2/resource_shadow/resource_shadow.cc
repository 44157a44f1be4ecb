/*
 * Turns a shadow's fields into a typed reference and answers questions on the references it holds.
 * ExtractShadowedReference uses the resource type and version to find a descriptor among the
 * registered schemas, and that descriptor then reads the shadow's id as a name. The two tests on
 * references share Count, which compares parsed names rather than texts; the schema test is the
 * difference of two counts. Nothing here changes the shadow.
 */
#include "meta/mixin/resources/v1alpha2/resource_shadow/resource_shadow.h"

#include <google/protobuf/repeated_ptr_field.h>

#include <string>

#include "meta/resources/v1alpha2/resource/resource.h"
#include "plexum/meta/mixin/proto/v1alpha2/resource_shadow.quarnel.h"
#include "plexum/meta/proto/v1alpha2/resource.quarnel.h"
#include "runtime/resource/descriptor.h"

namespace ovex::meta::mixin::v1alpha2 {

namespace {

using quarnel::utils::Code;
using quarnel::utils::Error;

const quarnel::resource::Descriptor& Shadows() {
  return quarnel::resource::DescriptorFor(ResourceShadow_MessageInfo());
}

// How often a list of shadow names holds the target; an entry that is no shadow name stands for
// an absent one.
int Count(const google::protobuf::RepeatedPtrField<std::string>& entries,
          const quarnel::resource::Reference* target) {
  int count = 0;
  for (const std::string& text : entries) {
    auto name = Shadows().ParseResourceName(text);
    const quarnel::resource::Reference entry(name.ok() ? std::move(name).value()
                                                       : quarnel::resource::Name::Null(Shadows()));
    // The target is tested first, so an absent one is not dereferenced.
    if (target == nullptr ? entry.name().is_null() : target->QuarnelEqual(&entry)) ++count;
  }
  return count;
}

}  // namespace

quarnel::utils::Result<quarnel::resource::Reference> ExtractShadowedReference(
    const ResourceShadow& shadow) {
  if (!shadow.has_name()) {
    return Error::Status(Code::kInvalidArgument, "the resource shadow has no name");
  }
  if (!shadow.has_resource_type()) {
    return Error::Status(Code::kInvalidArgument,
                         "resource shadow " + shadow.name() + " has no resource type");
  }
  auto name = Shadows().ParseResourceName(shadow.name());
  if (!name.ok()) return name.error();
  auto type = quarnel::resource::DescriptorFor(ovex::meta::v1alpha2::Resource_MessageInfo())
                  .ParseResourceName(shadow.resource_type());
  if (!type.ok()) return type.error();
  // services/sentrel.plexum.io/resources/Project becomes sentrel.plexum.io/Project, the form that
  // the lookup below takes.
  const std::string key = ovex::meta::v1alpha2::FormResourceFullyQualifiedTypeName(*type);
  const quarnel::resource::Descriptor* shadowed =
      quarnel::resource::FindResourceDescriptor(key, shadow.version());
  if (shadowed == nullptr) {
    return Error::Status(Code::kNotFound, "no resource type " + key + " of version '" +
                                              shadow.version() + "' is known");
  }
  quarnel::resource::Reference reference(shadowed->NewResourceName());
  // The shadow's id is the shadowed resource's whole name: resourceShadows/projects/p1 yields
  // projects/p1, read here by the shadowed type's own pattern.
  if (auto err = reference.ParseProtoString(name->own_id())) return *err;
  return reference;
}

bool HasMetaReferenceTo(const ResourceShadow* shadow, const quarnel::resource::Reference* target) {
  if (shadow == nullptr || !shadow->has_references()) return false;
  return Count(shadow->references().meta_owners(), target) > 0;
}

bool HasSchemaReferenceTo(const ResourceShadow* shadow,
                          const quarnel::resource::Reference* target) {
  if (shadow == nullptr || !shadow->has_references()) return false;
  const ResourceShadow::ReferencesState& references = shadow->references();
  // With the target twice in all and once in meta_owners, 2 - 1 = 1 gives true; 1 - 2 = -1 gives
  // false, so the counts must stay signed.
  return Count(references.all(), target) - Count(references.meta_owners(), target) > 0;
}

std::vector<quarnel::object::FieldPath> GetCustomFieldPathsForMongoListLocks() {
  // The inner path belongs to the nested ReferencesState, so its selector counts in that message's
  // table, not in the shadow's.
  return {quarnel::object::FieldPath::Sub(
      ResourceShadow_MessageInfo(), ResourceShadow_FieldPathSelectorReferences,
      quarnel::object::FieldPath::Terminal(
          ResourceShadow_ReferencesState_MessageInfo(),
          ResourceShadowReferencesState_FieldPathSelectorBlocking))};
}

}  // namespace ovex::meta::mixin::v1alpha2
