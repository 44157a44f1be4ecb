#include "runtime/clipb/out_of_memory.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

namespace quarnel::clipb {
namespace {

std::terminate_handler previous = nullptr;

[[noreturn]] void OnTerminate() {
  if (std::exception_ptr failure = std::current_exception()) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
      // Other threads may still run: the process ends here, with what was written so far.
      std::fflush(stdout);
      std::_Exit(ReportOutOfMemory());
    } catch (...) {
    }
  }
  if (previous != nullptr) previous();
  std::abort();
}

}  // namespace

int ReportOutOfMemory() {
  // The C stream of the standard error is unbuffered: the text goes out without an allocation.
  std::fputs(kOutOfMemory, stderr);
  std::fputs("\n", stderr);
  return 1;
}

void EndOnOutOfMemory() {
  std::terminate_handler replaced = std::set_terminate(OnTerminate);
  if (replaced != OnTerminate) previous = replaced;
}

}  // namespace quarnel::clipb
