// The stop for impossible states: states that no input can build, only a programming error.
#pragma once

#include <string_view>

namespace quarnel::utils {

// Prints the text and a line break to standard error, escaped as every line there is
// (WriteStandardErrorLine), and ends the process with status 2.
[[noreturn]] void Fatal(std::string_view text);

}  // namespace quarnel::utils
