#include "platform/threads.hpp"

namespace qel::platform::threads {

void await_flag(const std::atomic<bool>& flag) {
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
