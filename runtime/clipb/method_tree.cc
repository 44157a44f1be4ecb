#include "runtime/clipb/method_tree.h"

#include <set>

#include "runtime/clipb/request_flags.h"
#include "runtime/utils/fatal.h"

namespace quarnel::clipb {

void AddMethodCommands(Command& tree, const std::shared_ptr<const RunEnv>& env, NameProvider& names,
                       const std::vector<const client::ApiDescriptor*>& apis,
                       const RequestChecks& checks) {
  std::set<std::string> direct_leaves;
  for (const client::ApiDescriptor* api : apis) {
    for (const client::MethodDescriptor* method : api->AllMethodDescriptors()) {
      if (!HasCommand(*method)) continue;
      MethodCommand derived = DeriveMethodCommand(*method);
      if (auto it = checks.find(method->GetFullMethodName()); it != checks.end()) {
        derived.check = it->second;
      }
      auto command = std::make_shared<const MethodCommand>(std::move(derived));
      const bool direct = command->noun.empty();
      Command* parent = &tree;
      if (!direct) {
        parent = tree.Child(command->verb);
        if (parent == nullptr) parent = &tree.AddCommand(std::make_unique<Command>(command->verb));
      }
      const std::string& name = direct ? command->verb : command->noun;
      if (parent->Child(name) != nullptr || (!direct && direct_leaves.count(command->verb) > 0)) {
        utils::Fatal(method->GetFullMethodName() + " makes the command \"" +
                     (direct ? name : command->verb + " " + name) +
                     "\", which another method made already");
      }
      std::shared_ptr<google::protobuf::Message> request = method->NewEmptyClientMsg();
      auto leaf = std::make_unique<Command>(name);
      // A leaf directly in the tree takes any positional arguments and reads none.
      if (!direct) leaf->set_args(MaximumNArgs(1));
      AddRequestFieldFlags(*leaf, *request, command->flag_paths);
      AddSegmentFlags(*leaf, names, *request->GetDescriptor());
      leaf->set_run([command, env, request](Command& self, const std::vector<std::string>& args) {
        return RunMethodCommand(*command, *env, self, args, *request);
      });
      leaf->Keep(request);
      if (direct) direct_leaves.insert(name);
      parent->AddCommand(std::move(leaf));
    }
  }
}

}  // namespace quarnel::clipb
