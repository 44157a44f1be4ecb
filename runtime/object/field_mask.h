// Field masks: an ordered list of field paths of one message, possibly absent (an absent mask
// means "every field" to Project and prints as "<nil>"; an empty mask means "no field"). Masks
// travel as google.protobuf.FieldMask, a list of path texts.
#pragma once

#include <google/protobuf/field_mask.pb.h>
#include <google/protobuf/message.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/object/document_value.h"
#include "runtime/object/field_path.h"
#include "runtime/object/message_info.h"
#include "runtime/utils/error.h"

namespace quarnel::object {

class FieldMask {
 public:
  // An empty mask of the message.
  explicit FieldMask(const MessageInfo& message) : message_(&message) {}
  static FieldMask Absent(const MessageInfo& message);
  // One terminal path per top-level field, in declaration order.
  static FieldMask Full(const MessageInfo& message);

  const MessageInfo& message() const { return *message_; }
  bool is_absent() const { return absent_; }
  const std::vector<FieldPath>& paths() const { return paths_; }
  int PathsCount() const { return static_cast<int>(paths_.size()); }

  // Appends a path of this message (another message's path stops the program); an absent mask
  // becomes present.
  void AppendPath(FieldPath path);
  // Removes every path; an absent mask stays absent.
  void Reset();

  // Path texts joined with ", "; "<nil>" for an absent mask.
  std::string String() const;
  // Every top-level field is present as a terminal path.
  bool IsFull() const;
  // The receiver's paths that `other` does not cover; absent when none is left.
  FieldMask Subtract(const FieldMask& other) const;
  // Without output-only paths; fields whose messages hold output-only fields narrowed to the rest.
  FieldMask FilterInputFields() const;

  google::protobuf::FieldMask ToProtoFieldMask() const;
  // Replaces the paths by the parsed texts; at the first text that does not parse, returns its
  // error and keeps the paths parsed before it.
  utils::MaybeError FromProtoFieldMask(const google::protobuf::FieldMask& mask);
  // Parses the whole text as one path and appends it; the mask is unchanged on error.
  utils::MaybeError SetFromCliFlag(std::string_view text);

  // Wire form: a google.protobuf.FieldMask.
  std::string Marshal() const;
  utils::MaybeError Unmarshal(std::string_view bytes);
  size_t Size() const { return Marshal().size(); }
  // Store form: an array of the path texts; the null value for an absent mask.
  DocumentValue EncodeFirestore() const;
  // Appends the paths of the value's array (none when it holds no array); an element that is
  // not a string reads as "" and fails; paths appended before a failure stay.
  utils::MaybeError DecodeFirestore(const DocumentValue& value);
  // Plain JSON form: {"paths": [...]}, the member left out when there are no paths.
  std::string MarshalJSON() const;
  utils::MaybeError UnmarshalJSON(std::string_view json);

  // Writes the masked fields of `source` (null: absent) into `target`. A path that finds a value
  // in `source` but leads through a list of messages cannot write it: the whole call is refused
  // with kUnsettable and `target` is left as it was. A path that finds no value (an absent record
  // or an empty list on its way) writes nothing.
  utils::MaybeError Set(google::protobuf::Message& target,
                        const google::protobuf::Message* source) const;
  // A record holding only the masked fields of `source`; null for an absent source; a copy of the
  // whole source for an absent mask.
  std::unique_ptr<google::protobuf::Message> Project(const google::protobuf::Message* source) const;

 private:
  const MessageInfo* message_;
  bool absent_ = false;
  std::vector<FieldPath> paths_;
};

// Whether a message-kind field's message holds output-only fields at any depth.
bool IsNarrowedOnInput(const FieldInfo& field);

}  // namespace quarnel::object
