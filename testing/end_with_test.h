// Forks of a test's own code that end with the test process, however it ends. A program that a
// test starts is started through the test supervisor instead (testing/process.h).
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace vantle::testing {

// Makes the calling fork of the test process `test` end (SIGKILL) once the test is gone, and ends
// it now if it is gone already. Called in the fork right after fork(), from the test's main
// thread (the signal comes when the forking thread ends), and again after each change of the
// fork's credentials, which clears it.
inline void EndWithTest(pid_t test) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != test) _exit(1);
}

}  // namespace vantle::testing
