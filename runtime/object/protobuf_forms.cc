#include "runtime/object/protobuf_forms.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include "runtime/object/message_info.h"

namespace quarnel::object {

namespace pb = google::protobuf;

utils::MaybeError ReadProtobufJson(std::string_view json, pb::Message& message) {
  PrepareForAny(message.GetDescriptor());
  const auto status = pb::util::JsonStringToMessage(json, &message);
  if (!status.ok()) return utils::Error::Plain(std::string(status.message()));
  return std::nullopt;
}

bool MessagesEqual(const pb::Message* a, const pb::Message* b) {
  if (a == nullptr || b == nullptr) return a == b;
  PrepareForAny(a->GetDescriptor());
  return pb::util::MessageDifferencer::Equals(*a, *b);
}

std::string ShortText(const pb::Message& message) {
  PrepareForAny(message.GetDescriptor());
  return message.ShortDebugString();
}

}  // namespace quarnel::object
