/*
 * Compares, copies and merges protobuf messages field by field through reflection, guided by the
 * MessageInfo tables that describe each field's kind and merge options. MakeDiffFieldMask and
 * FieldDiffers call each other to descend into nested messages and collect the paths that differ.
 * Clone copies a message and then clears unknown fields down through its nested family messages.
 * Merge writes a source into a receiver and hands lists, keyed lists and typed field masks to
 * helpers, some of which call Merge again for their items. Nothing is kept between calls; a
 * message without the family tables, or a source of another type, ends in utils::Fatal.
 */
#include "runtime/object/object_ext.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/field_mask.pb.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/object/map_entries.h"
#include "runtime/object/protobuf_forms.h"
#include "runtime/object/value.h"
#include "runtime/utils/fatal.h"

namespace quarnel::object {

namespace pb = google::protobuf;
using Base = ValueType::Base;

namespace {

// Scalar, bytes and string-backed values differ by value; a NaN differs from everything.
bool ScalarsDiffer(const Value& a, const Value& b) {
  // Floating-point values are compared with the language's own ==, so 0.0 and -0.0 count as the
  // same value. Other types go by Value::Equals.
  if (a.type().base == Base::kFloat || a.type().base == Base::kDouble) {
    return !(a.double_value() == b.double_value());
  }
  return !a.Equals(b);
}

// Gives null both for a missing record and for an unset field, so callers can tell an unset
// submessage from one that is set but empty.
const pb::Message* Held(const pb::Message* record, const pb::FieldDescriptor* fd) {
  if (record == nullptr || !record->GetReflection()->HasField(*record, fd)) return nullptr;
  return &record->GetReflection()->GetMessage(*record, fd);
}

// Two records differ when exactly one is there or some field differs; a record of a message type
// without fields differs from another only by being there.
bool NestedDiffers(const MessageInfo& info, const pb::Message* a, const pb::Message* b) {
  // Past this line both are null or both are set. Two nulls then give an empty mask, hence no
  // difference.
  if ((a == nullptr) != (b == nullptr)) return true;
  return MakeDiffFieldMask(info, a, b).PathsCount() > 0;
}

// Whether a field differs, and for a family message the nested mask (when it is not full).
bool FieldDiffers(const MessageInfo& info, int selector, const pb::Message& a, const pb::Message& b,
                  FieldMask* nested_out, bool* whole) {
  // The selector indexes the info table and the descriptor alike, so both must list the fields in
  // the same order.
  const FieldInfo& f = info.field(selector);
  const pb::FieldDescriptor* fd = info.descriptor()->field(selector);
  const pb::Reflection* ra = a.GetReflection();
  const pb::Reflection* rb = b.GetReflection();
  *whole = true;
  // A oneof member reads as its zero value (absent for a message) while another one is held.
  const bool a_held = f.oneof_index < 0 || ra->HasField(a, fd);
  const bool b_held = f.oneof_index < 0 || rb->HasField(b, fd);
  switch (f.kind) {
    case FieldKind::kScalar:
    case FieldKind::kBytes:
    case FieldKind::kName: {
      const Value zero = Value::Zero(ValueType::OfField(f, fd));
      const Value va = a_held ? ReadField(a, f, fd) : zero;
      const Value vb = b_held ? ReadField(b, f, fd) : zero;
      // An absent value has nothing to compare: two absent ones agree, and an absent one differs
      // from one that is there.
      if (va.is_absent() || vb.is_absent()) return va.is_absent() != vb.is_absent();
      return ScalarsDiffer(va, vb);
    }
    case FieldKind::kOptionalObject: {
      if (fd->message_type() == nullptr) {  // filters, order-bys, cursors travel as text
        // Presence is settled before the text is read, so two unset fields agree and the strings
        // are compared only when both are set.
        const bool ha = a_held && ra->HasField(a, fd), hb = b_held && rb->HasField(b, fd);
        if (ha != hb) return true;
        return ha && ra->GetString(a, fd) != rb->GetString(b, fd);
      }
      return !MessagesEqual(a_held ? Held(&a, fd) : nullptr, b_held ? Held(&b, fd) : nullptr);
    }
    case FieldKind::kMessage: {
      const pb::Message* ma = a_held ? Held(&a, fd) : nullptr;
      const pb::Message* mb = b_held ? Held(&b, fd) : nullptr;
      if ((ma == nullptr) != (mb == nullptr)) return true;
      FieldMask nested = MakeDiffFieldMask(SubInfo(f), ma, mb);
      if (nested.PathsCount() == 0) return false;
      // A full nested mask leaves `whole` true, so the caller records the field's own path instead
      // of one path for each field below it.
      if (nested.IsFull()) return true;
      *whole = false;
      *nested_out = std::move(nested);
      return true;
    }
    case FieldKind::kList: {
      // Lists are compared position by position, so [1, 2] and [2, 1] differ. Checking the length
      // first keeps every index valid in both. A differing list is reported whole, since `whole`
      // stays true and no nested mask is filled.
      const int n = ra->FieldSize(a, fd);
      if (n != rb->FieldSize(b, fd)) return true;
      for (int i = 0; i < n; ++i) {
        if (f.element_kind == FieldKind::kMessage) {
          if (NestedDiffers(SubInfo(f), &ra->GetRepeatedMessage(a, fd, i),
                            &rb->GetRepeatedMessage(b, fd, i))) {
            return true;
          }
        } else if (fd->message_type() != nullptr) {
          if (!MessagesEqual(&ra->GetRepeatedMessage(a, fd, i),
                             &rb->GetRepeatedMessage(b, fd, i))) {
            return true;
          }
        } else {
          const ValueType t = ValueType::OfField(f, fd).Element();
          if (ScalarsDiffer(ReadElement(a, fd, i, t), ReadElement(b, fd, i, t))) return true;
        }
      }
      return false;
    }
    case FieldKind::kMap: {
      const Value ma = ReadField(a, f, fd), mb = ReadField(b, f, fd);
      if (ma.map().size() != mb.map().size()) return true;
      const ValueType element = ma.type().Element();
      for (const auto& [key, va] : ma.map()) {
        auto it = mb.map().find(key);
        if (f.element_kind == FieldKind::kMessage) {
          // A key that b lacks gives a null here, which NestedDiffers counts as a difference
          // because a's value is there.
          const pb::Message* other = it == mb.map().end() ? nullptr : it->second.message().get();
          if (NestedDiffers(SubInfo(f), va.message().get(), other)) return true;
        } else if (element.base == Base::kMessage) {
          const pb::Message* other = it == mb.map().end() ? nullptr : it->second.message().get();
          if (!MessagesEqual(va.message().get(), other)) return true;
        } else {
          const Value vb = it == mb.map().end() ? Value::Zero(element) : it->second;
          if (ScalarsDiffer(va, vb)) return true;
        }
      }
      return false;
    }
    case FieldKind::kNone:
      break;
  }
  return false;
}

// The text by which a sorted list orders its items.
std::string SortText(const Value& v) {
  if (v.type().base == Base::kString || v.type().base == Base::kBytes ||
      v.type().base == Base::kStringBacked) {
    // An absent value sorts as empty text, ahead of any item that has text.
    return v.is_absent() ? "" : v.string_value();
  }
  return v.DebugString();
}

// Keys of different types become text so that one hash map and one sort serve them all. Enums go
// by number, so a value without a name still has a key. Key types not listed, floating-point ones
// among them, all give the empty text.
std::string KeyText(const pb::Message* item, const pb::FieldDescriptor* key_field) {
  if (item == nullptr || key_field == nullptr) return "";
  const pb::Reflection* r = item->GetReflection();
  switch (key_field->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING:
      return r->GetString(*item, key_field);
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(r->GetInt32(*item, key_field));
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(r->GetInt64(*item, key_field));
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(r->GetUInt32(*item, key_field));
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(r->GetUInt64(*item, key_field));
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return r->GetBool(*item, key_field) ? "true" : "false";
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      return std::to_string(r->GetEnumValue(*item, key_field));
    default:
      return "";
  }
}

// Sorts a list field ascending by the text of each item, byte-wise; equal texts keep their order.
void SortRepeated(pb::Message& m, const FieldInfo& f, const pb::FieldDescriptor* fd,
                  const std::function<std::string(const Value&)>& text_of) {
  const Value list = ReadField(m, f, fd);
  // The pairs point into `list` instead of copying its items, so `list` has to stay alive until
  // `sorted` is filled. Numeric keys are ordered as text too: "10" comes before "9".
  std::vector<std::pair<std::string, const Value*>> keyed;
  for (const Value& item : list.list()) keyed.emplace_back(text_of(item), &item);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  Value::List sorted;
  for (const auto& [text, item] : keyed) sorted.push_back(*item);
  WriteField(m, fd, Value::OfList(list.type(), std::move(sorted)));
}

// Matches items by key and merges them in place, then appends the source's new ones. With receiver
// keys [a, b] and source keys [b, c, b], `lookup` ends as b→2, c→1 and `source_keys` as [b, c]: a
// stays as it is, b is merged with the source's last b, and c is appended.
void MergeKeyed(pb::Message& receiver, const pb::Message& source, const FieldInfo& f,
                const pb::FieldDescriptor* fd) {
  const pb::Reflection* r = receiver.GetReflection();
  const pb::Reflection* rs = source.GetReflection();
  const pb::FieldDescriptor* key_field = fd->message_type()->FindFieldByName(f.merge.key_field);
  std::unordered_map<std::string, int> lookup;
  std::vector<std::string> source_keys;
  for (int i = 0; i < rs->FieldSize(source, fd); ++i) {
    const std::string key = KeyText(&rs->GetRepeatedMessage(source, fd, i), key_field);
    // The flag is true only for a key not met before, so `source_keys` lists each key once in
    // order of first appearance, while `lookup` moves on to the last item with that key.
    if (lookup.insert_or_assign(key, i).second) source_keys.push_back(key);
  }
  std::unordered_set<std::string> seen;
  for (int i = 0; i < r->FieldSize(receiver, fd); ++i) {
    pb::Message* item = r->MutableRepeatedMessage(&receiver, fd, i);
    const std::string key = KeyText(item, key_field);
    seen.insert(key);
    auto it = lookup.find(key);
    // Receiver items that share a key are each merged with the same source item; none of them is
    // removed.
    if (it != lookup.end()) Merge(*item, &rs->GetRepeatedMessage(source, fd, it->second));
  }
  // Goes through `source_keys` and not `lookup`, whose order is unspecified, so that new items are
  // appended in the source's order.
  for (const std::string& key : source_keys) {
    if (seen.count(key) > 0) continue;
    r->AddMessage(&receiver, fd)->CopyFrom(rs->GetRepeatedMessage(source, fd, lookup.at(key)));
  }
  if (f.merge.sorted) {
    SortRepeated(receiver, f, fd,
                 [&](const Value& item) { return KeyText(item.message().get(), key_field); });
  }
}

void MergeList(pb::Message& receiver, const pb::Message& source, const FieldInfo& f,
               const pb::FieldDescriptor* fd) {
  const pb::Reflection* r = receiver.GetReflection();
  const pb::Reflection* rs = source.GetReflection();
  // Replacement takes precedence over keys and sorting: the source's list is taken over in the
  // order it has.
  if (f.merge.replace) {
    WriteField(receiver, fd, ReadField(source, f, fd));
    return;
  }
  // An empty key name means the list has no key; its items are then matched by their whole value
  // below.
  if (f.element_kind == FieldKind::kMessage && f.merge.key_field[0] != '\0') {
    MergeKeyed(receiver, source, f, fd);
    return;
  }
  // The receiver's items are read once; each source item is looked for among them and those
  // appended before it.
  const ValueType element = ValueType::OfField(f, fd).Element();
  std::vector<Value> items;
  items.reserve(r->FieldSize(receiver, fd) + rs->FieldSize(source, fd));
  for (int k = 0; k < r->FieldSize(receiver, fd); ++k) {
    items.push_back(ReadElement(receiver, fd, k, element));
  }
  // Only source items are checked for duplicates. A receiver of [1, 2, 2] and a source of [2, 3,
  // 3] give [1, 2, 2, 3]: the receiver's own repeats stay. Each item is compared with all before
  // it, so the cost grows with the product of the lengths.
  for (int i = 0; i < rs->FieldSize(source, fd); ++i) {
    Value item = ReadElement(source, fd, i, element);
    if (std::any_of(items.begin(), items.end(), [&](const Value& v) { return v.Equals(item); })) {
      continue;
    }
    AddElement(receiver, fd, item);
    // The move must come after AddElement, which still reads the item.
    items.push_back(std::move(item));
  }
  if (f.merge.sorted) {
    SortRepeated(receiver, f, fd, SortText);
  }
}

// The rank of a byte in the order of the mask union: the dot first, every other byte after it in
// its own order.
int PathByteRank(char c) { return c == '.' ? 0 : static_cast<unsigned char>(c) + 1; }

// Path texts in the order of the mask union: byte by byte, by rank, a text before the longer ones
// it begins.
bool PathBefore(const std::string& a, const std::string& b) {
  // Ranking the dot first keeps a path's descendants next to it. In plain byte order '-' (45)
  // precedes '.' (46), so "a-b" would fall between "a" and "a.b"; here the order is "a", "a.b",
  // "a-b".
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return PathByteRank(x) < PathByteRank(y);
  });
}

