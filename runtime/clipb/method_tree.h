// The commands of a command tree, built from the services' descriptors: one verb command per
// method verb in kebab case ("batch-get", "list-my", "run-ping-test"), holding one leaf per method
// named after its resource in kebab case, plural for plural methods ("probe", "probes"); a method
// bound to no resource is a leaf directly in the tree, named after its verb ("get-hop-reports").
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/client/registry.h"
#include "runtime/clipb/command.h"
#include "runtime/clipb/method_run.h"

namespace quarnel::clipb {

// Checks of built requests that the schemas cannot state (MethodCommand::check), by full method
// name.
using RequestChecks = std::map<std::string, decltype(MethodCommand::check)>;

// Adds the leaves of every method of `apis` that has a command (client streams, and methods with
// neither a resource nor a verb, are left to commands made by hand). Each leaf owns a request
// message that its request-field flags (then its name-segment flags, on `names`) write into,
// accepts at most one positional argument (a leaf directly in the tree any number) and runs its
// method with `env`. A leaf's command, request and flags are made when the leaf is first needed,
// so `names` must live as long as the tree. Two methods that would make the same leaf are a
// mistake of the schemas that stops the program.
// `checks`: the request checks of methods, by full method name ("/pkg.Service/Method").
void AddMethodCommands(Command& tree, const std::shared_ptr<const RunEnv>& env, NameProvider& names,
                       const std::vector<const client::ApiDescriptor*>& apis,
                       const RequestChecks& checks = {});

}  // namespace quarnel::clipb
