// Messages of any schema type filled with values that travel unchanged: through the wire, the
// protobuf JSON of the scripted peer and the boundary walker. Tests of service clients send and
// answer them without a hand-made message per method.
#pragma once

#include <google/protobuf/message.h>

#include <memory>

namespace vantle::testing {

// A message of `type` with its fields set: one member of each oneof (chosen by `variant`), two
// items in each list and one entry in each map, messages down to a fixed depth. Names, parent
// names, filters, orderings, page tokens and typed masks are texts of the resource each field
// refers to, made from its own name pattern and fields and stored in their canonical form; a text
// that its parser refuses leaves the field unset. Samples of one type made with different
// `variant`s differ in their numbers, texts, names and oneof members.
std::unique_ptr<google::protobuf::Message> SampleMessage(const google::protobuf::Descriptor& type,
                                                         int variant);

}  // namespace vantle::testing
