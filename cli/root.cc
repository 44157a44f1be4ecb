#include "cli/root.h"

#include "runtime/clipb/options.h"

namespace vantle::cli {

namespace qc = quarnel::clipb;
using quarnel::utils::Result;

Result<std::unique_ptr<qc::Command>> NewTree(const std::string& name,
                                             const std::string& service_name) {
  auto options = qc::OptionsFromEnvironment(service_name);
  if (!options.ok()) return options.error();
  auto held = std::make_shared<qc::CommonOptions>(std::move(options).value());
  auto tree = std::make_unique<qc::Command>(name);
  qc::AttachOptionFlags(*tree, *held);
  tree->Keep(held);
  return tree;
}

void OverrideChild(qc::Command& tree, std::unique_ptr<qc::Command> replacement) {
  if (tree.RemoveCommand(replacement->name()) != nullptr) tree.AddCommand(std::move(replacement));
}

Result<std::unique_ptr<qc::Command>> MakeRootCommand() {
  auto root = std::make_unique<qc::Command>("vantle-sentrel");
  auto audit = NewTree("audit", "audit");
  if (!audit.ok()) return audit.error();
  auto sentrel = NewTree("sentrel", "sentrel");
  if (!sentrel.ok()) return sentrel.error();
  auto meta_mixin = NewTree("meta-mixin", "meta_mixin");
  if (!meta_mixin.ok()) return meta_mixin.error();
  auto limits_mixin = NewTree("limits-mixin", "limits_mixin");
  if (!limits_mixin.ok()) return limits_mixin.error();
  (*sentrel)->AddCommand(std::move(meta_mixin).value());
  (*sentrel)->AddCommand(std::move(limits_mixin).value());
  (*sentrel)->set_name("v1alpha2");
  for (const char* name : {"get-pcap", "get-pcap-file-from-agent", "get-agent-logs"}) {
    OverrideChild(**sentrel, std::make_unique<qc::Command>(name));
  }
  root->AddCommand(std::move(sentrel).value());
  root->AddCommand(std::move(audit).value());
  return root;
}

}  // namespace vantle::cli
