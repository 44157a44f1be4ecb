/*
 * Ends the process through _Exit, which runs no exit handlers, so standard output is flushed by
 * hand first.
 */
#include "runtime/utils/fatal.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/utils/standard_error.h"

namespace quarnel::utils {

void Fatal(std::string_view text) {
  std::fflush(stdout);
  WriteStandardErrorLine(text);
  std::_Exit(2);
}

}  // namespace quarnel::utils
