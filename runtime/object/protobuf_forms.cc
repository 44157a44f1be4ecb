#include "runtime/object/protobuf_forms.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/type.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/util/time_util.h>
#include <google/protobuf/util/type_resolver.h>
#include <google/protobuf/util/type_resolver_util.h>
#include <google/protobuf/wrappers.pb.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "runtime/object/json.h"
#include "runtime/object/json_slot.h"
#include "runtime/object/map_entries.h"
#include "runtime/object/message_info.h"
#include "runtime/object/nesting.h"
#include "runtime/utils/fatal.h"
#include "runtime/utils/json_reader.h"

namespace quarnel::object {

namespace pb = google::protobuf;
using nlohmann::json;

namespace {

constexpr char kTypeUrlPrefix[] = "type.googleapis.com";

// The types protobuf's reader meets, from the generated pool. The type an Any names but the
// program has no schema of reads as a message of one bytes field "value", the form the JSON
// writer gives such an Any; Unwrap then takes those bytes out as the Any's own.
class AnyTolerantResolver : public pb::util::TypeResolver {
 public:
  AnyTolerantResolver()
      : pool_(pb::util::NewTypeResolverForDescriptorPool(kTypeUrlPrefix,
                                                         pb::DescriptorPool::generated_pool())) {}

  pb::util::Status ResolveMessageType(const std::string& type_url, pb::Type* type) override {
    if (const pb::Descriptor* d = PackedType(type_url)) {
      return pool_->ResolveMessageType(std::string(kTypeUrlPrefix) + "/" + d->full_name(), type);
    }
    type->Clear();
    type->set_name(type_url.substr(type_url.rfind('/') + 1));
    pb::Field* value = type->add_fields();
    value->set_kind(pb::Field::TYPE_BYTES);
    value->set_cardinality(pb::Field::CARDINALITY_OPTIONAL);
    value->set_number(pb::BytesValue::kValueFieldNumber);
    value->set_name("value");
    value->set_json_name("value");
    return pb::util::Status();
  }

  pb::util::Status ResolveEnumType(const std::string& type_url, pb::Enum* type) override {
    return pool_->ResolveEnumType(type_url, type);
  }

 private:
  std::unique_ptr<pb::util::TypeResolver> pool_;
};

// Gives every Any of an unknown type in `m` the bytes that the resolver's stand-in holds;
// whether anything changed.
bool Unwrap(pb::Message& m);

bool UnwrapAny(pb::Message& any) {
  const pb::Reflection* r = any.GetReflection();
  const pb::FieldDescriptor* url_field = any.GetDescriptor()->FindFieldByNumber(1);
  const pb::FieldDescriptor* value_field = any.GetDescriptor()->FindFieldByNumber(2);
  const std::string url = r->GetString(any, url_field);
  if (url.empty()) return false;
  const pb::Descriptor* packed = PackedType(url);
  if (packed == nullptr) {
    pb::BytesValue stand_in;
    if (!stand_in.ParseFromString(r->GetString(any, value_field))) return false;
    r->SetString(&any, value_field, stand_in.value());
    return true;
  }
  if (IsWellKnownType(packed) || !PrepareForAny(packed)) return false;
  std::unique_ptr<pb::Message> inner(
      pb::MessageFactory::generated_factory()->GetPrototype(packed)->New());
  if (!inner->ParseFromString(r->GetString(any, value_field)) || !Unwrap(*inner)) return false;
  r->SetString(&any, value_field, inner->SerializeAsString());
  return true;
}

bool Unwrap(pb::Message& m) {
  if (m.GetDescriptor()->full_name() == "google.protobuf.Any") return UnwrapAny(m);
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  bool changed = false;
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->message_type() == nullptr) continue;
    if (f->is_map()) {
      if (!PrepareForAny(f->message_type()->map_value()->message_type())) continue;
      VisitMutableMap(m, f, [&changed](const pb::MapKey&, pb::MapValueRef& value) {
        changed |= Unwrap(*value.MutableMessageValue());
        return utils::MaybeError();
      });
    } else if (!PrepareForAny(f->message_type())) {
      continue;
    } else if (f->is_repeated()) {
      for (int k = 0; k < r->FieldSize(m, f); ++k) {
        changed |= Unwrap(*r->MutableRepeatedMessage(&m, f, k));
      }
    } else if (r->HasField(m, f)) {
      changed |= Unwrap(*r->MutableMessage(&m, f));
    }
  }
  return changed;
}

size_t FractionDigits(std::string_view text) {
  const size_t t = text.find_first_of("Tt");
  const size_t dot = t == std::string_view::npos ? t : text.find('.', t);
  if (dot == std::string_view::npos) return 0;
  size_t n = 0;
  while (dot + 1 + n < text.size() && text[dot + 1 + n] >= '0' && text[dot + 1 + n] <= '9') ++n;
  return n;
}

