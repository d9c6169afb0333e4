// Starting a detached thread whose failure to start is a value, not an exception.
#pragma once

#include <exception>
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

}  // namespace threads

}  // namespace qel::platform
