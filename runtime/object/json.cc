#include "runtime/object/json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/time_util.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "runtime/object/map_entries.h"
#include "runtime/object/message_info.h"
#include "runtime/object/nesting.h"
#include "runtime/utils/text.h"

namespace quarnel::object {

namespace pb = google::protobuf;

namespace {

std::string FloatText(double d, bool single) {
  if (std::isnan(d)) return "\"NaN\"";
  if (std::isinf(d)) return d > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  return utils::ShortestNumberText(d, single);
}

// Appends `text` as a JSON string. Runs of characters that stand as they are, almost all of a
// text, are copied whole.
void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    size_t plain = i;
    while (plain < text.size()) {
      const auto c = static_cast<unsigned char>(text[plain]);
      if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') break;
      ++plain;
    }
    out.append(text.data() + i, plain - i);
    i = plain;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      ++i;
      continue;
    }
    // Copy a valid UTF-8 sequence; replace a byte that does not start one.
    const auto [rune, width] = utils::DecodeRune(text.substr(i));
    if (rune >= 0) {
      out.append(text.substr(i, width));
    } else {
      out += "\xef\xbf\xbd";
    }
    i += width;
  }
  out.push_back('"');
}

// Appends protobuf's JSON text of a message. A byte of its text that is not UTF-8 becomes U+FFFD,
// as in the strings this writer writes itself; an Any that holds such bytes is not handed to
// protobuf's writer at all (WrittenFaithfully). Outside its strings the text is ASCII.
utils::MaybeError AppendProtobufJson(const pb::Message& m, std::string& out) {
  std::string text;
  auto status = pb::util::MessageToJsonString(m, &text);
  if (!status.ok()) return utils::Error::Plain(std::string(status.message()));
  std::string_view rest = text;
  for (size_t bad = utils::InvalidUtf8At(rest); bad != std::string_view::npos;
       bad = utils::InvalidUtf8At(rest)) {
    out.append(rest.substr(0, bad));
    out += "\xef\xbf\xbd";
    rest.remove_prefix(bad + 1);
  }
  out.append(rest);
  return std::nullopt;
}

// Timestamps are in the metadata of every resource, and the general converter of well-known types
// costs more than all the rest of a resource's JSON; a timestamp in the range that converter
// accepts is written here, in the text it gives. False for one out of range, which the converter
// refuses with its own error.
bool WriteTimestamp(const pb::Message& m, std::string& out) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  const pb::FieldDescriptor* seconds = d->FindFieldByNumber(1);
  const pb::FieldDescriptor* nanos = d->FindFieldByNumber(2);
  if (seconds == nullptr || nanos == nullptr) return false;
  pb::Timestamp t;
  t.set_seconds(r->GetInt64(m, seconds));
  t.set_nanos(r->GetInt32(m, nanos));
  if (t.seconds() < pb::util::TimeUtil::kTimestampMinSeconds ||
      t.seconds() > pb::util::TimeUtil::kTimestampMaxSeconds || t.nanos() < 0 ||
      t.nanos() > 999'999'999) {
    return false;
  }
  out.push_back('"');
  out += pb::util::TimeUtil::ToString(t);
  out.push_back('"');
  return true;
}

// Whether a Duration's seconds are positive and its nanos negative: protobuf's writer, which
// refuses the other mix of signs, writes this one as a wrong value (1 s and -1 ns as
// "1.294967295s").
bool PositiveSecondsNegativeNanos(const pb::Message& m) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  return r->GetInt64(m, d->FindFieldByNumber(1)) > 0 && r->GetInt32(m, d->FindFieldByNumber(2)) < 0;
}

bool WrittenFaithfully(const pb::Message& m);

// Whether protobuf's writer writes every key and value of a map as it is.
bool MapWrittenFaithfully(const pb::Message& m, const pb::FieldDescriptor* f) {
  const pb::FieldDescriptor* key = f->message_type()->map_key();
  const pb::FieldDescriptor* value = f->message_type()->map_value();
  const auto utf8 = [](const std::string& s) {
    return utils::InvalidUtf8At(s) == std::string::npos;
  };
  // The walk ends at the first key or value that is not: the visit returns a verdict there.
  return !VisitMap(
      m, f, [&](const pb::MapKey& k, const pb::MapValueConstRef& v) -> std::optional<bool> {
        if (key->type() == pb::FieldDescriptor::TYPE_STRING && !utf8(k.GetStringValue())) {
          return false;
        }
        if (value->type() == pb::FieldDescriptor::TYPE_STRING && !utf8(v.GetStringValue())) {
          return false;
        }
        if (value->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE &&
            !WrittenFaithfully(v.GetMessageValue())) {
          return false;
        }
        return std::nullopt;
      });
}

