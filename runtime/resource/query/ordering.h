// Ordering and paging of resource lists: order directions, page directions and cursor inclusions,
// the cursor values a store hands back, page tokens (PagerCursor), order-by values (OrderBy) and
// the paging part of list, search and watch queries (PagerQuery). One implementation serves every
// resource type through its descriptor.
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/object/field_mask.h"
#include "runtime/object/field_path.h"
#include "runtime/resource/descriptor.h"
#include "runtime/utils/error.h"

namespace quarnel::resource {

inline constexpr std::string_view kOrderAscending = "asc";
inline constexpr std::string_view kOrderDescending = "desc";
inline constexpr std::string_view kPageLeft = "l";
inline constexpr std::string_view kPageRight = "r";
inline constexpr std::string_view kCursorInclusive = "i";
inline constexpr std::string_view kCursorExclusive = "e";
inline constexpr std::string_view kCursorValueSnapshot = "S";
inline constexpr std::string_view kCursorValueOffset = "O";
inline constexpr std::string_view kCursorValueCustom = "C";

// The three readers lower the letters and trim surrounding white space of the text; any other
// word fails with INVALID_ARGUMENT naming the text as received and the allowed values.
utils::Result<std::string> OrderDirectionFromString(std::string_view text);
utils::Result<std::string> PageDirectionFromString(std::string_view text);
utils::Result<std::string> CursorInclusionFromString(std::string_view text);

// "asc" gives "desc", anything else "asc".
std::string ReverseOrderDirection(std::string_view direction);
// Only "l" is left; anything else, the empty text included, is right.
bool IsLeft(std::string_view page_direction);
bool IsRight(std::string_view page_direction);
// "l" gives "r", anything else "l".
std::string ReversePageDirection(std::string_view page_direction);
// Only "e" is exclusive.
bool IsExclusive(std::string_view inclusion);
bool IsInclusive(std::string_view inclusion);
// "e" gives "i", anything else "e".
std::string ReverseCursorInclusion(std::string_view inclusion);

// A position in an ordered list as a store marks it: a snapshot of the boundary resource ("S"),
// an offset ("O") or parameters of the store's choosing ("C").
class CursorValue {
 public:
  using Params = std::map<std::string, std::string>;

  static CursorValue Snapshot(std::shared_ptr<google::protobuf::Message> resource);
  static CursorValue Offset(int32_t offset);
  static CursorValue Custom(Params params);

  // "S", "O" or "C".
  std::string_view GetValueType() const;
  // Snapshot: Base64 of the resource's binary encoding ("" for a null resource). Offset: decimal.
  // Custom: "b64(key):b64(value)" items joined by ",", in key order ("" without parameters).
  std::string String() const;

  // The member of the value's own kind; null, 0 or no parameters for the other kinds.
  const std::shared_ptr<google::protobuf::Message>& GetSnapshot() const;
  int32_t GetOffset() const;
  const Params& GetParams() const;

  // A new offset value moved by advance_by from this one's offset (0 when this is not an
  // offset): forward goes towards the page direction ("l": down, never below 0; else up),
  // backward the other way. Results beyond the 32-bit range stop at its largest value.
  CursorValue MakeForwardValue(std::string_view page_direction, int32_t advance_by) const;
  CursorValue MakeBackwardValue(std::string_view page_direction, int32_t advance_by) const;

 private:
  using Data = std::variant<std::shared_ptr<google::protobuf::Message>, int32_t, Params>;
  explicit CursorValue(Data data) : data_(std::move(data)) {}
  Data data_;
};

// Base64, then the protobuf binary encoding of a new resource of the type; either failure keeps
// its own message and has no status code.
utils::Result<CursorValue> ParseSnapshotCursorValue(const Descriptor& descriptor,
                                                    std::string_view text);
// A decimal integer with optional sign within the 64-bit range; its low 32 bits are kept.
utils::Result<CursorValue> ParseOffsetCursorValue(std::string_view text);
// Items split at ","; each "b64(key):b64(value)"; a later key replaces an earlier one.
utils::Result<CursorValue> ParseCustomCursorValue(std::string_view text);

// A page token: page direction, inclusion and value of a resource type's cursor; its text is
// "<direction>.<inclusion>.<type letter>.<value text>", or "" while it holds no value.
class PagerCursor {
 public:
  explicit PagerCursor(const Descriptor& descriptor) : descriptor_(&descriptor) {}

  const Descriptor& descriptor() const { return *descriptor_; }
  const std::string& GetPageDirection() const { return page_direction_; }
  const std::string& GetInclusion() const { return inclusion_; }
  const std::optional<CursorValue>& GetValue() const { return value_; }
  bool IsEmpty() const { return !value_.has_value(); }

  void SetPageDirection(std::string page_direction) { page_direction_ = std::move(page_direction); }
  void SetInclusion(std::string inclusion) { inclusion_ = std::move(inclusion); }
  // A snapshot must be a resource of the cursor's type (anything else stops the program).
  void SetCursorValue(std::optional<CursorValue> value);

