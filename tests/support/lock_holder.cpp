#include "support/lock_holder.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace qel::test {

LockHolder::LockHolder(const std::function<bool()>& take, const std::function<void()>& done, Keeps keeps) {
  int ready[2], go[2];
  if (::pipe(ready) != 0) return;
  if (::pipe(go) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    // Nothing of the child may go back into its copy of the test.
    bool took = false;
    try {
      took = take();
    } catch (...) {
    }
    if (!took) ::_exit(2);
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) ::_exit(3);
    if (keeps == Keeps::Stopped) ::raise(SIGSTOP);
    else if (::read(go[0], &c, 1) < 0) ::_exit(4);
    try {
      done();
    } catch (...) {
      ::_exit(5);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  go_ = go[1];
  char c = 0;
  holding_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (holding_ && keeps == Keeps::Stopped) {
    int st = 0;
    holding_ = ::waitpid(pid_, &st, WUNTRACED) == pid_ && WIFSTOPPED(st);
  }
}

int LockHolder::release() {
  if (pid_ <= 0 || reaped_) return status_;
  ::kill(pid_, SIGCONT);
  if (go_ >= 0) ::close(go_);
  go_ = -1;
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status_;
}

LockHolder::~LockHolder() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
  release();
}

}  // namespace qel::test
