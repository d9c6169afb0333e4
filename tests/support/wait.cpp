#include "support/wait.hpp"

#include <thread>

namespace qel::test {

bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds bound, std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ok()) return true;
    std::this_thread::sleep_for(step);
  }
  return ok();
}

}  // namespace qel::test
