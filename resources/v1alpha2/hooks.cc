#include "resources/v1alpha2/hooks.h"

#include "resources/v1alpha2/probing_target/probing_target.h"

namespace ovex::sentrel::v1alpha2 {

void RegisterResourceHooks() { RegisterProbingTargetHooks(); }

}  // namespace ovex::sentrel::v1alpha2
