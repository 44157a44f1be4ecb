// The three standard streams of the process, kept where the program expects them.
#pragma once

namespace vantle::platform {

// Gives each standard stream that the process was started without (closed by whoever started
// it) a stand-in that fails as the closed stream would: writing to the output or the error stream
// fails with "Bad file descriptor", and so does reading the input. Without one, the next file or
// connection the program opens would take the stream's number, and output meant for the terminal
// would go into it. Call it first, before anything opens a file.
void ReserveStandardStreams();

}  // namespace vantle::platform