// The paths of both masks, sorted, without duplicates and without a path under another one.
pb::FieldMask UnionOfPaths(const pb::FieldMask& a, const pb::FieldMask& b) {
  // For example, {"a.b", "c"} and {"a", "a-b"} sort to a, a.b, a-b, c. "a.b" lies under "a" and is
  // dropped, while "a-b" only shares its first letter and stays, which leaves a, a-b, c.
  std::vector<std::string> paths(a.paths().begin(), a.paths().end());
  paths.insert(paths.end(), b.paths().begin(), b.paths().end());
  std::sort(paths.begin(), paths.end(), PathBefore);
  pb::FieldMask joined;
  for (const std::string& path : paths) {
    if (joined.paths_size() > 0) {
      // In this order a path's descendants follow it directly.
      const std::string& last = joined.paths(joined.paths_size() - 1);
      // Comparing with the last kept path is enough because of the sort order. Once the prefix
      // matches and the sizes differ, `path` is the longer one, so reading the byte after the
      // prefix stays within it.
      if (path.compare(0, last.size(), last) == 0 &&
          (path.size() == last.size() || path[last.size()] == '.')) {
        continue;
      }
    }
    joined.add_paths(path);
  }
  return joined;
}

void MergeTypedMask(pb::Message& receiver, const pb::Message& source, const FieldInfo& f,
                    const pb::FieldDescriptor* fd) {
  const pb::Reflection* rs = source.GetReflection();
  // Has to come before MutableMessage, which would set the receiver's mask even when the source
  // has none.
  if (!rs->HasField(source, fd)) return;
  // The cast holds only for a field whose message is the generated FieldMask class; Merge calls
  // this for fields whose string kind is kFieldMask.
  auto* into = static_cast<pb::FieldMask*>(receiver.GetReflection()->MutableMessage(&receiver, fd));
  pb::FieldMask from;
  from.CopyFrom(rs->GetMessage(source, fd));
  pb::FieldMask joined = UnionOfPaths(*into, from);
  const ValueType t = ValueType::OfField(f, fd);
  if (t.mask_of == nullptr) {
    into->Swap(&joined);
    return;
  }
  // When the message type the mask applies to is known, the joined paths are parsed against it and
  // written back in the form the typed mask gives them. A path that does not parse is fatal.
  FieldMask typed(*t.mask_of);
  if (auto err = typed.FromProtoFieldMask(joined)) {
    utils::Fatal("merged field mask does not parse: " + err->Text());
  }
  *into = typed.ToProtoFieldMask();
}

}  // namespace

