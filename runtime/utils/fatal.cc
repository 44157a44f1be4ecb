#include "runtime/utils/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace quarnel::utils {

void Fatal(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace quarnel::utils
