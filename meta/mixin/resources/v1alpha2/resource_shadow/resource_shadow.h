// Hand-written behaviour of the meta mixin's ResourceShadow: the reference to the resource that a
// shadow stands for, the two kinds of reference a shadow holds to another, and the paths that the
// shadow store locks when it lists shadows.
#pragma once

#include <vector>

#include "plexum/meta/mixin/proto/v1alpha2/resource_shadow.pb.h"
#include "runtime/object/field_path.h"
#include "runtime/resource/name.h"
#include "runtime/utils/error.h"

namespace ovex::meta::mixin::v1alpha2 {

// The shadowed resource's reference, of its own type: the type that `resource_type` names (its
// service id and resource id) at the shadow's `version`, its name the shadow's id. A shadow
// without a name or a type, a type or version that no registered schema holds, and an id that is
// no name of that type are errors (INVALID_ARGUMENT, NOT_FOUND and the name parser's error).
quarnel::utils::Result<quarnel::resource::Reference> ExtractShadowedReference(
    const ResourceShadow& shadow);

// Whether `references.meta_owners` holds the target, shadows being equal when their ids are (an
// absent target equals only an entry that is no shadow name). False for an absent shadow or
// references.
bool HasMetaReferenceTo(const ResourceShadow* shadow, const quarnel::resource::Reference* target);

// Whether `references.all` holds the target more often than `references.meta_owners` does: a
// reference that the shadowed resource's schema makes, not only its metadata's ownership.
bool HasSchemaReferenceTo(const ResourceShadow* shadow, const quarnel::resource::Reference* target);

// The list fields of a shadow that the store locks while listing: `references.blocking` alone. A
// new list on every call.
std::vector<quarnel::object::FieldPath> GetCustomFieldPathsForMongoListLocks();

}  // namespace ovex::meta::mixin::v1alpha2
