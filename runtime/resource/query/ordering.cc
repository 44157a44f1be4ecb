/*
 * Turns the text forms of page cursors and order-by lists into typed values and back, sorts
 * resources by them, and assembles the query that a pager runs. Words from outside are trimmed,
 * lowered and checked against a fixed pair; field paths are resolved through the resource
 * descriptor. Parse failures come back as errors, while handing over an object of another resource
 * type ends in utils::Fatal. Sort, Compare and InsertSorted share one field comparison, so they
 * agree on the order. MakePagerQuery ties the pieces together and adds the name field as a last
 * sort key where it can.
 */
#include "runtime/resource/query/ordering.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "runtime/object/string_backed.h"
#include "runtime/utils/fatal.h"
#include "runtime/utils/text.h"

namespace quarnel::resource {
namespace {

namespace pb = google::protobuf;
using utils::Code;
using utils::Error;
using utils::MaybeError;
using utils::Result;

Error InvalidArgument(std::string text) {
  return Error::Status(Code::kInvalidArgument, std::move(text));
}

// The byte length of the white-space character (Unicode White_Space, UTF-8) at `at`, or 0.
size_t SpaceLength(std::string_view s, size_t at) {
  const auto [r, width] = utils::DecodeRune(s.substr(at));
  return utils::IsUnicodeSpace(r) ? width : 0;
}

// The text split at runs of white space; surrounding white space yields no empty word.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> words;
  // A start of npos means no word is open. The returned views point into s, so they must not
  // outlive the text behind it.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    const size_t n = SpaceLength(s, i);
    if (n == 0) {
      if (start == std::string_view::npos) start = i;
      ++i;
      continue;
    }
    if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
    start = std::string_view::npos;
    // Steps over the whole encoded character, since white space outside ASCII takes more than one
    // byte.
    i += n;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

// Trimmed of surrounding white space, ASCII letters lowered. Only ASCII letters matter: no other
// character lowers to a letter of the accepted words.
std::string LowerTrimmed(std::string_view s) { return utils::AsciiLower(utils::TrimSpace(s)); }

// Returns the lowered word, so callers store one canonical spelling and can compare it with plain
// equality afterwards. Both a and b must be lower case themselves, or no input could match them.
// The error quotes the text as it was given, before trimming.
Result<std::string> OneOf(std::string_view text, std::string_view what, std::string_view a,
                          std::string_view b) {
  const std::string word = LowerTrimmed(text);
  if (word == a || word == b) return word;
  return InvalidArgument("invalid " + std::string(what) + ": '" + std::string(text) +
                         "', allowed values are: '" + std::string(a) + "', '" + std::string(b) +
                         "'");
}

// Limits an offset to the range 0 to 2147483647. The limit is applied while the number is still 64
// bits wide, so the narrowing cast cannot change it.
int32_t ClampOffset(int64_t v) {
  if (v < 0) return 0;
  return static_cast<int32_t>(std::min<int64_t>(v, std::numeric_limits<int32_t>::max()));
}

const pb::Descriptor* ProtoOf(const Descriptor& descriptor) {
  return descriptor.message().descriptor();
}

// Compares descriptor addresses, not type names, so a message of the same name built from another
// descriptor pool is refused too. A null resource passes; callers that hold optional snapshots
// rely on that.
void CheckResourceType(const Descriptor& descriptor, const pb::Message* resource,
                       std::string_view where) {
  if (resource == nullptr || resource->GetDescriptor() == ProtoOf(descriptor)) return;
  utils::Fatal(std::string(where) + " of " + descriptor.full_name() + " was handed a " +
               resource->GetDescriptor()->full_name());
}

// One order-by piece: a path and an optional direction; the direction is read first.
Result<OrderByField> ParseOrderByPiece(const Descriptor& descriptor, std::string_view piece) {
  const std::vector<std::string_view> words = Words(piece);
  if (words.empty() || words.size() > 2) {
    return InvalidArgument("string '" + std::string(piece) +
                           "' doesn't parse as order by query specifier");
  }
  // A piece with one word sorts ascending. With two words the direction is checked before the
  // path, so when both are bad the caller sees the direction error.
  std::string direction(kOrderAscending);
  if (words.size() == 2) {
    auto read = OrderDirectionFromString(words[1]);
    if (!read.ok()) return read.error();
    direction = std::move(read).value();
  }
  auto path = descriptor.ParseFieldPath(words[0]);
  if (!path.ok()) return path.error();
  return OrderByField{std::move(path).value(), std::move(direction)};
}

}  // namespace

Result<std::string> OrderDirectionFromString(std::string_view text) {
  return OneOf(text, "order by direction", kOrderAscending, kOrderDescending);
}

Result<std::string> PageDirectionFromString(std::string_view text) {
  return OneOf(text, "page direction", kPageLeft, kPageRight);
}

Result<std::string> CursorInclusionFromString(std::string_view text) {
  return OneOf(text, "cursor inclusion", kCursorInclusive, kCursorExclusive);
}

// Anything other than the ascending word, an empty string included, reverses to ascending.
std::string ReverseOrderDirection(std::string_view direction) {
  return std::string(direction == kOrderAscending ? kOrderDescending : kOrderAscending);
}

bool IsLeft(std::string_view page_direction) { return page_direction == kPageLeft; }
// Defined as "not left", so an empty or unknown direction counts as right. ReversePageDirection
// follows the same rule and turns an empty direction into left.
bool IsRight(std::string_view page_direction) { return !IsLeft(page_direction); }

std::string ReversePageDirection(std::string_view page_direction) {
  return std::string(IsLeft(page_direction) ? kPageRight : kPageLeft);
}

bool IsExclusive(std::string_view inclusion) { return inclusion == kCursorExclusive; }
// Whatever is not the exclusive word counts as inclusive, the empty string included, so the two
// predicates can never both be true or both be false.
bool IsInclusive(std::string_view inclusion) { return !IsExclusive(inclusion); }

std::string ReverseCursorInclusion(std::string_view inclusion) {
  return std::string(IsExclusive(inclusion) ? kCursorInclusive : kCursorExclusive);
}

// ---- cursor values ----

CursorValue CursorValue::Snapshot(std::shared_ptr<pb::Message> resource) {
  return CursorValue(Data(std::in_place_index<0>, std::move(resource)));
}

CursorValue CursorValue::Offset(int32_t offset) {
  return CursorValue(Data(std::in_place_index<1>, offset));
}

CursorValue CursorValue::Custom(Params params) {
  return CursorValue(Data(std::in_place_index<2>, std::move(params)));
}

std::string_view CursorValue::GetValueType() const {
  switch (data_.index()) {
    case 0:
      return kCursorValueSnapshot;
    case 1:
      return kCursorValueOffset;
    default:
      return kCursorValueCustom;
  }
}

// Writes only the value part of a cursor; PagerCursor::ProtoString puts the type in front. Base64
// text contains no '.', ',' or ':', so keys and values holding those characters still split
// correctly when the cursor is read back.
std::string CursorValue::String() const {
  switch (data_.index()) {
    case 0: {
      const auto& resource = std::get<0>(data_);
      if (resource == nullptr) return "";
      std::string bytes;
      if (!resource->SerializeToString(&bytes)) {
        utils::Fatal("cannot encode the snapshot cursor value of " +
                     resource->GetDescriptor()->full_name());
      }
      return utils::Base64Encode(bytes);
    }
    case 1:
      return std::to_string(std::get<1>(data_));
    default: {
      std::string out;
      for (const auto& [key, value] : std::get<2>(data_)) {
        if (!out.empty()) out += ",";
        out += utils::Base64Encode(key) + ":" + utils::Base64Encode(value);
      }
      return out;
    }
  }
}

const std::shared_ptr<pb::Message>& CursorValue::GetSnapshot() const {
  // The getter returns a reference, so it needs an object that outlives the call when the value is
  // of another kind. Callers then see a null pointer, just as for an empty snapshot.
  static const std::shared_ptr<pb::Message> kNone;
  return data_.index() == 0 ? std::get<0>(data_) : kNone;
}

int32_t CursorValue::GetOffset() const { return data_.index() == 1 ? std::get<1>(data_) : 0; }

const CursorValue::Params& CursorValue::GetParams() const {
  static const Params kNone;
  return data_.index() == 2 ? std::get<2>(data_) : kNone;
}

// Moves the offset on in the direction of paging: up when going right, down when going left. From
// offset 20 with advance_by 50, right gives 70, while left gives -30, which is clamped to 0. A
// snapshot or custom value counts as offset 0, and the result is an offset value whatever the kind
// was.
CursorValue CursorValue::MakeForwardValue(std::string_view page_direction,
                                          int32_t advance_by) const {
  const int64_t step = IsLeft(page_direction) ? -int64_t{advance_by} : int64_t{advance_by};
  return Offset(ClampOffset(int64_t{GetOffset()} + step));
}

CursorValue CursorValue::MakeBackwardValue(std::string_view page_direction,
                                           int32_t advance_by) const {
  // The mirror image of MakeForwardValue. Widening before the negation matters, because the
  // smallest 32-bit number has no 32-bit negative.
  const int64_t step = IsLeft(page_direction) ? int64_t{advance_by} : -int64_t{advance_by};
  return Offset(ClampOffset(int64_t{GetOffset()} + step));
}

Result<CursorValue> ParseSnapshotCursorValue(const Descriptor& descriptor, std::string_view text) {
  auto bytes = utils::Base64Decode(text);
  if (!bytes.ok()) return bytes.error();
  std::shared_ptr<pb::Message> resource = descriptor.NewResource();
  if (!resource->ParseFromString(bytes.value())) {
    return Error::Plain("cannot parse invalid wire-format data");
  }
  // Runs on the freshly parsed message before it is shared as a snapshot, so a failure here
  // returns an error and no cursor value is built.
  if (auto err = object::NormalizeStringBackedFields(*resource)) return *err;
  return CursorValue::Snapshot(std::move(resource));
}

Result<CursorValue> ParseOffsetCursorValue(std::string_view text) {
  auto number = utils::ParseInt64(text);
  if (!number.ok()) {
    return InvalidArgument("Cannot parse " + std::string(text) +
                           " as Offset Cursor: " + number.error().Text());
  }
  // Low 32 bits, as a 32-bit conversion of the 64-bit number keeps them (modular since C++20).
  return CursorValue::Offset(static_cast<int32_t>(number.value()));
}

Result<CursorValue> ParseCustomCursorValue(std::string_view text) {
  CursorValue::Params params;
  for (std::string_view item : utils::Split(text, ',')) {
    // Each item must split into exactly two parts, so an item without ':' or with two of them is
    // an error that rejects the whole value.
    const std::vector<std::string_view> parts = utils::Split(item, ':');
    if (parts.size() != 2) {
      return InvalidArgument("CustomCursorValue must consist of key values separated by ':' got " +
                             std::string(item));
    }
    std::string decoded[2];
    for (int k = 0; k < 2; ++k) {
      auto d = utils::Base64Decode(parts[k]);
      if (!d.ok()) {
        return InvalidArgument("error decoding key while parsing custom cursor value, " +
                               std::string(parts[k]) + " is not valid base64: " + d.error().Text());
      }
      decoded[k] = std::move(d).value();
    }
    // A key that occurs twice keeps the value read last.
    params[std::move(decoded[0])] = std::move(decoded[1]);
  }
  return CursorValue::Custom(std::move(params));
}

// ---- PagerCursor ----

void PagerCursor::SetCursorValue(std::optional<CursorValue> value) {
  // Only snapshots carry a type to check. For offset and custom values GetSnapshot gives null,
  // which the check lets through.
  if (value) CheckResourceType(*descriptor_, value->GetSnapshot().get(), "cursor value");
  value_ = std::move(value);
}

// Reads four parts joined by '.': page direction, inclusion, value type and value. A wrong number
// of parts leaves the cursor untouched. After that each part is stored as soon as it is read, so
// an error in the inclusion or the value comes back with the new page direction already in place.
MaybeError PagerCursor::ParseProtoString(std::string_view text) {
  const std::vector<std::string_view> parts = utils::Split(text, '.');
  if (parts.size() != 4)
    return InvalidArgument("invalid cursor format: '" + std::string(text) + "'");

  auto direction = PageDirectionFromString(parts[0]);
  if (!direction.ok()) {
    page_direction_.clear();
    return direction.error();
  }
  page_direction_ = std::move(direction).value();

  auto inclusion = CursorInclusionFromString(parts[1]);
  if (!inclusion.ok()) {
    inclusion_.clear();
    return inclusion.error();
  }
  inclusion_ = std::move(inclusion).value();

  // Only a starting value, since the result type must hold something; each branch below either
  // replaces it or returns. The value type is matched exactly, without the trimming and lowering
  // that the first two parts get.
  Result<CursorValue> value = Error::Plain("");
  if (parts[2] == kCursorValueCustom) {
    value = ParseCustomCursorValue(parts[3]);
  } else if (parts[2] == kCursorValueOffset) {
    value = ParseOffsetCursorValue(parts[3]);
  } else if (parts[2] == kCursorValueSnapshot) {
    value = ParseSnapshotCursorValue(*descriptor_, parts[3]);
  } else {
    return InvalidArgument("invalid cursor value type: '" + std::string(parts[2]) + "'");
  }
  if (!value.ok()) {
    value_.reset();
    return value.error();
  }
  value_ = std::move(value).value();
  return std::nullopt;
}

std::string PagerCursor::ProtoString() const {
  // IsEmpty must hold whenever no value is set, because the line below dereferences value_ without
  // another test.
  if (IsEmpty()) return "";
  return page_direction_ + "." + inclusion_ + "." + std::string(value_->GetValueType()) + "." +
         value_->String();
}

// ---- OrderBy ----

int OrderByField::CompareWithDirection(const pb::Message* left, const pb::Message* right) const {
  return CompareReadWithDirection(path.GetSingle(left), path.GetSingle(right), path.IsComparable(),
                                  path.Type());
}

// Works on values that were already read, so Sort can reuse them while CompareWithDirection reads
// them on the spot. Any direction other than ascending is treated as descending.
int OrderByField::CompareReadWithDirection(const std::pair<object::Value, bool>& left,
                                           const std::pair<object::Value, bool>& right,
                                           bool comparable, const object::ValueType& type) const {
  const bool ascending = direction == kOrderAscending;
  const auto& [left_value, left_present] = left;
  const bool right_present = right.second;
  if (left_present != right_present) {
    // An absent value ranks below every present one. Ascending puts it first: left present and
    // right absent gives 1. Descending puts it last: the same pair gives -1.
    return (left_present == ascending) ? 1 : -1;
  }
  if (!left_present) return 0;
  // A value whose type is not the path's cannot be bound; it compares as incomparable.
  if (!comparable || !(left_value.type() == type)) return 0;
  const auto [order, ordered] = object::CompareValues(left_value, right.first);
  if (!ordered || order == 0) return 0;
  if (ascending) return order;
  // Flips by sign instead of negating, which would overflow for the smallest int.
  return order < 0 ? 1 : -1;
}

void OrderBy::AddField(object::FieldPath path, std::string direction) {
  // Paths are tied to a message by address, so the path must come from the same message object
  // that this descriptor refers to.
  if (&path.message() != &descriptor_->message()) {
    utils::Fatal("order by of " + descriptor_->full_name() + " was handed a path of " +
                 path.message().full_name);
  }
  fields_.push_back(OrderByField{std::move(path), std::move(direction)});
}

MaybeError OrderBy::ParseProtoString(std::string_view text) {
  // Fields are gathered aside and swapped in at the end, so one bad piece leaves the previous
  // ordering whole.
  std::vector<OrderByField> fields;
  for (std::string_view piece : utils::Split(text, ',')) {
    auto field = ParseOrderByPiece(*descriptor_, piece);
    if (!field.ok()) return field.error();
    fields.push_back(std::move(field).value());
  }
  fields_ = std::move(fields);
  return std::nullopt;
}

// Takes a single field per call and appends it, so repeated flags build up the ordering in the
// order given. ParseProtoString, in contrast, replaces the whole list.
MaybeError OrderBy::SetFromCliFlag(std::string_view text) {
  auto field = ParseOrderByPiece(*descriptor_, text);
  if (!field.ok()) return field.error();
  fields_.push_back(std::move(field).value());
  return std::nullopt;
}

std::string OrderBy::ProtoString() const {
  std::string out;
  for (const OrderByField& f : fields_) {
    if (!out.empty()) out += ",";
    out += f.path.String() + " " + f.direction;
  }
  return out;
}

void OrderBy::CheckType(const pb::Message* resource) const {
  CheckResourceType(*descriptor_, resource, "order by");
}

// The first field that tells the two apart decides; later fields matter only for ties. A result of
// 0 means that no field separates them, not that the resources are equal.
int OrderBy::Compare(const pb::Message* left, const pb::Message* right) const {
  CheckType(left);
  CheckType(right);
  for (const OrderByField& f : fields_) {
    if (const int c = f.CompareWithDirection(left, right); c != 0) return c;
  }
  return 0;
}

void OrderBy::Sort(std::vector<std::shared_ptr<pb::Message>>& list) const {
  // All types are checked before anything is read or moved, so a mismatch is caught while the list
  // is still as it was.
  for (const auto& item : list) CheckType(item.get());
  // Each item's values are read once, not once per comparison, and kept side by side; the sort
  // moves indexes only.
  const size_t n = list.size(), width = fields_.size();
  std::vector<std::pair<object::Value, bool>> keys;
  // The keys form one flat table with a row per item: field i of item a sits at a * width + i.
  // With 3 fields, field 1 of item 2 is at index 7.
  keys.reserve(n * width);
  for (const auto& item : list) {
    for (const OrderByField& f : fields_) keys.push_back(f.path.GetSingle(item.get()));
  }
  std::vector<bool> comparable;
  std::vector<object::ValueType> types;
  for (const OrderByField& f : fields_) {
    comparable.push_back(f.path.IsComparable());
    types.push_back(f.path.Type());
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  // A merge sort stays within the list even when the comparison is not a strict weak order
  // (floating-point NaN compares unordered against everything).
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    for (size_t i = 0; i < width; ++i) {
      const int c = fields_[i].CompareReadWithDirection(keys[a * width + i], keys[b * width + i],
                                                        comparable[i], types[i]);
      if (c != 0) return c < 0;
    }
    return false;
  });
  std::vector<std::shared_ptr<pb::Message>> sorted;
  sorted.reserve(n);
  // The order holds each index once, so every pointer is moved out exactly once before the list is
  // replaced.
  for (size_t i : order) sorted.push_back(std::move(list[i]));
  list = std::move(sorted);
}

