// The three standard streams of the process, kept where the program expects them, and the whole
// of the standard input read as it arrives.
#pragma once

#include <string>

#include "runtime/utils/error.h"

namespace vantle::platform {

// Gives each standard stream that the process was started without (closed by whoever started
// it) a stand-in that fails as the closed stream would: writing to the output or the error stream
// fails with "Bad file descriptor", and so does reading the input. Without one, the next file or
// connection the program opens would take the stream's number, and output meant for the terminal
// would go into it. An OutputFile that turns out to be a stand-in, reached again through a path
// that names the stream (/dev/stdout, /dev/fd/1), is refused ("Bad file descriptor"), as the
// stand-in would take what is written and lose it.
// Runs before any library opens a descriptor (see reserve_streams.cc beside the program's entry),
// and may run again.
void ReserveStandardStreams();

// The whole of the standard input, to its end. Input that has not arrived yet is waited for, also
// on a descriptor set not to wait (a non-blocking pipe). Errors: "read from the standard input
// failed: <reason>" ("Bad file descriptor" when the program was started without one).
quarnel::utils::Result<std::string> ReadStandardInput();

}  // namespace vantle::platform
