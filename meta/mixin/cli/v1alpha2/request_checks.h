// What the meta-mixin commands check in a request before they send it, beyond what its schema
// states.
#pragma once

#include "runtime/clipb/method_tree.h"

namespace ovex::meta::mixin::v1alpha2 {

// By full method name: removing a meta-owner reference refuses an owner that is its own ownee.
quarnel::clipb::RequestChecks CommandRequestChecks();

}  // namespace ovex::meta::mixin::v1alpha2