// Expects a list already sorted by this ordering and returns the index where the item went. Equal
// items stay ahead of the new one. Inserting 20 into 10, 20, 20, 30 looks at index 2 (not less, lo
// becomes 3), then at index 3 (less, hi becomes 3), and inserts at 3.
size_t OrderBy::InsertSorted(std::vector<std::shared_ptr<pb::Message>>& list,
                             std::shared_ptr<pb::Message> item) const {
  CheckType(item.get());
  size_t lo = 0, hi = list.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (Compare(item.get(), list[mid].get()) < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(lo), std::move(item));
  return lo;
}

object::FieldMask OrderBy::GetFieldMask() const {
  object::FieldMask mask(descriptor_->message());
  for (const OrderByField& f : fields_) mask.AppendPath(f.path);
  return mask;
}

// ---- PagerQuery ----

std::string PagerQuery::PageDirection() const {
  if (!cursor_) return std::string(kPageRight);
  return cursor_->GetPageDirection();
}

void PagerQuery::SetOrderBy(std::optional<OrderBy> order_by) {
  // The descriptor must be the very same object, not merely an equal one; SetCursor asks the same.
  if (order_by && &order_by->descriptor() != descriptor_) {
    utils::Fatal("pager query of " + descriptor_->full_name() + " was handed an order by of " +
                 order_by->descriptor().full_name());
  }
  order_by_ = std::move(order_by);
}

