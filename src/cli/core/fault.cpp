/*
 * Reports the message with the calling thread's name, then leaves through _exit, so no destructors
 * or atexit handlers run and unflushed stdio output is lost.
 */
#include "cli/core/fault.hpp"

#include <pthread.h>
#include <unistd.h>

#include <string>

#include "proto/oneline.hpp"

namespace qel::cli {

void internal_failure(std::string_view message) {
  char name[32] = {};
  std::string thread = "<unnamed>";
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) == 0 && name[0] != '\0') thread = name;
  proto::oneline::emit("qel: internal failure on thread '" + thread + "': " + std::string(message));
  ::_exit(internal_failure_exit_code);
}

}  // namespace qel::cli
