/*
 * Fills a message through protobuf reflection with values computed from `variant`. SampleMessage
 * makes an empty message and hands it to Fill at depth 0; Fill gives well-known types values of
 * their own, and for other types chooses which fields to set and how many items each gets. SetOne
 * writes a single value and, for a sub-message, calls Fill again one level deeper until the depth
 * limit. Text tied to a resource is built from that resource's descriptor and left out when its
 * parser refuses it.
 */
#include "testing/sample_message.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/struct.pb.h>

#include <optional>
#include <string>

#include "runtime/object/message_info.h"
#include "runtime/object/string_backed.h"
#include "runtime/resource/descriptor.h"

namespace vantle::testing {

namespace {

namespace pb = google::protobuf;
namespace qo = quarnel::object;
using CT = pb::FieldDescriptor::CppType;

// Deep enough for every resource of the schemas; lists deeper than kWideDepth hold one item, so
// that the sample stays small.
constexpr int kMaxDepth = 10;
// Compared with <=, so lists at depths 0, 1 and 2 get two items: three nested lists make 2 * 2 * 2
// = 8 innermost items, and from depth 3 on the number stops doubling.
constexpr int kWideDepth = 2;

// A name (or the parent part of a name) of the resource's first pattern, every id "s<variant>".
std::string NameText(const quarnel::resource::Descriptor& d, int variant, bool parent) {
  if (d.patterns().empty()) return "";
  std::string text = parent ? d.patterns()[0].parent_text : d.patterns()[0].text;
  // Each round replaces one placeholder, braces included: with variant 1, "a/{x}/b/{y}" becomes
  // "a/s1/b/{y}" and then "a/s1/b/s1". The replacement holds no brace, so searching again from
  // `open` moves on to the next placeholder.
  for (size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open)) {
    const size_t close = text.find('}', open);
    if (close == std::string::npos) break;
    text.replace(open, close - open + 1, "s" + std::to_string(variant));
  }
  return text;
}

// The canonical text of a string-backed field, or nothing when the resource's parser refuses the
// sample.
std::optional<std::string> StringBackedText(const qo::FieldInfo& info, int variant) {
  const auto* d = quarnel::resource::DescriptorOf(info.string_target);
  if (d == nullptr) return std::nullopt;
  const std::string name_field = d->GetNameDescriptor().field_path;
  std::string candidate;
  switch (info.string_kind) {
    case qo::StringKind::kName:
    case qo::StringKind::kReference:
      candidate = NameText(*d, variant, false);
      break;
    case qo::StringKind::kParentName:
    case qo::StringKind::kParentReference:
      candidate = NameText(*d, variant, true);
      break;
    case qo::StringKind::kFilter:
      candidate = name_field + " = \"" + NameText(*d, variant, false) + "\"";
      break;
    case qo::StringKind::kOrderBy:
      candidate = name_field + (variant % 2 == 0 ? " asc" : " desc");
      break;
    case qo::StringKind::kPageToken:
      candidate = std::string(variant % 2 == 0 ? "l" : "r") + ".e.O." + std::to_string(variant);
      break;
    default:
      return std::nullopt;
  }
  auto canonical = qo::CanonicalStringBacked(info.string_kind, info.string_target, candidate);
  if (!canonical.ok()) return std::nullopt;
  return std::move(canonical).value();
}

void Fill(pb::Message& message, int variant, int depth);

// Well-known messages whose JSON form does not follow their fields, or that need a value of
// their own to survive a round trip; true when `message` was one of them.
bool FillWellKnown(pb::Message& message, int variant) {
  const std::string& type = message.GetDescriptor()->full_name();
  const pb::Reflection* r = message.GetReflection();
  const pb::Descriptor* d = message.GetDescriptor();
  // Only the seconds are set: variant 1 gives 1700000001 for a Timestamp and 6 for a Duration.
  if (type == "google.protobuf.Timestamp" || type == "google.protobuf.Duration") {
    r->SetInt64(&message, d->FindFieldByName("seconds"),
                (type == "google.protobuf.Timestamp" ? 1700000000 : 5) + variant);
    return true;
  }
  // The kind of a Value is a oneof, from which the general walk would choose by `variant`, null,
  // struct and list included; here it is a string whatever the variant.
  if (type == "google.protobuf.Value") {
    r->SetString(&message, d->FindFieldByName("string_value"), "value " + std::to_string(variant));
    return true;
  }
  if (type == "google.protobuf.Struct") {
    auto& s = static_cast<pb::Struct&>(message);
    (*s.mutable_fields())["k" + std::to_string(variant)].set_string_value("v");
    return true;
  }
  // An Any needs its type resolved on both sides; a plain mask needs paths that read back.
  if (type == "google.protobuf.Any") return true;
  // Protobuf JSON writes mask paths in lowerCamelCase, so "a_b1" travels as "aB1" and reads back
  // as "a_b1". Masks marked kFieldMask do not come here: SetOne fills them itself.
  if (type == "google.protobuf.FieldMask") {
    r->AddString(&message, d->FindFieldByName("paths"), "a_b" + std::to_string(variant));
    return true;
  }
  return false;
}

// Sets the field once (adding an item to a list) with a value of `variant`.
void SetOne(pb::Message& message, const pb::FieldDescriptor* f, const qo::FieldInfo* info,
            int variant, int depth) {
  const pb::Reflection* r = message.GetReflection();
  // Reflection has separate calls for repeated and singular fields and aborts when the wrong one
  // is used.
  const bool add = f->is_repeated();
  switch (f->cpp_type()) {
    case CT::CPPTYPE_INT32:
      add ? r->AddInt32(&message, f, 10 + variant) : r->SetInt32(&message, f, 10 + variant);
      break;
    case CT::CPPTYPE_INT64:
      add ? r->AddInt64(&message, f, 1000 + variant) : r->SetInt64(&message, f, 1000 + variant);
      break;
    case CT::CPPTYPE_UINT32:
      add ? r->AddUInt32(&message, f, 20 + variant) : r->SetUInt32(&message, f, 20 + variant);
      break;
    case CT::CPPTYPE_UINT64:
      add ? r->AddUInt64(&message, f, 2000 + variant) : r->SetUInt64(&message, f, 2000 + variant);
      break;
    case CT::CPPTYPE_DOUBLE:
      add ? r->AddDouble(&message, f, 0.5 + variant) : r->SetDouble(&message, f, 0.5 + variant);
      break;
    case CT::CPPTYPE_FLOAT:
      add ? r->AddFloat(&message, f, 0.25f + variant) : r->SetFloat(&message, f, 0.25f + variant);
      break;
    case CT::CPPTYPE_BOOL:
      add ? r->AddBool(&message, f, true) : r->SetBool(&message, f, true);
      break;
    case CT::CPPTYPE_ENUM: {
      // Any value but the first, which the wire and JSON leave out.
      const pb::EnumDescriptor* e = f->enum_type();
      // With four values, variants 0, 1, 2 and 3 pick indexes 1, 2, 3 and 1. An enum with a single
      // value takes index 0, which also avoids a remainder by zero.
      const int index = e->value_count() > 1 ? 1 + variant % (e->value_count() - 1) : 0;
      add ? r->AddEnumValue(&message, f, e->value(index)->number())
          : r->SetEnumValue(&message, f, e->value(index)->number());
      break;
    }
    case CT::CPPTYPE_STRING: {
      std::string text;
      if (info != nullptr && info->string_kind != qo::StringKind::kNone) {
        auto canonical = StringBackedText(*info, variant);
        // Returning before the field is touched leaves a singular field unset and adds no item to
        // a list.
        if (!canonical) return;
        text = *canonical;
      } else if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
        text = std::string("\x01\x02", 2) + static_cast<char>('a' + variant % 26);
      } else {
        text = "text " + std::to_string(variant);
      }
      add ? r->AddString(&message, f, text) : r->SetString(&message, f, text);
      break;
    }
    case CT::CPPTYPE_MESSAGE: {
      // Checked before the sub-message is made, so a type that contains itself ends here without
      // leaving an empty message at the limit.
      if (depth >= kMaxDepth) return;
      pb::Message* sub = add ? r->AddMessage(&message, f) : r->MutableMessage(&message, f);
      if (info != nullptr && info->string_kind == qo::StringKind::kFieldMask) {
        // A typed mask: a path of the message it masks.
        const qo::MessageInfo* target = qo::FindMessageInfo(info->string_target);
        // Variant 4 on a target of 3 fields names field 1. Where the target is not found or has no
        // fields, the mask is present but empty.
        if (target != nullptr && target->field_count > 0) {
          sub->GetReflection()->AddString(sub, sub->GetDescriptor()->FindFieldByName("paths"),
                                          target->field(variant % target->field_count).proto_name);
        }
        break;
      }
      Fill(*sub, variant, depth + 1);
      break;
    }
  }
}

