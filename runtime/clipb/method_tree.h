// The commands of a command tree, built from the services' descriptors: one verb command per
// method verb in kebab case ("batch-get", "list-my", "run-ping-test"), holding one leaf per method
// named after its resource in kebab case, plural for plural methods ("probe", "probes"); a method
// bound to no resource is a leaf directly in the tree, named after its verb ("get-hop-reports").
#pragma once

#include <memory>
#include <vector>

#include "runtime/client/registry.h"
#include "runtime/clipb/command.h"
#include "runtime/clipb/method_run.h"

namespace quarnel::clipb {

// Adds the leaves of every method of `apis` that has a command (client streams, and methods with
// neither a resource nor a verb, are left to commands made by hand). Each leaf owns a request
// message that its request-field flags (then its name-segment flags, on `names`) write into,
// accepts at most one positional argument (a leaf directly in the tree any number) and runs its
// method with `env`. Two methods that would make the same leaf are a mistake of the schemas that
// stops the program.
void AddMethodCommands(Command& tree, const std::shared_ptr<const RunEnv>& env, NameProvider& names,
                       const std::vector<const client::ApiDescriptor*>& apis);

}  // namespace quarnel::clipb
