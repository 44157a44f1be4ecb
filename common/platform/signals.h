// Signals that end a run, held off while a step that cannot be undone finishes: a refresh token
// that the identity provider spends once it answers must reach its save, or the login is lost.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace vantle::platform {

// What a hold says: the one line of the first stop, by which kind of signal it was (an interrupt
// or a quit, which the user at the keyboard sends and may send again; a terminate, a hang-up or
// another signal that ends a run, which the machinery that stops a run sends, as often as it
// likes), and the line of a run ended at once during the request, the user insisting or the bound
// after a terminate passed.
struct HoldLines {
  std::string after_interrupt;
  std::string after_terminate;
  std::string stopped;
  // Written once where nothing of the answer has come 8 s after a first interrupt.
  std::string not_answered;
  // Written by the first interrupt or quit that comes after a terminate: the user has pressed the
  // first of the two keys that the terminate's line told of.
  std::string interrupt_after_terminate;
};

// While alive, the signals that would end the process no longer end it at once, whichever of its
// threads the system gives them to: SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE over any handler
// the process has; and, each only where it is at its default and not blocked as the hold begins,
// SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, SIGXCPU, SIGXFSZ and the
// real-time signals SIGRTMIN to SIGRTMAX (a profiler's handler, or a signal the process was started
// with ignored, is the process's own). One that the process was started with ignored (a run under
// nohup) stays ignored. A write to a pipe whose reader has gone fails as a write does, and so does
// one past the file-size limit: a broken pipe or a file too large is never a stop. Faults (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS), the C library's own signals and SIGKILL and
// SIGSTOP are never held.
//
// Until the request that cannot be undone is about to leave (RequestLeaves), a stop ends the
// process at once by its signal, nothing said and nothing sent. After it, a stop is noted: the
// first one writes its line, and the process ends by the first signal noted (its default action)
// once EndIfStopped is called after the hold, as it would have. Only an interrupt or a quit
// insists, where it comes at least 0.5 s after the first interrupt or quit (sooner, it is the same
// key press delivered twice), and ends the process at once with `stopped`, or, during an
// UncutWrite, right after it; any other stop never does, however many times it comes. After a
// first stop that is not an interrupt or a quit, what is left of the hold is bounded (StopBound).
// Holds may nest; only the outermost one acts. At its end, each signal's action is put back where
// it is still the hold's: a handler that the process installed meanwhile stays.
class EndingSignalsHeld {
 public:
  explicit EndingSignalsHeld(const HoldLines& lines);
  // The signals are handled as before; a stop noted is left for EndIfStopped.
  ~EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;
};

// How long after a first terminate, hang-up or other stop that is not an interrupt or a quit the
// rest of a hold may last: shorter than the grace that service managers and `timeout -k` commonly
// give before they kill.
inline constexpr std::chrono::seconds kStopBound{8};
// How long an answer that has begun to come when the bound passes is still waited for, from the
// moment the bound is found passed: it is read and kept, as it would have been a moment earlier.
inline constexpr std::chrono::seconds kLateAnswer{1};

// Called just before the request leaves: whether it may. It may not once a stop has come (the
// process is then ending, or the request would be sent after it). Outside a hold it always may.
bool RequestLeaves();
// Called while the request waits for its answer, and again at the latest once the time it returns
// has passed; `begun` tells whether anything of the answer has come, and is asked only where that
// counts. 8 s after a first interrupt, it writes the line of an unanswered request where nothing
// has come. Once the bound (StopBound) has passed, it ends the process by the stop, with the
// `stopped` line, where nothing of the answer has come as it finds the bound passed, or, where
// something has, kLateAnswer after that moment, the answer not whole by then.
std::chrono::milliseconds WhileWaiting(const std::function<bool()>& begun);
// Whether a stop (not a failed write) has been noted and not acted on yet.
bool StopRequested();
// How long ago the hold's first stop came, an interrupt or a quit or another; nullopt where none
// has come, or outside a hold.
std::optional<std::chrono::nanoseconds> SinceFirstStop();
// The time by which whatever a hold still waits for must end: kStopBound after a first stop that
// is not an interrupt or a quit, else never. An answer that has begun to come is read past it
// (WhileWaiting); the save after it then waits for nothing.
std::chrono::steady_clock::time_point StopBound();
// Ends the process by the first signal noted in a hold, if there is one and the hold is over:
// what it printed is flushed, the files left to LeftOnEnd are taken away, core dumps are turned
// off (the process's memory holds tokens), and it ends by that signal's default action. Else it
// returns.
void EndIfStopped();

// A write of the save that a hold protects: a stop that insists meanwhile ends the process right
// after it, with the `stopped` line where it failed, or, where it succeeded (Succeeded), only once
// the save has said where it went (SaveInHold). Outside a hold it changes nothing.
class UncutWrite {
 public:
  UncutWrite();
  ~UncutWrite();
  UncutWrite(const UncutWrite&) = delete;
  UncutWrite& operator=(const UncutWrite&) = delete;
  void Succeeded();
};

// The save that a hold protects, and the line that says where it went, said before this ends: a
// stop that insists after one of its writes succeeded ends the process once this is over, that
// line the last.
class SaveInHold {
 public:
  SaveInHold();
  ~SaveInHold();
  SaveInHold(const SaveInHold&) = delete;
  SaveInHold& operator=(const SaveInHold&) = delete;
};

// A file beside a file being saved (a turn's lock, a staged copy) that a process ended by a held
// signal takes away first, as the save would have: `name` in the folder open on `folder`, while
// it still names the file open on `fd`. Locks are taken away after the other files, so that the
// turn is held until nothing of it is left.
class LeftOnEnd {
 public:
  LeftOnEnd(int folder, const std::string& name, int fd, bool lock = false);
  ~LeftOnEnd();
  LeftOnEnd(const LeftOnEnd&) = delete;
  LeftOnEnd& operator=(const LeftOnEnd&) = delete;

 private:
  int slot_ = -1;
};

}  // namespace vantle::platform
