// Clients of a machine's web front made inside that machine's network namespace: the
// thread that opens a socket there, a slow reader of a download, and one GET read to
// its end.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "support/loopback_http.hpp"

namespace qel::e2e {

// Runs `fn` on a thread in the network namespace `netns`: what it opens stays there.
inline bool in_netns(const std::string& netns, const std::function<void()>& fn) {
  bool joined = false;
  std::thread t([&] {
    const int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    joined = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) ::close(ns);
    if (joined) fn();
  });
  t.join();
  return joined;
}

// A slow reader of a front in `netns`.
struct NetnsReader : test::SlowReader {
  NetnsReader(const std::string& netns, std::uint16_t port, const std::string& path, const std::string& extra = "")
      : SlowReader(port, path, extra, [&](const std::function<void()>& open) { (void)in_netns(netns, open); }) {}
};

// One GET of a front in `netns`, read to its end.
inline test::HttpGot netns_get(const std::string& netns, std::uint16_t port, const std::string& path,
                               std::chrono::seconds idle, const std::string& extra = "") {
  test::HttpGot got;
  (void)in_netns(netns, [&] { got = test::loopback_get(port, path, idle, extra); });
  return got;
}

}  // namespace qel::e2e
