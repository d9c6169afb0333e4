#include "platform/tuning/memory.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace qel::platform::tuning {

#ifdef QEL_TUNING

namespace {

// The lowest usable address of the calling thread's stack; 0 when unknown.
std::uintptr_t stack_low() {
  std::uintptr_t low = 0;
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return low;
  void* addr = nullptr;
  std::size_t size = 0;
  if (::pthread_attr_getstack(&attr, &addr, &size) == 0) low = reinterpret_cast<std::uintptr_t>(addr);
  ::pthread_attr_destroy(&attr);
  return low;
}

}  // namespace

bool enabled() { return true; }

void limit_heap_arenas(bool node_process) { (void)::mallopt(M_ARENA_MAX, node_process ? 1 : 2); }

void release_free_heap() { (void)::malloc_trim(0); }

std::size_t release_unused_stack(std::size_t keep) {
  // The process's first thread is left alone: its stack grows into a range the kernel
  // maps on demand.
  if (::gettid() == ::getpid()) return 0;
  // Read once per thread: each call after the first is the madvise alone.
  thread_local const std::uintptr_t low = stack_low();
  if (low == 0) return 0;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  volatile char here = 0;
  auto sp = reinterpret_cast<std::uintptr_t>(&here);
  if (sp < low + keep) return 0;
  std::uintptr_t end = (sp - keep) & ~(page - 1);
  std::uintptr_t start = (low + page - 1) & ~(page - 1);
  if (end <= start) return 0;
  (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  return end - start;
}

#else

bool enabled() { return false; }
void limit_heap_arenas(bool) {}
void release_free_heap() {}
std::size_t release_unused_stack(std::size_t) { return 0; }

#endif

}  // namespace qel::platform::tuning
