#include "runtime/object/nesting.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/object/json_slot.h"
#include "runtime/object/map_entries.h"

namespace quarnel::object {

namespace pb = google::protobuf;
using pb::internal::WireFormatLite;

namespace {

bool IsAny(const pb::Descriptor* type) { return type->full_name() == "google.protobuf.Any"; }

// A map's entry holds its key and value at the level of the map itself.
int LevelOf(const pb::Descriptor* type, int depth) {
  return type->options().map_entry() ? depth : depth + 1;
}

// What the content of the Anys followed so far adds up to, against what it may. Past the limit the
// walk goes on, copying nothing, so that a message nested too deep is refused as that.
struct Unpacked {
  uint64_t size;   // of the message the walk started from
  uint64_t limit;  // of what its Anys may unpack to
  uint64_t sum = 0;

  void Add(size_t content) { sum += content; }
  utils::MaybeError Check() const {
    if (sum <= limit) return std::nullopt;
    return utils::Error::Plain("the Any values of a message of " + std::to_string(size) +
                               " bytes unpack to more than " + std::to_string(limit) + " bytes");
  }
};

utils::MaybeError CheckEncoded(std::string_view bytes, const pb::Descriptor* type, int depth,
                               Unpacked& unpacked);

// The fields of an encoded message of `type` up to its end, or up to `end_tag` when the message is
// a group. Bytes that do not parse end the walk without an error: protobuf's reader refuses them
// as well, and its printers then show them as bytes.
utils::MaybeError CheckFields(pb::io::CodedInputStream& in, std::string_view bytes,
                              const pb::Descriptor* type, int depth, uint32_t end_tag,
                              Unpacked& unpacked) {
  const bool any = IsAny(type);
  std::string_view url, value;
  for (uint32_t tag = in.ReadTag(); tag != 0 && tag != end_tag; tag = in.ReadTag()) {
    const int number = WireFormatLite::GetTagFieldNumber(tag);
    const auto wire = WireFormatLite::GetTagWireType(tag);
    const pb::FieldDescriptor* f = type->FindFieldByNumber(number);
    if (f == nullptr && type->IsExtensionNumber(number)) {
      f = type->file()->pool()->FindExtensionByNumber(type, number);
    }
    if (f != nullptr && f->type() == pb::FieldDescriptor::TYPE_GROUP &&
        wire == WireFormatLite::WIRETYPE_START_GROUP) {
      if (auto err = CheckDepth(depth + 1)) return err;
      if (auto err = CheckFields(
              in, bytes, f->message_type(), depth + 1,
              WireFormatLite::MakeTag(number, WireFormatLite::WIRETYPE_END_GROUP), unpacked)) {
        return err;
      }
      continue;
    }
    if (f != nullptr && wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED &&
        (any || f->type() == pb::FieldDescriptor::TYPE_MESSAGE)) {
      uint32_t size = 0;
      if (!in.ReadVarint32(&size)) break;
      const size_t at = static_cast<size_t>(in.CurrentPosition());
      if (size > bytes.size() - at) break;
      const std::string_view content = bytes.substr(at, size);
      in.Skip(static_cast<int>(size));
      if (!any) {
        const pb::Descriptor* inner = f->message_type();
        if (auto err = CheckEncoded(content, inner, LevelOf(inner, depth), unpacked)) return err;
      } else if (number == 1) {
        url = content;
      } else if (number == 2) {
        value = content;
      }
      continue;
    }
    if (!WireFormatLite::SkipField(&in, tag)) break;
  }
  if (!any) return std::nullopt;
  const pb::Descriptor* packed = PackedType(url);
  if (packed == nullptr) return std::nullopt;
  unpacked.Add(value.size());
  return CheckEncoded(value, packed, depth + 1, unpacked);
}

utils::MaybeError CheckEncoded(std::string_view bytes, const pb::Descriptor* type, int depth,
                               Unpacked& unpacked) {
  if (auto err = CheckDepth(depth)) return err;
  pb::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                              static_cast<int>(bytes.size()));
  return CheckFields(in, bytes, type, depth, 0, unpacked);
}

// Whether a message of the type holds no message at all, an Any's content included: its values
// in a map are each only as deep as the map's level and one.
bool HoldsNoMessages(const pb::Descriptor* type) {
  if (IsAny(type) || type->extension_range_count() > 0) return false;
  for (int i = 0; i < type->field_count(); ++i) {
    if (type->field(i)->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) return false;
  }
  return true;
}

utils::MaybeError CheckMessage(const pb::Message& message, int depth, Unpacked& unpacked) {
  if (auto err = CheckDepth(depth)) return err;
  const pb::Descriptor* d = message.GetDescriptor();
  const pb::Reflection* r = message.GetReflection();
  if (IsAny(d)) {
    std::string url_scratch, value_scratch;
    const std::string& url = r->GetStringReference(message, d->FindFieldByNumber(1), &url_scratch);
    const pb::Descriptor* packed = PackedType(url);
    if (packed == nullptr) return std::nullopt;
    const std::string& value =
        r->GetStringReference(message, d->FindFieldByNumber(2), &value_scratch);
    unpacked.Add(value.size());
    return CheckEncoded(value, packed, depth + 1, unpacked);
  }
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(message, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (!f->is_repeated()) {
      if (auto err = CheckMessage(r->GetMessage(message, f), depth + 1, unpacked)) return err;
      continue;
    }
    if (f->is_map()) {
      const pb::Descriptor* type = f->message_type()->map_value()->message_type();
      if (type == nullptr) continue;
      // The entry lies at the map's level, its value one below. A map is gone through at several
      // times the cost of a list: one whose values hold no message is not.
      if (HoldsNoMessages(type)) {
        if (auto err = CheckDepth(depth + 1)) return err;
        continue;
      }
      if (auto err = VisitMap(message, f, [&](const pb::MapKey&, const pb::MapValueConstRef& v) {
            return CheckMessage(v.GetMessageValue(), depth + 1, unpacked);
          })) {
        return err;
      }
      continue;
    }
    for (int i = 0; i < r->FieldSize(message, f); ++i) {
      const pb::Message& item = r->GetRepeatedMessage(message, f, i);
      if (auto err = CheckMessage(item, LevelOf(item.GetDescriptor(), depth), unpacked)) {
        return err;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

utils::Error NestingTooDeep() {
  return utils::Error::Plain("message nesting exceeds " + std::to_string(kMaxNesting) + " levels");
}

utils::MaybeError CheckDepth(int depth) {
  if (depth > kMaxNesting) return NestingTooDeep();
  return std::nullopt;
}

utils::MaybeError CheckNesting(const pb::Message& message, int depth) {
  const uint64_t size = message.ByteSizeLong();
  Unpacked unpacked{size, std::max<uint64_t>(kMaxUnpackFactor * size, kMinUnpackLimit)};
  if (auto err = CheckMessage(message, depth, unpacked)) return err;
  return unpacked.Check();
}

}  // namespace quarnel::object
