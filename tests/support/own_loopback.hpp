// A test thread moved into a network namespace of its own, so that what it binds and
// sends stays off every real interface.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace qel::test {

// This thread in a new network namespace with its loopback up; the sockets it makes
// live there whichever thread uses them later. False where namespaces cannot be made.
inline bool enter_own_loopback() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  ::close(fd);
  return up;
}

}  // namespace qel::test