void PagerQuery::SetCursor(std::optional<PagerCursor> cursor) {
  if (cursor && &cursor->descriptor() != descriptor_) {
    utils::Fatal("pager query of " + descriptor_->full_name() + " was handed a cursor of " +
                 cursor->descriptor().full_name());
  }
  cursor_ = std::move(cursor);
}

void PagerQuery::SetPageDirection(std::string page_direction) {
  // Without a cursor there is nowhere to keep a direction, so the call has no effect and
  // PageDirection goes on answering right.
  if (cursor_) cursor_->SetPageDirection(std::move(page_direction));
}

PagerQuery MakePagerQuery(const Descriptor& descriptor, const OrderBy* order_by,
                          const PagerCursor* cursor, int64_t limit, bool peek_forward) {
  // Works on a copy, so the name field added below does not show up in the caller's ordering.
  OrderBy ordering = order_by != nullptr ? *order_by : OrderBy(descriptor);
  const std::string& name_field = descriptor.GetNameDescriptor().field_path;
  if (!name_field.empty()) {
    auto name_path = descriptor.ParseFieldPath(name_field);
    // If the name field is empty or does not parse as a path, the ordering is left without the
    // extra key and no error is reported.
    if (name_path.ok()) {
      const auto& fields = ordering.GetOrderByFields();
      const bool has_name = std::any_of(fields.begin(), fields.end(), [&](const OrderByField& f) {
        return &f.path.message() == &name_path->message() &&
               f.path.selector() == name_path->selector();
      });
      if (!has_name) {
        // The name follows the direction of the last field, so ordering by one descending field
        // adds the name descending too. With no fields at all the name becomes the only key,
        // ascending.
        std::string direction =
            fields.empty() ? std::string(kOrderAscending) : fields.back().direction;
        ordering.AddField(std::move(name_path).value(), std::move(direction));
      }
    }
  }
  PagerQuery query(descriptor);
  query.SetOrderBy(std::move(ordering));
  if (cursor != nullptr) query.SetCursor(*cursor);
  // Only 0 stands for the default page size; any other limit is passed on unchanged.
  query.SetLimit(limit == 0 ? descriptor.DefaultPageSize() : limit);
  query.SetPeekForward(peek_forward);
  return query;
}

PagerQuery NewResourcePager(const Descriptor& descriptor) {
  return MakePagerQuery(descriptor, nullptr, nullptr, descriptor.DefaultPageSize(), true);
}

}  // namespace quarnel::resource
