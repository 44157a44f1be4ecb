// The store's document value, as far as this program's encodings use it: null, a boolean, an
// integer, a double, a string, an array of values or a map of values by key. Masks, filters and
// value records encode themselves into it for a document store; no command of this program talks
// to such a store.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace quarnel::object {

struct DocumentValue {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using Array = std::vector<DocumentValue>;
  using Map = std::map<std::string, DocumentValue>;
  std::variant<Null, std::string, Array, bool, int64_t, double, Map> value;

  static DocumentValue Boolean(bool v) { return DocumentValue{v}; }
  static DocumentValue Integer(int64_t v) { return DocumentValue{v}; }
  static DocumentValue Double(double v) { return DocumentValue{v}; }

  bool is_null() const { return std::holds_alternative<Null>(value); }
  const std::string* string_value() const { return std::get_if<std::string>(&value); }
  const Array* array_value() const { return std::get_if<Array>(&value); }
  const bool* boolean_value() const { return std::get_if<bool>(&value); }
  const int64_t* integer_value() const { return std::get_if<int64_t>(&value); }
  const double* double_value() const { return std::get_if<double>(&value); }
  const Map* map_value() const { return std::get_if<Map>(&value); }

  // Same kind and contents; doubles compare as numbers (a NaN equals nothing).
  bool operator==(const DocumentValue& other) const = default;
};

}  // namespace quarnel::object
