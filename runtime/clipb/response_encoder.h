// Response encoders: how a command prints what the service answered, as an aligned text table of
// chosen columns ("table") or as one protobuf-JSON document per item ("json"), with page tokens
// and response headers.
#pragma once

#include <google/protobuf/message.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clipb/text_table.h"
#include "runtime/object/field_path.h"
#include "runtime/resource/query/ordering.h"
#include "runtime/utils/error.h"

namespace quarnel::clipb {

using ResponseHeaders = std::map<std::string, std::vector<std::string>>;

class ResponseEncoder {
 public:
  virtual ~ResponseEncoder() = default;
  virtual utils::MaybeError Add(const google::protobuf::Message& item) = 0;
  virtual utils::MaybeError Close() = 0;
  // One display name per path; lists of different lengths stop the program.
  void SetColumns(std::vector<object::FieldPath> paths, std::vector<std::string> names);
  // Either cursor may be null; a cursor without a value counts as absent.
  virtual utils::MaybeError SetPageTokens(const resource::PagerCursor* next,
                                          const resource::PagerCursor* prev) = 0;
  virtual utils::MaybeError SetResponseHeaders(const ResponseHeaders& headers) = 0;

 protected:
  virtual void DoSetColumns(std::vector<object::FieldPath> paths,
                            std::vector<std::string> names) = 0;
};

// Writes the text and flushes the stream, so that whoever reads the output (a pipe, a file followed
// as it grows) has each piece as soon as it is written, and a command ended from outside has
// delivered what it received. A write that fails, now or before, answers "write failed: " and the
// system's reason ("No space left on device"). Every encoder writes through it.
utils::MaybeError WriteOutput(std::ostream& out, std::string_view text);

// The error NewResponseEncoder answers for `format`, or none: commands check the format before
// they act, so that an unknown one never meets a call that changes data.
utils::MaybeError CheckResponseFormat(const std::string& format);

// "json" or "table" (exactly); any other name: "unknown or unsupported encoder format: %s". The
// table encoder clips a cell whose text has 200 bytes or more, unless its field is to be shown
// whole, and writes its clip warning to `warnings` (the process's standard output). A cell shows
// the control characters of the text escaped, and its backslashes doubled where the text has no
// escapes of its own, so that neither can act on a terminal or be mistaken for the other.
utils::Result<std::unique_ptr<ResponseEncoder>> NewResponseEncoder(std::ostream& out,
                                                                   const std::string& format,
                                                                   std::ostream& warnings);

// The text of a value in a table cell, before the cell escapes it: a message as compact JSON,
// names and enums by their text, other values in their plain text form (lists in brackets,
// elements separated by blanks, a message among them in its protobuf text form, its strings as
// UTF-8 text).
utils::Result<std::string> CellText(const object::Value& value);

}  // namespace quarnel::clipb
