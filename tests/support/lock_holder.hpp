// A child process that takes a lock and keeps it for as long as its test asks: stopped
// by a signal of its own, or running and waiting to be let go.
#pragma once

#include <sys/types.h>

#include <functional>

namespace qel::test {

class LockHolder {
 public:
  enum class Keeps { Stopped, Running };
  // Forks; the child runs `take` (false: it ends with code 2), keeps what it took (see
  // Keeps), then runs `done` and ends with code 0. Returns once the child holds it.
  LockHolder(const std::function<bool()>& take, const std::function<void()>& done, Keeps keeps);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // The child took the lock, and for Keeps::Stopped, is stopped.
  bool holding() const { return holding_; }
  pid_t pid() const { return pid_; }
  // Lets the child go on (SIGCONT, or the end of its wait) and reaps it; its wait status.
  int release();

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool holding_ = false;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace qel::test
