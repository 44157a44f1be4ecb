// Reading JSON text that comes from outside the program (flags, files, servers) into generic
// values. Nesting is bounded, so that walking or printing a value afterwards cannot exhaust the
// stack.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "runtime/utils/error.h"

namespace quarnel::utils {

inline constexpr int kMaxJsonDepth = 100;

// The value of `text`; the reader's own error (without its "[json.exception...] " prefix), or
// "JSON nesting exceeds 100 levels" for arrays and objects nested deeper. On an error, `error_at`
// (when given) receives the offset where the reader stopped: the last byte it read.
Result<nlohmann::json> ReadJson(std::string_view text, size_t* error_at = nullptr);

// "JSON nesting exceeds 100 levels", also for readers of other forms that become JSON.
Error JsonTooDeep();

}  // namespace quarnel::utils