// Whether protobuf's writer writes what a message holds as it is: every string in it UTF-8, every
// Duration in it of one sign, and the bytes of every Any in it decoding as the type they name. That
// writer drops a byte that is not UTF-8, at times with the character after it ("a\xe2\x82\"x"
// becomes "ax", and two keys of a Struct can come out as one), and follows an Any's bytes without
// decoding them.
bool WrittenFaithfully(const pb::Message& m) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  if (d->full_name() == "google.protobuf.Duration") return !PositiveSecondsNegativeNanos(m);
  if (d->full_name() == "google.protobuf.Any") {
    std::string url_scratch, value_scratch;
    const std::string& url = r->GetStringReference(m, d->FindFieldByNumber(1), &url_scratch);
    const std::string& value = r->GetStringReference(m, d->FindFieldByNumber(2), &value_scratch);
    if (utils::InvalidUtf8At(url) != std::string::npos) return false;
    const size_t slash = url.rfind('/');
    const pb::Descriptor* packed =
        slash == std::string::npos ? nullptr : FindDescriptor(url.substr(slash + 1));
    // An Any of a type protobuf's writer does not know, it refuses.
    if (packed == nullptr) return true;
    std::unique_ptr<pb::Message> inner(
        pb::MessageFactory::generated_factory()->GetPrototype(packed)->New());
    return inner->ParseFromString(value) && WrittenFaithfully(*inner);
  }
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    if (f->is_map()) {
      if (!MapWrittenFaithfully(m, f)) return false;
      continue;
    }
    const int count = f->is_repeated() ? r->FieldSize(m, f) : 1;
    for (int i = 0; i < count; ++i) {
      if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
        std::string scratch;
        const std::string& text = f->is_repeated()
                                      ? r->GetRepeatedStringReference(m, f, i, &scratch)
                                      : r->GetStringReference(m, f, &scratch);
        if (utils::InvalidUtf8At(text) != std::string::npos) return false;
      } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE &&
                 !WrittenFaithfully(f->is_repeated() ? r->GetRepeatedMessage(m, f, i)
                                                     : r->GetMessage(m, f))) {
        return false;
      }
    }
  }
  return true;
}

utils::MaybeError Write(const pb::Message& m, std::string& out, int depth);

// Reads the value of a singular field, or of element `index` of a list (-1: singular).
struct FieldReader {
  const pb::Message& m;
  const pb::FieldDescriptor* f;
  int index;

  const pb::Reflection* r() const { return m.GetReflection(); }
  bool rep() const { return index >= 0; }
  bool Bool() const { return rep() ? r()->GetRepeatedBool(m, f, index) : r()->GetBool(m, f); }
  int32_t Int32() const { return rep() ? r()->GetRepeatedInt32(m, f, index) : r()->GetInt32(m, f); }
  uint32_t UInt32() const {
    return rep() ? r()->GetRepeatedUInt32(m, f, index) : r()->GetUInt32(m, f);
  }
  int64_t Int64() const { return rep() ? r()->GetRepeatedInt64(m, f, index) : r()->GetInt64(m, f); }
  uint64_t UInt64() const {
    return rep() ? r()->GetRepeatedUInt64(m, f, index) : r()->GetUInt64(m, f);
  }
  float Float() const { return rep() ? r()->GetRepeatedFloat(m, f, index) : r()->GetFloat(m, f); }
  double Double() const {
    return rep() ? r()->GetRepeatedDouble(m, f, index) : r()->GetDouble(m, f);
  }
  const std::string& String(std::string& scratch) const {
    return rep() ? r()->GetRepeatedStringReference(m, f, index, &scratch)
                 : r()->GetStringReference(m, f, &scratch);
  }
  int Enum() const {
    return rep() ? r()->GetRepeatedEnumValue(m, f, index) : r()->GetEnumValue(m, f);
  }
  const pb::Message& Message() const {
    return rep() ? r()->GetRepeatedMessage(m, f, index) : r()->GetMessage(m, f);
  }
};

// Reads a map's value as it lies in the map.
struct MapValueReader {
  const pb::MapValueConstRef& v;

  bool Bool() const { return v.GetBoolValue(); }
  int32_t Int32() const { return v.GetInt32Value(); }
  uint32_t UInt32() const { return v.GetUInt32Value(); }
  int64_t Int64() const { return v.GetInt64Value(); }
  uint64_t UInt64() const { return v.GetUInt64Value(); }
  float Float() const { return v.GetFloatValue(); }
  double Double() const { return v.GetDoubleValue(); }
  const std::string& String(std::string&) const { return v.GetStringValue(); }
  int Enum() const { return v.GetEnumValue(); }
  const pb::Message& Message() const { return v.GetMessageValue(); }
};

