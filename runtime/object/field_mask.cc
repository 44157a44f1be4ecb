/*
 * Keeps a mask as a flat, ordered list of field paths of one message, and combines, converts and
 * applies such lists. Subtract, FilterInputFields and Project work on the top-level field a path
 * starts with, and handle deeper parts by building a mask of the nested message and recursing into
 * it. The wire, JSON and store forms carry path texts, which are parsed again against the mask's
 * own message; Unmarshal and UnmarshalJSON both end in FromProtoFieldMask. Absence is a flag
 * beside the list, so code that just loops over the paths treats an absent mask like an empty one
 * unless it checks the flag first.
 */
#include "runtime/object/field_mask.h"

#include <google/protobuf/descriptor.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "runtime/utils/fatal.h"
#include "runtime/utils/text.h"

namespace quarnel::object {

namespace pb = google::protobuf;
using utils::Code;
using utils::Error;

namespace {

// Searches the message types depth first. The seen set ends the walk on types that contain
// themselves: a type met again adds nothing, because its first visit either is still running or
// found no output-only field.
bool HasOutputOnly(const MessageInfo& info, std::set<const MessageInfo*>& seen) {
  if (!seen.insert(&info).second) return false;
  for (int i = 0; i < info.field_count; ++i) {
    const FieldInfo& f = info.field(i);
    if (f.output_only) return true;
    if (IsMessageKind(f) && HasOutputOnly(SubInfo(f), seen)) return true;
  }
  return false;
}

}  // namespace

// An output-only field gives false even if its message holds such fields, because
// FilterInputFields drops it whole and has nothing to narrow.
bool IsNarrowedOnInput(const FieldInfo& field) {
  if (field.output_only || !IsMessageKind(field)) return false;
  std::set<const MessageInfo*> seen;
  return HasOutputOnly(SubInfo(field), seen);
}

FieldMask FieldMask::Absent(const MessageInfo& message) {
  FieldMask m(message);
  m.absent_ = true;
  return m;
}

FieldMask FieldMask::Full(const MessageInfo& message) {
  FieldMask m(message);
  for (int i = 0; i < message.field_count; ++i) m.paths_.push_back(FieldPath::Terminal(message, i));
  return m;
}

void FieldMask::AppendPath(FieldPath path) {
  // Messages are compared by the address of their MessageInfo, so two equal descriptions at
  // different addresses count as different messages.
  if (&path.message() != message_) {
    utils::Fatal(std::string("field path of ") + path.message().n_name + " appended to a mask of " +
                 message_->n_name);
  }
  absent_ = false;
  paths_.push_back(std::move(path));
}

void FieldMask::Reset() { paths_.clear(); }

std::string FieldMask::String() const {
  if (absent_) return "<nil>";
  std::string out;
  for (size_t i = 0; i < paths_.size(); ++i) {
    if (i > 0) out += ", ";
    out += paths_[i].String();
  }
  return out;
}

// Sub paths and map keys do not mark their field, and repeated terminal paths do no harm. A
// present mask of a message without fields is full.
bool FieldMask::IsFull() const {
  if (absent_) return false;
  std::vector<bool> seen(message_->field_count, false);
  for (const FieldPath& p : paths_) {
    if (p.kind() == FieldPath::Kind::kTerminal) seen[p.selector()] = true;
  }
  for (bool s : seen) {
    if (!s) return false;
  }
  return true;
}

// Splits the other mask into fields removed whole and per-field masks of sub paths, then sorts the
// receiver's paths into those kept as they are and those needing a nested subtraction. Kept paths
// come first and nested remainders follow by field index: "uuid,syncing,tags" minus
// "syncing.regions" gives "uuid, tags, syncing.owning_region".
FieldMask FieldMask::Subtract(const FieldMask& other) const {
  const int n = message_->field_count;
  std::vector<bool> removed(n, false);
  std::map<int, FieldMask> other_sub;
  // Map key paths of the other mask match neither branch and remove nothing, so "labels.env" minus
  // "labels.env" is still "labels.env".
  for (const FieldPath& p : other.paths_) {
    if (p.kind() == FieldPath::Kind::kTerminal) {
      removed[p.selector()] = true;
    } else if (p.kind() == FieldPath::Kind::kSub) {
      other_sub.try_emplace(p.selector(), p.sub().message()).first->second.AppendPath(p.sub());
    }
  }
  FieldMask result(*message_);
  std::map<int, FieldMask> own_sub;
  for (const FieldPath& p : paths_) {
    const int s = p.selector();
    if (removed[s]) continue;
    auto theirs = other_sub.find(s);
    if (IsMessageKind(p.field()) && theirs != other_sub.end() && theirs->second.PathsCount() > 0) {
      if (p.kind() == FieldPath::Kind::kTerminal) {
        // A whole field is widened to its parts so that some of them can be taken away. It
        // replaces sub paths gathered earlier for the field, which it covers.
        own_sub.insert_or_assign(s, Full(SubInfo(p.field())));
      } else {
        own_sub.try_emplace(s, p.sub().message()).first->second.AppendPath(p.sub());
      }
      continue;
    }
    result.paths_.push_back(p);
  }
  for (const auto& [s, mine] : own_sub) {
    if (mine.PathsCount() == 0) continue;
    // The nested result may be absent; its path list is then empty and the loop below adds
    // nothing.
    const FieldMask left = mine.Subtract(other_sub.at(s));
    for (const FieldPath& q : left.paths_) {
      result.paths_.push_back(FieldPath::Sub(*message_, s, q));
    }
  }
  // An empty outcome turns absent even when the receiver was empty to begin with. Since Project
  // reads an absent mask as the whole record, callers have to check is_absent() before projecting
  // with the result.
  if (result.paths_.empty()) return Absent(*message_);
  return result;
}

// Works path by path, so order and duplicates are kept. The result is present even when nothing is
// left or the receiver was absent.
FieldMask FieldMask::FilterInputFields() const {
  FieldMask out(*message_);
  for (const FieldPath& p : paths_) {
    const FieldInfo& f = p.field();
    if (f.output_only) continue;
    if (!IsNarrowedOnInput(f)) {
      out.paths_.push_back(p);
      continue;
    }
    FieldMask inner(SubInfo(f));
    if (p.kind() == FieldPath::Kind::kTerminal) {
      // A whole field is replaced by its parts, which the recursive call filters in turn; if they
      // are all output-only, the field vanishes from the result.
      inner = Full(SubInfo(f));
    } else {
      inner.AppendPath(p.sub());
    }
    for (const FieldPath& q : inner.FilterInputFields().paths_) {
      out.paths_.push_back(FieldPath::Sub(*message_, p.selector(), q));
    }
  }
  return out;
}

pb::FieldMask FieldMask::ToProtoFieldMask() const {
  pb::FieldMask out;
  for (const FieldPath& p : paths_) out.add_paths(p.String());
  return out;
}

utils::MaybeError FieldMask::FromProtoFieldMask(const pb::FieldMask& mask) {
  // Refused before the list is touched, as parsed paths would otherwise sit in a mask still
  // flagged absent. AppendPath, by contrast, clears the flag.
  if (absent_) return Error::Status(Code::kInternal, "target field mask is nil");
  paths_.clear();
  paths_.reserve(mask.paths_size());
  for (const std::string& text : mask.paths()) {
    auto path = ParseFieldPath(*message_, text);
    if (!path.ok()) return path.error();
    paths_.push_back(std::move(path).value());
  }
  return std::nullopt;
}

utils::MaybeError FieldMask::SetFromCliFlag(std::string_view text) {
  auto path = ParseFieldPath(*message_, text);
  if (!path.ok()) return path.error();
  AppendPath(std::move(path).value());
  return std::nullopt;
}

// Absent and empty masks both give zero bytes, so the difference is lost on the wire.
std::string FieldMask::Marshal() const { return ToProtoFieldMask().SerializeAsString(); }

utils::MaybeError FieldMask::Unmarshal(std::string_view bytes) {
  pb::FieldMask decoded;
  if (!decoded.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Error::Plain("cannot parse invalid wire-format data");
  }
  return FromProtoFieldMask(decoded);
}

// An empty mask becomes an empty array and so stays distinct from an absent one, unlike in the
// wire and JSON forms.
DocumentValue FieldMask::EncodeFirestore() const {
  if (absent_) return DocumentValue{};
  DocumentValue::Array items;
  for (const FieldPath& p : paths_) items.push_back(DocumentValue{p.String()});
  return DocumentValue{std::move(items)};
}

// Adds to the present paths without clearing them, in contrast to FromProtoFieldMask. An absent
// mask becomes present with the first path appended, and stays absent if the array is empty.
utils::MaybeError FieldMask::DecodeFirestore(const DocumentValue& value) {
  const DocumentValue::Array* items = value.array_value();
  if (items == nullptr) return std::nullopt;
  for (const DocumentValue& item : *items) {
    const std::string* text = item.string_value();
    auto path = ParseFieldPath(*message_, text != nullptr ? *text : "");
    if (!path.ok()) return path.error();
    AppendPath(std::move(path).value());
  }
  return std::nullopt;
}

std::string FieldMask::MarshalJSON() const {
  nlohmann::json out = nlohmann::json::object();
  if (!paths_.empty()) {
    nlohmann::json list = nlohmann::json::array();
    for (const FieldPath& p : paths_) list.push_back(p.String());
    out["paths"] = std::move(list);
  }
  return out.dump();
}

// Path texts are gathered in a separate proto mask first, so malformed JSON or a wrong type leaves
// this mask as it was. A path text that does not parse is found later, after the old paths are
// gone.
utils::MaybeError FieldMask::UnmarshalJSON(std::string_view json) {
  pb::FieldMask decoded;
  try {
    const nlohmann::json doc = nlohmann::json::parse(json);
    // Passing on the empty proto mask clears the paths, just as an object without "paths" does.
    if (doc.is_null()) return FromProtoFieldMask(decoded);
    if (!doc.is_object())
      return Error::Plain("cannot unmarshal " + std::string(doc.type_name()) +
                          " into a field mask");
    if (auto it = doc.find("paths"); it != doc.end() && !it->is_null()) {
      if (!it->is_array())
        return Error::Plain("cannot unmarshal " + std::string(it->type_name()) +
                            " into field mask paths");
      for (const auto& item : *it) {
        if (!item.is_string())
          return Error::Plain("cannot unmarshal " + std::string(item.type_name()) +
                              " into a field mask path");
        decoded.add_paths(item.get<std::string>());
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return Error::Plain(utils::JsonReaderError(e));
  }
  return FromProtoFieldMask(decoded);
}

utils::MaybeError FieldMask::Set(pb::Message& target, const pb::Message* source) const {
  // Every value is taken before any is written, so that a refused path leaves the target as it
  // was.
  std::vector<FieldPathValue> values;
  for (const FieldPath& p : paths_) {
    auto [value, present] = p.GetSingle(source);
    // A none value means the path led nowhere. An unset field whose zero value was read is not
    // none and does get written, which is how a null source sets a number to 0.
    if (value.is_none()) continue;
    // Checked after the value is known, so a path through an empty list passes and only one with
    // something to write is refused.
    if (!p.IsSettable()) return Error::Plain(kUnsettable);
    values.push_back(p.WithIValue(std::move(value)));
  }
  // Values are written in path order, so where paths overlap the later one has the last word.
  for (const FieldPathValue& v : values) v.SetTo(target);
  return std::nullopt;
}

// Terminal paths are copied during the first loop, while map keys and sub paths are collected and
// applied afterwards. By then whole is complete, so "labels.a,labels" and "labels,labels.a" give
// the same record.
std::unique_ptr<pb::Message> FieldMask::Project(const pb::Message* source) const {
  if (source == nullptr) return nullptr;
  std::unique_ptr<pb::Message> result(source->New());
  if (absent_) {
    result->CopyFrom(*source);
    return result;
  }
  const pb::Reflection* r = source->GetReflection();
  const pb::Descriptor* d = source->GetDescriptor();
  const int n = message_->field_count;
  std::vector<bool> whole(n, false);
  std::map<int, FieldMask> sub_masks;
  std::map<int, std::vector<std::string>> keys;
  for (const FieldPath& p : paths_) {
    const int s = p.selector();
    const FieldInfo& f = p.field();
    // The selector doubles as the descriptor's field index, so MessageInfo has to list fields in
    // the descriptor's order.
    const pb::FieldDescriptor* fd = d->field(s);
    switch (p.kind()) {
      case FieldPath::Kind::kTerminal:
        // Writing the zero value of an unset oneof member would select it and drop the member that
        // is really set.
        if (f.oneof_index >= 0 && !r->HasField(*source, fd)) break;
        WriteField(*result, fd, ReadField(*source, f, fd));
        if (f.kind == FieldKind::kMap || IsMessageKind(f)) whole[s] = true;
        break;
      case FieldPath::Kind::kSub:
        sub_masks.try_emplace(s, p.sub().message()).first->second.AppendPath(p.sub());
        break;
      case FieldPath::Kind::kMapKey:
        keys[s].push_back(p.key());
        break;
    }
  }
  for (const auto& [s, list] : keys) {
    const pb::FieldDescriptor* fd = d->field(s);
    // An empty source map yields no entries, even for listed keys; the zero value below stands in
    // for a missing key just when the map has other entries.
    if (whole[s] || r->FieldSize(*source, fd) == 0) continue;
    const FieldInfo& field = message_->field(s);
    const Value zero = Value::Zero(ValueType::OfField(field, fd).Element());
    for (const std::string& key : list) {
      const std::optional<Value> value = ReadMapValue(*source, field, fd, key);
      SetMapEntry(*result, fd, key, value ? *value : zero);
    }
  }
  for (const auto& [s, mask] : sub_masks) {
    const pb::FieldDescriptor* fd = d->field(s);
    if (whole[s] || mask.PathsCount() == 0) continue;
    if (fd->is_repeated()) {
      // Items are projected one for one, so the list keeps its length and order, and an item
      // without masked content stays as an empty message.
      for (int i = 0; i < r->FieldSize(*source, fd); ++i) {
        auto item = mask.Project(&r->GetRepeatedMessage(*source, fd, i));
        result->GetReflection()->AddMessage(result.get(), fd)->CopyFrom(*item);
      }
    } else if (r->HasField(*source, fd)) {
      // Reached just for a message that is set, so an absent one stays absent and an unselected
      // oneof member is not selected by MutableMessage.
      auto item = mask.Project(&r->GetMessage(*source, fd));
      result->GetReflection()->MutableMessage(result.get(), fd)->CopyFrom(*item);
    }
  }
  return result;
}

}  // namespace quarnel::object
