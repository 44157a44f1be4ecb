// What a command does when memory runs out: it says so and ends with status 1, as every failure
// does, at once and whichever allocator ran out, without unwinding through libraries that were not
// written for it (protobuf's half-built messages cannot be destroyed, the transport's teardown
// waits on its threads) and without tearing anything down.
#pragma once

namespace quarnel::clipb {

// The text of the error.
inline constexpr char kOutOfMemory[] = "out of memory";

// Writes "out of memory" and a line feed to the standard error stream, allocating nothing, and
// ends the process with status 1 there and then, other threads and all. Output written to the
// standard output before is kept; output still held in its buffer is not written.
[[noreturn]] void EndOutOfMemory();

// From now on, memory that runs out ends the program as EndOutOfMemory does: an allocation by
// operator new (the new handler), a std::bad_alloc that nothing catches, and abseil's low-level
// allocator running out of pages; and threads started without a stack size of their own take a
// mebibyte, not the stack limit's size, as their stacks count against a data limit. Linked into
// the programs only: with glibc, the C allocator's entry points and pthread_create are the
// program's own, so that from the process's start a failure there for want of memory ends it the
// same way (the transport's core and the C libraries do not all check what the allocator answers,
// and the transport waits without end for a thread that did not start). The allocations are still
// the work of the allocator the process has (glibc's, or one or a memory tool a user preloads); a
// test's or a sanitizer's allocator keeps its own entry points.
void EndOnOutOfMemory();

}  // namespace quarnel::clipb
