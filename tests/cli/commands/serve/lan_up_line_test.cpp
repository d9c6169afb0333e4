// The LAN bootstrap's start line on a machine of two interfaces names both addresses
// it answers on: each machine reaches it by the one on its side.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands/serve/serve_run.hpp"
#include "platform/host.hpp"
#include "platform/proc/process.hpp"
#include "support/own_loopback.hpp"
#include "support/tools.hpp"

namespace qel::cli {
namespace {

bool ip(std::vector<std::string> args) {
  platform::SpawnOptions o;
  o.program = test::tool("ip");
  o.args = std::move(args);
  o.null_stdio = true;
  auto child = platform::spawn(o);
  if (!child) return false;
  auto st = child->wait();
  return st && st->code == 0;
}

TEST(LanUpLine, AMachineOfTwoInterfacesNamesBoth) {
  if (auto why = test::missing_tool({"ip"})) GTEST_SKIP() << *why;
  std::string made, one, two, alone;
  std::vector<std::string> seen;
  // Only this thread moves into a namespace of its own, and the `ip` it runs with it.
  std::thread in_ns([&] {
    if (!test::enter_own_loopback()) return;
    if (!ip({"link", "add", "qt0", "type", "veth", "peer", "name", "qt1"})) return;
    alone = lan_other_addresses("http://10.99.0.1:5470/install", 5470);
    if (!ip({"addr", "add", "10.99.0.1/24", "dev", "qt0"}) || !ip({"link", "set", "qt0", "up"})) return;
    // With one address there is nothing to add.
    alone += lan_other_addresses("http://10.99.0.1:5470/install", 5470);
    if (!ip({"addr", "add", "10.98.0.1/24", "dev", "qt1"}) || !ip({"link", "set", "qt1", "up"})) return;
    made = "yes";
    seen = platform::host::lan_ipv4_addresses();
    one = lan_other_addresses("http://10.99.0.1:5470/install", 5470);
    two = lan_other_addresses("http://10.98.0.1:5470/install", 5470);
  });
  in_ns.join();
  if (made.empty()) GTEST_SKIP() << "no network namespace with a veth pair here";
  EXPECT_EQ(alone, "");
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"10.98.0.1", "10.99.0.1"}));
  EXPECT_EQ(one, "; also at http://10.98.0.1:5470/install \u2014 another machine uses the address it reaches this one by");
  EXPECT_EQ(two, "; also at http://10.99.0.1:5470/install \u2014 another machine uses the address it reaches this one by");
  // A listener bound to one address (loopback here) names only that one.
  EXPECT_EQ(lan_other_addresses("http://127.0.0.1:5470/install", 5470), "");
}

}  // namespace
}  // namespace qel::cli
