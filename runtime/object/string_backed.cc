/*
 * Descends through a message tree and rewrites its string-backed texts and mask paths in place.
 * Walk pairs a type's field table with its descriptor, sends texts to Canonical and masks to
 * NormalizeMask, and hands other messages to WalkMessageField, which calls Walk again one level
 * deeper. Parsers lie in one process-wide table of atomics, so a kind must be registered before
 * the first text of it is walked. An error is passed straight up, and the texts rewritten before
 * it stay rewritten.
 */
#include "runtime/object/string_backed.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/field_mask.pb.h>

#include <atomic>
#include <string>

#include "runtime/object/field_path.h"
#include "runtime/object/map_entries.h"
#include "runtime/object/nesting.h"
#include "runtime/object/protobuf_forms.h"
#include "runtime/utils/fatal.h"

namespace quarnel::object {

namespace pb = google::protobuf;

namespace {

// Slots run from 0 to the number of kParentReference; a kind numbered above it would index past
// the table.
constexpr int kKinds = static_cast<int>(StringKind::kParentReference) + 1;

// The table is a function-local static, so a registration made during another file's static
// initialization finds it built, with null in the slots not yet filled.
std::atomic<StringBackedParser>& Parser(StringKind kind) {
  static std::atomic<StringBackedParser> parsers[kKinds] = {};
  return parsers[static_cast<int>(kind)];
}

utils::MaybeError Walk(pb::Message& message, int depth, bool from_json);

// Whether the walk finds nothing to check in a message of the type but its depth: no text it
// parses, no mask and no message in it.
bool HoldsNothingToWalk(const pb::Descriptor* type) {
  // For a type without tables Walk checks the depth and nothing else, hence true. A map field
  // counts as something to walk, even one of plain strings, because its entry type is a message.
  const MessageInfo* info = FindMessageInfo(type);
  if (info == nullptr) return true;
  for (int i = 0; i < info->field_count; ++i) {
    if (info->field(i).string_kind != StringKind::kNone) return false;
    if (type->field(i)->message_type() != nullptr) return false;
  }
  return true;
}

utils::MaybeError WalkMessageField(pb::Message& message, const pb::FieldDescriptor* fd, int depth,
                                   bool from_json) {
  const pb::Reflection* r = message.GetReflection();
  if (fd->is_map()) {
    const pb::Descriptor* type = fd->message_type()->map_value()->message_type();
    if (type == nullptr) return std::nullopt;
    // A map is gone through at several times the cost of a list: one whose values hold nothing
    // to check is not.
    if (HoldsNothingToWalk(type)) {
      // The values all lie one level down, so a single depth check stands for them; an empty map
      // has no value to refuse.
      return MapSize(message, fd) > 0 ? CheckDepth(depth + 1) : std::nullopt;
    }
    return VisitMutableMap(message, fd, [&](const pb::MapKey&, pb::MapValueRef& value) {
      return Walk(*value.MutableMessageValue(), depth + 1, from_json);
    });
  }
  if (fd->is_repeated()) {
    for (int i = 0; i < r->FieldSize(message, fd); ++i) {
      if (auto err = Walk(*r->MutableRepeatedMessage(&message, fd, i), depth + 1, from_json)) {
        return err;
      }
    }
    return std::nullopt;
  }
  // MutableMessage would create an absent message, so the check itself would change which fields
  // are set.
  if (!r->HasField(message, fd)) return std::nullopt;
  return Walk(*r->MutableMessage(&message, fd), depth + 1, from_json);
}

utils::MaybeError NormalizeMask(pb::Message& message, const pb::FieldDescriptor* fd,
                                const MessageInfo& masked) {
  const pb::Reflection* r = message.GetReflection();
  if (!r->HasField(message, fd)) return std::nullopt;
  pb::Message* mask = r->MutableMessage(&message, fd);
  const pb::FieldDescriptor* paths = mask->GetDescriptor()->FindFieldByNumber(1);
  const pb::Reflection* mr = mask->GetReflection();
  for (int i = 0; i < mr->FieldSize(*mask, paths); ++i) {
    // Paths are resolved against the masked type, not the mask's own; a failure at the third path
    // leaves the first two already canonical.
    auto path = ParseFieldPath(masked, mr->GetRepeatedString(*mask, paths, i));
    if (!path.ok()) return path.error();
    mr->SetRepeatedString(mask, paths, i, path->String());
  }
  return std::nullopt;
}

// The canonical form of a field's text. Set from JSON, a text that its type refuses is a value
// that could not be made of it.
utils::Result<std::string> Canonical(const FieldInfo& f, const pb::FieldDescriptor* fd,
                                     const std::string& text, bool from_json) {
  auto canonical = CanonicalStringBacked(f.string_kind, f.string_target, text);
  if (canonical.ok() || !from_json) return canonical;
  return canonical.error().Wrap("could not construct " + text + " from *" +
                                CustomTypeName(ValueType::OfField(f, fd).Element()) + ": ");
}

utils::MaybeError Walk(pb::Message& message, int depth, bool from_json) {
  if (auto err = CheckDepth(depth)) return err;
  // A type without tables is left untouched, along with everything inside it.
  const MessageInfo* info = FindMessageInfo(message.GetDescriptor());
  if (info == nullptr) return std::nullopt;
  const pb::Reflection* r = message.GetReflection();
  const pb::Descriptor* d = message.GetDescriptor();
  for (int i = 0; i < info->field_count; ++i) {
    const FieldInfo& f = info->field(i);
    // Table and descriptor are read by the same index, so the table must list the fields in
    // declaration order.
    const pb::FieldDescriptor* fd = d->field(i);
    if (f.string_kind == StringKind::kFieldMask) {
      const ValueType t = ValueType::OfField(f, fd);
      if (t.mask_of != nullptr && !fd->is_repeated()) {
        if (auto err = NormalizeMask(message, fd, *t.mask_of)) return err;
      }
      continue;
    }
    if (f.string_kind != StringKind::kNone) {
      if (fd->is_repeated()) {
        for (int k = 0; k < r->FieldSize(message, fd); ++k) {
          auto text = Canonical(f, fd, r->GetRepeatedString(message, fd, k), from_json);
          if (!text.ok()) return text.error();
          r->SetRepeatedString(&message, fd, k, *text);
        }
      } else if (r->HasField(message, fd)) {
        // In a field without explicit presence an empty text counts as unset and is not parsed;
        // items of a list are parsed even when empty.
        auto text = Canonical(f, fd, r->GetString(message, fd), from_json);
        if (!text.ok()) return text.error();
        r->SetString(&message, fd, *text);
      }
      continue;
    }
    if (fd->message_type() != nullptr) {
      if (auto err = WalkMessageField(message, fd, depth, from_json)) return err;
    }
  }
  return std::nullopt;
}

}  // namespace

void RegisterStringBackedParser(StringKind kind, StringBackedParser parser) {
  // Pairs with the acquire load in CanonicalStringBacked: a thread that sees the pointer also sees
  // what was written before it was stored. A later registration of the kind replaces the earlier
  // one.
  Parser(kind).store(parser, std::memory_order_release);
}

utils::Result<std::string> CanonicalStringBacked(StringKind kind, std::string_view target,
                                                 std::string_view text) {
  const StringBackedParser parser = Parser(kind).load(std::memory_order_acquire);
  if (parser == nullptr) {
    utils::Fatal("no parser of string-backed kind " + std::to_string(static_cast<int>(kind)));
  }
  return parser(target, text);
}

utils::MaybeError NormalizeStringBackedFields(pb::Message& message) {
  return Walk(message, 0, false);
}

utils::MaybeError ReadRecordJson(std::string_view json, pb::Message& message) {
  if (auto err = ReadProtobufJson(json, message)) return err;
  return Walk(message, 0, true);
}

}  // namespace quarnel::object
