/*
 * Checks protobuf messages against the rules stored with their field tables and reports the first
 * failure. Validate goes through the fields in order; ValidateField applies a field's own rules
 * through CheckOne and then descends into submessages through Nested, which calls Validate again.
 * A custom hook runs last, once the fields have passed. A failure below is wrapped as the cause of
 * one above, and Error() later flattens that chain into a single line, using ValueText for the
 * offending value. The hook registry, the compiled expressions and the decoded rules are kept
 * between calls.
 */
#include "runtime/validate/validation.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/duration.pb.h>
#include <re2/re2.h>

#include <charconv>
#include <map>
#include <mutex>
#include <set>

#include "quarnel/annotations/validate.pb.h"
#include "runtime/object/message_info.h"
#include "runtime/object/protobuf_forms.h"
#include "runtime/object/type_hooks.h"
#include "runtime/utils/naming.h"
#include "runtime/utils/text.h"
#include "runtime/validate/checks.h"

namespace quarnel::validate {

namespace pb = google::protobuf;
using object::FieldInfo;
using object::MessageInfo;
using object::Value;
using object::ValueType;
using Base = ValueType::Base;
using Container = ValueType::Container;

// The nested validation error wins when both members are set; with neither, the text is empty.
std::string Failure::Text() const {
  if (validation) return validation->Error();
  return error ? error->Text() : "";
}

ValidationError::ValidationError(std::string proto_message_name, std::string field_name,
                                 object::Value value, std::string error_message,
                                 std::optional<Failure> cause)
    : proto_message_name_(std::move(proto_message_name)),
      field_name_(std::move(field_name)),
      value_(std::move(value)),
      error_message_(std::move(error_message)),
      cause_(std::move(cause)) {}

// Walks the chain of nested errors to the innermost one, joining field names on the way. The
// message name comes from the outermost error, the text and value from the innermost: a failure on
// field c inside field b of message A reads "validation error: A.b.c: ...".
std::string ValidationError::Error() const {
  std::string path = field_name_;
  const ValidationError* innermost = this;
  while (innermost->cause_ && innermost->cause_->validation) {
    innermost = innermost->cause_->validation.get();
    path += "." + innermost->field_name_;
  }
  // A plain error as the cause ends the walk and replaces the general rule message, so a blank
  // e-mail address shows "mail: no address" and not "field must contain a valid email address".
  const std::string text = innermost->cause_ && innermost->cause_->error
                               ? innermost->cause_->error->Text()
                               : innermost->error_message_;
  return "validation error: " + proto_message_name_ + "." + path + ": " + text +
         " (got: " + ValueText(innermost->value_) + ")";
}

namespace {

// The registry is created on first use, so it can be filled during static initialization whatever
// the order of source files, and it is never destroyed, so it stays usable at exit.
object::TypeHooks<CustomValidator>& Hooks() {
  static auto* hooks = new object::TypeHooks<CustomValidator>();
  return *hooks;
}

// Rules decoded from the tables on first use and kept with the field's table; a record decoded
// twice by racing threads is dropped by the loser.
const quarnel::validate::FieldRules* RulesOf(const FieldInfo& f) {
  // No stored bytes means no rules; callers take the null result as "skip the rule checks".
  if (f.validation.empty()) return nullptr;
  // The acquire load pairs with the releasing exchange below, so a thread that sees the pointer
  // also sees the fully decoded rules behind it.
  if (const void* cached = f.rules_cache.load(std::memory_order_acquire)) {
    return static_cast<const quarnel::validate::FieldRules*>(cached);
  }
  auto decoded = std::make_unique<quarnel::validate::FieldRules>();
  decoded->ParseFromArray(f.validation.data(), static_cast<int>(f.validation.size()));
  const void* expected = nullptr;
  // On success the cache takes over the record, hence release(). On failure the exchange writes
  // the winner's pointer into expected, which is returned while the unique_ptr deletes this
  // thread's copy.
  if (f.rules_cache.compare_exchange_strong(expected, decoded.get(), std::memory_order_acq_rel)) {
    return decoded.release();
  }
  return static_cast<const quarnel::validate::FieldRules*>(expected);
}

// Regular expressions of the format rule, compiled on first use.
const RE2& Regex(const std::string& expression) {
  static std::mutex mu;
  static auto* cache = new std::map<std::string, std::unique_ptr<RE2>>();
  // Held while compiling too, so an expression is compiled once. The returned reference outlives
  // the lock because entries are never erased or replaced and the RE2 objects are on the heap.
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = (*cache)[expression];
  // Quiet keeps RE2 from logging. An expression that does not compile matches nothing, so strings
  // under such a rule fail it.
  if (!slot) slot = std::make_unique<RE2>(expression, RE2::Quiet);
  return *slot;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

std::string DurationOf(const DurationBound& b) { return DurationText(b.seconds(), b.nanos()); }

// to_chars without a format gives the shortest text that reads back as the same double, such as
// "0.1", and does not depend on the locale.
std::string FloatText(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

// One failed rule: its text, the value it saw, and the format check's error when there is one.
struct RuleFailure {
  std::string message;
  Value value;
  std::optional<utils::Error> cause;
};

// Both limits are inclusive. When both are set the error names the whole range, whichever end was
// crossed: 11 against 1 and 10 gives "[1, 10]". A limit whose flag is false is ignored, so callers
// may pass the default 0 of an unset wrapper.
template <typename T>
std::optional<RuleFailure> CheckBounds(T v, bool has_lo, T lo, bool has_hi, T hi,
                                       const Value& shown) {
  if (has_lo && has_hi) {
    if (v < lo || v > hi) {
      return RuleFailure{
          "field must be in range [" + std::to_string(lo) + ", " + std::to_string(hi) + "]", shown,
          std::nullopt};
    }
  } else if (has_lo) {
    if (v < lo)
      return RuleFailure{"field must be greater or equal to " + std::to_string(lo), shown,
                         std::nullopt};
  } else if (has_hi) {
    if (v > hi)
      return RuleFailure{"field must be less or equal to " + std::to_string(hi), shown,
                         std::nullopt};
  }
  return std::nullopt;
}

// Takes int64 so that integer fields and enum numbers can share it. The error lists all forbidden
// values, not just the one hit: 5 against 3 and 5 prints "3, 5".
std::optional<RuleFailure> CheckNotIn(int64_t v, const pb::RepeatedField<int32_t>& not_in,
                                      const Value& shown) {
  for (int32_t forbidden : not_in) {
    if (v == forbidden) {
      std::vector<std::string> list;
      for (int32_t x : not_in) list.push_back(std::to_string(x));
      return RuleFailure{"field must not be equal to any of the following values: " + Join(list),
                         shown, std::nullopt};
    }
  }
  return std::nullopt;
}

// The rules of one value: a singular field, one item of a list or one value of a map.
std::optional<RuleFailure> CheckOne(const FieldRules& rules, const Value& v) {
  // A rule kind is applied when the value's type fits it and is passed over otherwise. The int32
  // rule also covers int64 fields, so values and limits are widened to int64 before comparing.
  if (rules.has_int32() && (v.type().base == Base::kInt32 || v.type().base == Base::kInt64)) {
    const auto& r = rules.int32();
    if (auto f = CheckBounds<int64_t>(v.int_value(), r.has_gte(), r.gte().value(), r.has_lte(),
                                      r.lte().value(), v)) {
      return f;
    }
    if (auto f = CheckNotIn(v.int_value(), r.not_in(), v)) return f;
  }
  // Serves plain unsigned fields and the UInt32Value wrapper. An absent wrapper leaves n empty and
  // passes, unlike a wrapper holding 0, which is compared.
  if (rules.has_uint32()) {
    std::optional<uint64_t> n;
    Value shown = v;
    if (v.type().base == Base::kUInt32 || v.type().base == Base::kUInt64) {
      n = v.uint_value();
    } else if (v.type().base == Base::kMessage && !v.is_absent() &&
               v.type().message_type->full_name() == "google.protobuf.UInt32Value") {
      const pb::Message& m = *v.message();
      n = m.GetReflection()->GetUInt32(m, m.GetDescriptor()->FindFieldByNumber(1));
      // The bare number is reported instead of the wrapper message, so the error prints it like a
      // plain unsigned field.
      shown = Value::UInt32(static_cast<uint32_t>(*n));
    }
    if (n && rules.uint32().has_lte()) {
      if (auto f = CheckBounds<uint64_t>(*n, false, 0, true, rules.uint32().lte().value(), shown)) {
        return f;
      }
    }
  }
  if (rules.has_string() &&
      (v.type().base == Base::kString || v.type().base == Base::kStringBacked)) {
    const auto& r = rules.string();
    // An absent string is treated as empty and therefore fails a minimum length, an exact nonzero
    // length or the required rule.
    const std::string s = v.is_absent() ? "" : v.string_value();
    const uint64_t len = utils::RuneCount(s);
    if (r.has_len() && len != r.len().value()) {
      return RuleFailure{
          "field must contain exactly " + std::to_string(r.len().value()) + " characters", v,
          std::nullopt};
    }
    if (r.has_min_len() && r.min_len().value() > 0 && len < r.min_len().value()) {
      return RuleFailure{
          "field must contain at least " + std::to_string(r.min_len().value()) + " characters", v,
          std::nullopt};
    }
    if (r.has_max_len() && len > r.max_len().value()) {
      return RuleFailure{
          "field must contain at most " + std::to_string(r.max_len().value()) + " characters", v,
          std::nullopt};
    }
    if (r.has_format()) {
      const auto& fmt = r.format();
      // PartialMatch accepts a match anywhere in the text: "[a-z]+" passes "1a2". A rule meant for
      // the whole string needs ^ and $ in its expression.
      if (!fmt.regex().empty() && !RE2::PartialMatch(s, Regex(fmt.regex()))) {
        return RuleFailure{"field must match the regex " + fmt.regex(), v, std::nullopt};
      }
      if (fmt.email()) {
        // The parser's error travels along as the cause, and its text is what Error() prints in
        // the end; the PEM check below does the same.
        if (auto err = ValidateEmail(s))
          return RuleFailure{"field must contain a valid email address", v, err};
      }
      // Empty text is not an IP address, so this rule also refuses an unset field, whereas the
      // e-mail and PEM checks let empty text pass.
      if (fmt.ip() && !IsIPAddress(s)) {
        return RuleFailure{"field must contain a valid IP address", v, std::nullopt};
      }
      if (fmt.pem()) {
        if (auto err = ValidatePEM(s)) {
          return RuleFailure{"field must contain a valid PEM encoded primitive", v, err};
        }
      }
    }
    // Comes last, so an empty string that also breaks a length or format rule is reported under
    // that rule.
    if (r.required() && s.empty()) return RuleFailure{"field is required", v, std::nullopt};
  }
  if (rules.has_enum_() && v.type().base == Base::kEnum) {
    const auto& r = rules.enum_();
    if (r.has_equals() && v.int_value() != r.equals().value()) {
      return RuleFailure{"field must be set to the value " + std::to_string(r.equals().value()), v,
                         std::nullopt};
    }
    // A proto3 enum field can hold a number its schema does not define; the lookup returns null
    // for such a number.
    if (r.defined_only() &&
        v.type().enum_type->FindValueByNumber(static_cast<int>(v.int_value())) == nullptr) {
      return RuleFailure{"field must be a defined enum value", v, std::nullopt};
    }
    if (auto f = CheckNotIn(v.int_value(), r.not_in(), v)) return f;
  }
  if (rules.has_duration() && v.type().base == Base::kMessage &&
      v.type().message_type->full_name() == "google.protobuf.Duration") {
    const auto& r = rules.duration();
    // Absence matters only to the required rule; the limits and the list of allowed values are not
    // applied to a missing duration. The failure carries an empty Duration so that the error shows
    // "0s" and not "<nil>".
    if (v.is_absent()) {
      if (r.required()) {
        return RuleFailure{"field is required",
                           Value::Message(v.type(), std::make_shared<pb::Duration>()),
                           std::nullopt};
      }
    } else {
      const pb::Message& m = *v.message();
      const auto* refl = m.GetReflection();
      const int64_t seconds = refl->GetInt64(m, m.GetDescriptor()->FindFieldByNumber(1));
      const int32_t nanos = refl->GetInt32(m, m.GetDescriptor()->FindFieldByNumber(2));
      // Malformed durations are refused before any comparison, so the limits below see seconds and
      // nanos that agree in sign and are in range.
      if (auto err = CheckDuration(seconds, nanos)) {
        return RuleFailure{"could not validate duration", v, err};
      }
      // Durations may reach 315576000000 s, about 3.2e20 ns, while int64 ends near 9.2e18. With
      // 128 bits, long spans stay distinct instead of meeting at a clamped value. Only the printed
      // limits saturate.
      const __int128 d = object::TotalNanos(seconds, nanos);
      const bool lo = r.has_gte(), hi = r.has_lte();
      const __int128 lo_n = object::TotalNanos(r.gte().seconds(), r.gte().nanos());
      const __int128 hi_n = object::TotalNanos(r.lte().seconds(), r.lte().nanos());
      if (lo && hi && (d < lo_n || d > hi_n)) {
        return RuleFailure{
            "field must be in range [" + DurationOf(r.gte()) + ", " + DurationOf(r.lte()) + "]", v,
            std::nullopt};
      }
      if (lo && !hi && d < lo_n) {
        return RuleFailure{"field must be greater or equal to " + DurationOf(r.gte()), v,
                           std::nullopt};
      }
      if (hi && !lo && d > hi_n) {
        return RuleFailure{"field must be less or equal to " + DurationOf(r.lte()), v,
                           std::nullopt};
      }
      // An empty list sets no restriction. The loop runs on after a match because it also collects
      // the texts for the error. Comparing total nanoseconds makes 1 s equal to 1000000000 ns.
      if (r.in_size() > 0) {
        bool found = false;
        std::vector<std::string> allowed;
        for (const auto& b : r.in()) {
          allowed.push_back(DurationOf(b));
          found = found || object::TotalNanos(b.seconds(), b.nanos()) == d;
        }
        if (!found) {
          return RuleFailure{
              "field must be equal to exactly one of the following values: " + Join(allowed), v,
              std::nullopt};
        }
      }
    }
  }
  // Limited to message values; the filter rule below refuses an absent value of whatever type.
  if (rules.has_message() && rules.message().required() && v.is_absent() &&
      v.type().base == Base::kMessage) {
    return RuleFailure{"field is required", v, std::nullopt};
  }
  if (rules.has_filter() && rules.filter().required() && v.is_absent()) {
    return RuleFailure{"field is required", v, std::nullopt};
  }
  return std::nullopt;
}

// Keys are compared within a single list, so they share one element type. Messages count as equal
// when their DeterministicBytes agree, other values when their debug texts do.
std::string UniqueKey(const Value& v) {
  if (v.type().base == Base::kMessage && !v.is_absent()) {
    return object::DeterministicBytes(*v.message());
  }
  return v.DebugString();
}

// Messages of the schemas validate themselves; well-known and other plain types do not.
bool IsValidated(const pb::Descriptor* d) {
  // rfind with start 0 can match at the beginning alone, which makes it a prefix test. The null
  // check lets callers pass message_type() of a scalar field directly.
  return d != nullptr && d->full_name().rfind("google.", 0) != 0 &&
         object::FindMessageInfo(d) != nullptr;
}

// Errors name a field by its generated member name with a small first letter ("dhcp4Overrides",
// "cdma1X"), which is not always its JSON name ("dhcp4-overrides", "cdma1x").
std::string ErrorFieldName(const pb::FieldDescriptor* fd) {
  std::string name = utils::UpperCamel(fd->name());
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z')
    name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return name;
}

// Adds one level to the error chain: the inner failure becomes the cause, and this field's name
// becomes a step in the path that Error() builds.
std::optional<Failure> Nested(const pb::Descriptor* owner, const FieldInfo& info,
                              const pb::FieldDescriptor* fd, const pb::Message& item) {
  auto inner = Validate(&item);
  if (!inner) return std::nullopt;
  // The error owns a copy of the submessage, so it can outlive the record being checked. The copy
  // is made only after a failure, which keeps the passing case cheap.
  std::shared_ptr<pb::Message> copy(item.New());
  copy->CopyFrom(item);
  return Failure{std::make_shared<const ValidationError>(
                     owner->name(), ErrorFieldName(fd),
                     Value::Message(ValueType::OfField(info, fd).Element(), std::move(copy)),
                     "nested object validation failed", std::move(inner)),
                 std::nullopt};
}

Failure Fail(const pb::Descriptor* owner, const pb::FieldDescriptor* fd, RuleFailure f) {
  std::optional<Failure> cause;
  // The cause holds a plain error and a null validation pointer, which is how Error() knows that
  // the chain ends here.
  if (f.cause) cause = Failure{nullptr, std::move(f.cause)};
  return Failure{
      std::make_shared<const ValidationError>(owner->name(), ErrorFieldName(fd), std::move(f.value),
                                              std::move(f.message), std::move(cause)),
      std::nullopt};
}

// Works in two stages: the field's own rules, then validation of the submessages it holds. A field
// without rules still goes through the second stage.
std::optional<Failure> ValidateField(const pb::Message& m, const FieldInfo& info,
                                     const pb::FieldDescriptor* fd) {
  const pb::Descriptor* owner = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  // An unset oneof member is skipped entirely; otherwise a required rule on one member would fail
  // whenever another member was chosen.
  if (info.oneof_index >= 0 && !r->HasField(m, fd)) return std::nullopt;
  if (const FieldRules* rules = RulesOf(info)) {
    const Value value = object::ReadField(m, info, fd);
    if (value.type().container == Container::kList) {
      const auto& items = value.list();
      // For a list only the repeated rules count, with the number of items checked before their
      // contents. Errors about size or uniqueness carry the whole list, errors about an item just
      // that item.
      if (rules->has_repeated()) {
        const auto& rr = rules->repeated();
        if (rr.has_min_items() && items.size() < rr.min_items().value()) {
          return Fail(
              owner, fd,
              {"field must have at least " + std::to_string(rr.min_items().value()) + " items",
               value, std::nullopt});
        }
        if (rr.has_max_items() && items.size() > rr.max_items().value()) {
          return Fail(
              owner, fd,
              {"field must have at most " + std::to_string(rr.max_items().value()) + " items",
               value, std::nullopt});
        }
        if (rr.unique() && items.size() >= 2) {
          std::set<std::string> seen;
          for (const Value& item : items) {
            // insert reports false when the key is already in the set, so the scan stops at the
            // first duplicate.
            if (!seen.insert(UniqueKey(item)).second) {
              return Fail(owner, fd, {"field must contain unique items", value, std::nullopt});
            }
          }
        }
        if (rr.has_items()) {
          for (const Value& item : items) {
            if (auto f = CheckOne(rr.items(), item)) return Fail(owner, fd, std::move(*f));
          }
        }
      }
    } else if (value.type().container == Container::kMap) {
      // The failure carries the offending map value; the key does not appear in the error path.
      if (rules->has_map() && rules->map().has_values()) {
        for (const auto& [key, item] : value.map()) {
          if (auto f = CheckOne(rules->map().values(), item)) return Fail(owner, fd, std::move(*f));
        }
      }
    } else if (auto f = CheckOne(*rules, value)) {
      return Fail(owner, fd, std::move(*f));
    }
  }
  // Map fields end here: messages held as map values get the value rules above but no Validate of
  // their own.
  if (fd->is_map() || !IsValidated(fd->message_type())) return std::nullopt;
  if (fd->is_repeated()) {
    for (int i = 0; i < r->FieldSize(m, fd); ++i) {
      if (auto f = Nested(owner, info, fd, r->GetRepeatedMessage(m, fd, i))) return f;
    }
    return std::nullopt;
  }
  // GetMessage on an unset field returns the default instance, whose own required fields would
  // then fail. An optional submessage may be left out because of this test.
  if (!r->HasField(m, fd)) return std::nullopt;
  return Nested(owner, info, fd, r->GetMessage(m, fd));
}

}  // namespace

// Both overloads fill the same registry, which Validate searches by the message's full name.
void RegisterCustomValidator(std::string_view full_name, CustomValidator validator) {
  Hooks().Add(full_name, std::move(validator));
}

void RegisterCustomValidator(const pb::Descriptor* (*type)(), CustomValidator validator) {
  Hooks().Add(type, std::move(validator));
}

// A null record passes. A message without a table skips the field loop but still reaches its
// custom hook.
std::optional<Failure> Validate(const pb::Message* record) {
  if (record == nullptr) return std::nullopt;
  const MessageInfo* info = object::FindMessageInfo(record->GetDescriptor());
  if (info != nullptr) {
    for (int i = 0; i < info->field_count; ++i) {
      // The same index is used for the table and the descriptor, so table entries must stand in
      // the descriptor's field order.
      if (auto f = ValidateField(*record, info->field(i), record->GetDescriptor()->field(i)))
        return f;
    }
  }
  // The hook is reached only when the field checks found nothing, so it can rely on the stored
  // rules being met. Its result is returned unchanged.
  const CustomValidator* hook = Hooks().Find(record->GetDescriptor()->full_name());
  if (hook == nullptr) return std::nullopt;
  return (*hook)(*record);
}

// Containers print as their type name with braces and call this function again for their elements.
// Absent values are dealt with first because the branches below read the stored content.
std::string ValueText(const Value& v) {
  if (v.is_none() || v.is_absent()) return "<nil>";
  const ValueType& t = v.type();
  if (t.container != Container::kNone) {
    std::string out;
    if (t.container == Container::kList) {
      out = t.Name() + "{";
      for (size_t i = 0; i < v.list().size(); ++i) out += (i ? ", " : "") + ValueText(v.list()[i]);
    } else {
      out = t.Name() + "{";
      bool first = true;
      for (const auto& [k, item] : v.map()) {
        out += (first ? "" : ", ") + utils::GoQuote(k) + ":" + ValueText(item);
        first = false;
      }
    }
    return out + "}";
  }
  switch (t.base) {
    case Base::kBool:
      return v.bool_value() ? "true" : "false";
    case Base::kInt32:
    case Base::kInt64:
      return std::to_string(v.int_value());
    case Base::kUInt32:
    // Unsigned numbers print in hexadecimal, 255 as "0xff"; a 64-bit value needs at most 16
    // digits.
    case Base::kUInt64: {
      char buf[32];
      auto res = std::to_chars(buf, buf + sizeof buf, v.uint_value(), 16);
      return "0x" + std::string(buf, res.ptr);
    }
    case Base::kFloat:
    case Base::kDouble:
      return FloatText(v.double_value());
    case Base::kString:
      return utils::GoQuote(v.string_value());
    case Base::kBytes: {
      std::string out = "[]byte{";
      for (size_t i = 0; i < v.string_value().size(); ++i) {
        char buf[8];
        // Without the cast, byte 0xff would be negative where char is signed and print as "-1".
        // Digits are not padded: bytes 10 and 255 give "[]byte{0xa, 0xff}".
        auto res = std::to_chars(buf, buf + sizeof buf,
                                 static_cast<unsigned char>(v.string_value()[i]), 16);
        out += (i ? ", 0x" : "0x") + std::string(buf, res.ptr);
      }
      return out + "}";
    }
    case Base::kEnum:
      return utils::EnumValueName(t.enum_type, static_cast<int>(v.int_value()));
    // Printed without quotes, unlike a plain string.
    case Base::kStringBacked:
      return v.string_value();
    case Base::kMessage:
      if (t.message_type->full_name() == "google.protobuf.Duration") {
        const pb::Message& m = *v.message();
        const int64_t seconds =
            m.GetReflection()->GetInt64(m, m.GetDescriptor()->FindFieldByNumber(1));
        const int32_t nanos =
            m.GetReflection()->GetInt32(m, m.GetDescriptor()->FindFieldByNumber(2));
        // A duration out of range or with mixed signs prints its raw fields instead. As a span, 1
        // s and -1 ns would read "999.999999ms" and hide the reason it was refused.
        if (!CheckDuration(seconds, nanos)) return DurationText(seconds, nanos);
      }
      return object::ShortText(*v.message());
    case Base::kNone:
      break;
  }
  return "<nil>";
}

}  // namespace quarnel::validate
