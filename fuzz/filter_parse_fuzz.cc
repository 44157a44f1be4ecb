// Fuzzes the filter parser and the JSON form of every right-hand side it parses. A right-hand
// side without numbers or maps must always give valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/resource/filter/parser.h"

namespace {

namespace filter = quarnel::filter;
using filter::parser::Array;
using filter::parser::Condition;
using filter::parser::ConditionRHS;
using filter::parser::Expression;
using filter::parser::Value;

// Whether the value holds a number or a map, the two forms whose JSON may be invalid.
bool MayBeInvalidJson(const Value& v) { return v.number.has_value() || v.map.has_value(); }

bool MayBeInvalidJson(const Array& values) {
  for (const Value& v : values) {
    if (MayBeInvalidJson(v)) return true;
  }
  return false;
}

bool MayBeInvalidJson(const ConditionRHS& rhs) {
  if (rhs.compare && MayBeInvalidJson(rhs.compare->value)) return true;
  if (rhs.contains) {
    const auto& c = *rhs.contains;
    if ((c.value && MayBeInvalidJson(*c.value)) || MayBeInvalidJson(c.any) ||
        MayBeInvalidJson(c.all)) {
      return true;
    }
  }
  return MayBeInvalidJson(rhs.in) || MayBeInvalidJson(rhs.not_in);
}

void Visit(const Expression& expression);

void Visit(const Condition& condition) {
  if (condition.not_) Visit(*condition.not_);
  if (condition.sub_expression) Visit(*condition.sub_expression);
  if (condition.operand) {
    const ConditionRHS& rhs = condition.operand->rhs;
    auto json = filter::JSONValue(rhs);
    if (!json.ok() && !MayBeInvalidJson(rhs)) std::abort();
    if (rhs.contains) {
      const auto type = filter::ContainsTypeFromParser(*rhs.contains);
      (void)filter::ContainsTypeString(type);
      if (type != filter::ContainsType::kValue) (void)filter::GetArray(*rhs.contains);
    }
  }
}

void Visit(const Expression& expression) {
  for (const auto& and_condition : expression.And) {
    for (const auto& condition : and_condition.Or) Visit(condition);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = filter::Parse(text);
  if (parsed.ok()) Visit(*parsed);
  return 0;
}
