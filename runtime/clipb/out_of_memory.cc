#include "runtime/clipb/out_of_memory.h"

#include <absl/base/internal/raw_logging.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <thread>

// Where glibc's allocator and threads serve, their entry points are the program's own; a
// sanitizer brings an allocator of its own, which reports running out itself.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QUARNEL_OWN_ENTRY_POINTS 1
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#undef QUARNEL_OWN_ENTRY_POINTS
#endif
#endif
#endif

#ifdef QUARNEL_OWN_ENTRY_POINTS
#include <dlfcn.h>
#include <pthread.h>
#endif

namespace quarnel::clipb {
namespace {

std::atomic_flag ending = ATOMIC_FLAG_INIT;

// Writes `line` to the standard error stream and ends the process with status 1 there and then. A
// second thread that ends waits for the end the first one makes, so that one line is written. The
// line goes in one write: the C stream of the standard error holds no buffer, and the write
// allocates nothing.
[[noreturn]] void EndWith(const char* line, size_t size) {
  if (ending.test_and_set()) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  std::fwrite(line, 1, size, stderr);
  std::_Exit(1);
}

std::terminate_handler previous = nullptr;

[[noreturn]] void OnTerminate() {
  // A std::bad_alloc that nothing catches, thrown where no allocation failed: a size past what an
  // allocator may hold.
  if (std::exception_ptr failure = std::current_exception()) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
      EndOutOfMemory();
    } catch (...) {
    }
  }
  if (previous != nullptr) previous();
  std::abort();
}

// Abseil's low-level allocator (which holds the records of the transport's threads) takes its
// pages from the system itself, and ends the process with a fatal "mmap error: 12" when there are
// none. Every other message keeps the prefix abseil gives it without a hook.
bool OnAbseilLog(absl::LogSeverity severity, const char* file, int line, char** buf,
                 int* buf_size) {
  if (severity == absl::LogSeverity::kFatal && errno == ENOMEM &&
      std::strcmp(file, "low_level_alloc.cc") == 0) {
    EndOutOfMemory();
  }
  const int n = std::snprintf(*buf, static_cast<size_t>(*buf_size), "[%s : %d] RAW: ", file, line);
  if (n >= 0 && n <= *buf_size) {
    *buf += n;
    *buf_size -= n;
  }
  return true;
}

#ifdef QUARNEL_OWN_ENTRY_POINTS
// What a thread's stack takes where its starter does not say: the default is the stack limit's
// size (8 MiB as a rule), and thread stacks count against a data limit, so that at 64 MiB a dozen
// of the transport's threads could not start. Its threads use a small part of this.
constexpr size_t kThreadStack = size_t{1} << 20;

void SizeThreadStacks() {
  pthread_attr_t defaults;
  if (pthread_getattr_default_np(&defaults) != 0) return;
  size_t size = 0;
  if (pthread_attr_getstacksize(&defaults, &size) == 0 && size > kThreadStack &&
      pthread_attr_setstacksize(&defaults, kThreadStack) == 0) {
    pthread_setattr_default_np(&defaults);
  }
  pthread_attr_destroy(&defaults);
}
#endif

}  // namespace

void EndOutOfMemory() {
  // The text and its line feed, made before anything ran out.
  static constexpr std::array<char, sizeof kOutOfMemory> kLine = [] {
    std::array<char, sizeof kOutOfMemory> line{};
    for (size_t i = 0; i + 1 < sizeof kOutOfMemory; ++i) line[i] = kOutOfMemory[i];
    line.back() = '\n';
    return line;
  }();
  EndWith(kLine.data(), kLine.size());
}

void EndThreadNotStarted(int error) {
  std::array<char, 160> line{};
  size_t size = 0;
  // Clipped, if need be, so that the line feed still fits.
  const auto add = [&](const char* text) {
    for (; *text != '\0' && size + 1 < line.size(); ++text) line[size++] = *text;
  };
  add(kThreadNotStarted);
  add(": ");
  // The system's own text, from its table: strerror may translate it, and so allocate.
  if (const char* why = strerrordesc_np(error); why != nullptr) {
    add(why);
  } else {
    // What strerror says of a number it does not know.
    add("Unknown error ");
    if (error < 0) add("-");
    char digits[12] = {};
    size_t at = sizeof digits - 1;
    unsigned magnitude =
        error < 0 ? 0u - static_cast<unsigned>(error) : static_cast<unsigned>(error);
    do {
      digits[--at] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    add(digits + at);
  }
  line[size++] = '\n';
  EndWith(line.data(), size);
}

void EndOnOutOfMemory() {
  std::set_new_handler(EndOutOfMemory);
  std::terminate_handler replaced = std::set_terminate(OnTerminate);
  if (replaced != OnTerminate) previous = replaced;
  absl::raw_logging_internal::RegisterLogFilterAndPrefixHook(OnAbseilLog);
#ifdef QUARNEL_OWN_ENTRY_POINTS
  SizeThreadStacks();
#endif
}

}  // namespace quarnel::clipb

