/* The group watcher's body, shared by the copy of the daemon that runs it and by the
 * small executable (qel-group-watch) that runs it in a process of its own. C, so
 * that the small executable needs no C++ runtime. */
#ifndef QEL_PLATFORM_GROUP_WATCH_H
#define QEL_PLATFORM_GROUP_WATCH_H

#include <errno.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

/* The signals a terminal or a stop sends the daemon's group, which the watcher ignores. */
static inline void qel_group_watch_deaf_set(sigset_t* set) {
  static const int deaf[] = {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE};
  unsigned i;
  sigemptyset(set);
  for (i = 0; i < sizeof deaf / sizeof deaf[0]; ++i) sigaddset(set, deaf[i]);
}

/* Its own group, deaf to those signals. A starter that cannot ignore them for the
 * watcher blocks them until this runs: one that came meanwhile is dropped here. */
static inline void qel_group_watch_detach_signals(void) {
  struct sigaction sa;
  sigset_t deaf, none;
  int s;
  setpgid(0, 0);
  sa.sa_handler = SIG_IGN;
  sa.sa_flags = 0;
  sigemptyset(&sa.sa_mask);
  qel_group_watch_deaf_set(&deaf);
  for (s = 1; s < NSIG; ++s)
    if (sigismember(&deaf, s) == 1) sigaction(s, &sa, 0);
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, 0);
}

/* Reads 4-byte values from `fd` until its other end closes: a value above 1 registers
 * a group, 0 forgets every group registered so far (the owner already killed them).
 * Then kills the groups still registered (the latest 256). */
static inline void qel_group_watch_loop(int fd) {
  enum { cap = 256 };
  pid_t groups[cap];
  int n = 0, next = 0, i;
  for (;;) {
    int v = 0;
    size_t got = 0;
    while (got < sizeof v) {
      ssize_t r = read(fd, (char*)&v + got, sizeof v - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) goto done;
      got += (size_t)r;
    }
    if (v == 0) {
      n = next = 0;
    } else if (v > 1) {
      groups[next] = (pid_t)v;
      next = (next + 1) % cap;
      if (n < cap) ++n;
    }
  }
done:
  for (i = 0; i < n; ++i) kill(-groups[i], SIGKILL);
}

#endif