const MessageInfo& FamilyInfo(const pb::Descriptor* descriptor) {
  const MessageInfo* info = FindMessageInfo(descriptor);
  if (info == nullptr || !info->has_families) {
    // Fatal must not return: the line after this block dereferences `info`.
    utils::Fatal("message " + descriptor->full_name() + " has no object extensions");
  }
  return *info;
}

// Both records must be of the type `info` describes. Two nulls give an empty mask, and exactly one
// null gives the full one. Otherwise, when submessage x is set on both sides and only its y
// differs, the result is x.y; when only one side has x, it is x.
FieldMask MakeDiffFieldMask(const MessageInfo& info, const pb::Message* a, const pb::Message* b) {
  if (a == nullptr && b == nullptr) return FieldMask(info);
  if (a == nullptr || b == nullptr) return FieldMask::Full(info);
  FieldMask out(info);
  for (int s = 0; s < info.field_count; ++s) {
    FieldMask nested(info);
    bool whole = true;
    if (!FieldDiffers(info, s, *a, *b, &nested, &whole)) continue;
    if (whole) {
      out.AppendPath(FieldPath::Terminal(info, s));
    } else {
      // The nested paths are relative to the submessage, so each gets this field put in front of
      // it.
      for (const FieldPath& p : nested.paths()) out.AppendPath(FieldPath::Sub(info, s, p));
    }
  }
  return out;
}

