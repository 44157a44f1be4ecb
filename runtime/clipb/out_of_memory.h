// What a command does when memory runs out: it says so and ends with status 1, as every failure
// does, instead of aborting.
#pragma once

namespace quarnel::clipb {

// The text of the error.
inline constexpr char kOutOfMemory[] = "out of memory";

// Writes "out of memory" and a line feed to the standard error stream, allocating nothing, and
// answers the exit status, 1.
int ReportOutOfMemory();

// From now on, an allocation that fails where nothing catches the failure (on another thread, in
// a function that may not throw) ends the program as ReportOutOfMemory says; any other uncaught
// exception ends it as before.
void EndOnOutOfMemory();

}  // namespace quarnel::clipb
