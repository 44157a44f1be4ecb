// The root command of vantle-sentrel and its trees: "v1alpha2" (the Sentrel tree, with the
// "meta-mixin" and "limits-mixin" trees below it) and "audit".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/connection/dial.h"
#include "runtime/clipb/command.h"
#include "runtime/clipb/options.h"
#include "runtime/utils/error.h"

namespace vantle::cli {

// What every command of a tree works with: its option records, how it dials, the default name
// values of the active context and the extra dial options.
struct TreeSetup {
  quarnel::clipb::CommonOptions options;
  connection::GrpcDialer dialer;
  std::map<std::string, std::string> default_values;
  std::vector<connection::DialOption> extra_dial_options;

  // Dials with the tree's dial options record.
  quarnel::utils::Result<connection::Connection> Dial() {
    return dialer(options.dial, extra_dial_options);
  }
};

// A command tree named `name` whose option records are filled from the environment for
// `service_name` and bound to its persistent flags. The setup lives as long as the command.
quarnel::utils::Result<std::unique_ptr<quarnel::clipb::Command>> NewTree(
    const std::string& name, const std::string& service_name, connection::GrpcDialer dialer,
    std::map<std::string, std::string> default_values,
    std::vector<connection::DialOption> extra_dial_options,
    std::shared_ptr<TreeSetup>* setup = nullptr);

// Replaces the direct child of `tree` named like `replacement`; nothing happens when none is.
void OverrideChild(quarnel::clipb::Command& tree,
                   std::unique_ptr<quarnel::clipb::Command> replacement);

// Adds commands to a tree that dials through `setup`.
using TreeBuilder = std::function<void(quarnel::clipb::Command& tree,
                                       const std::shared_ptr<TreeSetup>& setup)>;

// The whole command tree; loads the configuration file. `extend`, when given, is run on each of
// the four trees ("audit", the Sentrel tree and the two mixin trees) once it is made.
quarnel::utils::Result<std::unique_ptr<quarnel::clipb::Command>> MakeRootCommand(
    const TreeBuilder& extend = nullptr);

// Builds the whole command tree and runs the command that `args` (the process's arguments after
// the program's name) select; answers the exit status.
int Run(const std::vector<std::string>& args, const TreeBuilder& extend = nullptr);

}  // namespace vantle::cli
