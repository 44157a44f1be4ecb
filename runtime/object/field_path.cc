/*
 * Turns dotted text into a checked chain of path parts and works on records through that chain
 * with protobuf reflection. Text is split into segments, and Build matches them one level at a
 * time against the field tables, so a finished path nests inward: a part knows its own message and
 * field, and a sub part hands the nested message to its inner part. Reading, clearing, comparing
 * and writing follow that same descent. Binding a value first checks its type against the path,
 * and the bound classes then rely on that match. Bad path text comes back as an error Result,
 * while misuse by calling code ends in utils::Fatal.
 */
#include "runtime/object/field_path.h"

#include <google/protobuf/descriptor.h>

#include <cmath>

#include "runtime/object/nesting.h"
#include "runtime/utils/fatal.h"

namespace quarnel::object {

const char kUnsettable[] = "FieldPath setter is unsupported for array subpaths";

namespace pb = google::protobuf;
using utils::Code;
using utils::Error;
using Base = ValueType::Base;
using Container = ValueType::Container;

// Empty segments are kept: "a..b" gives "a", "", "b", and "labels." gives "labels", "". Build
// later looks an empty segment up like any other, or takes it as an empty map key.
utils::Result<RawFieldPath> ParseRawFieldPath(std::string_view text) {
  if (text.empty())
    return Error::Status(Code::kInvalidArgument, "field path cannot be empty string");
  RawFieldPath raw;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    // Without a further dot the count is npos, which makes substr run to the end. After a trailing
    // dot, start equals the text's size, which substr still accepts and answers with an empty
    // segment.
    raw.emplace_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return raw;
}

// Undoes ParseRawFieldPath for segments without dots. A segment that holds a dot itself is joined
// unescaped and would split differently if parsed again.
std::string RawFieldPathString(const RawFieldPath& raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += raw[i];
  }
  return out;
}

std::string RawFieldPathLastItem(const RawFieldPath& raw) { return raw.empty() ? "" : raw.back(); }

