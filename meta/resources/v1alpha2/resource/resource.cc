/*
 * Builds a type name from a resource name's service id and own id, after checking the name's type.
 */
#include "meta/resources/v1alpha2/resource/resource.h"

#include "runtime/utils/fatal.h"

namespace ovex::meta::v1alpha2 {

std::string FormResourceFullyQualifiedTypeName(const quarnel::resource::Name& name) {
  // The type is matched by its full descriptor name, before any id is read.
  if (name.descriptor().full_name() != "ovex.meta.v1alpha2.Resource") {
    quarnel::utils::Fatal("FormResourceFullyQualifiedTypeName of a " +
                          name.descriptor().full_name() + " name");
  }
  return name.id("serviceId") + "/" + name.own_id();
}

}  // namespace ovex::meta::v1alpha2
