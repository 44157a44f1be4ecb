// Hand-written behaviour of the meta service's Resource: the type name a Resource name stands for.
#pragma once

#include <string>

#include "runtime/resource/name.h"

namespace ovex::meta::v1alpha2 {

// "<service id>/<resource id>" of a Resource name ("svc1/Probe" for
// services/svc1/resources/Probe); wildcards are copied like any id. A name of another type is a
// programming error that stops the program.
std::string FormResourceFullyQualifiedTypeName(const quarnel::resource::Name& name);

}  // namespace ovex::meta::v1alpha2