#ifdef QUARNEL_OWN_ENTRY_POINTS
// The transport's core takes its memory from the C allocator and does not check all that it
// answers (it aborts, or writes through the null pointer), and it starts threads without caring
// whether they start (one that does not leaves it waiting for what that thread was to do);
// neither it nor the C libraries have a hook for either. So the C allocator's entry points and the
// one that starts threads are the program's own: from the program's start, before any static
// initialiser runs, an allocation answered with null ends the program as EndOutOfMemory does, and
// a thread that does not start as EndThreadNotStarted does.
//
// The allocation itself is the work of the allocator next in line, found once with
// dlsym(RTLD_NEXT): glibc's, or whichever the process has before it, an allocator or a memory tool
// that a user preloads (jemalloc, tcmalloc, heaptrack), so that it sees and serves every
// allocation and takes back every block it gave. free is the program's own for the same reason:
// the C libraries' free would otherwise be the preloaded one, handed blocks of another allocator.
// The entry points left out (the aligned ones: memalign, posix_memalign, aligned_alloc, valloc,
// pvalloc, and reallocarray) are the next allocator's own, and so agree with that free; aligned
// operator new reaches the new handler through them.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* old, size_t size);
void __libc_free(void* block);
}

namespace {

using Malloc = void* (*)(size_t);
using Calloc = void* (*)(size_t, size_t);
using Realloc = void* (*)(void*, size_t);
using Free = void (*)(void*);
using UsableSize = size_t (*)(void*);

// The next allocator's entry points, found at the first call into any of the program's own: the
// dynamic loader and the C and C++ runtimes allocate before main, before the program's static
// initialisers have run. Threads that look them up at the same time find the same ones and store
// the same values.
struct NextAllocator {
  std::atomic<bool> known{false};
  std::atomic<Malloc> malloc{nullptr};
  std::atomic<Calloc> calloc{nullptr};
  std::atomic<Realloc> realloc{nullptr};
  std::atomic<Free> free{nullptr};
  std::atomic<UsableSize> usable_size{nullptr};
};
constinit NextAllocator next;

// Whether this thread is looking the next allocator up: what dlsym allocates in that time (the
// text of an error, say) cannot come from the allocator it is looking for.
constinit thread_local bool looking_up = false;

// glibc has no entry point for the usable size beside the one the program takes over: where glibc
// serves for want of a next allocator, a block's usable size is said to be 0, which no caller can
// take for room the block does not have.
size_t NoUsableSize(void*) { return 0; }

// Whether the next allocator is known, looking it up first when it is not; false only inside
// that lookup, on the thread that makes it.
bool KnowNext() {
  if (next.known.load(std::memory_order_acquire)) return true;
  if (looking_up) return false;
  looking_up = true;
  auto found_malloc = reinterpret_cast<Malloc>(dlsym(RTLD_NEXT, "malloc"));
  auto found_calloc = reinterpret_cast<Calloc>(dlsym(RTLD_NEXT, "calloc"));
  auto found_realloc = reinterpret_cast<Realloc>(dlsym(RTLD_NEXT, "realloc"));
  auto found_free = reinterpret_cast<Free>(dlsym(RTLD_NEXT, "free"));
  auto found_usable_size = reinterpret_cast<UsableSize>(dlsym(RTLD_NEXT, "malloc_usable_size"));
  // Entry points of two allocators would free blocks of one through the other: without all of
  // the next one's, glibc's serve for all.
  if (found_malloc == nullptr || found_calloc == nullptr || found_realloc == nullptr ||
      found_free == nullptr || found_usable_size == nullptr) {
    found_malloc = __libc_malloc;
    found_calloc = __libc_calloc;
    found_realloc = __libc_realloc;
    found_free = __libc_free;
    found_usable_size = NoUsableSize;
  }
  next.malloc.store(found_malloc, std::memory_order_relaxed);
  next.calloc.store(found_calloc, std::memory_order_relaxed);
  next.realloc.store(found_realloc, std::memory_order_relaxed);
  next.free.store(found_free, std::memory_order_relaxed);
  next.usable_size.store(found_usable_size, std::memory_order_relaxed);
  next.known.store(true, std::memory_order_release);
  looking_up = false;
  return true;
}

// What serves the allocations made while the next allocator is looked up: a few blocks, never
// reused, so that they stay zeroed for calloc. Each block has its size in a header before it, for
// realloc and malloc_usable_size; free leaves it where it is.
constexpr size_t kArenaAlign = alignof(std::max_align_t);
alignas(kArenaAlign) constinit char arena[16 << 10] = {};
constinit std::atomic<size_t> arena_used{0};

bool InArena(const void* block) {
  const auto at = reinterpret_cast<uintptr_t>(block);
  const auto begin = reinterpret_cast<uintptr_t>(arena);
  return at >= begin && at < begin + sizeof arena;
}

size_t ArenaSize(const void* block) {
  size_t size;
  std::memcpy(&size, static_cast<const char*>(block) - kArenaAlign, sizeof size);
  return size;
}

// Null when the arena has no room left.
void* ArenaAllocate(size_t size) {
  if (size > sizeof arena) return nullptr;
  const size_t taken = kArenaAlign + (size + kArenaAlign - 1) / kArenaAlign * kArenaAlign;
  const size_t at = arena_used.fetch_add(taken, std::memory_order_relaxed);
  if (at > sizeof arena - taken) return nullptr;
  std::memcpy(arena + at, &size, sizeof size);
  return arena + at + kArenaAlign;
}

}  // namespace