// Protobuf's reader keeps what the JSON form does not allow: a timestamp with more fraction digits
// than nanoseconds hold (cut to nine), a field mask whose pieces are not named in lowerCamel
// (snake_case pieces included), a list given as one item, a list in a list (flattened), a null
// item (dropped). The document is walked with its schema to refuse the first of them.
// The JSON document of a text, as nlohmann's reader makes it but for the numbers it would hold as
// doubles, which are kept as their text (see NumberText); none when the text is no JSON or nests
// deeper than JSON may.
class KeepNumberTexts : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  explicit KeepNumberTexts(json& root) : json_sax_dom_parser(root, false) {}
  bool number_float(double, const std::string& text) {
    json::binary_t bytes(std::vector<std::uint8_t>(text.begin(), text.end()));
    return json_sax_dom_parser::binary(bytes);
  }
  bool start_object(std::size_t size) {
    return ++depth_ <= utils::kMaxJsonDepth && json_sax_dom_parser::start_object(size);
  }
  bool start_array(std::size_t size) {
    return ++depth_ <= utils::kMaxJsonDepth && json_sax_dom_parser::start_array(size);
  }
  bool end_object() { return --depth_, json_sax_dom_parser::end_object(); }
  bool end_array() { return --depth_, json_sax_dom_parser::end_array(); }

 private:
  int depth_ = 0;
};

std::optional<json> ReadKeepingNumberTexts(std::string_view text) {
  json doc;
  KeepNumberTexts reader(doc);
  if (!json::sax_parse(text.data(), text.data() + text.size(), &reader) || reader.is_errored()) {
    return std::nullopt;
  }
  return doc;
}

// A number written as a fraction or with an exponent, or past 64 bits, that ReadKeepingNumberTexts
// keeps as its text: binary data, which no JSON text makes otherwise.
std::string NumberText(const json& j) {
  const json::binary_t& bytes = j.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

// The JSON text of a value ReadKeepingNumberTexts made, its numbers as written.
std::string Dump(const json& j) {
  if (j.is_binary()) return NumberText(j);
  if (!j.is_structured()) return j.dump();
  std::string out(1, j.is_object() ? '{' : '[');
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it != j.begin()) out += ',';
    if (j.is_object()) out += json(it.key()).dump() + ':';
    out += Dump(*it);
  }
  return out + (j.is_object() ? '}' : ']');
}

// Whether a JSON number's text, as written, is the whole number `value` (the double it reads as)
// holds exactly. Protobuf's reader takes a number written as a fraction or with an exponent for an
// integer field through a double, and takes that double when it is whole: a number it does not
// hold exactly would be sent as another (-9223372036854775809 as -9223372036854775808,
// 1.00000000000000001 as 1).
bool HeldExactly(std::string_view text, double value) {
  if (!std::isfinite(value)) return false;
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  // The exponent saturates far beyond the length of any text, whose fraction digits it may offset.
  long long exponent = 0;
  if (const size_t e = text.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view power = text.substr(e + 1);
    const bool negative = !power.empty() && power[0] == '-';
    if (!power.empty() && (power[0] == '-' || power[0] == '+')) power.remove_prefix(1);
    for (const char c : power) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000'000LL);
    if (negative) exponent = -exponent;
    text = text.substr(0, e);
  }
  std::string digits(text);
  if (const size_t point = digits.find('.'); point != std::string::npos) {
    exponent -= static_cast<long long>(digits.size() - point - 1);
    digits.erase(point, 1);
  }
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty()) return value == 0;
  // The number is digits × 10^exponent: whole when every digit past the point is a zero.
  if (exponent < 0) {
    const auto cut = static_cast<size_t>(-exponent);
    if (cut >= digits.size()) return false;
    if (digits.find_first_not_of('0', digits.size() - cut) != std::string::npos) return false;
    digits.resize(digits.size() - cut);
    exponent = 0;
  }
  // No double has more than 309 digits before its point.
  if (digits.size() + static_cast<size_t>(exponent) > 309) return false;
  digits.append(static_cast<size_t>(exponent), '0');
  // A whole double's shortest text in fixed notation is its exact value.
  char held[400];
  const auto written =
      std::to_chars(held, held + sizeof held, std::fabs(value), std::chars_format::fixed);
  return written.ec == std::errc() && std::string_view(held, written.ptr - held) == digits;
}

// Whether a timestamp lies within the years 1 to 9999, its nanos within a second.
bool InTimestampRange(int64_t seconds, int64_t nanos) {
  return seconds >= pb::util::TimeUtil::kTimestampMinSeconds &&
         seconds <= pb::util::TimeUtil::kTimestampMaxSeconds && nanos >= 0 && nanos <= 999'999'999;
}

