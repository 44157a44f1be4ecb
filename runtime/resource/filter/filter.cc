/*
 * Turns filter text into a tree of conditions and lets a filter apply, print, store and query that
 * tree. The text is parsed into a syntax tree, which FromOr, FromAnd, FromCondition and
 * FromOperand walk from the loosest binding to the tightest; only FromOperand looks at fields and
 * values of the resource's message. The first error ends the walk and is returned unchanged.
 * Filter holds the finished tree as shared state and replaces it only after a whole text has
 * converted.
 */
#include "runtime/resource/filter/filter.h"

#include <google/protobuf/descriptor.h>

#include "runtime/object/json_marshal.h"
#include "runtime/object/string_backed.h"
#include "runtime/object/value_parse.h"
#include "runtime/utils/fatal.h"

namespace quarnel::filter {

namespace pb = google::protobuf;
using utils::Code;
using utils::Error;

namespace {

// Declared ahead because the conversion is recursive: FromCondition hands a parenthesised
// sub-expression back to FromOr, which is defined last.
utils::Result<ConditionPtr> FromOr(const resource::Descriptor& d,
                                   const std::vector<parser::AndCondition>& groups);

utils::Result<ConditionPtr> FromOperand(const resource::Descriptor& d,
                                        const parser::ConditionOperand& operand) {
  const object::MessageInfo& info = d.message();
  auto path = object::ParseFieldPath(info, operand.field_path);
  if (!path.ok()) return path.error();
  const std::string path_text = path->String();
  const parser::ConditionRHS& rhs = operand.rhs;
  // The right-hand side is rendered as JSON before its kind is examined, so a value that is not
  // valid JSON gives kInternal even where a later check would also refuse it, as in metadata > +1.
  auto json = JSONValue(rhs);
  if (!json.ok()) return Error::Status(Code::kInternal, json.error().Message());

  if (rhs.compare) {
    const std::string& op = rhs.compare->op;
    if (!path->IsLeaf() && op != Eq && op != Neq) {
      return Error::Status(
          Code::kInvalidArgument,
          "path '" + path_text + "' is not comparable leaf value for operator " + op);
    }
    // NULL has no value to parse against the field, so = and != turn into IS NULL and IS NOT NULL
    // here, before ParseMessageFieldPathValue is reached.
    if (rhs.compare->value.null) {
      if (op == Eq) return ConditionPtr(std::make_shared<IsNullCondition>(false, *path));
      if (op == Neq) return ConditionPtr(std::make_shared<IsNullCondition>(true, *path));
      return Error::Status(Code::kInvalidArgument,
                           "operator '" + op + "' isn't valid when comparing null value");
    }
    auto value = object::ParseMessageFieldPathValue(info, path_text, *json);
    if (!value.ok()) {
      return Error::Status(Code::kInvalidArgument,
                           "error when parsing filter value for field path '" + path_text +
                               "': " + value.error().Message());
    }
    return ConditionPtr(std::make_shared<CompareCondition>(op, std::move(value).value()));
  }
  if (rhs.is) {
    if (rhs.is->null) return ConditionPtr(std::make_shared<IsNullCondition>(rhs.is->not_, *path));
    if (rhs.is->nan) return ConditionPtr(std::make_shared<IsNaNCondition>(rhs.is->not_, *path));
    return Error::Status(Code::kInternal, "unknown filter IS type - expected NULL or NaN");
  }
  if (rhs.contains) {
    const ContainsType type = ContainsTypeFromParser(*rhs.contains);
    auto fresh = object::ParseFieldPath(info, path_text);
    if (!fresh.ok()) return fresh.error();
    std::vector<object::FieldPathArrayItemValue> items;
    if (type == ContainsType::kValue) {
      auto item = object::ParseMessageFieldPathArrayItemValue(info, path_text, *json);
      if (!item.ok()) return item.error();
      items.push_back(std::move(item).value());
    } else if (type == ContainsType::kAny || type == ContainsType::kAll) {
      // Every item is rendered and parsed by itself and keeps its written order. One bad item
      // refuses the whole condition: ANY ("a", 5) on a list of strings fails at 5.
      for (const parser::Value& v : GetArray(*rhs.contains)) {
        auto text = MarshalJSON(v);
        if (!text.ok()) return Error::Status(Code::kInternal, text.error().Message());
        auto item = object::ParseMessageFieldPathArrayItemValue(info, path_text, *text);
        if (!item.ok()) return item.error();
        items.push_back(std::move(item).value());
      }
    } else {
      return Error::Status(Code::kInternal, "unknown condition contains type");
    }
    return ConditionPtr(std::make_shared<ContainsCondition>(type, *fresh, std::move(items)));
  }
  if (rhs.like) return Error::Status(Code::kUnimplemented, "'LIKE' condition is not supported");
  if (!rhs.in.empty() || !rhs.not_in.empty()) {
    auto values = object::ParseMessageFieldPathArrayOfValues(info, path_text, *json);
    if (!values.ok()) return values.error();
    // The first argument is the negation flag. NOT IN ["a"] leaves rhs.in empty and so passes
    // true; IN ["a"] passes false.
    return ConditionPtr(std::make_shared<InCondition>(rhs.in.empty(), std::move(values).value()));
  }
  return Error::Status(Code::kInternal, "unknown filter RHS operand type");
}

utils::Result<ConditionPtr> FromCondition(const resource::Descriptor& d,
                                          const parser::Condition& c) {
  if (c.sub_expression) return FromOr(d, c.sub_expression->And);
  if (c.not_) {
    auto inner = FromCondition(d, *c.not_);
    if (!inner.ok()) return inner;
    return ConditionPtr(std::make_shared<NotCondition>(std::move(inner).value()));
  }
  if (c.operand) return FromOperand(d, *c.operand);
  return Error::Status(Code::kInternal, "unknown condition type");
}

utils::Result<ConditionPtr> FromAnd(const resource::Descriptor& d,
                                    const std::vector<parser::Condition>& conditions) {
  // A lone condition is returned as it is, so parentheses and single terms add no composite node.
  // FromOr does the same for a lone group.
  if (conditions.size() == 1) return FromCondition(d, conditions[0]);
  std::vector<ConditionPtr> converted;
  for (const parser::Condition& c : conditions) {
    auto one = FromCondition(d, c);
    if (!one.ok()) return one;
    converted.push_back(std::move(one).value());
  }
  return ConditionPtr(std::make_shared<CompositeCondition>("AND", std::move(converted)));
}

utils::Result<ConditionPtr> FromOr(const resource::Descriptor& d,
                                   const std::vector<parser::AndCondition>& groups) {
  if (groups.size() == 1) return FromAnd(d, groups[0].Or);
  std::vector<ConditionPtr> converted;
  for (const parser::AndCondition& g : groups) {
    auto one = FromAnd(d, g.Or);
    if (!one.ok()) return one;
    converted.push_back(std::move(one).value());
  }
  return ConditionPtr(std::make_shared<CompositeCondition>("OR", std::move(converted)));
}

}  // namespace

utils::Result<ConditionPtr> ParseCondition(const resource::Descriptor& type,
                                           std::string_view text) {
  auto tree = Parse(text);
  if (!tree.ok()) return Error::Status(Code::kInvalidArgument, tree.error().Message());
  return FromOr(type, tree->And);
}

utils::MaybeError Filter::ParseProtoString(std::string_view text) {
  auto condition = ParseCondition(*d_, text);
  if (!condition.ok()) return condition.error();
  condition_ = std::move(condition).value();
  return std::nullopt;
}

std::string Filter::String() const { return condition_ ? condition_->String() : "<nil>"; }

std::string Filter::ProtoString() const { return condition_ ? condition_->String() : ""; }

bool Filter::Evaluate(const pb::Message& record) const {
  // Compares descriptor pointers, not type names, and does so before the condition runs. Otherwise
  // a NOT could turn a mismatch on a foreign type into a pass.
  if (record.GetDescriptor() != d_->message().descriptor()) return false;
  return condition_ == nullptr || condition_->Evaluate(record);
}

std::vector<std::shared_ptr<const pb::Message>> Filter::FilterSlice(
    const std::vector<std::shared_ptr<const pb::Message>>& records) const {
  std::vector<std::shared_ptr<const pb::Message>> out;
  for (const auto& r : records) {
    // Null entries are dropped without an error. The output shares ownership of the records that
    // pass and keeps their input order.
    if (r != nullptr && Evaluate(*r)) out.push_back(r);
  }
  return out;
}

object::DocumentValue Filter::EncodeFirestore() const {
  return object::DocumentValue{ProtoString()};
}

utils::MaybeError Filter::DecodeFirestore(const object::DocumentValue& value) {
  const std::string* text = value.string_value();
  // A stored value that holds no string is treated like empty text, so the parser decides the
  // outcome and a failure leaves condition_ as it was.
  return ParseProtoString(text != nullptr ? *text : "");
}

std::string Filter::CelTypeName() const { return "." + d_->full_name() + ".Filter"; }

cel::Value Filter::CelReceive(std::string_view function,
                              const std::vector<cel::Value>& args) const {
  // An empty AND stands in for a missing condition so that there is an object to ask. It is local
  // to this call; condition_ stays null.
  const ConditionPtr receiving =
      condition_ ? condition_
                 : std::make_shared<CompositeCondition>("AND", std::vector<ConditionPtr>{});
  if (function != "satisfies" && function != "specifies") {
    return cel::Value::Error("no such function - " + std::string(function));
  }
  // The emptiness test must come first, since args[0] is read right after it. Arguments beyond the
  // first are ignored.
  if (args.empty() || args[0].kind != cel::Value::Kind::kString) {
    return cel::Value::Error("no such overload");
  }
  if (function == "satisfies") {
    auto other = ParseCondition(*d_, args[0].text);
    if (!other.ok()) {
      return cel::Value::Error("function " + std::string(function) +
                               " condition parse error: " + other.error().Text());
    }
    // Satisfies only borrows the parsed condition; other keeps it alive until the call returns.
    return cel::Value::Bool(receiving->Satisfies(other->get()));
  }
  auto path = d_->ParseFieldPath(args[0].text);
  if (!path.ok()) {
    return cel::Value::Error("function " + std::string(function) +
                             " field-path parse error: " + path.error().Text());
  }
  return cel::Value::Bool(receiving->SpecifiesFieldPath(*path));
}

cel::Value Filter::CelConvertToType(std::string_view type_name) const {
  if (type_name == "string") return cel::Value::String(String());
  // Only "string" can be converted. Any other type name ends in Fatal and not in an error value,
  // unlike the refusals of CelReceive.
  utils::Fatal("unable to convert Filter to CEL type " + std::string(type_name));
}

utils::Result<std::string> CanonicalFilterText(std::string_view target, std::string_view text) {
  const resource::Descriptor* d = resource::DescriptorOf(target);
  // An unknown target is fatal, while a bad filter text is returned as an error: the first is a
  // matter of setup, the second of input.
  if (d == nullptr) utils::Fatal("no resource " + std::string(target) + " for a filter field");
  auto condition = ParseCondition(*d, text);
  if (!condition.ok()) return condition.error();
  return (*condition)->String();
}

}  // namespace quarnel::filter
