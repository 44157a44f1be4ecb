// Watch change records of any resource: "<R>Change" holds one of added (1), modified (2),
// removed (3) or current (4), each carrying the resource snapshot and/or its name.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/resource/descriptor.h"
#include "runtime/resource/name.h"

namespace quarnel::resource {

enum class ChangeKind { kNone, kAdded, kModified, kCurrent, kRemoved };

// The case a change record holds; kNone for an absent record or one without a case.
ChangeKind KindOf(const google::protobuf::Message* change);
inline bool IsAdd(const google::protobuf::Message* c) { return KindOf(c) == ChangeKind::kAdded; }
inline bool IsModify(const google::protobuf::Message* c) {
  return KindOf(c) == ChangeKind::kModified;
}
inline bool IsCurrent(const google::protobuf::Message* c) {
  return KindOf(c) == ChangeKind::kCurrent;
}
inline bool IsDelete(const google::protobuf::Message* c) {
  return KindOf(c) == ChangeKind::kRemoved;
}

// Added and modified: the view index; otherwise 0.
int32_t GetCurrentViewIndex(const google::protobuf::Message& change);
// Modified: the previous view index; removed: its view index; otherwise 0.
int32_t GetPreviousViewIndex(const google::protobuf::Message& change);
// The resource snapshot of an added, modified or current change; null otherwise.
const google::protobuf::Message* GetChangedResource(const google::protobuf::Message* change);
// Added and current: the snapshot's name; modified and removed: their own name field; none
// otherwise (also when the snapshot or the name is absent).
std::optional<Name> GetChangedName(const google::protobuf::Message* change);

// Replace whatever case the record holds. View indices keep their low 32 bits.
void SetAdded(google::protobuf::Message& change, const google::protobuf::Message& snapshot,
              int64_t view_index);
void SetModified(google::protobuf::Message& change, const Name& name,
                 const google::protobuf::Message& snapshot, int64_t previous_view_index,
                 int64_t view_index);
void SetCurrent(google::protobuf::Message& change, const google::protobuf::Message& snapshot);
void SetDeleted(google::protobuf::Message& change, const Name& name, int64_t view_index);

// The descriptor of the resource a change record type reports on, or nullptr.
const Descriptor* ChangedResourceType(const google::protobuf::Descriptor* change_type);

}  // namespace quarnel::resource
