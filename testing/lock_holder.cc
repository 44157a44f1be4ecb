// lock-holder: holds exclusive locks for a test, as another user's run, or a run of the same user
// stopped inside a save, holds them.
//
//   lock-holder UID PATH...
//
// Becomes UID (in the group of the same number, without supplementary groups) unless it runs as
// that user already, then takes an exclusive flock on each PATH: opened for reading without
// following a link, or, where nothing is there, made owner-only. Once it holds them all it writes
// one byte to its standard output, and waits to be killed. It exits 1, without the byte, when it
// cannot become UID or lock a PATH.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0') return 2;
  const uid_t uid = static_cast<uid_t>(parsed);
  if (uid != geteuid() && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    int fd = open(argv[i], O_RDONLY | O_NOFOLLOW);
    if (fd < 0) fd = open(argv[i], O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) return 1;
  }
  if (write(STDOUT_FILENO, "x", 1) != 1) return 1;
  close(STDOUT_FILENO);
  while (true) pause();
}
