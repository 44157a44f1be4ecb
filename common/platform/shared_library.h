// Shared libraries opened when a command first needs them, so that their dependencies cost
// nothing to the commands that never do.
#pragma once

#include <string>

#include "runtime/utils/error.h"

namespace vantle::platform {

// Opens a shared library by its file name (a SONAME such as "libfoo.so.1", looked up where the
// system's loader looks). It stays loaded until the process ends. The error carries the loader's
// reason.
quarnel::utils::Result<void*> OpenSharedLibrary(const std::string& name);
// The address of a function or object of an opened library; null when it has none of that name.
void* FindSymbol(void* library, const char* name);

}  // namespace vantle::platform
