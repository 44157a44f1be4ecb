// Fuzzes the filter parser and the JSON form of every right-hand side it parses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/resource/filter/parser.h"

namespace {

using quarnel::filter::parser::Condition;
using quarnel::filter::parser::Expression;

void Visit(const Expression& expression);

void Visit(const Condition& condition) {
  if (condition.not_) Visit(*condition.not_);
  if (condition.sub_expression) Visit(*condition.sub_expression);
  if (condition.operand) {
    auto json = quarnel::filter::JSONValue(condition.operand->rhs);
    (void)json;
    if (const auto& contains = condition.operand->rhs.contains) {
      const auto type = quarnel::filter::ContainsTypeFromParser(*contains);
      (void)quarnel::filter::ContainsTypeString(type);
      if (type != quarnel::filter::ContainsType::kValue) (void)quarnel::filter::GetArray(*contains);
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
  auto parsed = quarnel::filter::Parse(text);
  if (parsed.ok()) Visit(*parsed);
  return 0;
}