// Writes one value of field `f`, which `read` reads.
template <typename Reader>
utils::MaybeError WriteSingular(const pb::FieldDescriptor* f, const Reader& read, std::string& out,
                                int depth) {
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      out += read.Bool() ? "true" : "false";
      break;
    case pb::FieldDescriptor::CPPTYPE_INT32:
      out += std::to_string(read.Int32());
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      out += std::to_string(read.UInt32());
      break;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      out += "\"" + std::to_string(read.Int64()) + "\"";
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      out += "\"" + std::to_string(read.UInt64()) + "\"";
      break;
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      out += FloatText(read.Float(), true);
      break;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      out += FloatText(read.Double(), false);
      break;
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s = read.String(scratch);
      if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
        out += "\"" + utils::Base64Encode(s) + "\"";
      } else {
        AppendJsonString(out, s);
      }
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      const int n = read.Enum();
      if (f->enum_type()->full_name() == "google.protobuf.NullValue") {
        out += "null";
      } else if (const auto* v = f->enum_type()->FindValueByNumber(n)) {
        AppendJsonString(out, v->name());
      } else {
        out += std::to_string(n);
      }
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      return Write(read.Message(), out, depth + 1);
  }
  return std::nullopt;
}

utils::MaybeError WriteSingular(const pb::Message& m, const pb::FieldDescriptor* f, int index,
                                std::string& out, int depth) {
  return WriteSingular(f, FieldReader{m, f, index}, out, depth);
}

// A map as a JSON object, its keys sorted.
utils::MaybeError WriteMap(const pb::Message& m, const pb::FieldDescriptor* f, std::string& out,
                           int depth) {
  std::vector<std::pair<std::string, pb::MapValueConstRef>> entries;
  entries.reserve(MapSize(m, f));
  VisitMap(m, f, [&](const pb::MapKey& key, const pb::MapValueConstRef& value) {
    entries.emplace_back(MapKeyText(key), value);
    return utils::MaybeError();
  });
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  const pb::FieldDescriptor* value = f->message_type()->map_value();
  out.push_back('{');
  for (size_t k = 0; k < entries.size(); ++k) {
    if (k > 0) out.push_back(',');
    AppendJsonString(out, entries[k].first);
    out.push_back(':');
    if (auto err = WriteSingular(value, MapValueReader{entries[k].second}, out, depth)) return err;
  }
  out.push_back('}');
  return std::nullopt;
}

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Whether the text is names joined by dots, each a letter or "_" followed by letters, digits and
// "_".
bool IsDottedName(std::string_view text) {
  for (std::string_view piece : utils::Split(text, '.')) {
    if (piece.empty() || !IsNameStart(piece[0])) return false;
    for (char c : piece) {
      if (!IsNameStart(c) && !(c >= '0' && c <= '9')) return false;
    }
  }
  return true;
}

// The snake_case form of a lowerCamel text: each capital becomes "_" and its small letter.
std::string SnakeCase(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The lowerCamel form of a mask path: each "_" dropped and a small letter after it raised.
std::string CamelCase(std::string_view path) {
  std::string out;
  bool after_underscore = false;
  for (char c : path) {
    if (c != '_') {
      out.push_back(after_underscore && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A')
                                                             : c);
    }
    after_underscore = c == '_';
  }
  return out;
}

utils::Error MaskPathError(std::string_view what, std::string_view path) {
  return utils::Error::Plain("google.protobuf.FieldMask.paths contains " + std::string(what) +
                             utils::GoQuote(path));
}

// The JSON form of a field mask: its paths in lowerCamel joined by ",". A path that is no dotted
// name, or that would read back as another one (a capital letter, an underscore not followed by a
// small letter), is refused.
utils::MaybeError WriteFieldMask(const pb::Message& m, std::string& out) {
  const pb::FieldDescriptor* paths = m.GetDescriptor()->FindFieldByNumber(1);
  const pb::Reflection* r = m.GetReflection();
  std::string joined;
  for (int i = 0; i < r->FieldSize(m, paths); ++i) {
    const std::string path = r->GetRepeatedString(m, paths, i);
    if (!IsDottedName(path)) return MaskPathError("invalid path: ", path);
    const std::string camel = CamelCase(path);
    if (SnakeCase(camel) != path) return MaskPathError("irreversible value ", path);
    joined += (i > 0 ? "," : "") + camel;
  }
  out += JsonString(joined);
  return std::nullopt;
}

// The members of a message of the schemas, without the braces; `first` is false when a member was
// written before them.
utils::MaybeError WriteMembers(const pb::Message& m, std::string& out, int depth, bool first) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->is_repeated() ? r->FieldSize(m, f) == 0 : !r->HasField(m, f)) continue;
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, f->json_name());
    out.push_back(':');
    if (f->is_map()) {
      if (auto err = WriteMap(m, f, out, depth)) return err;
    } else if (f->is_repeated()) {
      out.push_back('[');
      for (int k = 0; k < r->FieldSize(m, f); ++k) {
        if (k > 0) out.push_back(',');
        if (auto err = WriteSingular(m, f, k, out, depth)) return err;
      }
      out.push_back(']');
    } else if (auto err = WriteSingular(m, f, -1, out, depth)) {
      return err;
    }
  }
  return std::nullopt;
}