// The whole number a member of an object holds, as a JSON number or in a string as protobuf's
// reader takes 64-bit integers; none when it holds something else, which that reader judges.
std::optional<int64_t> IntegerMember(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_binary()) {
    // A number written as a fraction or with an exponent: protobuf's reader takes it when its
    // double is whole. One that double would change counts as out of range, to be refused.
    const std::string text = NumberText(*it);
    const double value = std::strtod(text.c_str(), nullptr);
    if (value != std::trunc(value)) return std::nullopt;
    if (!HeldExactly(text, value)) return INT64_MAX;
    return value >= 9.2e18 ? INT64_MAX : value <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(value);
  }
  if (it->is_string()) {
    std::string_view text = it->get_ref<const std::string&>();
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size()) return value;
  }
  return std::nullopt;
}

// The instant an RFC 3339 text names, as protobuf's parser reads it; none where it reads none, and
// none, with `outside` set, for one outside the years 1 to 9999. That parser checks the range
// before it applies the offset, and then stops the program on a failed check
// ("0001-01-01T00:00:00+01:00"): the offset is taken off here first.
std::optional<pb::Timestamp> ParseRfc3339(std::string_view text, bool& outside) {
  outside = false;
  const size_t time = text.find('T');
  if (time == std::string_view::npos) return std::nullopt;
  // The offset, as protobuf's parser reads it: a sign after the time, then hours and minutes of
  // one or two digits each, apart by ":". The rest goes to that parser with "Z" in its place.
  std::string utc(text);
  int64_t offset = 0;
  if (const size_t sign = text.find_first_of("+-", time); sign != std::string_view::npos) {
    const std::string_view zone = text.substr(sign + 1);
    const auto number = [](std::string_view digits, int most) {
      int value = 0;
      if (digits.empty() || digits.size() > 2) return -1;
      for (const char c : digits) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
      }
      return value <= most ? value : -1;
    };
    const size_t colon = zone.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const int hours = number(zone.substr(0, colon), 23);
    const int minutes = number(zone.substr(colon + 1), 59);
    if (hours < 0 || minutes < 0) return std::nullopt;
    offset = (hours * 60 + minutes) * 60 * (text[sign] == '-' ? -1 : 1);
    utc = std::string(text.substr(0, sign)) + "Z";
  }
  pb::Timestamp t;
  if (!pb::util::TimeUtil::FromString(utc, &t)) return std::nullopt;
  const int64_t seconds = t.seconds() - offset;
  if (!InTimestampRange(seconds, t.nanos())) {
    outside = true;
    return std::nullopt;
  }
  t.set_seconds(seconds);
  return t;
}

utils::MaybeError CheckForms(const json& j, const JsonSlot& slot) {
  if (slot.IsTimestamp()) {
    // Protobuf's reader checks the range of a timestamp's text before its offset applies
    // ("0001-01-01T00:00:00+01:00" is an hour before the first instant), and takes seconds and
    // nanos given as an object as they are.
    if (j.is_string()) {
      const std::string& text = j.get_ref<const std::string&>();
      bool outside = false;
      // Protobuf's reader reads the text only up to a NUL.
      if (FractionDigits(text) > 9 || text.find('\0') != std::string::npos ||
          (!ParseRfc3339(text, outside) && outside)) {
        return slot.InvalidValue(j.dump());
      }
    } else if (j.is_object()) {
      const auto seconds = IntegerMember(j, "seconds"), nanos = IntegerMember(j, "nanos");
      if ((seconds || nanos) && !InTimestampRange(seconds.value_or(0), nanos.value_or(0))) {
        return slot.InvalidValue(Dump(j));
      }
    }
    return std::nullopt;
  }
  if (slot.IsFieldMask()) {
    return j.is_string() ? CheckMaskPathsJson(j.get_ref<const std::string&>()) : std::nullopt;
  }
  if (slot.unknown()) return std::nullopt;
  if (slot.IsList() && !j.is_array() && !j.is_null()) return slot.InvalidValue(Dump(j));
  if (j.is_binary()) {
    const std::string text = NumberText(j);
    // A number that is no whole number as a double protobuf's reader refuses itself. A wrapper's
    // value is named as that reader names it, by its member "value".
    const double value = std::strtod(text.c_str(), nullptr);
    if (slot.IsInteger() && value == std::trunc(value) && !HeldExactly(text, value)) {
      return (slot.IsWrapper() ? slot.Member("value", nullptr) : slot).InvalidValue(text);
    }
    return std::nullopt;
  }
  if (j.is_object()) {
    const pb::Descriptor* packed = nullptr;
    if (slot.IsAny()) {
      auto url = j.find("@type");
      if (url == j.end() || !url->is_string()) return std::nullopt;
      packed = PackedType(url->get_ref<const std::string&>());
    }
    for (const auto& [key, member] : j.items()) {
      if (auto err = CheckForms(member, slot.Member(key, packed))) return err;
    }
  } else if (j.is_array()) {
    for (size_t i = 0; i < j.size(); ++i) {
      const JsonSlot item = slot.Element(i);
      if (slot.IsList() &&
          ((j[i].is_null() && !item.HoldsNull()) || (j[i].is_array() && !item.HoldsArray()))) {
        return item.InvalidValue(Dump(j[i]));
      }
      if (auto err = CheckForms(j[i], item)) return err;
    }
  }
  return std::nullopt;
}

