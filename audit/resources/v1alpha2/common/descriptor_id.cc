/*
 * Splits a descriptor's id and searches its labels. The split works by reflection: the message's
 * type selects the registered resource descriptor, which tells the name's field and parses its
 * text, so the schemas must be registered before the first call.
 */
#include "audit/resources/v1alpha2/common/descriptor_id.h"

#include <google/protobuf/descriptor.h>

#include "runtime/resource/descriptor.h"
#include "runtime/resource/name.h"
#include "runtime/utils/fatal.h"

namespace ovex::audit::v1alpha2 {

namespace pb = google::protobuf;

DescriptorIdParts SplitNameComponents(const pb::Message* descriptor) {
  if (descriptor == nullptr) return {};
  const quarnel::resource::Descriptor* d =
      quarnel::resource::DescriptorOf(descriptor->GetDescriptor()->full_name());
  // An unregistered type is a caller's error, so it ends in Fatal and not in an empty result.
  if (d == nullptr) {
    quarnel::utils::Fatal("not a resource of the registered schemas: " +
                          descriptor->GetDescriptor()->full_name());
  }
  const pb::FieldDescriptor* field =
      descriptor->GetDescriptor()->FindFieldByName(d->GetNameDescriptor().field_path);
  const pb::Reflection* r = descriptor->GetReflection();
  if (field == nullptr || !r->HasField(*descriptor, field)) return {};
  auto name = d->ParseResourceName(r->GetString(*descriptor, field));
  if (!name.ok()) return {};
  const std::string& id = name->own_id();
  const size_t slash = id.find('/');
  if (slash == std::string::npos) return {};
  // Only the first slash splits: "a/b/c" gives "a" and "b/c".
  return {id.substr(0, slash), id.substr(slash + 1)};
}

bool HasLabelKey(const pb::RepeatedPtrField<LabelDescriptor>& labels, std::string_view key) {
  for (const LabelDescriptor& label : labels) {
    if (label.key() == key) return true;
  }
  return false;
}

}  // namespace ovex::audit::v1alpha2
