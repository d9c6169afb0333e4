// Starting a detached thread whose failure to start is a value, not an exception.
#pragma once

#include <sched.h>

#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/io_error.hpp"
#include "platform/local_socket.hpp"
#include "platform/result.hpp"

namespace qel::platform {

namespace threads {

// Kind Other, with the exception's own text.
IoError start_error(const std::exception* e);

// Runs `body` on a detached thread that names itself `name` first (empty: left unnamed).
// A thread the system will not give is an error and `body` is dropped unrun.
template <class F>
Result<void, IoError> start_named(std::string name, F&& body) {
  try {
    std::thread([name = std::move(name), body = std::forward<F>(body)]() mutable {
      if (!name.empty()) set_thread_name(name);
      std::move(body)();
    }).detach();
  } catch (const std::exception& e) {
    return std::unexpected(start_error(&e));
  } catch (...) {
    return std::unexpected(start_error(nullptr));
  }
  return {};
}

// Keeps the calling thread on the CPU it runs on until `release_cpu`, so that a thread
// it starts meanwhile begins there: the caller is about to wait, and its CPU is the one
// that is free. Left to the scheduler on a busy machine, a new thread queues behind
// other work elsewhere for milliseconds. The result is the caller's own set of CPUs,
// which the new thread takes back as its first step (`release_cpu` on it); nothing
// when the set cannot be read or narrowed.
std::optional<cpu_set_t> hold_cpu();
void release_cpu(const std::optional<cpu_set_t>& allowed);

// start_named on the caller's CPU (hold_cpu), for threads that the caller waits on
// straight away.
template <class F>
Result<void, IoError> start_named_near(std::string name, F&& body) {
  auto allowed = hold_cpu();
  auto r = start_named(std::move(name), [allowed, body = std::forward<F>(body)]() mutable {
    release_cpu(allowed);
    std::move(body)();
  });
  release_cpu(allowed);
  return r;
}

}  // namespace threads

}  // namespace qel::platform
