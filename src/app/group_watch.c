/* qel-group-watch: the daemon's group watcher in a process of its own, started with
 * the watched pipe on descriptor 3. A copy of the daemon would keep that copy's
 * memory; this holds a few pages. Linked statically: no loader, no libraries. */
#define _GNU_SOURCE
#include <sys/prctl.h>

#include "platform/group_watch.h"

int main(void) {
  /* Run from a descriptor, it would be named by that descriptor's number. */
  prctl(PR_SET_NAME, "qel-group-watch", 0, 0, 0);
  qel_group_watch_detach_signals();
  qel_group_watch_loop(3);
  return 0;
}
