#include "runtime/resource/defaults.h"

#include <map>
#include <string>
#include <utility>

namespace quarnel::resource {
namespace {

std::map<std::string, Defaulter, std::less<>>& Defaulters() {
  static auto* defaulters = new std::map<std::string, Defaulter, std::less<>>();
  return *defaulters;
}

}  // namespace

void RegisterDefaulter(std::string_view full_name, Defaulter defaulter) {
  Defaulters()[std::string(full_name)] = std::move(defaulter);
}

utils::MaybeError MaybePopulateDefaults(google::protobuf::Message* record) {
  if (record == nullptr) return std::nullopt;
  const auto& defaulters = Defaulters();
  const auto it = defaulters.find(record->GetDescriptor()->full_name());
  if (it == defaulters.end()) return std::nullopt;
  return it->second(*record);
}

}  // namespace quarnel::resource
