// Request documents: a whole request written by the user in YAML or JSON (JSON being YAML too),
// read into a command's request message in place of its flags.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "runtime/utils/error.h"

namespace quarnel::clipb {

// The JSON form of a YAML document. Plain scalars take the types of YAML's core schema (null,
// booleans, numbers, else text); quoted scalars are text; aliases are followed. A document that
// nests deeper than JSON read from outside may, or expands to more than a million values, is
// refused.
utils::Result<std::string> YamlToJson(std::string_view yaml);

// Clears `request` and reads the document into it as protobuf JSON (an unknown member is an
// error), then checks its names, filters and masks. Errors: "failed to parse json/yaml from
// input: %s" when the text is no YAML, else the JSON reader's or the check's own error.
utils::MaybeError ParseRequestDocument(std::string_view text, google::protobuf::Message& request);

}  // namespace quarnel::clipb