void Fill(pb::Message& message, int variant, int depth) {
  if (FillWellKnown(message, variant)) return;
  const pb::Descriptor* d = message.GetDescriptor();
  const qo::MessageInfo* info = qo::FindMessageInfo(d);
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    const qo::FieldInfo* fi =
        info != nullptr && i < info->field_count ? &info->field(f->index()) : nullptr;
    // real_containing_oneof passes over the one-member oneofs that proto3 makes for `optional`, so
    // those fields are set like plain ones. In a oneof of three, variant 4 sets member 1 alone;
    // setting another after it would clear it.
    if (const pb::OneofDescriptor* oneof = f->real_containing_oneof()) {
      if (oneof->field(variant % oneof->field_count()) != f) continue;
    }
    if (f->is_map()) {
      if (depth >= kMaxDepth) continue;
      pb::Message* entry = message.GetReflection()->AddMessage(&message, f);
      const pb::FieldDescriptor* key = f->message_type()->map_key();
      const pb::Reflection* er = entry->GetReflection();
      switch (key->cpp_type()) {
        case CT::CPPTYPE_STRING:
          er->SetString(entry, key, "k" + std::to_string(variant));
          break;
        case CT::CPPTYPE_BOOL:
          er->SetBool(entry, key, true);
          break;
        default:
          SetOne(*entry, key, nullptr, variant, depth + 1);
      }
      // `fi` describes the map field, so it goes to the value and the key gets none. A message
      // value is filled at depth + 2, and a value that SetOne leaves out still leaves the entry
      // with its key.
      SetOne(*entry, f->message_type()->map_value(), fi, variant, depth + 1);
      continue;
    }
    const int items = !f->is_repeated() ? 1 : depth <= kWideDepth ? 2 : 1;
    // Items take consecutive variants: variant 3 gives items of 3 and 4, and the messages nested
    // in each follow its number.
    for (int item = 0; item < items; ++item) SetOne(message, f, fi, variant + item, depth);
  }
}

}  // namespace

// `type` must be compiled into the program, as the generated factory has no prototype for others,
// and `variant` must not be negative, since its remainders serve as indexes.
std::unique_ptr<pb::Message> SampleMessage(const pb::Descriptor& type, int variant) {
  std::unique_ptr<pb::Message> message(
      pb::MessageFactory::generated_factory()->GetPrototype(&type)->New());
  Fill(*message, variant, 0);
  return message;
}

}  // namespace vantle::testing