namespace {

// A copy of a message with the families holds its fields only; plain messages inside it (the
// well-known types) are protobuf's own copies and keep what protobuf keeps.
void DropUnknownFields(pb::Message& m) {
  const MessageInfo* info = FindMessageInfo(m.GetDescriptor());
  // The recursion stops here at messages without families, before their unknown fields are
  // touched.
  if (info == nullptr || !info->has_families) return;
  const pb::Reflection* r = m.GetReflection();
  r->MutableUnknownFields(&m)->Clear();
  for (int s = 0; s < info->field_count; ++s) {
    const FieldInfo& f = info->field(s);
    const pb::FieldDescriptor* fd = m.GetDescriptor()->field(s);
    if (f.kind == FieldKind::kMap && f.element_kind == FieldKind::kMessage) {
      // The map's values are changed in place; the empty MaybeError tells the visit to go on.
      VisitMutableMap(m, fd, [](const pb::MapKey&, pb::MapValueRef& value) {
        DropUnknownFields(*value.MutableMessageValue());
        return utils::MaybeError();
      });
    } else if (f.kind == FieldKind::kList && f.element_kind == FieldKind::kMessage) {
      for (int i = 0; i < r->FieldSize(m, fd); ++i) {
        DropUnknownFields(*r->MutableRepeatedMessage(&m, fd, i));
      }
    } else if (f.kind == FieldKind::kMessage && r->HasField(m, fd)) {
      // Reached only for a set field: MutableMessage on an unset one would create it, and the copy
      // would then differ from the record.
      DropUnknownFields(*r->MutableMessage(&m, fd));
    }
  }
}

}  // namespace

