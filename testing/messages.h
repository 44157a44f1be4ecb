// Messages of tests written as text: protobuf's text format and protobuf JSON. A text that does
// not read fails the running test and gives what was read of it.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>

namespace vantle::testing {

// The message of type M that `text`, in protobuf's text format, gives.
template <typename M>
M Parse(const std::string& text) {
  M m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// The message of type M that `json`, in protobuf JSON, gives.
template <typename M>
M FromJson(const std::string& json) {
  M message;
  const auto status = google::protobuf::util::JsonStringToMessage(json, &message);
  EXPECT_TRUE(status.ok()) << status.ToString() << ": " << json;
  return message;
}

// The protobuf JSON of `message`; whether it printed is not checked.
inline std::string ToJson(const google::protobuf::Message& message) {
  std::string json;
  (void)google::protobuf::util::MessageToJsonString(message, &json);
  return json;
}

}  // namespace vantle::testing
