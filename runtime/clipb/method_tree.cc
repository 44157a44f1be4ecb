/*
 * Turns method descriptors into a command tree in two stages. While the tree is assembled, only
 * command names are worked out and clashes between them are settled. When a leaf is built, its
 * callback derives the command record, makes the request, registers the flags that write into that
 * request, and sets a run that passes both to RunMethodCommand.
 */
#include "runtime/clipb/method_tree.h"

#include <set>

#include "runtime/clipb/request_flags.h"
#include "runtime/utils/fatal.h"

namespace quarnel::clipb {

void AddMethodCommands(Command& tree, const std::shared_ptr<const RunEnv>& env, NameProvider& names,
                       const std::vector<const client::ApiDescriptor*>& apis,
                       const RequestChecks& checks) {
  // Names of leaves placed straight under the tree. Child finds such a leaf just as it finds a
  // verb command, so this set is what tells them apart when a later method wants to nest a noun
  // there.
  std::set<std::string> direct_leaves;
  for (const client::ApiDescriptor* api : apis) {
    for (const client::MethodDescriptor* method : api->AllMethodDescriptors()) {
      if (!HasCommand(*method)) continue;
      CommandPlace place = PlaceOf(*method);
      const bool direct = place.noun.empty();
      Command* parent = &tree;
      if (!direct) {
        parent = tree.Child(place.verb);
        if (parent == nullptr) parent = &tree.AddCommand(std::make_unique<Command>(place.verb));
      }
      const std::string& name = direct ? place.verb : place.noun;
      // The first test catches a repeated leaf, and a direct leaf named like an existing verb
      // command; the second catches that last clash in the reverse order.
      if (parent->Child(name) != nullptr || (!direct && direct_leaves.count(place.verb) > 0)) {
        utils::Fatal(method->GetFullMethodName() + " makes the command \"" +
                     (direct ? name : place.verb + " " + name) +
                     "\", which another method made already");
      }
      decltype(MethodCommand::check) check;
      if (auto it = checks.find(method->GetFullMethodName()); it != checks.end()) {
        check = it->second;
      }
      auto leaf = std::make_unique<Command>(name);
      // The command, its request and its flags read the schemas of the method's messages, which
      // protobuf builds on first use; only the leaf a run selects needs them.
      leaf->set_build([method, check, env, &names, direct](Command& self) {
        MethodCommand derived = DeriveMethodCommand(*method);
        derived.check = check;
        auto command = std::make_shared<const MethodCommand>(std::move(derived));
        std::shared_ptr<google::protobuf::Message> request = method->NewEmptyClientMsg();
        // A leaf directly in the tree takes any positional arguments and reads none.
        if (!direct) self.set_args(MaximumNArgs(1));
        // Request-field flags come first, because a segment flag takes another name when its own
        // is already in use.
        AddRequestFieldFlags(self, *request, command->flag_paths);
        AddSegmentFlags(self, names, *request->GetDescriptor());
        self.set_run([command, env, request](Command& leaf, const std::vector<std::string>& args) {
          return RunMethodCommand(*command, *env, leaf, args, *request);
        });
        self.Keep(request);
      });
      if (direct) direct_leaves.insert(name);
      parent->AddCommand(std::move(leaf));
    }
  }
}

}  // namespace quarnel::clipb
