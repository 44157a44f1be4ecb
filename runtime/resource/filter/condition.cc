/*
 * Evaluates filter conditions against a protobuf record, prints them back as filter text, and
 * decides when one condition implies another. Composite and NOT conditions pass each question down
 * to the conditions they hold, and the leaves read the record through their field paths.
 * Evaluation has only two outcomes: a value that cannot be compared makes a comparison false, and
 * a NOT around it turns that into true. In the implication tests, true claims an implication and
 * false means only that none was established. Comparisons, CONTAINS and IN test implication by
 * writing the other condition's value into an empty scratch record and running their own
 * comparison on it.
 */
#include "runtime/resource/filter/condition.h"

#include <google/protobuf/descriptor.h>

#include <cmath>

#include "runtime/object/json_marshal.h"
#include "runtime/resource/descriptor.h"
#include "runtime/resource/filter/parser.h"
#include "runtime/resource/name.h"
#include "runtime/utils/fatal.h"

namespace quarnel::filter {

namespace pb = google::protobuf;
using object::FieldKind;
using object::FieldPath;
using object::StringKind;
using object::Value;
using Base = object::ValueType::Base;
using Container = object::ValueType::Container;

namespace {

// Printing has no way to report an error, so a value that cannot be marshalled ends in Fatal.
std::string Json(const Value& v) {
  auto text = object::JsonMarshal(v);
  if (!text.ok()) utils::Fatal(text.error().Text());
  return *text;
}

// The prototype belongs to the factory, while New() hands a fresh message to the caller, hence the
// unique_ptr. The generated factory knows only message types compiled into the program.
std::unique_ptr<pb::Message> NewRecord(const FieldPath& path) {
  return std::unique_ptr<pb::Message>(
      pb::MessageFactory::generated_factory()->GetPrototype(path.message().descriptor())->New());
}

// Whether a value can be written at the path (no step goes through a list of messages).
bool Settable(const FieldPath& path) {
  // Only steps that have a further step below them are checked, so a path that ends in a list
  // still counts as settable. ContainsCondition::Satisfies relies on this when it writes a
  // one-element list.
  for (const FieldPath* p = &path; p->kind() == FieldPath::Kind::kSub; p = &p->sub()) {
    if (p->field().kind == FieldKind::kList) return false;
  }
  return true;
}

// The message infos are compared by address, so equal path texts on two different messages do not
// match.
bool SamePath(const FieldPath& a, const FieldPath& b) {
  return &a.message() == &b.message() && a.String() == b.String();
}

// Only a single name qualifies; a list or map of names is left to the general comparison.
bool IsNameValue(const Value& v) {
  if (v.type().container != Container::kNone || v.type().base != Base::kStringBacked) return false;
  const StringKind k = v.type().string_kind;
  return k == StringKind::kName || k == StringKind::kReference || k == StringKind::kParentName ||
         k == StringKind::kParentReference;
}

// Whether the condition's name (a pattern with wildcards) matches the record's name.
std::optional<bool> NamesMatch(const Value& pattern, const Value& candidate) {
  // An empty optional means "not decided here": CompareCondition::Evaluate then falls back to the
  // general comparison instead of treating the names as different.
  if (pattern.is_absent() || candidate.is_absent()) return std::nullopt;
  const resource::Descriptor* d = resource::DescriptorOf(pattern.type().string_target);
  // Without a descriptor for the target type there are no patterns to parse by, so the texts must
  // be equal.
  if (d == nullptr) return pattern.string_value() == candidate.string_value();
  const StringKind k = pattern.type().string_kind;
  if (k == StringKind::kParentName || k == StringKind::kParentReference) {
    auto a = d->ParseParentName(pattern.string_value());
    auto b = d->ParseParentName(candidate.string_value());
    if (!a.ok() || !b.ok()) return std::nullopt;
    return a->Matches(&*b);
  }
  auto a = d->ParseResourceName(pattern.string_value());
  auto b = d->ParseResourceName(candidate.string_value());
  if (!a.ok() || !b.ok()) return std::nullopt;
  // Matches is called on the condition's name with the record's name as argument; the two roles
  // must not be swapped, as the wildcards belong to the condition.
  return a->Matches(&*b);
}

// Empty lists and maps count as null, so IS NULL holds for a record whose list has no elements.
bool IsNil(const Value& v) {
  if (v.is_none() || v.is_absent()) return true;
  if (v.type().container == Container::kList) return v.list().empty();
  if (v.type().container == Container::kMap) return v.map().empty();
  return false;
}

}  // namespace

// ---- composite ----

std::vector<ConditionPtr> CompositeCondition::Flattened() const {
  std::vector<ConditionPtr> out;
  for (const ConditionPtr& c : conditions_) {
    const auto* composite = dynamic_cast<const CompositeCondition*>(c.get());
    // Only composites with the same operator are opened, which keeps the meaning: AND(a, AND(b,
    // OR(c, d))) gives a, b, OR(c, d), in that order.
    if (composite != nullptr && composite->op_ == op_) {
      auto inner = composite->Flattened();
      out.insert(out.end(), inner.begin(), inner.end());
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Stops at the first sub-condition that settles the result. With no sub-conditions, OR is false
// and AND is true.
bool CompositeCondition::Evaluate(const pb::Message& record) const {
  if (op_ == "OR") {
    for (const ConditionPtr& c : conditions_) {
      if (c->Evaluate(record)) return true;
    }
    return false;
  }
  if (op_ == "AND") {
    for (const ConditionPtr& c : conditions_) {
      if (!c->Evaluate(record)) return false;
    }
    return true;
  }
  utils::Fatal("Unsupported composite condition operator: " + op_);
}

// The parentheses are always written, so nesting survives in the text, as in "(a AND (b OR c))".
std::string CompositeCondition::String() const {
  std::string out = "(";
  for (size_t i = 0; i < conditions_.size(); ++i) {
    if (i > 0) out += " " + op_ + " ";
    out += conditions_[i]->String();
  }
  return out + ")";
}

// An absent `other` makes the casts yield null, so it takes the same route as a single condition.
bool CompositeCondition::Satisfies(const Condition* other) const {
  const auto mine = Flattened();
  if (op_ == "AND") {
    const auto* composite = dynamic_cast<const CompositeCondition*>(other);
    if (composite != nullptr && composite->op_ == "AND") {
      for (const ConditionPtr& theirs : composite->Flattened()) {
        bool found = false;
        // Each of their conditions must be implied by one of ours on its own; what several of ours
        // imply only together is not detected.
        for (const ConditionPtr& c : mine) found = found || c->Satisfies(theirs.get());
        if (!found) return false;
      }
      return true;
    }
    if (composite != nullptr && composite->op_ == "OR") {
      for (const ConditionPtr& theirs : composite->Flattened()) {
        // One implied alternative is enough. The whole AND is asked again for each, so an
        // alternative that is itself an AND gets the rule above.
        if (Satisfies(theirs.get())) return true;
      }
      return false;
    }
    if (composite != nullptr) return false;
    for (const ConditionPtr& c : mine) {
      if (c->Satisfies(other)) return true;
    }
    return false;
  }
  // An OR implies what each of its alternatives implies.
  if (mine.empty()) return false;
  for (const ConditionPtr& c : mine) {
    // `other` goes to each alternative whole, so a composite is opened only where the
    // alternative's own rule does so, as CompareCondition's does.
    if (!c->Satisfies(other)) return false;
  }
  return true;
}

bool CompositeCondition::SpecifiesFieldPath(const FieldPath& path) const {
  for (const ConditionPtr& c : conditions_) {
    if (c->SpecifiesFieldPath(path)) return true;
  }
  return false;
}

// ---- not ----

bool NotCondition::Evaluate(const pb::Message& record) const { return !inner_->Evaluate(record); }

bool NotCondition::Satisfies(const Condition* other) const {
  // NOT a implies NOT b when b implies a; nothing else is established.
  const auto* negation = dynamic_cast<const NotCondition*>(other);
  // The direction is reversed on purpose: if b implies a, a record that fails a must fail b too.
  return negation != nullptr && negation->inner_->Satisfies(inner_.get());
}

// ---- is null / is NaN ----

bool IsNullCondition::Evaluate(const pb::Message& record) const {
  auto [value, present] = path_.GetSingle(&record);
  const bool null = !present || IsNil(value);
  // Comparing with not_ flips the result for the negated form: an empty list gives null = true, so
  // IS NOT NULL yields true != true, which is false.
  return null != not_;
}

std::string IsNullCondition::String() const {
  return path_.String() + (not_ ? " IS NOT NULL" : " IS NULL");
}

bool IsNullCondition::Satisfies(const Condition* other) const {
  const auto* o = dynamic_cast<const IsNullCondition*>(other);
  return o != nullptr && SamePath(path_, o->path_) && o->not_ == not_;
}

bool IsNullCondition::SpecifiesFieldPath(const FieldPath& path) const {
  return SamePath(path_, path);
}

bool IsNaNCondition::Evaluate(const pb::Message& record) const {
  auto [value, present] = path_.GetSingle(&record);
  // The type checks come first so that double_value() is read only from a single double. A missing
  // value is not NaN and therefore satisfies IS NOT NaN.
  const bool nan = present && !value.is_none() && value.type().container == Container::kNone &&
                   value.type().base == Base::kDouble && std::isnan(value.double_value());
  return nan != not_;
}

std::string IsNaNCondition::String() const {
  return path_.String() + (not_ ? " IS NOT NaN" : " IS NaN");
}

bool IsNaNCondition::Satisfies(const Condition* other) const {
  const auto* o = dynamic_cast<const IsNaNCondition*>(other);
  return o != nullptr && SamePath(path_, o->path_) && o->not_ == not_;
}

bool IsNaNCondition::SpecifiesFieldPath(const FieldPath& path) const {
  return SamePath(path_, path);
}

// ---- compare ----

bool CompareCondition::Evaluate(const pb::Message& record) const {
  const Value& mine = value_.GetRawValue();
  auto [theirs, present] = value_.path().GetSingle(&record);
  if (present && !theirs.is_none()) {
    // Names and messages have no order here: once matched or compared, they answer only Eq and
    // Neq, and other operators give false.
    if (IsNameValue(mine)) {
      if (auto match = NamesMatch(mine, theirs)) {
        if (op_ == Eq) return *match;
        if (op_ == Neq) return !*match;
        return false;
      }
    } else if (mine.type().container == Container::kNone && mine.type().base == Base::kMessage) {
      if (op_ == Eq) return mine.Equals(theirs);
      if (op_ == Neq) return !mine.Equals(theirs);
      return false;
    }
  }
  // Reached for ordinary values, for a missing record value, and for names that NamesMatch could
  // not decide. An incomparable pair is false for Neq as well, so "not equal" and NOT around
  // "equal" can differ.
  auto [order, comparable] = value_.CompareWith(&record);
  if (!comparable) return false;
  return MatchCompareResult(op_, order);
}

std::string CompareCondition::String() const {
  return value_.path().String() + " " + op_ + " " + Json(value_.GetRawValue());
}

bool CompareCondition::Satisfies(const Condition* other) const {
  if (const auto* composite = dynamic_cast<const CompositeCondition*>(other)) {
    const auto theirs = composite->Flattened();
    if (composite->op() == "AND") {
      for (const ConditionPtr& c : theirs) {
        if (!Satisfies(c.get())) return false;
      }
      return true;
    }
    for (const ConditionPtr& c : theirs) {
      if (Satisfies(c.get())) return true;
    }
    return false;
  }
  const FieldPath& path = value_.path();
  if (const auto* o = dynamic_cast<const CompareCondition*>(other)) {
    // Without a settable path the other value cannot be placed in a scratch record, so nothing is
    // established.
    if (!SamePath(path, o->value_.path()) || !Settable(path)) return false;
    auto scratch = NewRecord(path);
    o->value_.SetTo(*scratch);
    auto [order, comparable] = value_.CompareWith(scratch.get());
    // The other condition's operator goes first, and the order is that of our value against
    // theirs; changing either alone would break the implication test.
    return comparable && CompareSatisfies(o->op_, op_, order);
  }
  if (const auto* o = dynamic_cast<const InCondition*>(other)) {
    // Only equality can imply IN: a field equal to 2 is surely in [1, 2], while a range could
    // admit values outside the list.
    if (o->kind() != ConditionKind::kIn || op_ != Eq || !SamePath(path, o->values().path()) ||
        !Settable(path)) {
      return false;
    }
    for (const Value& v : o->values().GetRawValues()) {
      // A fresh record for each value keeps an earlier candidate from affecting the next
      // comparison.
      auto scratch = NewRecord(path);
      o->values().path().WithIValue(v).SetTo(*scratch);
      auto [order, comparable] = value_.CompareWith(scratch.get());
      if (comparable && order == 0) return true;
    }
  }
  return false;
}

bool CompareCondition::SpecifiesFieldPath(const FieldPath& path) const {
  return SamePath(value_.path(), path);
}

// ---- contains ----

bool ContainsCondition::Evaluate(const pb::Message& record) const {
  // With no items, VALUE and ANY are false and ALL is true.
  switch (type_) {
    case ContainsType::kValue:
      return !items_.empty() && items_[0].ContainsValue(&record);
    case ContainsType::kAny:
      for (const auto& item : items_) {
        if (item.ContainsValue(&record)) return true;
      }
      return false;
    case ContainsType::kAll:
      for (const auto& item : items_) {
        if (!item.ContainsValue(&record)) return false;
      }
      return true;
    case ContainsType::kNone:
      break;
  }
  utils::Fatal("unknown condition contains type");
}

std::string ContainsCondition::String() const {
  if (type_ == ContainsType::kValue) {
    return path_.String() + " CONTAINS " +
           (items_.empty() ? "null" : Json(items_[0].GetRawItemValue()));
  }
  std::string list;
  for (size_t i = 0; i < items_.size(); ++i) {
    list += (i ? ", " : "") + Json(items_[i].GetRawItemValue());
  }
  return path_.String() + " CONTAINS " + (type_ == ContainsType::kAny ? "ANY" : "ALL") + " (" +
         list + ")";
}

bool ContainsCondition::Satisfies(const Condition* other) const {
  const auto* o = dynamic_cast<const ContainsCondition*>(other);
  // Implication is established only between two single-value conditions; ANY and ALL on either
  // side give false.
  if (o == nullptr || type_ != ContainsType::kValue || o->type_ != ContainsType::kValue ||
      items_.empty() || o->items_.empty() || !Settable(o->path_)) {
    return false;
  }
  auto scratch = NewRecord(o->path_);
  // The record holds a list with just the other's item, so our item is found there only if the two
  // match.
  o->path_.WithIValue(Value::OfList(o->path_.Type(), {o->items_[0].GetRawItemValue()}))
      .SetTo(*scratch);
  return items_[0].ContainsValue(scratch.get());
}

bool ContainsCondition::SpecifiesFieldPath(const FieldPath& path) const {
  return SamePath(path_, path);
}

// ---- in / not in ----

bool InCondition::Evaluate(const pb::Message& record) const {
  for (const Value& v : values_.GetRawValues()) {
    auto [order, comparable] = values_.path().WithIValue(v).CompareWith(&record);
    // One match decides both forms: false for NOT IN, true for IN. Without a match, including when
    // the record's value is not comparable, IN is false and NOT IN is true.
    if (comparable && order == 0) return !not_;
  }
  return not_;
}

std::string InCondition::String() const {
  std::string list = "[";
  const auto& values = values_.GetRawValues();
  for (size_t i = 0; i < values.size(); ++i) list += (i ? "," : "") + Json(values[i]);
  return values_.path().String() + (not_ ? " NOT IN " : " IN ") + list + "]";
}

bool InCondition::Satisfies(const Condition* other) const {
  // NOT IN says only what the value is not, so no implication is drawn from it.
  if (not_) return false;
  const FieldPath& path = values_.path();
  const auto* o = dynamic_cast<const InCondition*>(other);
  if (o != nullptr && o->kind() == ConditionKind::kIn) {
    if (!SamePath(path, o->values_.path()) || !Settable(path)) return false;
    // Tests for a subset: [1, 2] implies [1, 2, 3], but [1, 4] does not, since 4 finds no equal.
    // An empty list of ours passes, as it matches no record.
    for (const Value& v : values_.GetRawValues()) {
      bool found = false;
      for (const Value& w : o->values_.GetRawValues()) {
        auto scratch = NewRecord(path);
        o->values_.path().WithIValue(w).SetTo(*scratch);
        auto [order, comparable] = path.WithIValue(v).CompareWith(scratch.get());
        if (comparable && order == 0) {
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  }
  for (const Value& v : values_.GetRawValues()) {
    // Treats IN as an OR of equalities, each of which must imply `other` by CompareCondition's
    // rules.
    if (!CompareCondition(std::string(Eq), path.WithIValue(v)).Satisfies(other)) return false;
  }
  return true;
}

bool InCondition::SpecifiesFieldPath(const FieldPath& path) const {
  return SamePath(values_.path(), path);
}

ConditionPtr And(const ConditionPtr& first, const std::vector<ConditionPtr>& more) {
  std::vector<ConditionPtr> all;
  auto add = [&all](const ConditionPtr& c) {
    const auto* composite = dynamic_cast<const CompositeCondition*>(c.get());
    if (composite != nullptr && composite->op() == "AND") {
      // Takes the direct sub-conditions and not Flattened(), so deeper ANDs stay nested. The
      // pointers are shared and the source composite is unchanged.
      all.insert(all.end(), composite->conditions().begin(), composite->conditions().end());
    } else {
      all.push_back(c);
    }
  };
  add(first);
  for (const ConditionPtr& c : more) add(c);
  // The result is a composite even for a single condition, so And(a) prints as "(a)".
  return std::make_shared<CompositeCondition>("AND", std::move(all));
}

}  // namespace quarnel::filter
