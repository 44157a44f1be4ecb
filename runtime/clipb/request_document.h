// Request documents: a whole request written by the user in YAML or JSON, read into a command's
// request message in place of its flags.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "runtime/utils/error.h"

namespace quarnel::clipb {

// The JSON form of a YAML document, read by the rules of YAML 1.2 to the letter: a quote or
// bracket left open, a line indented where it may not be, a second document, text that is not
// UTF-8, a character YAML does not allow (a control character, even in a comment) are errors. Every
// scalar has the text YAML 1.2 gives it. Plain scalars take the types of YAML's core schema (null,
// booleans, numbers, else text); quoted scalars are text; a tag of the core schema (!!str, !!int,
// !!float, !!bool, !!null, !!binary) gives its value, and any other tag is refused by name. Aliases
// are followed. With `type`, the document is read as a message of it: an infinite or not-a-number
// float becomes the JSON mapping's "Infinity", "-Infinity" or "NaN" in a floating-point field, and
// !!binary base64 in a bytes field; elsewhere they are refused (the JSON reader's error, without
// prefix), as is a number past a double's range. A list item without a value at the indentation
// of its list's key, which the parser cannot read, is refused: by its list when the list takes no
// null, else as not read. A document whose flow collections nest deeper than JSON read from
// outside may is refused before it is parsed, and so, with libyaml's error, is one that libyaml,
// which counts them, cannot read past a fault followed by brackets enough to nest that deep; one
// whose aliases add more than ten times its size (and a mebibyte) in JSON is refused before it is
// expanded.
utils::Result<std::string> YamlToJson(std::string_view yaml,
                                      const google::protobuf::Descriptor* type = nullptr);

// Clears `request` and reads the document into it as protobuf JSON (an unknown member is an
// error), then checks its names, filters and masks. JSON is read as it is, anything else as YAML.
// Errors: "failed to parse json/yaml from input: %s" when the text is neither one JSON value nor
// one YAML document, with the JSON reader's error for text meant as JSON (it opens with "{" or
// "[" and the JSON reader gets as far as the YAML reader) and the YAML reader's for the rest,
// or "the document is empty" when it holds no node (white space, comments and markers only);
// else the JSON reader's or the check's own error.
utils::MaybeError ParseRequestDocument(std::string_view text, google::protobuf::Message& request);

}  // namespace quarnel::clipb
