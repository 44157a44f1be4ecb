/*
 * Builds error values holding a printed form, a bare message and, optionally, a code and a cause.
 * Wrapping copies the current error into shared storage, so the chain does not depend on the
 * original's lifetime.
 */
#include "runtime/utils/error.h"

#include <array>

namespace quarnel::utils {

std::string CodeName(int code) {
  static constexpr std::array<const char*, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(kNames.size())) return kNames[code];
  return "Code(" + std::to_string(code) + ")";
}

Error Error::Status(Code code, std::string message) {
  return Status(static_cast<int>(code), std::move(message));
}

Error Error::Status(int code, std::string message) {
  Error e;
  e.code_ = code;
  e.text_ = "rpc error: code = " + CodeName(code) + " desc = " + message;
  // Moved only after text_ has been built from it.
  e.message_ = std::move(message);
  return e;
}

Error Error::Plain(std::string message) {
  Error e;
  e.text_ = message;
  e.message_ = std::move(message);
  return e;
}

Error Error::Wrap(std::string_view prefix) const {
  Error e;
  e.text_ = std::string(prefix) + text_;
  // The code stays unset here; StatusCode finds it through the cause.
  e.message_ = e.text_;
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

Error Error::WrapStatus(std::string_view prefix) const {
  // Plain("x").WrapStatus("a: ") prints "rpc error: code = Unknown desc = a: x".
  Error e =
      Status(StatusCode().value_or(static_cast<int>(Code::kUnknown)), std::string(prefix) + text_);
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

std::optional<int> Error::StatusCode() const {
  // The outermost code wins, and a code of 0 counts as present.
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_) return e->code_;
  }
  return std::nullopt;
}

}  // namespace quarnel::utils
