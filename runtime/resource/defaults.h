// Defaulting of resources: the hand-written step that fills a resource's defaults before it is
// stored, for the resource types that have one. Packages register their step at start-up.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <string_view>

#include "runtime/utils/error.h"

namespace quarnel::resource {

using Defaulter = std::function<utils::MaybeError(google::protobuf::Message&)>;

// Registers the defaulting step of a message type (by its full protobuf name), replacing an
// earlier one. Not safe to call while other threads default records.
void RegisterDefaulter(std::string_view full_name, Defaulter defaulter);

// Registers the defaulting step of the message type that `type` describes; the descriptor is
// built when records are first defaulted.
void RegisterDefaulter(const google::protobuf::Descriptor* (*type)(), Defaulter defaulter);

// Registers the defaulting step of the generated message type T. A record of T's type held by
// another class (a dynamic message) is defaulted on a copy that then replaces its contents.
template <typename T>
void RegisterDefaulterFor(std::function<utils::MaybeError(T&)> step) {
  RegisterDefaulter(&T::descriptor,
                    [step = std::move(step)](google::protobuf::Message& m) -> utils::MaybeError {
                      if (T* record = google::protobuf::DynamicCastToGenerated<T>(&m)) {
                        return step(*record);
                      }
                      T copy;
                      copy.ParseFromString(m.SerializeAsString());
                      auto error = step(copy);
                      if (!error) m.ParseFromString(copy.SerializeAsString());
                      return error;
                    });
}

// Runs the defaulting step of the record's type and returns its result; a type without one, and
// a null record, are left as they are.
utils::MaybeError MaybePopulateDefaults(google::protobuf::Message* record);

}  // namespace quarnel::resource
