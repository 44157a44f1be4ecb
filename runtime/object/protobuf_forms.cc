#include "runtime/object/protobuf_forms.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include "runtime/object/json.h"
#include "runtime/object/message_info.h"
#include "runtime/utils/json_reader.h"

namespace quarnel::object {

namespace pb = google::protobuf;

namespace {

// The field a member of a message's JSON object names: by its JSON name, else its schema name.
const pb::FieldDescriptor* MemberField(const pb::Descriptor& type, const std::string& key) {
  for (int i = 0; i < type.field_count(); ++i) {
    if (type.field(i)->json_name() == key) return type.field(i);
  }
  return type.FindFieldByName(key);
}

// Protobuf's reader takes any text for a field mask, snake_case pieces included; the JSON form
// names fields in lowerCamel only, so the texts of the masks are checked in the document as read.
utils::MaybeError CheckMasks(const nlohmann::json& j, const pb::Descriptor* type) {
  if (type == nullptr || j.is_null()) return std::nullopt;
  if (type->full_name() == "google.protobuf.FieldMask") {
    return j.is_string() ? CheckMaskPathsJson(j.get_ref<const std::string&>()) : std::nullopt;
  }
  if (type->full_name() == "google.protobuf.Any") {
    if (!j.is_object() || !j.contains("@type") || !j["@type"].is_string()) return std::nullopt;
    const std::string& url = j["@type"].get_ref<const std::string&>();
    const pb::Descriptor* held = FindDescriptor(url.substr(url.rfind('/') + 1));
    if (held == nullptr) return std::nullopt;
    if (!IsWellKnownType(held)) return CheckMasks(j, held);
    return j.contains("value") ? CheckMasks(j["value"], held) : std::nullopt;
  }
  if (IsWellKnownType(type) || !j.is_object()) return std::nullopt;
  for (const auto& [key, value] : j.items()) {
    const pb::FieldDescriptor* f = MemberField(*type, key);
    if (f == nullptr || f->message_type() == nullptr) continue;
    if (f->is_map()) {
      const pb::Descriptor* element = f->message_type()->map_value()->message_type();
      if (element == nullptr || !value.is_object()) continue;
      for (const auto& [k, v] : value.items()) {
        if (auto err = CheckMasks(v, element)) return err;
      }
    } else if (f->is_repeated()) {
      if (!value.is_array()) continue;
      for (const auto& v : value) {
        if (auto err = CheckMasks(v, f->message_type())) return err;
      }
    } else if (auto err = CheckMasks(value, f->message_type())) {
      return err;
    }
  }
  return std::nullopt;
}

}  // namespace

utils::MaybeError ReadProtobufJson(std::string_view json, pb::Message& message) {
  PrepareForAny(message.GetDescriptor());
  const auto status = pb::util::JsonStringToMessage(json, &message);
  if (!status.ok()) return utils::Error::Plain(std::string(status.message()));
  // Once protobuf has read the text, it is JSON that the generic reader reads too.
  auto doc = utils::ReadJson(json);
  if (!doc.ok()) return std::nullopt;
  return CheckMasks(*doc, message.GetDescriptor());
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
