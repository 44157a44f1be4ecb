#include "cli/root.h"

#include <grpc/grpc.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cli/v1alpha2/replacements.h"
#include "common/cli_configv2/config.h"
#include "common/platform/files.h"
#include "common/platform/signals.h"
#include "common/platform/standard_streams.h"
#include "meta/mixin/cli/v1alpha2/request_checks.h"
#include "runtime/clipb/response_encoder.h"
#include "runtime/object/protobuf_forms.h"
#include "runtime/utils/standard_error.h"

namespace vantle::cli {

namespace qc = quarnel::clipb;
namespace conn = vantle::connection;
using quarnel::utils::Result;

Result<conn::Connection> TreeSetup::Dial() {
  // Held until the process ends, so that the last channel of a command does not shut the
  // transport down on its way out: the shutdown waits for the transport's threads. Taken at the
  // first dial, as a command that dials nothing has no use for the transport's threads.
  static const bool held = (grpc_init(), true);
  (void)held;
  return dialer(options.dial, extra_dial_options);
}

Result<std::shared_ptr<TreeSetup>> NewTreeSetup(const std::string& service_name,
                                                conn::GrpcDialer dialer,
                                                std::map<std::string, std::string> default_values,
                                                std::vector<conn::DialOption> extra_dial_options) {
  auto options = qc::OptionsFromEnvironment(service_name);
  if (!options.ok()) return options.error();
  return std::make_shared<TreeSetup>(TreeSetup{std::move(options).value(), std::move(dialer),
                                               std::move(default_values),
                                               std::move(extra_dial_options)});
}

Result<std::unique_ptr<qc::Command>> NewTree(const std::string& name,
                                             const std::string& service_name,
                                             conn::GrpcDialer dialer,
                                             std::map<std::string, std::string> default_values,
                                             std::vector<conn::DialOption> extra_dial_options,
                                             std::shared_ptr<TreeSetup>* setup) {
  auto made = NewTreeSetup(service_name, std::move(dialer), std::move(default_values),
                           std::move(extra_dial_options));
  if (!made.ok()) return made.error();
  std::shared_ptr<TreeSetup> held = std::move(made).value();
  auto tree = std::make_unique<qc::Command>(name);
  qc::AttachOptionFlags(*tree, held->options);
  // Checked before any command acts, so that a call that changes data is never made for output
  // that cannot be printed.
  TreeSetup* raw = held.get();
  tree->set_persistent_pre_run(
      [raw](qc::Command&, const std::vector<std::string>&) -> quarnel::utils::MaybeError {
        if (auto err = qc::CheckResponseFormat(raw->options.output.response_format)) {
          return err->Wrap("failed to create response encoder: ");
        }
        return std::nullopt;
      });
  tree->Keep(held);
  if (setup != nullptr) *setup = held;
  return tree;
}

std::shared_ptr<const qc::RunEnv> RunEnvOf(const std::shared_ptr<TreeSetup>& setup) {
  auto env = std::make_shared<qc::RunEnv>();
  env->options = &setup->options;
  env->names = &setup->names;
  env->dial = [setup]() -> Result<qc::CallChannel> {
    auto conn = setup->Dial();
    if (!conn.ok()) return conn.error();
    qc::CallChannel channel{conn->channel, nullptr};
    if (conn->credentials != nullptr) {
      channel.credentials = [conn = *conn]() { return conn.CallMetadata(); };
    }
    return channel;
  };
  env->read_file = platform::ReadFileOrError;
  env->read_input = platform::ReadStandardInput;
  return env;
}

void AddResourceCommands(qc::Command& tree, const std::shared_ptr<TreeSetup>& setup,
                         std::string_view package, const qc::RequestChecks& checks) {
  qc::AddMethodCommands(tree, RunEnvOf(setup), setup->names,
                        quarnel::client::ApiDescriptorsOfPackage(package), checks);
}

void OverrideChild(qc::Command& tree, std::unique_ptr<qc::Command> replacement) {
  if (tree.RemoveCommand(replacement->name()) != nullptr) tree.AddCommand(std::move(replacement));
}

Result<std::unique_ptr<qc::Command>> MakeRootCommand(const TreeBuilder& extend,
                                                     std::string_view sentrel_package) {
  // The transport's own log lines (handshake failures and the like) are not for the user: a
  // failed call or dial is reported by the command. GRPC_VERBOSITY still turns them on.
  setenv("GRPC_VERBOSITY", "NONE", /*overwrite=*/0);
  conn::PrepareTransport();
  auto root = std::make_unique<qc::Command>("vantle-sentrel");
  const ovex::cli_configv2::Config config = ovex::cli_configv2::Get();
  std::map<std::string, std::string> defaults;
  if (auto it = config.contexts().find(config.active_context_name());
      it != config.contexts().end()) {
    defaults.insert(it->second.default_values().begin(), it->second.default_values().end());
  }
  const std::vector<conn::DialOption> extra{conn::WithUserAgent("vantle-sentrel")};
  // A tree holds the commands of the services of its package, before `extend` sees it.
  auto tree = [&](const std::string& name, const std::string& service_name, conn::GrpcDialer dialer,
                  std::string_view package,
                  const qc::RequestChecks& checks = {}) -> Result<std::unique_ptr<qc::Command>> {
    std::shared_ptr<TreeSetup> setup;
    auto made = NewTree(name, service_name, std::move(dialer), defaults, extra, &setup);
    if (!made.ok()) return made;
    AddResourceCommands(**made, setup, package, checks);
    if (extend) extend(**made, setup);
    return made;
  };
  // The audit tree: the commands of the audit services' methods.
  auto audit = tree("audit", "audit", conn::MakeGrpcConn, "ovex.audit.v1alpha2");
  if (!audit.ok()) return audit.error();
  // The Sentrel tree: the commands of the services of its package, resources and operations.
  auto sentrel = tree("sentrel", "sentrel", conn::MakeGrpcConn, sentrel_package);
  if (!sentrel.ok()) return sentrel.error();
  // The mixin services are served at the Sentrel service's endpoint: their trees dial with the
  // Sentrel tree's name as it is before the rename below.
  auto meta_mixin =
      tree("meta-mixin", "meta_mixin", conn::MakeMixinGrpcConnDialer((*sentrel)->name()),
           "ovex.meta.mixin.v1alpha2", ovex::meta::mixin::v1alpha2::CommandRequestChecks());
  if (!meta_mixin.ok()) return meta_mixin.error();
  (*sentrel)->AddCommand(std::move(meta_mixin).value());
  auto limits_mixin =
      tree("limits-mixin", "limits_mixin", conn::MakeMixinGrpcConnDialer((*sentrel)->name()),
           "ovex.limits.mixin.v1alpha2");
  if (!limits_mixin.ok()) return limits_mixin.error();
  (*sentrel)->AddCommand(std::move(limits_mixin).value());
  (*sentrel)->set_name("v1alpha2");
  // Three generated commands of the Sentrel tree give way to hand-written ones of the same names.
  if (auto err = v1alpha2::OverrideGeneratedCommands(**sentrel, defaults)) return *err;
  root->AddCommand(std::move(sentrel).value());
  root->AddCommand(std::move(audit).value());
  return root;
}

int Run(const std::vector<std::string>& args, const TreeBuilder& extend,
        std::string_view sentrel_package) {
  platform::ReserveStandardStreams();
  // Errors and warnings quote what servers, files and the command line hold: none of it may act
  // on the terminal.
  quarnel::utils::EscapedStandardError escaped;
  quarnel::object::RouteProtobufLog();
  auto root = MakeRootCommand(extend, sentrel_package);
  if (!root.ok()) {
    std::cerr << "Error: " << root.error().Text() << "\n";
    return 1;
  }
  const int status = (*root)->Execute(args, std::cout, std::cerr);
  // What was written and not yet delivered goes out now: output that cannot be written fails the
  // command instead of ending it as a success.
  if (auto err = qc::WriteOutput(std::cout, ""); err && status == 0) {
    std::cerr << err->Text() << "\n";
    return 1;
  }
  return status;
}

void End(int status) {
  std::fflush(nullptr);
  // A run that a stop came to during a refresh ends by that signal, once it has said what it had
  // to say.
  vantle::platform::EndIfStopped();
  std::_Exit(status);
}

}  // namespace vantle::cli