  // Fails on a text that does not split into four parts at "." without changing the cursor; a
  // later failure leaves the parts read before it stored, the failed member cleared.
  utils::MaybeError ParseProtoString(std::string_view text);
  utils::MaybeError SetFromCliFlag(std::string_view text) { return ParseProtoString(text); }
  std::string ProtoString() const;
  std::string String() const { return ProtoString(); }

 private:
  const Descriptor* descriptor_;
  std::string page_direction_;
  std::string inclusion_;
  std::optional<CursorValue> value_;
};

// One key of an ordering.
struct OrderByField {
  object::FieldPath path;
  std::string direction;

  const object::FieldPath& GetFieldPath() const { return path; }
  const std::string& GetDirection() const { return direction; }
  // Negative when left sorts first, 0 when this key does not separate them, positive when right
  // sorts first. A missing value sorts first in "asc" and last in any other direction; values
  // that cannot be compared (lists, plain messages) give 0. Null stands for a missing resource.
  int CompareWithDirection(const google::protobuf::Message* left,
                           const google::protobuf::Message* right) const;
  // The same for values already read by the path's GetSingle: (value, present) of each side.
  // `comparable` is path.IsComparable() and `type` path.Type(), which a caller comparing many
  // values works out once.
  int CompareReadWithDirection(const std::pair<object::Value, bool>& left,
                               const std::pair<object::Value, bool>& right, bool comparable,
                               const object::ValueType& type) const;
};

// An ordering of a resource type's lists by field paths, most significant first. Its text is
// "display_name asc,metadata.create_time desc".
class OrderBy {
 public:
  explicit OrderBy(const Descriptor& descriptor) : descriptor_(&descriptor) {}

  const Descriptor& descriptor() const { return *descriptor_; }
  const std::vector<OrderByField>& GetOrderByFields() const { return fields_; }
  // A path of another message stops the program.
  void AddField(object::FieldPath path, std::string direction);

  // Pieces split at every ","; each piece is a path and an optional direction ("asc" when left
  // out). The fields are replaced only when every piece parsed.
  utils::MaybeError ParseProtoString(std::string_view text);
  // The whole text as one piece, appended after the existing fields.
  utils::MaybeError SetFromCliFlag(std::string_view text);
  std::string ProtoString() const;
  std::string String() const { return ProtoString(); }

  // The first key that separates the two decides; 0 when none does. Resources must be of the
  // ordering's type (anything else stops the program); null stands for a missing resource.
  int Compare(const google::protobuf::Message* left, const google::protobuf::Message* right) const;
  int Compare(const google::protobuf::Message& left, const google::protobuf::Message& right) const {
    return Compare(&left, &right);
  }
  // Sorts in place; items that compare equal keep no guaranteed order.
  void Sort(std::vector<std::shared_ptr<google::protobuf::Message>>& list) const;
  // Inserts the item after every element that does not sort after it (the list must be sorted by
  // this ordering) and answers its index.
  size_t InsertSorted(std::vector<std::shared_ptr<google::protobuf::Message>>& list,
                      std::shared_ptr<google::protobuf::Message> item) const;
  // The ordering's paths in order, repeats included.
  object::FieldMask GetFieldMask() const;

 private:
  void CheckType(const google::protobuf::Message* resource) const;

  const Descriptor* descriptor_;
  std::vector<OrderByField> fields_;
};

// The paging part of a list, search or watch query.
class PagerQuery {
 public:
  explicit PagerQuery(const Descriptor& descriptor) : descriptor_(&descriptor) {}

  const Descriptor& GetResourceDescriptor() const { return *descriptor_; }
  const std::optional<OrderBy>& GetOrderBy() const { return order_by_; }
  const std::optional<PagerCursor>& GetCursor() const { return cursor_; }
  int64_t GetLimit() const { return limit_; }
  bool GetPeekForward() const { return peek_forward_; }
  // The cursor's page direction; "r" without a cursor.
  std::string PageDirection() const;

  // An ordering or cursor of another resource type stops the program; nullopt removes it.
  void SetOrderBy(std::optional<OrderBy> order_by);
  void SetCursor(std::optional<PagerCursor> cursor);
  void SetLimit(int64_t limit) { limit_ = limit; }
  void SetPeekForward(bool peek_forward) { peek_forward_ = peek_forward; }
  // Sets the held cursor's page direction; does nothing without a cursor.
  void SetPageDirection(std::string page_direction);

 private:
  const Descriptor* descriptor_;
  std::optional<OrderBy> order_by_;
  std::optional<PagerCursor> cursor_;
  int64_t limit_ = 0;
  bool peek_forward_ = false;
};

// A query over copies of the ordering (null: an empty one) and the cursor (null: none). Unless a
// key already orders by the resource's name field, a key on it is appended with the direction of
// the last key ("asc" without keys), so that pages have a total order. A limit of 0 becomes the
// type's default page size.
PagerQuery MakePagerQuery(const Descriptor& descriptor, const OrderBy* order_by,
                          const PagerCursor* cursor, int64_t limit, bool peek_forward);
// The type's default pager: by name ascending, no cursor, the default page size, peeking forward.
PagerQuery NewResourcePager(const Descriptor& descriptor);

}  // namespace quarnel::resource
