#include "runtime/object/map_entries.h"

#include <string>

// Reflection keeps a map's own iteration and lookup private to the classes it names as friends.
// One of them, expr::CelMapReflectionFriend, is declared for programs that embed protobuf and is
// defined nowhere in protobuf itself (the macro below announces it): this program defines it,
// here alone, as the one door to those members. Linking another library that defines it too would
// break the program's one definition of it; nothing this program links does.
#ifndef GOOGLE_PROTOBUF_HAS_CEL_MAP_REFLECTION_FRIEND
#error "protobuf's Reflection no longer names expr::CelMapReflectionFriend as a friend"
#endif

namespace google::protobuf::expr {

class CelMapReflectionFriend {
 public:
  static MapIterator Begin(Message& message, const FieldDescriptor* field) {
    return message.GetReflection()->MapBegin(&message, field);
  }
  static MapIterator End(Message& message, const FieldDescriptor* field) {
    return message.GetReflection()->MapEnd(&message, field);
  }
  static int Size(const Message& message, const FieldDescriptor* field) {
    return message.GetReflection()->MapSize(message, field);
  }
  static bool Lookup(const Message& message, const FieldDescriptor* field, const MapKey& key,
                     MapValueConstRef* value) {
    return message.GetReflection()->LookupMapValue(message, field, key, value);
  }
};

}  // namespace google::protobuf::expr

namespace quarnel::object {

namespace pb = google::protobuf;
using Door = pb::expr::CelMapReflectionFriend;

namespace map_detail {

pb::MapIterator Begin(pb::Message& message, const pb::FieldDescriptor* field) {
  return Door::Begin(message, field);
}

pb::MapIterator End(pb::Message& message, const pb::FieldDescriptor* field) {
  return Door::End(message, field);
}

}  // namespace map_detail

int MapSize(const pb::Message& message, const pb::FieldDescriptor* field) {
  return Door::Size(message, field);
}

bool LookupMapValue(const pb::Message& message, const pb::FieldDescriptor* field,
                    const pb::MapKey& key, pb::MapValueConstRef* value) {
  return Door::Lookup(message, field, key, value);
}

std::string MapKeyText(const pb::MapKey& key) {
  switch (key.type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING:
      return key.GetStringValue();
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return key.GetBoolValue() ? "true" : "false";
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(key.GetInt32Value());
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(key.GetInt64Value());
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(key.GetUInt32Value());
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(key.GetUInt64Value());
    default:
      return "";
  }
}

}  // namespace quarnel::object
