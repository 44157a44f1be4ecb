// Map fields read and written through the map that protobuf keeps them in. Protobuf's reflection
// otherwise reaches a map as a list of entry messages: the first such access copies every entry
// into a list beside the map, and a mutable one makes that list the master copy, from which the
// map is rebuilt at its next use. A server's answer of a million keys then costs several times
// itself. Every walk over a message's maps goes through these functions instead; FieldSize and
// ListFields are safe on a map (they count the map itself) and stay as they are.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/map_field.h>
#include <google/protobuf/message.h>

#include <string>
#include <utility>

namespace quarnel::object {

namespace map_detail {

// The map's own iteration. The const form reads through a message that is not const in itself:
// an iterator that is only read changes nothing.
google::protobuf::MapIterator Begin(google::protobuf::Message& message,
                                    const google::protobuf::FieldDescriptor* field);
google::protobuf::MapIterator End(google::protobuf::Message& message,
                                  const google::protobuf::FieldDescriptor* field);

}  // namespace map_detail

// How many keys the map field holds.
int MapSize(const google::protobuf::Message& message,
            const google::protobuf::FieldDescriptor* field);

// Calls visit(key, value) (a const MapKey& and a const MapValueConstRef&) for each entry of the
// map field, in no particular order, until one returns an engaged optional (an error), which it
// returns.
template <typename Visit>
auto VisitMap(const google::protobuf::Message& message,
              const google::protobuf::FieldDescriptor* field, Visit&& visit)
    -> decltype(visit(std::declval<const google::protobuf::MapKey&>(),
                      std::declval<const google::protobuf::MapValueConstRef&>())) {
  if (MapSize(message, field) == 0) return {};
  auto& held = const_cast<google::protobuf::Message&>(message);
  const google::protobuf::MapIterator end = map_detail::End(held, field);
  for (google::protobuf::MapIterator it = map_detail::Begin(held, field); it != end; ++it) {
    if (auto stop = visit(it.GetKey(), static_cast<const google::protobuf::MapValueConstRef&>(
                                           it.GetValueRef()))) {
      return stop;
    }
  }
  return {};
}

// VisitMap whose visit takes a MapValueRef& through which it may change the value (not the key).
template <typename Visit>
auto VisitMutableMap(google::protobuf::Message& message,
                     const google::protobuf::FieldDescriptor* field, Visit&& visit)
    -> decltype(visit(std::declval<const google::protobuf::MapKey&>(),
                      std::declval<google::protobuf::MapValueRef&>())) {
  if (MapSize(message, field) == 0) return {};
  const google::protobuf::MapIterator end = map_detail::End(message, field);
  for (google::protobuf::MapIterator it = map_detail::Begin(message, field); it != end; ++it) {
    if (auto stop = visit(it.GetKey(), *it.MutableValueRef())) return stop;
  }
  return {};
}

// The value of `key` in the map field, when it holds the key.
bool LookupMapValue(const google::protobuf::Message& message,
                    const google::protobuf::FieldDescriptor* field,
                    const google::protobuf::MapKey& key, google::protobuf::MapValueConstRef* value);

// The text of a map key: a text key itself, a number in decimal, a boolean as true or false.
std::string MapKeyText(const google::protobuf::MapKey& key);

}  // namespace quarnel::object
