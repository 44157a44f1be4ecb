/*
 * Turns a filter value into its display text by recursion: lists and maps call JsonMarshal on each
 * item and join the results, while scalars end the descent and messages are handed to
 * MessageToJson. The first item that fails ends the whole call with its error, so no partial text
 * comes out.
 */
#include "runtime/object/json_marshal.h"

#include <cmath>

#include "runtime/object/json.h"
#include "runtime/utils/text.h"

namespace quarnel::object {

using Base = ValueType::Base;
using Container = ValueType::Container;

namespace {

// A JSON string with the HTML-sensitive characters escaped as well.
std::string DisplayString(std::string_view text) {
  std::string plain = JsonString(text);
  std::string out;
  for (char c : plain) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Refuses NaN and the infinities, which have no JSON number form. A double inside a message does
// not pass through here.
utils::Result<std::string> Number(double d) {
  if (std::isnan(d) || std::isinf(d)) {
    return utils::Error::Plain("json: unsupported value: " +
                               std::string(std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
  }
  return utils::ShortestNumberText(d);
}

}  // namespace

utils::Result<std::string> JsonMarshal(const Value& v) {
  if (v.is_none() || v.is_absent()) return std::string("null");
  const ValueType& t = v.type();
  // The kNone test keeps a list or map whose base is bytes out of the byte branch; single bytes
  // become an array of numbers, "hi" as [104,105].
  if (t.container == Container::kList ||
      (t.container == Container::kNone && t.base == Base::kBytes)) {
    std::string out = "[";
    if (t.container == Container::kList) {
      for (size_t i = 0; i < v.list().size(); ++i) {
        auto item = JsonMarshal(v.list()[i]);
        if (!item.ok()) return item;
        out += (i ? "," : "") + *item;
      }
    } else {
      for (size_t i = 0; i < v.string_value().size(); ++i) {
        // Without the cast, a byte such as 0xff would print as -1 where char is signed.
        out += (i ? "," : "") + std::to_string(static_cast<unsigned char>(v.string_value()[i]));
      }
    }
    return out + "]";
  }
  if (t.container == Container::kMap) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, item] : v.map()) {
      auto value = JsonMarshal(item);
      if (!value.ok()) return value;
      out += (first ? "" : ",") + DisplayString(key) + ":" + *value;
      first = false;
    }
    return out + "}";
  }
  switch (t.base) {
    case Base::kMessage:
      return MessageToJson(*v.message());
    case Base::kStringBacked:
      return DisplayString(v.string_value());
    case Base::kEnum:
      return DisplayString(utils::EnumValueName(t.enum_type, static_cast<int>(v.int_value())));
    case Base::kString:
      return DisplayString(v.string_value());
    case Base::kBool:
      return std::string(v.bool_value() ? "true" : "false");
    case Base::kInt32:
    case Base::kInt64:
      return std::to_string(v.int_value());
    case Base::kUInt32:
    case Base::kUInt64:
      return std::to_string(v.uint_value());
    case Base::kFloat:
    case Base::kDouble:
      return Number(v.double_value());
    // A base with no case above prints as null, not as an error.
    default:
      break;
  }
  return std::string("null");
}

}  // namespace quarnel::object
