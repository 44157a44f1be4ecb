// The hand-written hooks of the Sentrel resources (defaulting, validation beyond the schemas'
// rules), registered with the framework once at start-up, after the schemas.
#pragma once

namespace ovex::sentrel::v1alpha2 {

void RegisterResourceHooks();

}  // namespace ovex::sentrel::v1alpha2
