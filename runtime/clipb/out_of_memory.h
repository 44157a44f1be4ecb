// What a command does when memory runs out, or a thread it needs cannot start: it says so and ends
// with status 1, as every failure does, at once and whichever allocator ran out, without unwinding
// through libraries that were not written for it (protobuf's half-built messages cannot be
// destroyed, the transport's teardown waits on its threads) and without tearing anything down.
#pragma once

namespace quarnel::clipb {

// The texts of the errors.
inline constexpr char kOutOfMemory[] = "out of memory";
inline constexpr char kThreadNotStarted[] = "could not start a thread";

// Writes "out of memory" and a line feed to the standard error stream, allocating nothing, and
// ends the process with status 1 there and then, other threads and all. Output written to the
// standard output before is kept; output still held in its buffer is not written.
[[noreturn]] void EndOutOfMemory();

// Ends the process as EndOutOfMemory does, with "could not start a thread: " and the system's
// text of `error` (an error number) as the line. Whichever of the two ends comes first is the
// one: a thread that ends after it waits for it.
[[noreturn]] void EndThreadNotStarted(int error);

// From now on, memory that runs out ends the program as EndOutOfMemory does: an allocation by
// operator new (the new handler), a std::bad_alloc that nothing catches, and abseil's low-level
// allocator running out of pages; and threads started without a stack size of their own take a
// mebibyte, not the stack limit's size, as their stacks count against a data limit. Linked into
// the programs only: with glibc, the C allocator's entry points and pthread_create are the
// program's own, so that from the process's start a null from the allocator ends the program the
// same way, and a thread that cannot start, for whatever reason, ends it as EndThreadNotStarted
// does (the transport's core and the C libraries do not all check what the allocator answers, and
// the transport waits without end for a thread that did not start). The allocations are still the
// work of the allocator the process has (glibc's, or one or a memory tool a user preloads); a
// test's or a sanitizer's allocator keeps its own entry points.
void EndOnOutOfMemory();

}  // namespace quarnel::clipb