// An Any. Servers pack types this program has no schema of (the logs of the audit service hold
// whatever the audited services exchanged), and the standard form cannot write those at all; so a
// type that is not known, or whose bytes do not decode as it, is written as its type URL and its
// bytes in base64 ({"@type": url, "value": base64}), and the output goes on. A well-known type
// keeps the standard form; a type of the schemas is written like any other message of them.
utils::MaybeError WriteAny(const pb::Message& m, std::string& out, int depth) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  std::string url_scratch, value_scratch;
  const std::string& url = r->GetStringReference(m, d->FindFieldByNumber(1), &url_scratch);
  const std::string& value = r->GetStringReference(m, d->FindFieldByNumber(2), &value_scratch);
  if (url.empty() && value.empty()) {
    out += "{}";
    return std::nullopt;
  }
  const size_t slash = url.rfind('/');
  const std::string type = slash == std::string::npos ? "" : url.substr(slash + 1);
  if (type.rfind("google.protobuf.", 0) == 0) {
    // Protobuf's writer follows an Any in an Any without a bound: MessageToJson has checked the
    // whole message before writing any of it. What that writer would write wrongly (a Duration
    // of two signs, text that is not UTF-8) is written as its bytes, as what it refuses.
    std::string text;
    if (WrittenFaithfully(m) && !AppendProtobufJson(m, text)) {
      out += text;
      return std::nullopt;
    }
  } else if (const pb::Descriptor* packed = type.empty() ? nullptr : FindDescriptor(type)) {
    if (auto err = CheckDepth(depth + 1)) return err;
    std::unique_ptr<pb::Message> inner(
        pb::MessageFactory::generated_factory()->GetPrototype(packed)->New());
    if (inner->ParseFromString(value)) {
      out += "{\"@type\":" + JsonString(url);
      if (auto err = WriteMembers(*inner, out, depth + 1, false)) return err;
      out.push_back('}');
      return std::nullopt;
    }
  }
  out += "{\"@type\":" + JsonString(url) + ",\"value\":\"" + utils::Base64Encode(value) + "\"}";
  return std::nullopt;
}

utils::MaybeError Write(const pb::Message& m, std::string& out, int depth) {
  if (auto err = CheckDepth(depth)) return err;
  const pb::Descriptor* d = m.GetDescriptor();
  if (IsWellKnownType(d)) {
    if (d->full_name() == "google.protobuf.FieldMask") return WriteFieldMask(m, out);
    if (d->full_name() == "google.protobuf.Any") return WriteAny(m, out, depth);
    if (d->full_name() == "google.protobuf.Timestamp" && WriteTimestamp(m, out)) {
      return std::nullopt;
    }
    if (d->full_name() == "google.protobuf.Duration" && PositiveSecondsNegativeNanos(m)) {
      return utils::Error::Plain("Duration nanos is negative, but seconds is positive for field: ");
    }
    return AppendProtobufJson(m, out);
  }
  out.push_back('{');
  if (auto err = WriteMembers(m, out, depth, true)) return err;
  out.push_back('}');
  return std::nullopt;
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

size_t JsonStringSize(std::string_view text) {
  size_t size = 2;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const auto [rune, width] = utils::DecodeRune(text.substr(i));
      size += rune >= 0 ? width : 3;
      i += width;
      continue;
    }
    if (c >= 0x20 && c != 0x7f && c != '"' && c != '\\') {
      size += 1;
    } else if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' ||
               c == '\t') {
      size += 2;
    } else {
      size += 6;
    }
    ++i;
  }
  return size;
}

utils::MaybeError CheckMaskPathsJson(std::string_view text) {
  text = utils::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  for (std::string_view piece : utils::Split(text, ',')) {
    if (piece.find('_') != std::string_view::npos || !IsDottedName(SnakeCase(piece))) {
      return MaskPathError("invalid path: ", piece);
    }
  }
  return std::nullopt;
}

utils::Result<std::string> MessageToJson(const pb::Message& message, int depth) {
  // The writer unpacks each Any it meets, keeping a copy of its content at every level: what the
  // message's Anys unpack to is bounded before anything is written.
  if (auto err = CheckNesting(message, depth)) return *err;
  std::string out;
  if (auto err = Write(message, out, depth)) return *err;
  return out;
}

}  // namespace quarnel::object
