#include "platform/threads.hpp"

#include <condition_variable>
#include <mutex>

namespace qel::platform::threads {

void await_flag(const std::atomic<bool>& flag) {
  while (!flag.load(std::memory_order_acquire)) flag.wait(false, std::memory_order_acquire);
}

void await_done(const std::atomic<bool>& done, std::thread& thread) {
  if (!thread.joinable()) return;
  await_flag(done);
  thread.detach();
}

bool nap(std::stop_token stop, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  (void)cv.wait_for(lk, stop, d, [] { return false; });
  return !stop.stop_requested();
}

IoError start_error(const std::exception* e) {
  return io_error(IoKind::Other, e ? e->what() : "the thread could not start");
}

}  // namespace qel::platform::threads
