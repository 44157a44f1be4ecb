// String-backed fields: names, references, parent names, filters, order-bys and page cursors
// travel as text, and each resource type parses its own. One parser registers here per kind and
// is handed the resource type; the boundary walker checks every such field of a message tree
// after outside data arrives (decoded responses, request files, flags) and stores the canonical
// text.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "runtime/object/message_info.h"
#include "runtime/utils/error.h"

namespace quarnel::object {

// Parses a text of the kind for the resource `target` (the full name of its message,
// "ovex.meta.v1alpha2.Region") and answers its canonical printed form, or the parser's error.
using StringBackedParser = utils::Result<std::string> (*)(std::string_view target,
                                                          std::string_view text);

void RegisterStringBackedParser(StringKind kind, StringBackedParser parser);

// The canonical form of a text for a string-backed type. The schemas name only resources that
// they import, so a kind without a parser or an unknown resource is a programming error that
// stops the program.
utils::Result<std::string> CanonicalStringBacked(StringKind kind, std::string_view target,
                                                 std::string_view text);

// Checks every string-backed field and typed mask of the message and of the messages inside it,
// replacing each text by its canonical form; the first text that does not parse gives its
// parser's error and leaves the rest unchecked.
utils::MaybeError NormalizeStringBackedFields(google::protobuf::Message& message);

// Reads a record from protobuf JSON (ReadProtobufJson) and checks it as
// NormalizeStringBackedFields does, but a text that its type refuses fails as the value that could
// not be made of it: "could not construct <text> from *<type>: <the parser's error>".
utils::MaybeError ReadRecordJson(std::string_view json, google::protobuf::Message& message);

}  // namespace quarnel::object
