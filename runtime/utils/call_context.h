// What model code running for one caller is handed: a levelled logger with key-value fields, and
// the caller's cancellation. A context without a logger drops every line.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::utils {

enum class LogLevel { kDebug, kInfo, kWarn };

struct LogField {
  std::string key;
  std::string value;
  bool operator==(const LogField&) const = default;
};

// Where log lines go. Several calls may log at once, so a sink must be safe for concurrent use.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Write(LogLevel level, std::string_view message,
                     const std::vector<LogField>& fields) = 0;
};

// A logger whose lines all carry the same fields; a value, cheap to copy and extend.
class FieldLogger {
 public:
  explicit FieldLogger(std::shared_ptr<Logger> sink) : sink_(std::move(sink)) {}

  // A logger that adds `key` = `value` to this one's fields.
  FieldLogger With(std::string key, std::string value) const;

  void Debug(std::string_view message) const { Write(LogLevel::kDebug, message); }
  void Info(std::string_view message) const { Write(LogLevel::kInfo, message); }
  void Warn(std::string_view message) const { Write(LogLevel::kWarn, message); }

 private:
  void Write(LogLevel level, std::string_view message) const;

  std::shared_ptr<Logger> sink_;  // nullptr: lines are dropped
  std::vector<LogField> fields_;
};

class CallContext {
 public:
  // Drops every log line and is never cancelled.
  CallContext() = default;
  explicit CallContext(std::shared_ptr<Logger> logger, std::stop_token stop = {})
      : logger_(std::move(logger)), stop_(std::move(stop)) {}

  FieldLogger Log() const { return FieldLogger(logger_); }
  const std::stop_token& stop_token() const { return stop_; }
  bool Cancelled() const { return stop_.stop_requested(); }

 private:
  std::shared_ptr<Logger> logger_;
  std::stop_token stop_;
};

// Keeps every line it is given, for tests that check what was logged.
class CapturingLogger : public Logger {
 public:
  struct Line {
    LogLevel level;
    std::string message;
    std::vector<LogField> fields;
    bool operator==(const Line&) const = default;
  };

  void Write(LogLevel level, std::string_view message,
             const std::vector<LogField>& fields) override;
  std::vector<Line> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace quarnel::utils
