#include "runtime/clipb/method_tree.h"

#include "runtime/clipb/request_flags.h"
#include "runtime/utils/fatal.h"

namespace quarnel::clipb {

void AddMethodCommands(Command& tree, const std::shared_ptr<const RunEnv>& env, NameProvider& names,
                       const std::vector<const client::ApiDescriptor*>& apis,
                       const RequestChecks& checks) {
  for (const client::ApiDescriptor* api : apis) {
    for (const client::MethodDescriptor* method : api->AllMethodDescriptors()) {
      if (!HasCommand(*method)) continue;
      MethodCommand derived = DeriveMethodCommand(*method);
      if (auto it = checks.find(method->GetFullMethodName()); it != checks.end()) {
        derived.check = it->second;
      }
      auto command = std::make_shared<const MethodCommand>(std::move(derived));
      Command* verb = tree.Child(command->verb);
      if (verb == nullptr) verb = &tree.AddCommand(std::make_unique<Command>(command->verb));
      if (verb->Child(command->noun) != nullptr) {
        utils::Fatal(method->GetFullMethodName() + " makes the command \"" + command->verb + " " +
                     command->noun + "\", which another method made already");
      }
      std::shared_ptr<google::protobuf::Message> request = method->NewEmptyClientMsg();
      auto leaf = std::make_unique<Command>(command->noun);
      leaf->set_args(MaximumNArgs(1));
      AddRequestFieldFlags(*leaf, *request, command->flag_paths);
      AddSegmentFlags(*leaf, names, *request->GetDescriptor());
      leaf->set_run([command, env, request](Command& self, const std::vector<std::string>& args) {
        return RunMethodCommand(*command, *env, self, args, *request);
      });
      leaf->Keep(request);
      verb->AddCommand(std::move(leaf));
    }
  }
}

}  // namespace quarnel::clipb
