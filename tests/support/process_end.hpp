// For a death test's child: the process's crew is stopped and joined, as the end of a
// test binary does, once at least `waiting` of its threads are there.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "platform/threads.hpp"

namespace qel::test {

// Exits 3 when the stop left no thread running, 2 when fewer than `waiting` were there
// to stop, 1 otherwise. A hang is the caller's alarm to cut short.
[[noreturn]] inline void exit_after_process_end(std::size_t waiting) {
  auto& crew = platform::threads::process_crew();
  if (crew.running() < waiting) std::_Exit(2);
  crew.stop();
  crew.join();
  std::_Exit(crew.running() == 0 ? 3 : 1);
}

}  // namespace qel::test
