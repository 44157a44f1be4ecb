// The filter language: its parse tree, the parser that builds it from text, the JSON form of a
// condition's right-hand side, and the comparison operators with their evaluation and implication
// rules. The typed conditions of each resource are built from this tree.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/utils/error.h"

namespace quarnel::filter {

// The comparison operators; ValidCompareOperators lists them in their canonical order.
inline constexpr std::string_view Eq = "=";
inline constexpr std::string_view Neq = "!=";
inline constexpr std::string_view Gt = ">";
inline constexpr std::string_view Gte = ">=";
inline constexpr std::string_view Lt = "<";
inline constexpr std::string_view Lte = "<=";
inline constexpr std::array<std::string_view, 6> ValidCompareOperators = {Eq,  Neq, Gt,
                                                                          Gte, Lt,  Lte};

// The operators of composite conditions.
inline constexpr std::string_view CompositeOperatorAnd = "AND";
inline constexpr std::string_view CompositeOperatorOr = "OR";

// The parse tree. Exactly one alternative of a Condition, ConditionRHS, Contains and Value is set
// in a tree that Parse returns; lists that the grammar never leaves empty (In, NotIn, Any, All)
// are absent when empty.
namespace parser {

struct MapEntry;

struct Map {
  std::vector<MapEntry> entries;
};

struct Value {
  bool null = false;
  std::optional<bool> boolean;
  std::optional<std::string> number;  // the token as written
  std::optional<std::string> string;  // unquoted
  std::optional<Map> map;
};

struct MapEntry {
  Value key;
  Value value;
};

using Array = std::vector<Value>;

struct Compare {
  std::string op;  // one of ValidCompareOperators ("==" is taken as "=")
  Value value;
};

struct Is {
  bool not_ = false;
  bool null = false;
  bool nan = false;
};

struct Contains {
  Array any;
  Array all;
  std::optional<Value> value;
};

struct ConditionRHS {
  std::optional<Compare> compare;
  std::optional<Is> is;
  Array in;
  Array not_in;
  std::optional<Contains> contains;
  std::optional<std::string> like;  // the unquoted pattern
};

struct ConditionOperand {
  std::string field_path;  // backslash-dots already turned into dots
  ConditionRHS rhs;
};

struct Expression;

struct Condition {
  std::unique_ptr<Condition> not_;
  std::unique_ptr<Expression> sub_expression;
  std::optional<ConditionOperand> operand;
};

// Conditions joined by AND.
struct AndCondition {
  std::vector<Condition> Or;
};

// AndConditions joined by OR.
struct Expression {
  std::vector<AndCondition> And;
};

}  // namespace parser

// Parses filter text. Every failure reads
//   error when parsing filter expression: "<text as Go %q>": <line>:<column>: <what went wrong>
utils::Result<parser::Expression> Parse(std::string_view text);

// Whether a comparison holds, given cmp, the three-way comparison of the condition's value with
// the record's value. An operator outside ValidCompareOperators is a programming error (Fatal).
bool MatchCompareResult(std::string_view op, int cmp);

// Whether every x with `x op a` also has `x refop b`, given cmp, the three-way comparison of a
// with b. False for an operator outside ValidCompareOperators.
bool CompareSatisfies(std::string_view refop, std::string_view op, int cmp);

// The JSON text of a value: numbers as written (not validated here), strings escaped, maps as
// objects with the entries in order.
utils::Result<std::string> MarshalJSON(const parser::Value& value);

// The JSON text that a condition's right-hand side carries (a value, an array of values, the LIKE
// pattern, "null" for IS), checked to be valid JSON.
utils::Result<std::string> JSONValue(const parser::ConditionRHS& rhs);

enum class ContainsType { kNone = 0, kValue = 1, kAny = 2, kAll = 3 };

// VALUE, ANY or ALL by which member is set; none set is a programming error (Fatal).
ContainsType ContainsTypeFromParser(const parser::Contains& contains);
// "VALUE", "ANY" or "ALL"; any other type is a programming error (Fatal).
std::string ContainsTypeString(ContainsType type);
// The ANY list, else the ALL list; neither set is a programming error (Fatal).
const parser::Array& GetArray(const parser::Contains& contains);

}  // namespace quarnel::filter
