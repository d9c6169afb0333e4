// Concurrent `qel send` processes from node A into node B while B's listener, B's daemon
// or the whole of B (daemon, brain and listener) is killed with SIGKILL and started
// again: no message reported SENT is missing on B, and none is there twice but the one
// a killed listener had in hand, which its next start shows again. A send that
// fails while B is down says so; the figures of each run are printed.
// QEL_KILL_SENDERS and QEL_KILL_PER_SENDER size it (4 x 12 by default; the full run is
// 8 x 200), QEL_KILL_EVERY the mean number of sends answered between kills (an eighth of
// them all).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "e2e/mesh/send_flood.hpp"

namespace {
namespace cross_node_kill_test {

using namespace std::chrono_literals;
using qel::e2e::MeshPair;
namespace flood = qel::e2e::flood;

int setting(const char* name, int fallback) {
  if (const char* v = std::getenv(name); v && *v) {
    int n = std::atoi(v);
    if (n > 0) return n;
  }
  return fallback;
}

struct Case {
  const char* name;
  flood::Kill kill;
  const char* target;  // beta: a live listener; delta: a spool only
  bool live;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CrossNodeKill : public ::testing::TestWithParam<Case> {};

TEST_P(CrossNodeKill, NothingSentIsLostOrDoubled) {
  const Case& c = GetParam();
  MeshPair n;
  ASSERT_TRUE(n.a.home.has_parent_path());
  n.know_on_a({"beta", "delta"}, "nodeB");
  std::string why;
  ASSERT_TRUE(n.start(&why)) << why;
  n.perch_on_b("delta");

  flood::Plan plan{setting("QEL_KILL_SENDERS", 4), setting("QEL_KILL_PER_SENDER", 12), c.target, c.live, c.kill};
  plan.kill_every = setting("QEL_KILL_EVERY", 0);
  const auto t0 = std::chrono::steady_clock::now();
  auto t = flood::run(n.a, n.b, plan, n.a.home.parent_path());
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("kill %s, %s: %d x %d; SENT %d, not SENT %d (%d unconfirmed, %d found once all the same); "
              "SENT but lost %d; duplicated %d; shown again after a kill %d; kills %d; %.1f s\n",
              c.name, c.live ? "live" : "spooled", plan.senders, plan.per_sender, t.sent, t.not_sent, t.unconfirmed,
              t.found_unsent, t.lost, t.duplicated, t.shown_again, t.kills, secs);
  if (!t.first_other.empty()) std::printf("  first answer not SENT: %s\n", t.first_other.substr(0, 300).c_str());

  EXPECT_EQ(t.sent + t.not_sent, plan.senders * plan.per_sender);
  EXPECT_GT(t.sent, 0) << t.first_other << "\nB:\n" << n.b.log();
  EXPECT_GE(t.kills, 1);
  EXPECT_EQ(t.lost, 0) << "reported SENT, found nowhere, e.g. " << (t.lost_tokens.empty() ? "" : t.lost_tokens.front())
                       << "\nB:\n" << n.b.log();
  EXPECT_EQ(t.duplicated, 0) << t.first_duplicate;
}

INSTANTIATE_TEST_SUITE_P(Victims, CrossNodeKill,
                         ::testing::Values(Case{"Listener", flood::Kill::Listener, "beta", true},
                                           Case{"DaemonLive", flood::Kill::Daemon, "beta", true},
                                           Case{"DaemonSpooled", flood::Kill::Daemon, "delta", false},
                                           Case{"NodeLive", flood::Kill::Node, "beta", true},
                                           Case{"NodeSpooled", flood::Kill::Node, "delta", false}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace cross_node_kill_test
}  // namespace
