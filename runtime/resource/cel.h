// The few CEL values that names and filters present themselves as. Nothing in this program
// evaluates CEL expressions; these values only give names and filters their CEL face.
#pragma once

#include <string>
#include <utility>

namespace quarnel::cel {

// The trait of values that receive function calls.
inline constexpr int kReceiverTrait = 4096;

struct Value {
  enum class Kind { kBool, kString, kError, kType };
  Kind kind = Kind::kError;
  bool bool_value = false;
  std::string text;  // string, error text or type name

  static Value Bool(bool b) { return {Kind::kBool, b, ""}; }
  static Value String(std::string s) { return {Kind::kString, false, std::move(s)}; }
  static Value Error(std::string s) { return {Kind::kError, false, std::move(s)}; }
  static Value Type(std::string name) { return {Kind::kType, false, std::move(name)}; }
};

}  // namespace quarnel::cel
