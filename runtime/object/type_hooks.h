// Hand-written steps kept per message type (defaulting, custom checks), found by the type's full
// name. A step registered with the generated type's descriptor function is filed under its name
// only when the steps are first looked up, so that registering at start-up builds no descriptor.
// Not safe to use while other threads look steps up.
#pragma once

#include <google/protobuf/descriptor.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnel::object {

template <typename Hook>
class TypeHooks {
 public:
  using TypeOf = const google::protobuf::Descriptor* (*)();

  // Replaces the type's earlier step.
  void Add(std::string_view full_name, Hook hook) {
    Resolve();
    by_name_[std::string(full_name)] = std::move(hook);
  }
  void Add(TypeOf type, Hook hook) { pending_.emplace_back(type, std::move(hook)); }

  // The type's step, or nullptr.
  const Hook* Find(std::string_view full_name) {
    Resolve();
    auto it = by_name_.find(full_name);
    return it == by_name_.end() ? nullptr : &it->second;
  }

 private:
  void Resolve() {
    for (auto& [type, hook] : pending_) by_name_[type()->full_name()] = std::move(hook);
    pending_.clear();
  }

  std::map<std::string, Hook, std::less<>> by_name_;
  std::vector<std::pair<TypeOf, Hook>> pending_;
};

}  // namespace quarnel::object
