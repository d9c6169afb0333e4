#include "net/host/tasks.hpp"

#include <utility>

#include "platform/threads.hpp"

namespace qel::net::nethost {

qel::Result<void, std::string> TaskGroup::spawn(std::string name, std::function<void()> body) {
  {
    std::lock_guard g(c_->mu);
    ++c_->running;
  }
  auto counter = c_;
  auto started = platform::threads::start_named(std::move(name), [counter, body = std::move(body)] {
    body();
    std::lock_guard g(counter->mu);
    --counter->running;
    counter->cv.notify_all();
  });
  if (!started) {
    std::lock_guard g(c_->mu);
    --c_->running;
    c_->cv.notify_all();
    return std::unexpected(started.error().text);
  }
  return {};
}

bool TaskGroup::wait_idle(std::chrono::milliseconds bound) {
  std::unique_lock lk(c_->mu);
  return c_->cv.wait_for(lk, bound, [&] { return c_->running == 0; });
}

std::size_t TaskGroup::running() const {
  std::lock_guard g(c_->mu);
  return c_->running;
}

}  // namespace qel::net::nethost
