#include "common/platform/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/platform/files.h"

namespace vantle::platform {

void ReserveStandardStreams() {
  for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one, the lower ones being open: the stand-in takes it.
    // Opened for the other direction only, so that every use fails as on a closed stream.
    const int held = open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (held >= 0 && held != fd) close(held);
    // Nor is the stand-in written through a path that names the stream (/dev/stdout).
    if (held == fd) OutputFile::RefuseFileOfStream(fd);
  }
}

quarnel::utils::Result<std::string> ReadStandardInput() {
  std::string content;
  if (const int err = ReadToEnd(STDIN_FILENO, content)) {
    return quarnel::utils::Error::Plain("read from the standard input failed: " +
                                        std::string(std::strerror(err)));
  }
  return content;
}

}  // namespace vantle::platform
