// Answers that nest deeper than anything should print: an Any packing an Any, and so on, which
// protobuf's reader takes at any depth because an Any's content is bytes to it.
#pragma once

#include <google/protobuf/message.h>

#include <algorithm>
#include <string>

namespace vantle::testing {

// The bytes of `levels` Anys, each packing the next, the last packing `innermost`. Built from the
// inside out, back to front, so that twenty thousand levels take no longer than their bytes.
inline std::string NestedAny(int levels, const google::protobuf::Message& innermost) {
  // The tag and length that start a field of `size` bytes.
  const auto field = [](int number, size_t size) {
    std::string head(1, static_cast<char>(number << 3 | 2));
    for (size_t n = size;; n >>= 7) {
      head.push_back(static_cast<char>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0)));
      if (n < 0x80) break;
    }
    return head;
  };
  const std::string prefix = "type.googleapis.com/";
  std::string type_url = prefix + innermost.GetDescriptor()->full_name();
  std::string reversed = innermost.SerializeAsString();
  std::reverse(reversed.begin(), reversed.end());
  for (int i = 0; i < levels; ++i) {
    // Field 2 (the content) is what is built so far; field 1 (the type) goes before it.
    std::string head = field(1, type_url.size()) + type_url + field(2, reversed.size());
    std::reverse(head.begin(), head.end());
    reversed += head;
    type_url = prefix + "google.protobuf.Any";
  }
  std::reverse(reversed.begin(), reversed.end());
  return reversed;
}

}  // namespace vantle::testing
