// The host's own blocking tasks: plain named threads, counted so that stopping the
// host can wait for every one of them to end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/result.hpp"

namespace qel::net::nethost {

class TaskGroup {
 public:
  // Starts `body` on a thread named `name`; an error when no thread can be had.
  qel::Result<void, std::string> spawn(std::string name, std::function<void()> body);
  // True once no task runs; false when `bound` passed first.
  bool wait_idle(std::chrono::milliseconds bound);
  std::size_t running() const;

 private:
  struct Counter {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t running = 0;
  };
  std::shared_ptr<Counter> c_ = std::make_shared<Counter>();
};

}  // namespace qel::net::nethost
