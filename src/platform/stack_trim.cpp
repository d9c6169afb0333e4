#include "platform/stack_trim.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace qel::platform::stack_trim {

namespace {

struct Bounds {
  std::uintptr_t low = 0;  // the lowest usable address; 0 when unknown
};

Bounds own_bounds() {
  Bounds b;
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return b;
  void* addr = nullptr;
  std::size_t size = 0;
  if (::pthread_attr_getstack(&attr, &addr, &size) == 0) b.low = reinterpret_cast<std::uintptr_t>(addr);
  ::pthread_attr_destroy(&attr);
  return b;
}

}  // namespace

std::size_t release_unused_stack(std::size_t keep) {
  // The process's first thread is left alone: its stack grows into a range the kernel
  // maps on demand, and nothing here needs it.
  if (::gettid() == ::getpid()) return 0;
  // Read once per thread: each call after the first is the madvise alone.
  thread_local Bounds bounds = own_bounds();
  if (bounds.low == 0) return 0;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  volatile char here = 0;
  auto sp = reinterpret_cast<std::uintptr_t>(&here);
  if (sp < bounds.low + keep) return 0;
  std::uintptr_t end = (sp - keep) & ~(page - 1);
  std::uintptr_t start = (bounds.low + page - 1) & ~(page - 1);
  if (end <= start) return 0;
  (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  return end - start;
}

}  // namespace qel::platform::stack_trim