// Protobuf's text form on one line, as its short debug text makes it, strings as UTF-8 text or
// with every byte outside ASCII escaped.
std::string OneLine(const pb::Message& message, bool utf8, bool expand_any) {
  pb::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(utf8);
  printer.SetExpandAny(expand_any);
  std::string text;
  printer.PrintToString(message, &text);
  // The single-line form ends in a blank.
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

void LogHandler(pb::LogLevel level, const char*, int, const std::string& message) {
  if (level == pb::LOGLEVEL_FATAL) utils::Fatal(message);
}

}  // namespace

std::string DeterministicBytes(const pb::Message& message) {
  std::string bytes;
  pb::io::StringOutputStream stream(&bytes);
  pb::io::CodedOutputStream out(&stream);
  out.SetSerializationDeterministic(true);
  message.SerializeToCodedStream(&out);
  out.Trim();
  return bytes;
}

utils::MaybeError ReadProtobufJson(std::string_view text, pb::Message& message) {
  const bool holds_any = PrepareForAny(message.GetDescriptor());
  // Only a text that reads as JSON can hold what protobuf's reader would keep; protobuf's reader
  // reports the rest.
  if (auto doc = ReadKeepingNumberTexts(text)) {
    if (auto err = CheckForms(*doc, JsonSlot::Top(message.GetDescriptor()))) return err;
  }
  if (!holds_any) {
    const auto status = pb::util::JsonStringToMessage(text, &message);
    if (!status.ok()) return utils::Error::Plain(std::string(status.message()));
    return std::nullopt;
  }
  static AnyTolerantResolver* resolver = new AnyTolerantResolver();
  std::string bytes;
  const auto status = pb::util::JsonToBinaryString(
      resolver, std::string(kTypeUrlPrefix) + "/" + message.GetDescriptor()->full_name(),
      pb::StringPiece(text.data(), text.size()), &bytes, pb::util::JsonParseOptions());
  if (!status.ok()) return utils::Error::Plain(std::string(status.message()));
  if (!message.ParseFromString(bytes)) {
    return utils::Error::Plain("JSON transcoder produced invalid protobuf output.");
  }
  Unwrap(message);
  return std::nullopt;
}

bool MessagesEqual(const pb::Message* a, const pb::Message* b) {
  if (a == nullptr || b == nullptr) return a == b;
  PrepareForAny(a->GetDescriptor());
  // Protobuf's comparison follows an Any in an Any without a bound: messages nested deeper than
  // the bound are equal when their bytes are.
  if (CheckNesting(*a, 0) || CheckNesting(*b, 0)) {
    return a->GetDescriptor() == b->GetDescriptor() &&
           DeterministicBytes(*a) == DeterministicBytes(*b);
  }
  return pb::util::MessageDifferencer::Equals(*a, *b);
}

std::string ShortText(const pb::Message& message) {
  PrepareForAny(message.GetDescriptor());
  // Protobuf's printer follows an Any in an Any without a bound: a message nested deeper than the
  // bound shows what its Any values hold as their bytes.
  return OneLine(message, false, !CheckNesting(message, 0));
}

utils::Result<std::string> ShortUtf8Text(const pb::Message& message, int depth) {
  if (auto err = CheckNesting(message, depth)) return *err;
  PrepareForAny(message.GetDescriptor());
  return OneLine(message, true, true);
}

utils::Result<pb::Timestamp> ReadTimestamp(std::string_view text) {
  bool outside = false;
  auto t = ParseRfc3339(text, outside);
  if (outside) return utils::Error::Plain("a date and time outside the years 1 to 9999");
  if (!t) return utils::Error::Plain("not an RFC 3339 date and time");
  if (FractionDigits(text) > 9) return utils::Error::Plain("more than nine fraction digits");
  return *t;
}

std::optional<pb::Timestamp> ParseRfc3339(std::string_view text) {
  bool outside = false;
  return ParseRfc3339(text, outside);
}

void RouteProtobufLog() { pb::SetLogHandler(&LogHandler); }

}  // namespace quarnel::object
