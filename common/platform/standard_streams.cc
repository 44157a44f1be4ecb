#include "common/platform/standard_streams.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/platform/files.h"

namespace vantle::platform {

namespace {

// A stand-in opened with `flags` at the lowest free number: a file of its own, which no path but
// the stream's own names (/dev/stdout, /dev/fd/1, /proc/self/fd/1), so that refusing it refuses
// those paths alone, not /dev/null nor a stream that is open onto /dev/null. Where /proc cannot
// reopen it for one direction, /dev/null stands in, and there is nothing to refuse: no path of
// the stream's leads anywhere without /proc either. Whether the stand-in is one to refuse.
bool OpenStandIn(int fd, int flags) {
  const int both = memfd_create("closed standard stream", MFD_CLOEXEC);
  if (both == fd) {
    // Before any static initialiser has run: no string of the library's.
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", both);
    const int one = open(path, flags | O_CLOEXEC);
    if (one >= 0 && dup3(one, fd, O_CLOEXEC) == fd) {
      close(one);
      return true;
    }
    if (one >= 0) close(one);
  }
  if (both >= 0) close(both);
  const int held = open("/dev/null", flags | O_CLOEXEC);
  if (held >= 0 && held != fd) close(held);
  return false;
}

}  // namespace

void ReserveStandardStreams() {
  for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one, the lower ones being open: the stand-in takes it.
    // Opened for the other direction only, so that every use fails as on a closed stream; nor is
    // it written through a path that names the stream.
    if (OpenStandIn(fd, fd == STDIN_FILENO ? O_WRONLY : O_RDONLY)) {
      OutputFile::RefuseFileOfStream(fd);
    }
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