namespace {

bool IsOneofMember(const FieldInfo& f) { return f.oneof_index >= 0; }

[[noreturn]] void WrongType(const FieldPath& path, const ValueType& got, const ValueType& want) {
  utils::Fatal("invalid value type for field path " + path.String() + " of " +
               path.message().n_name + ": got " + got.Name() + ", want " + want.Name());
}

bool IsTimeMessage(const pb::Descriptor* d) {
  return d != nullptr && (d->full_name() == "google.protobuf.Timestamp" ||
                          d->full_name() == "google.protobuf.Duration");
}

// Reduces string compare results, which may have any magnitude, to -1, 0 or 1.
int Sign(double d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

// Uses only operator<, and calls two values equal when neither is less. NaN would therefore come
// out equal to everything, so CompareValues handles it before calling this.
template <typename T>
int Order(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// A span's length or an instant's time, however its seconds and nanoseconds split it.
__int128 Nanos(const pb::Message& m) {
  // Timestamp and Duration share one layout, seconds as int64 field 1 and nanos as int32 field 2,
  // so one reader serves both. Check IsTimeMessage first: the typed reflection getters fail on
  // fields of another type.
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  // The total needs 128 bits: ten billion seconds are 10^19 nanoseconds, beyond the int64 limit of
  // about 9.2 * 10^18.
  return TotalNanos(r->GetInt64(m, d->FindFieldByNumber(1)),
                    r->GetInt32(m, d->FindFieldByNumber(2)));
}

// Resolves raw[begin] in `info` and recurses for the segments after it. For "metadata.labels.env",
// level 0 matches the message field metadata, level 1 finds the map labels with two segments left
// and makes a map key path for "env", and level 0 wraps that in a sub path.
utils::Result<FieldPath> Build(const MessageInfo& info, const RawFieldPath& raw, size_t begin) {
  // Reached only when the caller passes no segments at all, since the recursion below goes on only
  // while another segment remains.
  if (begin >= raw.size()) {
    return Error::Status(Code::kInvalidArgument,
                         std::string("empty field path for object ") + info.n_name);
  }
  // The segments from `begin` on, joined: made only for an error, so that a long path is not
  // copied at every level it goes down.
  auto rest = [&] {
    return RawFieldPathString(
        RawFieldPath(raw.begin() + static_cast<std::ptrdiff_t>(begin), raw.end()));
  };
  auto unknown = [&] {
    return Error::Status(Code::kInvalidArgument,
                         "unknown field path '" + rest() + "' for object " + info.n_name);
  };
  const std::string& first = raw[begin];
  int selector = -1;
  // The first field with a matching spelling wins. Setting selector ends the outer loop through
  // its condition, as break leaves only the inner one. The spellings array must end in a null
  // pointer.
  for (int i = 0; i < info.field_count && selector < 0; ++i) {
    for (const char* const* s = info.fields[i].spellings; *s != nullptr; ++s) {
      if (first == *s) {
        selector = i;
        break;
      }
    }
  }
  if (selector < 0) return unknown();
  const size_t segments = raw.size() - begin;
  // The last segment may name a field of whatever kind, so a whole message, list or map can be
  // addressed.
  if (segments == 1) return FieldPath::Terminal(info, selector);
  const FieldInfo& f = info.field(selector);
  if (IsMessageKind(f)) {
    // A message that holds itself lets a path go down without end; no message goes deeper than
    // the nesting every walk keeps to, and a path that would is refused before it is built.
    if (begin + 1 > static_cast<size_t>(kMaxNesting)) {
      return Error::Status(Code::kInvalidArgument,
                           "field path nesting exceeds " + std::to_string(kMaxNesting) + " levels");
    }
    auto inner = Build(SubInfo(f), raw, begin + 1);
    // An inner error is passed on as it is, so it names the nested object and quotes only the
    // segments from that level on.
    if (!inner.ok()) return inner.error();
    return FieldPath::Sub(info, selector, std::move(inner).value());
  }
  if (f.kind == FieldKind::kMap) {
    // A map key is exactly one segment. A key with a dot, as in "labels.a.b", leaves three
    // segments and is refused below; BuildFieldPath can still take such a key as a single raw
    // segment.
    if (segments == 2) return FieldPath::MapKey(info, selector, raw[begin + 1]);
    return Error::Status(
        Code::kInvalidArgument,
        "sub path for maps ('" + rest() + "') are not supported (object " + info.n_name + ")");
  }
  // Segments follow a field that has nothing beneath it, such as a scalar.
  return unknown();
}

}  // namespace

// The type of `left` picks the comparison and the accessors for both sides, so `right` must have
// the same type. When the second result is false, the 0 beside it does not mean equal.
std::pair<int, bool> CompareValues(const Value& left, const Value& right) {
  const ValueType& t = left.type();
  if (t.container != Container::kNone) return {0, false};
  switch (t.base) {
    case Base::kBool:
      return {Order(left.bool_value(), right.bool_value()), true};
    case Base::kInt32:
    case Base::kInt64:
    case Base::kEnum:
      return {Order(left.int_value(), right.int_value()), true};
    case Base::kUInt32:
    case Base::kUInt64:
      return {Order(left.uint_value(), right.uint_value()), true};
    case Base::kFloat:
    case Base::kDouble: {
      const double a = left.double_value(), b = right.double_value();
      // A NaN on either side gives 1, even against another NaN, so swapping the operands does not
      // flip the sign here.
      if (std::isnan(a) || std::isnan(b)) return {1, true};
      return {Order(a, b), true};
    }
    case Base::kString:
      return {Sign(left.string_value().compare(right.string_value())), true};
    case Base::kStringBacked: {
      const StringKind k = t.string_kind;
      // Of the string-backed kinds, these four have an order; the rest are reported as not
      // comparable.
      if (k != StringKind::kName && k != StringKind::kReference && k != StringKind::kParentName &&
          k != StringKind::kParentReference) {
        return {0, false};
      }
      if (left.is_absent() || right.is_absent()) {
        // Absent sorts before present, and two absent values are equal: left absent gives -1,
        // right absent gives 1.
        return {left.is_absent() == right.is_absent() ? 0 : (left.is_absent() ? -1 : 1), true};
      }
      return {Sign(left.string_value().compare(right.string_value())), true};
    }
    case Base::kMessage: {
      if (t.mask_of != nullptr || !IsTimeMessage(t.message_type)) return {0, false};
      // Must come before the message pointers are dereferenced below.
      if (left.is_absent() || right.is_absent()) {
        return {left.is_absent() == right.is_absent() ? 0 : (left.is_absent() ? -1 : 1), true};
      }
      return {Order(Nanos(*left.message()), Nanos(*right.message())), true};
    }
    case Base::kBytes:
    case Base::kNone:
      break;
  }
  return {0, false};
}

// Holds the range check for all three factories: MapKey and Sub start from here, so their later
// calls to field() use a valid index.
FieldPath FieldPath::Terminal(const MessageInfo& message, int selector) {
  if (selector < 0 || selector >= message.field_count) {
    utils::Fatal(std::string("Invalid selector for ") + message.n_name + ": " +
                 std::to_string(selector));
  }
  return FieldPath(&message, selector, Kind::kTerminal);
}

FieldPath FieldPath::MapKey(const MessageInfo& message, int selector, std::string key) {
  FieldPath p = Terminal(message, selector);
  if (p.field().kind != FieldKind::kMap) {
    utils::Fatal(std::string("field ") + p.field().proto_name + " of " + message.n_name +
                 " is not a map");
  }
  p.kind_ = Kind::kMapKey;
  p.key_ = std::move(key);
  return p;
}

FieldPath FieldPath::Sub(const MessageInfo& message, int selector, FieldPath inner) {
  FieldPath p = Terminal(message, selector);
  // Messages are matched by the address of their MessageInfo, so `inner` must have been built from
  // the very table that SubInfo returns. The kind is tested first so that SubInfo is asked only
  // about message fields.
  if (!IsMessageKind(p.field()) || &SubInfo(p.field()) != &inner.message()) {
    utils::Fatal(std::string("field ") + p.field().proto_name + " of " + message.n_name +
                 " takes no sub path of " + inner.message().n_name);
  }
  p.kind_ = Kind::kSub;
  // The inner part is shared and const, so copying a path does not copy the levels below it, and
  // no copy can change another.
  p.sub_ = std::make_shared<const FieldPath>(std::move(inner));
  return p;
}

const pb::FieldDescriptor* FieldPath::descriptor() const {
  // The selector indexes both the field table and the protobuf descriptor, so the table must list
  // fields in the descriptor's order.
  return message_->descriptor()->field(selector_);
}

std::string FieldPath::String() const {
  std::string out = field().proto_name;
  if (kind_ == Kind::kMapKey) out += "." + key_;
  if (kind_ == Kind::kSub) out += "." + sub_->String();
  return out;
}

std::string FieldPath::JSONString() const {
  std::string out = field().lower_camel;
  if (kind_ == Kind::kMapKey) out += "." + key_;
  if (kind_ == Kind::kSub) out += "." + sub_->JSONString();
  return out;
}

// Lists passed on the way do not show in the type: a path through a list of messages to a string
// field has the string type, though Get may return many such values.
ValueType FieldPath::Type() const {
  switch (kind_) {
    case Kind::kTerminal:
      return ValueType::OfField(field(), descriptor());
    case Kind::kMapKey:
      return ValueType::OfField(field(), descriptor()).Element();
    case Kind::kSub:
      return sub_->Type();
  }
  return {};
}

std::optional<ValueType> FieldPath::ItemType() const {
  switch (kind_) {
    case Kind::kTerminal: {
      const ValueType t = Type();
      if (t.container != Container::kList) return std::nullopt;
      return t.Element();
    }
    case Kind::kMapKey:
      return std::nullopt;
    case Kind::kSub:
      return sub_->ItemType();
  }
  return std::nullopt;
}

Value FieldPath::GetDefault() const { return Value::Zero(Type()); }

std::vector<Value> FieldPath::Get(const pb::Message* record) const {
  if (record == nullptr) return {};
  const FieldInfo& f = field();
  const pb::FieldDescriptor* fd = descriptor();
  const pb::Reflection* r = record->GetReflection();
  switch (kind_) {
    case Kind::kTerminal: {
      // An unset oneof member yields nothing, even a scalar, while a scalar outside a oneof yields
      // its value even when it was never set.
      if (IsOneofMember(f) && !r->HasField(*record, fd)) return {};
      switch (f.kind) {
        case FieldKind::kName:
        case FieldKind::kOptionalObject:
        case FieldKind::kMessage:
          if (!r->HasField(*record, fd)) return {};
          return {ReadField(*record, f, fd)};
        case FieldKind::kList: {
          Value list = ReadField(*record, f, fd);
          // A list is spread into its elements, so three elements give three values; a map below
          // comes back as one value.
          return list.list();
        }
        case FieldKind::kMap:
          // A map of messages is there only when it holds some; a map of scalars always is.
          if (f.element_kind == FieldKind::kMessage && r->FieldSize(*record, fd) == 0) return {};
          return {ReadField(*record, f, fd)};
        default:
          return {ReadField(*record, f, fd)};
      }
    }
    case Kind::kMapKey: {
      std::optional<Value> v = ReadMapValue(*record, f, fd, key_);
      if (!v) return {};
      return {std::move(*v)};
    }
    case Kind::kSub: {
      if (f.kind == FieldKind::kList) {
        std::vector<Value> out;
        // Results of all items are joined in list order: items that yield 2 and 3 values give 5.
        // An item that yields nothing leaves no gap, so positions in the result do not tell the
        // item's index.
        for (int i = 0; i < r->FieldSize(*record, fd); ++i) {
          auto part = sub_->Get(&r->GetRepeatedMessage(*record, fd, i));
          out.insert(out.end(), part.begin(), part.end());
        }
        return out;
      }
      // GetMessage on an unset field returns the default instance, whose scalars would then be
      // reported as if the record held them.
      if (!r->HasField(*record, fd)) return {};
      return sub_->Get(&r->GetMessage(*record, fd));
    }
  }
  return {};
}

std::pair<Value, bool> FieldPath::GetSingle(const pb::Message* record) const {
  const FieldInfo& f = field();
  const pb::FieldDescriptor* fd = descriptor();
  switch (kind_) {
    case Kind::kTerminal: {
      if (record == nullptr) return {GetDefault(), false};
      const pb::Reflection* r = record->GetReflection();
      if (IsOneofMember(f)) {
        const bool held = r->HasField(*record, fd);
        const Value v = held ? ReadField(*record, f, fd) : GetDefault();
        // For these two kinds the flag is true whether or not the member is held; other kinds
        // report whether it is.
        if (f.kind == FieldKind::kScalar || f.kind == FieldKind::kBytes) return {v, true};
        return {v, held};
      }
      // Outside a oneof, a scalar always counts as present, bytes, lists and maps count when not
      // empty, and the remaining kinds when the value read is not absent.
      const Value v = ReadField(*record, f, fd);
      switch (f.kind) {
        case FieldKind::kScalar:
          return {v, true};
        case FieldKind::kBytes:
          return {v, !v.string_value().empty()};
        case FieldKind::kList:
          return {v, !v.list().empty()};
        case FieldKind::kMap:
          return {v, !v.map().empty()};
        default:
          return {v, !v.is_absent()};
      }
    }
    case Kind::kMapKey: {
      if (record == nullptr) return {GetDefault(), false};
      std::optional<Value> v = ReadMapValue(*record, f, fd, key_);
      if (!v) return {GetDefault(), false};
      return {std::move(*v), true};
    }
    case Kind::kSub: {
      // A sub path that breaks off on the way returns an untyped Value, not GetDefault(), so check
      // the flag or is_none before using it.
      if (record == nullptr) return {Value(), false};
      const pb::Reflection* r = record->GetReflection();
      if (f.kind == FieldKind::kList) {
        if (r->FieldSize(*record, fd) == 0) return {Value(), false};
        // Only the first item is looked at, even if its inner path finds nothing and a later item
        // would have a value.
        return sub_->GetSingle(&r->GetRepeatedMessage(*record, fd, 0));
      }
      if (!r->HasField(*record, fd)) return {Value(), false};
      return sub_->GetSingle(&r->GetMessage(*record, fd));
    }
  }
  return {Value(), false};
}

void FieldPath::ClearValue(pb::Message* record) const {
  if (record == nullptr) return;
  const FieldInfo& f = field();
  const pb::FieldDescriptor* fd = descriptor();
  const pb::Reflection* r = record->GetReflection();
  switch (kind_) {
    case Kind::kTerminal:
      if (IsOneofMember(f)) {
        // Writing a zero into a member that is not held would make it the held one and drop the
        // member that is.
        if (!r->HasField(*record, fd)) return;
        // A held member keeps being held with its zero value; a message member cannot be held
        // without a message, so it keeps an empty one.
        if (f.kind == FieldKind::kScalar || f.kind == FieldKind::kBytes) {
          WriteField(*record, fd, GetDefault());
        } else if (fd->message_type() != nullptr) {
          r->MutableMessage(record, fd)->Clear();
        } else {
          r->ClearField(record, fd);
        }
        return;
      }
      r->ClearField(record, fd);
      return;
    case Kind::kMapKey: {
      const pb::FieldDescriptor* key_field = fd->message_type()->map_key();
      // Reflection shows a map as repeated entry messages, and the key is read as a string. The
      // match is swapped to the end because reflection can remove only the last element; map
      // entries have no order to preserve. Keys are unique, so the search stops there.
      for (int i = 0; i < r->FieldSize(*record, fd); ++i) {
        const pb::Message& entry = r->GetRepeatedMessage(*record, fd, i);
        if (entry.GetReflection()->GetString(entry, key_field) == key_) {
          const int last = r->FieldSize(*record, fd) - 1;
          if (i != last) r->SwapElements(record, fd, i, last);
          r->RemoveLast(record, fd);
          return;
        }
      }
      return;
    }
    case Kind::kSub:
      if (f.kind == FieldKind::kList) {
        // Clears the inner path in each item but keeps the items themselves.
        for (int i = 0; i < r->FieldSize(*record, fd); ++i) {
          sub_->ClearValue(r->MutableRepeatedMessage(record, fd, i));
        }
        return;
      }
      // MutableMessage would create a missing message, so clearing must first check that there is
      // one.
      if (r->HasField(*record, fd)) sub_->ClearValue(r->MutableMessage(record, fd));
      return;
  }
}

// The reference points into this path or into its shared inner parts, so it must not outlive them.
const FieldPath& FieldPath::Last() const {
  const FieldPath* p = this;
  while (p->kind_ == Kind::kSub) p = p->sub_.get();
  return *p;
}

// False where the path ends at a message, or at a list or map of messages; a single entry of a map
// of messages is no leaf either.
bool FieldPath::IsLeaf() const {
  const FieldInfo& f = field();
  switch (kind_) {
    case Kind::kTerminal:
      if (f.kind == FieldKind::kMessage) return false;
      if (f.kind == FieldKind::kList || f.kind == FieldKind::kMap) {
        return f.element_kind != FieldKind::kMessage;
      }
      return true;
    case Kind::kMapKey:
      return f.element_kind != FieldKind::kMessage;
    case Kind::kSub:
      return sub_->IsLeaf();
  }
  return true;
}

// A part that is not a sub path is returned as it is, so a map key stays whole:
// "metadata.labels.env" gives "metadata" and, for the nested message, "labels.env".
std::vector<FieldPath> FieldPath::SplitIntoTerminalIPaths() const {
  if (kind_ != Kind::kSub) return {*this};
  std::vector<FieldPath> out = {Terminal(*message_, selector_)};
  auto inner = sub_->SplitIntoTerminalIPaths();
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

FieldPathValue FieldPath::WithIValue(Value value) const {
  const ValueType want = Type();
  if (!(value.type() == want)) WrongType(*this, value.type(), want);
  return FieldPathValue(*this, std::move(value));
}

FieldPathArrayOfValues FieldPath::WithIArrayOfValues(std::vector<Value> values) const {
  const ValueType want = Type();
  // An empty vector passes, as there is no element to check.
  for (const Value& v : values) {
    if (!(v.type() == want)) WrongType(*this, v.type(), want);
  }
  return FieldPathArrayOfValues(*this, std::move(values));
}

std::optional<std::string> FieldPath::ArrayItemRefusal() const {
  const FieldPath& last = Last();
  if (last.kind_ == Kind::kMapKey) return "Cannot create array item value from map fieldpath";
  if (last.field().kind == FieldKind::kList) return std::nullopt;
  return std::string("Invalid selector for ") + last.message_->n_name + ": " +
         std::to_string(last.selector_);
}

FieldPathArrayItemValue FieldPath::WithIArrayItemValue(Value item) const {
  if (auto refusal = ArrayItemRefusal()) utils::Fatal(*refusal);
  // ItemType has a value here because the refusal check lets through only paths that end at a list
  // field as a whole.
  const ValueType want = *ItemType();
  if (!(item.type() == want)) WrongType(*this, item.type(), want);
  return FieldPathArrayItemValue(*this, std::move(item));
}

// Inner paths are compared by content, not by pointer, so two paths built separately from the same
// text are equal.
bool FieldPath::operator==(const FieldPath& o) const {
  if (message_ != o.message_ || selector_ != o.selector_ || kind_ != o.kind_) return false;
  if (kind_ == Kind::kMapKey) return key_ == o.key_;
  if (kind_ == Kind::kSub) return *sub_ == *o.sub_;
  return true;
}

bool FieldPath::IsSettable() const {
  // The loop stops before the innermost part, so a path that ends at a list is settable: the list
  // is written as a whole.
  for (const FieldPath* p = this; p->kind_ == Kind::kSub; p = p->sub_.get()) {
    if (p->field().kind == FieldKind::kList) return false;
  }
  return true;
}

void FieldPathValue::SetTo(pb::Message& record) const {
  const FieldInfo& f = path_.field();
  const pb::FieldDescriptor* fd = path_.descriptor();
  const pb::Reflection* r = record.GetReflection();
  switch (path_.kind()) {
    case FieldPath::Kind::kTerminal:
      WriteField(record, fd, value_);
      return;
    case FieldPath::Kind::kMapKey:
      SetMapEntry(record, fd, path_.key(), value_);
      return;
    case FieldPath::Kind::kSub:
      if (f.kind == FieldKind::kList) utils::Fatal(kUnsettable);
      // MutableMessage creates the nested message if it is missing. The value is bound again to
      // the inner path, so each level writes relative to its own message.
      FieldPathValue(path_.sub(), value_).SetTo(*r->MutableMessage(&record, fd));
      return;
  }
}

// Judges the path by field kind alone. CompareValues can still refuse the value's type, for
// example an object that is neither a Timestamp nor a Duration.
bool FieldPath::IsComparable() const {
  switch (kind_) {
    case Kind::kTerminal:
      return field().kind == FieldKind::kScalar || field().kind == FieldKind::kName ||
             field().kind == FieldKind::kOptionalObject;
    case Kind::kMapKey:
      return field().element_kind == FieldKind::kScalar;
    case Kind::kSub:
      return field().kind != FieldKind::kList && sub_->IsComparable();
  }
  return false;
}

std::pair<int, bool> FieldPathValue::CompareWith(const pb::Message* record) const {
  if (!path_.IsComparable()) return {0, false};
  const FieldInfo& f = path_.field();
  const pb::FieldDescriptor* fd = path_.descriptor();
  switch (path_.kind()) {
    case FieldPath::Kind::kTerminal: {
      // A missing record or an unset oneof member compares as the default, so a bound integer 5
      // against a null record gives {1, true}.
      Value right = path_.GetDefault();
      if (record != nullptr &&
          (!IsOneofMember(f) || record->GetReflection()->HasField(*record, fd))) {
        right = ReadField(*record, f, fd);
      }
      return CompareValues(value_, right);
    }
    case FieldPath::Kind::kMapKey:
      // For a map key, GetSingle returns the typed default when the record or the key is missing,
      // so its flag can be ignored.
      return CompareValues(value_, path_.GetSingle(record).first);
    case FieldPath::Kind::kSub: {
      // A missing message leaves `sub` null and the descent goes on, so the innermost level
      // compares with its default. HasField is valid here because IsComparable has already refused
      // lists on the way, and protobuf does not allow it on repeated fields.
      const pb::Message* sub = nullptr;
      if (record != nullptr && record->GetReflection()->HasField(*record, fd)) {
        sub = &record->GetReflection()->GetMessage(*record, fd);
      }
      return FieldPathValue(path_.sub(), value_).CompareWith(sub);
    }
  }
  return {0, false};
}

bool FieldPathArrayItemValue::ContainsValue(const pb::Message* record) const {
  switch (path_.kind()) {
    case FieldPath::Kind::kTerminal: {
      // Get spreads the list into its elements, so each `v` is one item; a null record gives no
      // values and thus false.
      for (const Value& v : path_.Get(record)) {
        if (v.Equals(item_)) return true;
      }
      return false;
    }
    case FieldPath::Kind::kMapKey:
      return false;
    case FieldPath::Kind::kSub: {
      // Items behind a list of messages are not searched, unlike in Get, which visits them all.
      if (path_.field().kind == FieldKind::kList) return false;
      const pb::FieldDescriptor* fd = path_.descriptor();
      const pb::Message* sub = nullptr;
      if (record != nullptr && record->GetReflection()->HasField(*record, fd)) {
        sub = &record->GetReflection()->GetMessage(*record, fd);
      }
      return FieldPathArrayItemValue(path_.sub(), item_).ContainsValue(sub);
    }
  }
  return false;
}

// Takes segments already split, so a map key may contain dots here, which ParseFieldPath would
// split apart.
utils::Result<FieldPath> BuildFieldPath(const MessageInfo& message, const RawFieldPath& raw) {
  return Build(message, raw, 0);
}

utils::Result<FieldPath> ParseFieldPath(const MessageInfo& message, std::string_view text) {
  auto raw = ParseRawFieldPath(text);
  if (!raw.ok()) return raw.error();
  return Build(message, *raw, 0);
}

}  // namespace quarnel::object
