#include "common/platform/shared_library.h"

#include <dlfcn.h>

namespace vantle::platform {

quarnel::utils::Result<void*> OpenSharedLibrary(const std::string& name) {
  // Resolved all at once, so that a library that does not fit fails here and not in the middle of
  // a request; kept local, so that nothing it brings in can stand in for a symbol of the program.
  void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    return quarnel::utils::Error::Plain(reason != nullptr ? reason : "cannot load " + name);
  }
  return library;
}

void* FindSymbol(void* library, const char* name) { return dlsym(library, name); }

}  // namespace vantle::platform
