// The root command of vantle-sentrel and its trees: "v1alpha2" (the Sentrel tree, with the
// "meta-mixin" and "limits-mixin" trees below it) and "audit".
#pragma once

#include <map>
#include <memory>
#include <string>

#include "runtime/clipb/command.h"
#include "runtime/utils/error.h"

namespace vantle::cli {

// A command tree named `name` whose option records are filled from the environment for
// `service_name` and bound to its persistent flags.
quarnel::utils::Result<std::unique_ptr<quarnel::clipb::Command>> NewTree(
    const std::string& name, const std::string& service_name);

// Replaces the direct child of `tree` named like `replacement`; nothing happens when none is.
void OverrideChild(quarnel::clipb::Command& tree,
                   std::unique_ptr<quarnel::clipb::Command> replacement);

// The whole command tree.
quarnel::utils::Result<std::unique_ptr<quarnel::clipb::Command>> MakeRootCommand();

}  // namespace vantle::cli
