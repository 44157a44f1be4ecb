#include "runtime/clipb/out_of_memory.h"

#include <absl/base/internal/raw_logging.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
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
  // A second thread that runs out waits for the end the first one makes, so that the text is
  // written once.
  if (ending.test_and_set()) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  // The text and its line feed in one write, made before anything ran out. The C stream of the
  // standard error holds no buffer: the write allocates nothing.
  static constexpr std::array<char, sizeof kOutOfMemory> kLine = [] {
    std::array<char, sizeof kOutOfMemory> line{};
    for (size_t i = 0; i + 1 < sizeof kOutOfMemory; ++i) line[i] = kOutOfMemory[i];
    line.back() = '\n';
    return line;
  }();
  std::fwrite(kLine.data(), 1, kLine.size(), stderr);
  std::_Exit(1);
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
// one that starts threads are the program's own, glibc's doing the work: from the program's start,
// before any static initialiser runs, a failure for want of memory ends the program as
// EndOutOfMemory does. The aligned allocations (aligned operator new) keep glibc's entry points
// and reach the new handler.
extern "C" {

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* old, size_t size);

void* malloc(size_t size) noexcept {
  void* p = __libc_malloc(size);
  if (p == nullptr) quarnel::clipb::EndOutOfMemory();
  return p;
}

void* calloc(size_t count, size_t size) noexcept {
  void* p = __libc_calloc(count, size);
  if (p == nullptr) quarnel::clipb::EndOutOfMemory();
  return p;
}

void* realloc(void* old, size_t size) noexcept {
  void* p = __libc_realloc(old, size);
  // Asked for no bytes, glibc frees `old` and answers null: no failure.
  if (p == nullptr && (old == nullptr || size != 0)) quarnel::clipb::EndOutOfMemory();
  return p;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  // glibc answers EAGAIN both for a stack it cannot map and for a limit on threads; only the
  // first leaves ENOMEM behind.
  const int before = errno;
  errno = 0;
  const int err = create(thread, attr, start, arg);
  if (err == EAGAIN && errno == ENOMEM) quarnel::clipb::EndOutOfMemory();
  errno = before;
  return err;
}

}  // extern "C"
#endif
