// Validation of any generated message against the rules its schema declares, then against the
// rules of the messages inside it, then against a hand-written hook when its type has one. The
// first violation is reported as a validation error whose printed form names the field path.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/object/value.h"
#include "runtime/utils/error.h"

namespace quarnel::validate {

class ValidationError;

// What validation reports: a rule's validation error, or the error of a hand-written hook.
struct Failure {
  std::shared_ptr<const ValidationError> validation;
  std::optional<utils::Error> error;

  // A hook's failure of a plain error with this text.
  static Failure Plain(std::string text) {
    return Failure{nullptr, utils::Error::Plain(std::move(text))};
  }

  std::string Text() const;
};

class ValidationError {
 public:
  ValidationError(std::string proto_message_name, std::string field_name, object::Value value,
                  std::string error_message, std::optional<Failure> cause = std::nullopt);

  const std::string& ProtoMessageName() const { return proto_message_name_; }
  const std::string& FieldName() const { return field_name_; }
  // The offending value.
  const object::Value& Value() const { return value_; }
  const std::string& ErrorMessage() const { return error_message_; }
  const std::optional<Failure>& Cause() const { return cause_; }

  // "validation error: <message>.<field path>: <innermost text> (got: <innermost value>)", the
  // value printed by ValueText.
  std::string Error() const;

 private:
  std::string proto_message_name_;
  std::string field_name_;
  object::Value value_;
  std::string error_message_;
  std::optional<Failure> cause_;
};

// A hand-written check run after the generated rules of a message type. It reports a plain
// error, or a validation error when it names a field of the message.
using CustomValidator = std::function<std::optional<Failure>(const google::protobuf::Message&)>;
void RegisterCustomValidator(std::string_view full_name, CustomValidator validator);

// Registers a check of the message type that `type` describes; the descriptor is built when
// records are first validated.
void RegisterCustomValidator(const google::protobuf::Descriptor* (*type)(),
                             CustomValidator validator);

// Registers a check of the generated message type T. A record of T's type held by another class
// (a dynamic message) is checked on a copy.
template <typename T>
void RegisterCustomValidatorFor(std::function<std::optional<Failure>(const T&)> check) {
  RegisterCustomValidator(
      &T::descriptor,
      [check = std::move(check)](const google::protobuf::Message& m) -> std::optional<Failure> {
        if (const T* record = google::protobuf::DynamicCastToGenerated<T>(&m))
          return check(*record);
        T copy;
        copy.ParseFromString(m.SerializeAsString());
        return check(copy);
      });
}

// Validates a record (null: absent, which passes).
std::optional<Failure> Validate(const google::protobuf::Message* record);

// The printed form of a value in validation errors: text forms for enumerations, messages,
// string-backed values and spans of time (a duration that is no valid span prints as a message);
// otherwise a literal (unsigned integers in hexadecimal, strings quoted, "<nil>" for no value).
std::string ValueText(const object::Value& value);

}  // namespace quarnel::validate
