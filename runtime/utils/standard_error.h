// Everything the program writes to its standard error passes here, escaped on its way out: a
// status message, a name or a document key that came from outside shows its control characters
// as text (EscapeControls, tabs kept) and cannot act on the terminal that shows it.
#pragma once

#include <memory>
#include <ostream>
#include <string_view>

namespace quarnel::utils {

// While it lives, what is written to `stream` (std::cerr by default) is escaped into the stream's
// former buffer. A character that one write cuts is escaped whole once the next brings the rest;
// what is still held goes out when it ends, and the former buffer is the stream's again.
class EscapedStandardError {
 public:
  EscapedStandardError();
  explicit EscapedStandardError(std::ostream& stream);
  EscapedStandardError(const EscapedStandardError&) = delete;
  EscapedStandardError& operator=(const EscapedStandardError&) = delete;
  ~EscapedStandardError();

 private:
  class Buffer;
  std::ostream& stream_;
  std::unique_ptr<Buffer> buffer_;
};

// Writes the text and a line break to the process's standard error, escaped as above, with no
// stream buffer in between: for a stop that does not return.
void WriteStandardErrorLine(std::string_view text);

}  // namespace quarnel::utils
