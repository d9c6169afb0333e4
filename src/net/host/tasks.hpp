// The host's own blocking tasks: named threads of one crew, so that stopping the host
// can wait for every one of them to end, and joined before the group is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/result.hpp"

namespace qel::platform::threads {
class Crew;
}

namespace qel::net::nethost {

class TaskGroup {
 public:
  TaskGroup();
  // Joins every task; each must already be on its way out (the host's stop sees to it).
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `body` on a thread named `name`; an error when no thread can be had.
  qel::Result<void, std::string> spawn(std::string name, std::function<void()> body);
  // True once no task runs; false when `bound` passed first.
  bool wait_idle(std::chrono::milliseconds bound);
  std::size_t running() const;

 private:
  std::unique_ptr<platform::threads::Crew> crew_;
};

}  // namespace qel::net::nethost
