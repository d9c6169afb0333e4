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

namespace {

// Whether `flag` rose within a short spin. Each turn gives the CPU up to any thread
// ready on it: the raiser may be waiting for this very CPU (one free core, or the
// other one busy), and a spin that only paused held it from the work it waits for.
// With nothing else ready the yield returns at once and the spin goes on.
bool rose_within_spin(const std::atomic<bool>& flag) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(500);
  while (!flag.load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() > until) return false;
    ::sched_yield();
  }
  return true;
}

}  // namespace

void await_flag(const std::atomic<bool>& flag) {
  if (rose_within_spin(flag)) return;
  while (!flag.load(std::memory_order_acquire)) flag.wait(false, std::memory_order_acquire);
}

void await_done(const std::atomic<bool>& done, std::thread& thread) {
  if (!thread.joinable()) return;
  await_flag(done);
  thread.detach();
}

IoError start_error(const std::exception* e) {
  return io_error(IoKind::Other, e ? e->what() : "the thread could not start");
}

}  // namespace qel::platform::threads
