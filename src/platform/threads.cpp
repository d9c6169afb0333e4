#include "platform/threads.hpp"

#include <chrono>

namespace qel::platform::threads {

std::optional<cpu_set_t> hold_cpu() {
  cpu_set_t allowed;
  int cpu = ::sched_getcpu();
  if (cpu < 0 || cpu >= CPU_SETSIZE || ::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
  cpu_set_t here;
  CPU_ZERO(&here);
  CPU_SET(cpu, &here);
  if (::sched_setaffinity(0, sizeof here, &here) != 0) return std::nullopt;
  return allowed;
}

void release_cpu(const std::optional<cpu_set_t>& allowed) {
  if (allowed) (void)::sched_setaffinity(0, sizeof(cpu_set_t), &*allowed);
}

void await_done(const std::atomic<bool>& done, std::thread& thread) {
  if (!thread.joinable()) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(500);
  while (!done.load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() > until) {
      thread.join();
      return;
    }
    for (int i = 0; i < 32; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
  thread.detach();
}

IoError start_error(const std::exception* e) {
  return io_error(IoKind::Other, e ? e->what() : "the thread could not start");
}

}  // namespace qel::platform::threads
