// Filter conditions over the records of one resource type: composite AND/OR, NOT, IS [NOT] NULL,
// IS [NOT] NaN, comparisons, CONTAINS (one value, any or all of several), IN and NOT IN. A
// condition evaluates a record, prints itself in the filter language, tells whether it implies
// another condition, and whether it tests a field path.
#pragma once

#include <google/protobuf/message.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/object/field_path.h"
#include "runtime/resource/filter/parser.h"

namespace quarnel::filter {

class Condition;
using ConditionPtr = std::shared_ptr<const Condition>;

enum class ConditionKind { kComposite, kNot, kIsNull, kIsNaN, kCompare, kContains, kIn, kNotIn };

class Condition {
 public:
  virtual ~Condition() = default;
  virtual ConditionKind kind() const = 0;
  // Whether the record (of the conditions' message) satisfies the condition.
  virtual bool Evaluate(const google::protobuf::Message& record) const = 0;
  // The condition in the filter language.
  virtual std::string String() const = 0;
  // Whether every record that satisfies this condition also satisfies `other`, as far as the
  // rules establish it (null: absent).
  virtual bool Satisfies(const Condition* other) const = 0;
  // Whether the condition (or one below it) tests exactly this path (compared by text).
  virtual bool SpecifiesFieldPath(const object::FieldPath& path) const = 0;
};

class CompositeCondition : public Condition {
 public:
  CompositeCondition(std::string op, std::vector<ConditionPtr> conditions)
      : op_(std::move(op)), conditions_(std::move(conditions)) {}
  ConditionKind kind() const override { return ConditionKind::kComposite; }
  const std::string& op() const { return op_; }
  const std::vector<ConditionPtr>& conditions() const { return conditions_; }
  // The sub-conditions with same-operator composites opened at every depth.
  std::vector<ConditionPtr> Flattened() const;
  bool Evaluate(const google::protobuf::Message& record) const override;
  std::string String() const override;
  bool Satisfies(const Condition* other) const override;
  bool SpecifiesFieldPath(const object::FieldPath& path) const override;

 private:
  std::string op_;
  std::vector<ConditionPtr> conditions_;
};

class NotCondition : public Condition {
 public:
  explicit NotCondition(ConditionPtr inner) : inner_(std::move(inner)) {}
  ConditionKind kind() const override { return ConditionKind::kNot; }
  const ConditionPtr& inner() const { return inner_; }
  bool Evaluate(const google::protobuf::Message& record) const override;
  std::string String() const override { return "NOT " + inner_->String(); }
  bool Satisfies(const Condition* other) const override;
  bool SpecifiesFieldPath(const object::FieldPath& path) const override {
    return inner_->SpecifiesFieldPath(path);
  }

 private:
  ConditionPtr inner_;
};

class IsNullCondition : public Condition {
 public:
  IsNullCondition(bool negated, object::FieldPath path) : not_(negated), path_(std::move(path)) {}
  ConditionKind kind() const override { return ConditionKind::kIsNull; }
  bool negated() const { return not_; }
  const object::FieldPath& path() const { return path_; }
  bool Evaluate(const google::protobuf::Message& record) const override;
  std::string String() const override;
  bool Satisfies(const Condition* other) const override;
  bool SpecifiesFieldPath(const object::FieldPath& path) const override;

 private:
  bool not_;
  object::FieldPath path_;
};

class IsNaNCondition : public Condition {
 public:
  IsNaNCondition(bool negated, object::FieldPath path) : not_(negated), path_(std::move(path)) {}
  ConditionKind kind() const override { return ConditionKind::kIsNaN; }
  bool Evaluate(const google::protobuf::Message& record) const override;
  std::string String() const override;
  bool Satisfies(const Condition* other) const override;
  bool SpecifiesFieldPath(const object::FieldPath& path) const override;

 private:
  bool not_;
  object::FieldPath path_;
};

class CompareCondition : public Condition {
 public:
  CompareCondition(std::string op, object::FieldPathValue value)
      : op_(std::move(op)), value_(std::move(value)) {}
  ConditionKind kind() const override { return ConditionKind::kCompare; }
  const std::string& op() const { return op_; }
  const object::FieldPathValue& value() const { return value_; }
  bool Evaluate(const google::protobuf::Message& record) const override;
  std::string String() const override;
  bool Satisfies(const Condition* other) const override;
  bool SpecifiesFieldPath(const object::FieldPath& path) const override;

 private:
  std::string op_;
  object::FieldPathValue value_;
};

class ContainsCondition : public Condition {
 public:
  ContainsCondition(ContainsType type, object::FieldPath path,
                    std::vector<object::FieldPathArrayItemValue> items)
      : type_(type), path_(std::move(path)), items_(std::move(items)) {}
  ConditionKind kind() const override { return ConditionKind::kContains; }
  ContainsType type() const { return type_; }
  bool Evaluate(const google::protobuf::Message& record) const override;
  std::string String() const override;
  bool Satisfies(const Condition* other) const override;
  bool SpecifiesFieldPath(const object::FieldPath& path) const override;

 private:
  ContainsType type_;
  object::FieldPath path_;
  std::vector<object::FieldPathArrayItemValue> items_;  // one for VALUE
};

class InCondition : public Condition {
 public:
  InCondition(bool negated, object::FieldPathArrayOfValues values)
      : not_(negated), values_(std::move(values)) {}
  ConditionKind kind() const override { return not_ ? ConditionKind::kNotIn : ConditionKind::kIn; }
  const object::FieldPathArrayOfValues& values() const { return values_; }
  bool Evaluate(const google::protobuf::Message& record) const override;
  std::string String() const override;
  bool Satisfies(const Condition* other) const override;
  bool SpecifiesFieldPath(const object::FieldPath& path) const override;

 private:
  bool not_;
  object::FieldPathArrayOfValues values_;
};

// An AND composite of `first` and `more`, opening `first` (and each of `more`) one level when it
// is an AND composite itself.
ConditionPtr And(const ConditionPtr& first, const std::vector<ConditionPtr>& more = {});

}  // namespace quarnel::filter
