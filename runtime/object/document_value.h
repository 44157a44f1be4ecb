// The store's document value, as far as this program's encodings use it: null, a string or an
// array of values. Masks and filters encode themselves into it for a document store; no command
// of this program talks to such a store.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace quarnel::object {

struct DocumentValue {
  struct Null {};
  using Array = std::vector<DocumentValue>;
  std::variant<Null, std::string, Array> value;

  bool is_null() const { return std::holds_alternative<Null>(value); }
  const std::string* string_value() const { return std::get_if<std::string>(&value); }
  const Array* array_value() const { return std::get_if<Array>(&value); }
};

}  // namespace quarnel::object
