/*
 * Gives start-up one call that registers the probing target hooks, then the probing distribution
 * hooks.
 */
#include "resources/v1alpha2/hooks.h"

#include "resources/v1alpha2/probing_distribution/probing_distribution.h"
#include "resources/v1alpha2/probing_target/probing_target.h"

namespace ovex::sentrel::v1alpha2 {

void RegisterResourceHooks() {
  RegisterProbingTargetHooks();
  RegisterProbingDistributionHooks();
}

}  // namespace ovex::sentrel::v1alpha2
