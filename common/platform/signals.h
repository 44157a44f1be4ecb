// Signals that end a run, held off while a step that cannot be undone finishes: a refresh token
// that the identity provider spends once it answers must reach its save, or the login is lost.
#pragma once

#include <string>

namespace vantle::platform {

// While alive, SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE no longer end the process, whichever
// of its threads the system gives them to: each is noted. One that the process was started with
// ignored (a run under nohup) stays ignored, and a write to a pipe whose reader has gone fails as a
// write does. The first interrupt, terminate, hang-up or quit writes `finishing` to the standard
// error; a second one ends the process at once by that signal, after `insisted` is written, unless
// it comes during an UncutWrite, which it then ends right after. A broken pipe is never taken for
// an interrupt. When the hold ends, the signals are handled as before, and a process that got one
// meanwhile ends by the first of them, its default action, as it would have: its standard output is
// flushed first. Holds may nest; only the outermost one acts.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld(const std::string& finishing, const std::string& insisted);
  ~EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;
};

// A write that a second interrupt during a hold does not cut in two: it ends the process right
// after the write instead.
class UncutWrite {
 public:
  UncutWrite();
  ~UncutWrite();
  UncutWrite(const UncutWrite&) = delete;
  UncutWrite& operator=(const UncutWrite&) = delete;
};

}  // namespace vantle::platform
