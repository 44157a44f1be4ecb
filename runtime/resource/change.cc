/*
 * Reads and writes watch change records through protobuf reflection, so that one set of functions
 * serves the change types of different resources. Readers ask Held for the variant that is set and
 * take its members out by field number. Setters call Switch first, which empties the variant, and
 * then fill it in. The field numbers are therefore a contract that a change type has to follow.
 * Names are parsed by the resource's Descriptor, which is found through the registered info of the
 * change type.
 */
#include "runtime/resource/change.h"

#include <google/protobuf/descriptor.h>

#include "runtime/object/message_info.h"
#include "runtime/utils/fatal.h"

namespace quarnel::resource {

namespace pb = google::protobuf;

namespace {

// Field numbers of the variants, not values of ChangeKind: that enum puts kCurrent before
// kRemoved, so a cast between the two would swap 3 and 4.
constexpr int kAdded = 1, kModified = 2, kRemoved = 3, kCurrent = 4;

// A type without a message field under the number ends in Fatal, so callers use the result without
// a null check.
const pb::FieldDescriptor* Member(const pb::Message& change, int number) {
  const pb::FieldDescriptor* f = change.GetDescriptor()->FindFieldByNumber(number);
  if (f == nullptr || f->message_type() == nullptr) {
    utils::Fatal(change.GetDescriptor()->full_name() + " is not a change record");
  }
  return f;
}

// The variant message the record holds for a case, or null.
const pb::Message* Held(const pb::Message& change, int number) {
  const pb::FieldDescriptor* f = Member(change, number);
  // GetMessage on an unset field returns a default instance, not null, so presence has to be asked
  // first.
  if (!change.GetReflection()->HasField(change, f)) return nullptr;
  return &change.GetReflection()->GetMessage(change, f);
}

// Clearing the field gives an empty variant even when the record already holds this case, so
// nothing of an earlier change survives. Only the target field is cleared; another case goes away
// because the variants share a oneof.
pb::Message* Switch(pb::Message& change, int number) {
  const pb::FieldDescriptor* f = Member(change, number);
  change.GetReflection()->ClearField(&change, f);
  return change.GetReflection()->MutableMessage(&change, f);
}

// A null message counts as 0, but the field itself has to exist as an int32.
int32_t IntField(const pb::Message* m, int number) {
  if (m == nullptr) return 0;
  return m->GetReflection()->GetInt32(*m, m->GetDescriptor()->FindFieldByNumber(number));
}

// The detour through uint32_t keeps the low 32 bits: 2^32 + 3 becomes 3, and -1 stays -1.
void SetInt(pb::Message& m, int number, int64_t value) {
  m.GetReflection()->SetInt32(&m, m.GetDescriptor()->FindFieldByNumber(number),
                              static_cast<int32_t>(static_cast<uint32_t>(value)));
}

const pb::Message* MessageField(const pb::Message* m, int number) {
  if (m == nullptr) return nullptr;
  const pb::FieldDescriptor* f = m->GetDescriptor()->FindFieldByNumber(number);
  if (!m->GetReflection()->HasField(*m, f)) return nullptr;
  return &m->GetReflection()->GetMessage(*m, f);
}

void SetMessageField(pb::Message& m, int number, const pb::Message& value) {
  m.GetReflection()
      ->MutableMessage(&m, m.GetDescriptor()->FindFieldByNumber(number))
      ->CopyFrom(value);
}

// Text that the type can't parse gives no name, just like an absent field; the parse error is
// dropped.
std::optional<Name> NameField(const pb::Message* m, int number, const Descriptor& type) {
  if (m == nullptr) return std::nullopt;
  const pb::FieldDescriptor* f = m->GetDescriptor()->FindFieldByNumber(number);
  if (f == nullptr || !m->GetReflection()->HasField(*m, f)) return std::nullopt;
  auto name = type.ParseResourceName(m->GetReflection()->GetString(*m, f));
  if (!name.ok()) return std::nullopt;
  return std::move(name).value();
}

}  // namespace

// An empty change_of marks a message that reports on no resource.
const Descriptor* ChangedResourceType(const pb::Descriptor* change_type) {
  const object::MessageInfo* info = object::FindMessageInfo(change_type);
  if (info == nullptr || info->change_of[0] == '\0') return nullptr;
  return DescriptorOf(info->change_of);
}

ChangeKind KindOf(const pb::Message* change) {
  if (change == nullptr) return ChangeKind::kNone;
  if (Held(*change, kAdded)) return ChangeKind::kAdded;
  if (Held(*change, kModified)) return ChangeKind::kModified;
  if (Held(*change, kCurrent)) return ChangeKind::kCurrent;
  if (Held(*change, kRemoved)) return ChangeKind::kRemoved;
  return ChangeKind::kNone;
}

int32_t GetCurrentViewIndex(const pb::Message& change) {
  if (const pb::Message* added = Held(change, kAdded)) return IntField(added, 2);
  // Modified keeps its current index in field 5 and the previous one in field 4, while added and
  // removed have their single index in field 2.
  if (const pb::Message* modified = Held(change, kModified)) return IntField(modified, 5);
  return 0;
}

int32_t GetPreviousViewIndex(const pb::Message& change) {
  if (const pb::Message* modified = Held(change, kModified)) return IntField(modified, 4);
  if (const pb::Message* removed = Held(change, kRemoved)) return IntField(removed, 2);
  return 0;
}

// The result points into the record, so it is valid only until the record is changed or destroyed.
const pb::Message* GetChangedResource(const pb::Message* change) {
  if (change == nullptr) return nullptr;
  if (const pb::Message* added = Held(*change, kAdded)) return MessageField(added, 1);
  if (const pb::Message* modified = Held(*change, kModified)) return MessageField(modified, 2);
  if (const pb::Message* current = Held(*change, kCurrent)) return MessageField(current, 1);
  return nullptr;
}

std::optional<Name> GetChangedName(const pb::Message* change) {
  if (change == nullptr) return std::nullopt;
  const Descriptor* type = ChangedResourceType(change->GetDescriptor());
  if (type == nullptr) return std::nullopt;
  // Modified and removed carry their own name in field 1. Modified has to be handled before the
  // snapshot is looked at, since it holds one too and the names may differ.
  if (const pb::Message* modified = Held(*change, kModified)) return NameField(modified, 1, *type);
  if (const pb::Message* removed = Held(*change, kRemoved)) return NameField(removed, 1, *type);
  const pb::Message* snapshot = GetChangedResource(change);
  if (snapshot == nullptr) return std::nullopt;
  const pb::FieldDescriptor* name_field =
      snapshot->GetDescriptor()->FindFieldByName(type->GetNameDescriptor().field_path);
  return name_field == nullptr ? std::nullopt : NameField(snapshot, name_field->number(), *type);
}

// `snapshot` must not be part of `change`, because Switch clears the variant before the copy is
// made.
void SetAdded(pb::Message& change, const pb::Message& snapshot, int64_t view_index) {
  pb::Message* added = Switch(change, kAdded);
  SetMessageField(*added, 1, snapshot);
  SetInt(*added, 2, view_index);
}

void SetModified(pb::Message& change, const Name& name, const pb::Message& snapshot,
                 int64_t previous_view_index, int64_t view_index) {
  pb::Message* modified = Switch(change, kModified);
  modified->GetReflection()->SetString(modified, modified->GetDescriptor()->FindFieldByNumber(1),
                                       name.ProtoString());
  SetMessageField(*modified, 2, snapshot);
  SetInt(*modified, 4, previous_view_index);
  SetInt(*modified, 5, view_index);
}

void SetCurrent(pb::Message& change, const pb::Message& snapshot) {
  SetMessageField(*Switch(change, kCurrent), 1, snapshot);
}

void SetDeleted(pb::Message& change, const Name& name, int64_t view_index) {
  pb::Message* removed = Switch(change, kRemoved);
  removed->GetReflection()->SetString(removed, removed->GetDescriptor()->FindFieldByNumber(1),
                                      name.ProtoString());
  SetInt(*removed, 2, view_index);
}

}  // namespace quarnel::resource
