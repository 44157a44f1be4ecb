// Keeps the standard streams' descriptors from the program's very start. The statically linked
// transport opens descriptors in its static initialisation, before main: started without a
// standard input, the program would find the transport's descriptor where the input belongs. An
// entry of .preinit_array runs before every static initialiser, the executable's own and those
// of the shared libraries, so linked into each program that builds the command trees.
#include "common/platform/standard_streams.h"

namespace {

void ReserveFirst(int, char**, char**) { vantle::platform::ReserveStandardStreams(); }

[[gnu::section(".preinit_array"), gnu::used]] void (*reserve_first)(int, char**,
                                                                    char**) = ReserveFirst;

}  // namespace