// The copy has the record's own runtime type and belongs to the caller; a null record gives null.
// Unknown fields are cleared in the copy, so the record itself is not changed.
std::unique_ptr<pb::Message> Clone(const pb::Message* record) {
  if (record == nullptr) return nullptr;
  std::unique_ptr<pb::Message> copy(record->New());
  copy->CopyFrom(*record);
  DropUnknownFields(*copy);
  return copy;
}

// A null source stands for an empty message of the receiver's type. Scalars outside a oneof are
// copied whatever the source holds, unlike protobuf's MergeFrom, while unset submessages leave the
// receiver's alone: {count: 5, sub set} merged with {count: 0, sub unset} gives count 0 and keeps
// sub.
void Merge(pb::Message& receiver, const pb::Message* source_or_null) {
  const MessageInfo& info = FamilyInfo(receiver.GetDescriptor());
  const pb::Message& source =
      source_or_null != nullptr
          ? *source_or_null
          : *pb::MessageFactory::generated_factory()->GetPrototype(receiver.GetDescriptor());
  // Descriptors are compared by address, so a type of the same name from another descriptor pool
  // is refused as well. The code below uses one side's field descriptors on both messages and
  // relies on this.
  if (source.GetDescriptor() != receiver.GetDescriptor()) {
    utils::Fatal("cannot merge " + source.GetDescriptor()->full_name() + " into " +
                 receiver.GetDescriptor()->full_name());
  }
  const pb::Reflection* r = receiver.GetReflection();
  const pb::Reflection* rs = source.GetReflection();
  for (int s = 0; s < info.field_count; ++s) {
    const FieldInfo& f = info.field(s);
    const pb::FieldDescriptor* fd = receiver.GetDescriptor()->field(s);
    if (f.oneof_index >= 0) {
      // Only the member the source holds is merged; the receiver switches to it first.
      if (!rs->HasField(source, fd)) continue;
      // The oneof is cleared only when the receiver holds another member or none. When it already
      // holds this one, its content stays, so that a message member is merged into and not
      // replaced.
      if (!r->HasField(receiver, fd)) r->ClearOneof(&receiver, fd->containing_oneof());
    }
    switch (f.kind) {
      case FieldKind::kScalar:
      case FieldKind::kBytes:
      case FieldKind::kName:
        WriteField(receiver, fd, ReadField(source, f, fd));
        break;
      case FieldKind::kOptionalObject:
        if (fd->message_type() == nullptr) {
          WriteField(receiver, fd, ReadField(source, f, fd));  // filters, order-bys, cursors
        } else if (f.string_kind == StringKind::kFieldMask) {
          MergeTypedMask(receiver, source, f, fd);
        } else if (rs->HasField(source, fd)) {
          // Plain protobuf messages follow protobuf's own merge rules, under which repeated fields
          // are appended without a check for duplicates.
          r->MutableMessage(&receiver, fd)->MergeFrom(rs->GetMessage(source, fd));
        }
        break;
      case FieldKind::kMessage:
        if (rs->HasField(source, fd))
          Merge(*r->MutableMessage(&receiver, fd), &rs->GetMessage(source, fd));
        break;
      case FieldKind::kList:
        MergeList(receiver, source, f, fd);
        break;
      case FieldKind::kMap: {
        // Only the source's keys are gone through, so entries that only the receiver has stay as
        // they are.
        const Value from = ReadField(source, f, fd);
        for (const auto& [key, value] : from.map()) {
          if (f.element_kind != FieldKind::kMessage) {
            SetMapEntry(receiver, fd, key, value);
            continue;
          }
          // Merge into the receiver's entry, created when missing.
          const pb::FieldDescriptor* key_field = fd->message_type()->map_key();
          const pb::FieldDescriptor* value_field = fd->message_type()->map_value();
          pb::Message* entry = nullptr;
          // Reflection shows a map as a repeated field of entry messages, so the key is found by a
          // scan, once for each source entry. Keys are read as strings, so only string-keyed maps
          // can come here.
          for (int i = 0; i < r->FieldSize(receiver, fd) && entry == nullptr; ++i) {
            pb::Message* e = r->MutableRepeatedMessage(&receiver, fd, i);
            if (e->GetReflection()->GetString(*e, key_field) == key) entry = e;
          }
          if (entry == nullptr) {
            entry = r->AddMessage(&receiver, fd);
            entry->GetReflection()->SetString(entry, key_field, key);
          }
          // A new entry is also filled by Merge and not copied, so the lists in it follow their
          // own merge options, dropping of duplicates and sorting included.
          Merge(*entry->GetReflection()->MutableMessage(entry, value_field), value.message().get());
        }
        break;
      }
      case FieldKind::kNone:
        break;
    }
  }
}

}  // namespace quarnel::object
