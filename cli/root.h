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
#include "runtime/clipb/method_run.h"
#include "runtime/clipb/method_tree.h"
#include "runtime/clipb/name_provider.h"
#include "runtime/clipb/options.h"
#include "runtime/utils/error.h"

namespace vantle::cli {

// What every command of a tree works with: its option records, how it dials, the default name
// values of the active context, the extra dial options, and the name provider that the tree's
// name-segment flags fill.
struct TreeSetup {
  quarnel::clipb::CommonOptions options;
  connection::GrpcDialer dialer;
  std::map<std::string, std::string> default_values;
  std::vector<connection::DialOption> extra_dial_options;
  quarnel::clipb::NameProvider names{default_values};

  // Dials with the tree's dial options record. The transport is held up from the first dial
  // until the process ends (see End).
  quarnel::utils::Result<connection::Connection> Dial();
};

// The package whose services' commands the Sentrel tree holds.
inline constexpr char kSentrelPackage[] = "ovex.sentrel.v1alpha2";

// What the resource commands of a tree run with: the setup's records, its dialer, request files
// from the file system and "-" from the standard input; the setup lives as long as it.
std::shared_ptr<const quarnel::clipb::RunEnv> RunEnvOf(const std::shared_ptr<TreeSetup>& setup);

// Adds to `tree` the commands of every service of a protobuf package ("ovex.sentrel.v1alpha2"):
// a verb command per method verb with a leaf per method on a resource (its standard methods and
// the operations on it), and a leaf directly in the tree per method bound to no resource; each
// method's request is checked by its entry of `checks` before it is sent.
void AddResourceCommands(quarnel::clipb::Command& tree, const std::shared_ptr<TreeSetup>& setup,
                         std::string_view package,
                         const quarnel::clipb::RequestChecks& checks = {});

// The records of a tree or command for `service_name`, filled from the environment, with its
// dialer, default name values and extra dial options; no flags are bound yet.
quarnel::utils::Result<std::shared_ptr<TreeSetup>> NewTreeSetup(
    const std::string& service_name, connection::GrpcDialer dialer,
    std::map<std::string, std::string> default_values,
    std::vector<connection::DialOption> extra_dial_options);

// A command tree named `name` whose option records are filled from the environment for
// `service_name` and bound to its persistent flags. The setup lives as long as the command. Every
// command of the tree refuses an unknown response format before it runs.
quarnel::utils::Result<std::unique_ptr<quarnel::clipb::Command>> NewTree(
    const std::string& name, const std::string& service_name, connection::GrpcDialer dialer,
    std::map<std::string, std::string> default_values,
    std::vector<connection::DialOption> extra_dial_options,
    std::shared_ptr<TreeSetup>* setup = nullptr);

// Replaces the direct child of `tree` named like `replacement`; nothing happens when none is.
void OverrideChild(quarnel::clipb::Command& tree,
                   std::unique_ptr<quarnel::clipb::Command> replacement);

// Adds commands to a tree that dials through `setup`.
using TreeBuilder =
    std::function<void(quarnel::clipb::Command& tree, const std::shared_ptr<TreeSetup>& setup)>;

// The whole command tree; loads the configuration file. `extend`, when given, is run on each of
// the four trees ("audit", the Sentrel tree and the two mixin trees) once it is made; the Sentrel
// tree holds the commands of `sentrel_package`.
quarnel::utils::Result<std::unique_ptr<quarnel::clipb::Command>> MakeRootCommand(
    const TreeBuilder& extend = nullptr, std::string_view sentrel_package = kSentrelPackage);

// Builds the whole command tree and runs the command that `args` (the process's arguments after
// the program's name) select; answers the exit status once what the command wrote is out (the
// standard output flushed, a failure to write it reported) and the files it wrote are closed. The
// transport, once a command has dialled, is never shut down: end the process with End.
int Run(const std::vector<std::string>& args, const TreeBuilder& extend = nullptr,
        std::string_view sentrel_package = kSentrelPackage);

// Ends the process with `status` after Run: the C streams are flushed, and nothing else is done.
// The transport's threads run on meanwhile, so no static object is destroyed beside them, and no
// shutdown of the transport waits for them: one it could not start (under a data limit, where
// thread stacks count) would be waited for without end.
[[noreturn]] void End(int status);

}  // namespace vantle::cli
