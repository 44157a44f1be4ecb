// A resource filter: a condition tree over the records of one resource type, read from and
// written as the filter language. Filters travel as text in list, search and watch requests.
#pragma once

#include <google/protobuf/message.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/object/document_value.h"
#include "runtime/resource/cel.h"
#include "runtime/resource/descriptor.h"
#include "runtime/resource/filter/condition.h"
#include "runtime/utils/error.h"

namespace quarnel::filter {

// The condition tree of a filter text for the resource type.
utils::Result<ConditionPtr> ParseCondition(const resource::Descriptor& type, std::string_view text);

class Filter {
 public:
  // A filter without condition.
  explicit Filter(const resource::Descriptor& type) : d_(&type) {}

  const resource::Descriptor& descriptor() const { return *d_; }
  const ConditionPtr& condition() const { return condition_; }
  void set_condition(ConditionPtr condition) { condition_ = std::move(condition); }

  // Replaces the condition by the text's; on failure the filter keeps its condition.
  utils::MaybeError ParseProtoString(std::string_view text);
  utils::MaybeError SetFromCliFlag(std::string_view text) { return ParseProtoString(text); }
  // "<nil>" without condition.
  std::string String() const;
  // "" without condition.
  std::string ProtoString() const;
  // A filter without condition passes every record of its type; one of another type never.
  bool Evaluate(const google::protobuf::Message& record) const;
  std::vector<std::shared_ptr<const google::protobuf::Message>> FilterSlice(
      const std::vector<std::shared_ptr<const google::protobuf::Message>>& records) const;

  object::DocumentValue EncodeFirestore() const;
  utils::MaybeError DecodeFirestore(const object::DocumentValue& value);

  // CEL face: ".<package>.<Resource>.Filter"; "satisfies" and "specifies" are received.
  std::string CelTypeName() const;
  cel::Value CelReceive(std::string_view function, const std::vector<cel::Value>& args) const;
  cel::Value CelConvertToType(std::string_view type_name) const;

 private:
  const resource::Descriptor* d_;
  ConditionPtr condition_;
};

// The canonical text of a filter of the resource `target` (its message's full name), for the
// string-backed fields (see object::RegisterStringBackedParser).
utils::Result<std::string> CanonicalFilterText(std::string_view target, std::string_view text);

}  // namespace quarnel::filter
