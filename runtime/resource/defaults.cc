/*
 * Keeps a table of defaulting steps by message type and runs the matching one on a record;
 * std::nullopt stands both for success and for a type without a step.
 */
#include "runtime/resource/defaults.h"

#include <utility>

#include "runtime/object/type_hooks.h"

namespace quarnel::resource {
namespace {

// Created on first use and never deleted, so registration from static initialisers works in
// whatever order they run.
object::TypeHooks<Defaulter>& Defaulters() {
  static auto* defaulters = new object::TypeHooks<Defaulter>();
  return *defaulters;
}

}  // namespace

void RegisterDefaulter(std::string_view full_name, Defaulter defaulter) {
  Defaulters().Add(full_name, std::move(defaulter));
}

void RegisterDefaulter(const google::protobuf::Descriptor* (*type)(), Defaulter defaulter) {
  Defaulters().Add(type, std::move(defaulter));
}

utils::MaybeError MaybePopulateDefaults(google::protobuf::Message* record) {
  if (record == nullptr) return std::nullopt;
  const Defaulter* defaulter = Defaulters().Find(record->GetDescriptor()->full_name());
  if (defaulter == nullptr) return std::nullopt;
  return (*defaulter)(*record);
}

}  // namespace quarnel::resource
