/*
 * Extends loggers with fields, forwards their lines to an optional sink, and captures lines under
 * a mutex.
 */
#include "runtime/utils/call_context.h"

namespace quarnel::utils {

FieldLogger FieldLogger::With(std::string key, std::string value) const {
  // The copy shares the sink, while this logger's own fields stay unchanged.
  FieldLogger out = *this;
  out.fields_.push_back({std::move(key), std::move(value)});
  return out;
}

void FieldLogger::Write(LogLevel level, std::string_view message) const {
  if (sink_ != nullptr) sink_->Write(level, message, fields_);
}

void CapturingLogger::Write(LogLevel level, std::string_view message,
                            const std::vector<LogField>& fields) {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back({level, std::string(message), fields});
}

std::vector<CapturingLogger::Line> CapturingLogger::Lines() const {
  // The copy is made under the lock, so callers can read it while others log.
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

}  // namespace quarnel::utils
