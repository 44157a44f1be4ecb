// Errors as values: an optional gRPC status code, a message and the error it wraps.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quarnel::utils {

// The gRPC status codes by number (the same numbers as grpc::StatusCode).
enum class Code : int {
  kOk = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// The name a status code prints under ("InvalidArgument"; "Code(42)" for a number without one).
std::string CodeName(int code);

class Error {
 public:
  // A status error; prints as "rpc error: code = <Name> desc = <message>".
  static Error Status(Code code, std::string message);
  static Error Status(int code, std::string message);
  // An error with a plain message and no code.
  static Error Plain(std::string message);

  // This error behind a prefix: prints as prefix followed by this error's text; keeps the code.
  Error Wrap(std::string_view prefix) const;
  // A status error of this error's code (Unknown when it has none) whose message is the prefix
  // followed by this error's printed form: how a step reports an inner failure in its own words.
  Error WrapStatus(std::string_view prefix) const;

  // The printed form.
  const std::string& Text() const { return text_; }
  // The status code of this error or of the first error it wraps that has one.
  std::optional<int> StatusCode() const;
  // The message without the status prefix (a status error's description, else the text).
  const std::string& Message() const { return message_; }
  const std::shared_ptr<const Error>& Cause() const { return cause_; }

 private:
  Error() = default;
  std::optional<int> code_;
  std::string message_;
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

// A value or the error that kept it from being made.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// An operation that answers nothing, or an error.
using MaybeError = std::optional<Error>;

}  // namespace quarnel::utils