extern "C" {

void* malloc(size_t size) noexcept {
  void* p = KnowNext() ? next.malloc.load(std::memory_order_relaxed)(size) : ArenaAllocate(size);
  if (p == nullptr) quarnel::clipb::EndOutOfMemory();
  return p;
}

void* calloc(size_t count, size_t size) noexcept {
  void* p = nullptr;
  size_t total = 0;
  if (KnowNext()) {
    p = next.calloc.load(std::memory_order_relaxed)(count, size);
  } else if (!__builtin_mul_overflow(count, size, &total)) {
    p = ArenaAllocate(total);
  }
  if (p == nullptr) quarnel::clipb::EndOutOfMemory();
  return p;
}

void* realloc(void* old, size_t size) noexcept {
  void* p = nullptr;
  if (InArena(old)) {
    // Asked for no bytes, the block is freed as glibc frees one: p stays null.
    if (size != 0) {
      p = KnowNext() ? next.malloc.load(std::memory_order_relaxed)(size) : ArenaAllocate(size);
      if (p != nullptr) std::memcpy(p, old, std::min(size, ArenaSize(old)));
    }
  } else if (KnowNext()) {
    p = next.realloc.load(std::memory_order_relaxed)(old, size);
  } else if (old == nullptr) {
    p = ArenaAllocate(size);
  }
  // Asked for no bytes, glibc frees `old` and answers null: no failure.
  if (p == nullptr && (old == nullptr || size != 0)) quarnel::clipb::EndOutOfMemory();
  return p;
}

void free(void* block) noexcept {
  if (block == nullptr || InArena(block)) return;
  // Inside the lookup, a block from elsewhere stays allocated: its allocator is not known yet.
  if (KnowNext()) next.free.load(std::memory_order_relaxed)(block);
}

size_t malloc_usable_size(void* block) noexcept {
  if (block == nullptr) return 0;
  if (InArena(block)) return ArenaSize(block);
  return KnowNext() ? next.usable_size.load(std::memory_order_relaxed)(block) : 0;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (create == nullptr) quarnel::clipb::EndThreadNotStarted(ENOSYS);
  // Whatever keeps a thread from starting ends the run: its starter would wait for what it was to
  // do. glibc answers EAGAIN both for a stack it cannot map and for a limit on tasks (a user's
  // processes, a cgroup's pids); only the first leaves ENOMEM behind, and is memory that ran out.
  const int before = errno;
  errno = 0;
  const int err = create(thread, attr, start, arg);
  if (err == EAGAIN && errno == ENOMEM) quarnel::clipb::EndOutOfMemory();
  if (err != 0) quarnel::clipb::EndThreadNotStarted(err);
  errno = before;
  return err;
}

}  // extern "C"
#endif
