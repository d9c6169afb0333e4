// Concurrent `qel send` processes from node A into one endpoint of node B: every message
// reported SENT is found on B exactly once, into a live listener and into a spool. The
// number of messages per sender is QEL_FLOOD_PER_SENDER (default 20; the full check
// uses 500).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "e2e/mesh/send_flood.hpp"
#include "store/trust/epoch.hpp"

namespace {
namespace cross_node_flood_test {

using namespace std::chrono_literals;
using qel::e2e::MeshPair;
namespace flood = qel::e2e::flood;

int per_sender() {
  if (const char* v = std::getenv("QEL_FLOOD_PER_SENDER"); v && *v) {
    int n = std::atoi(v);
    if (n > 0) return n;
  }
  return 20;
}

class CrossNodeFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(n_.a.home.has_parent_path());
    std::string why;
    n_.know_on_a({"beta", "delta"}, "nodeB");
    ASSERT_TRUE(n_.start(&why)) << why;
    n_.perch_on_b("delta");
  }

  void expect_each_once(const flood::Plan& plan) {
    const auto t0 = std::chrono::steady_clock::now();
    auto t = flood::run(n_.a, n_.b, plan, n_.a.home.parent_path());
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const int total = plan.senders * plan.per_sender;
    std::printf("%s: %d x %d; SENT %d, not SENT %d (%d unconfirmed); SENT but lost %d; duplicated %d; %.1f s\n",
                plan.live ? "live" : "spooled", plan.senders, plan.per_sender, t.sent, t.not_sent, t.unconfirmed,
                t.lost, t.duplicated, secs);
    // A loaded machine may leave a few answers late: those are reported unconfirmed,
    // never SENT, and may be there once; any other answer is a fault.
    EXPECT_EQ(t.sent + t.unconfirmed, total) << plan.target << ": " << t.first_other << "\nB:\n" << n_.b.log();
    EXPECT_GT(t.sent, 0) << plan.target;
    EXPECT_EQ(t.lost, 0) << plan.target << ": reported SENT, found nowhere, e.g. "
                         << (t.lost_tokens.empty() ? "" : t.lost_tokens.front());
    EXPECT_EQ(t.duplicated, 0) << plan.target;
  }

  MeshPair n_;
};

TEST_F(CrossNodeFlood, EightConcurrentSendersAreEachFoundOnceLiveAndSpooled) {
  expect_each_once({8, per_sender(), "delta", false});
  expect_each_once({8, per_sender(), "beta", true});
}

// The op counter put back by one (a restored state home, a lost write) makes the next
// send reuse an id the receiver has seen: a different message under it still arrives.
TEST_F(CrossNodeFlood, AReusedOperationIdStillCarriesADifferentMessage) {
  const auto counter = n_.a.home / "identity" / "cli-ops.json";
  auto first = n_.send_from_a({"delta@nodeB", "--from", "alpha"}, "first of two\n");
  ASSERT_EQ(first.code, 0) << first.err;
  const auto drawn = qel::store::epoch::read_at(counter).value;
  ASSERT_GT(drawn, 0u);
  ASSERT_TRUE(qel::store::epoch::write_value(counter, drawn - 1));
  auto second = n_.send_from_a({"delta@nodeB", "--from", "alpha"}, "second of two\n");
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_NE(second.err.find("SENT(WAN):delta@nodeB (spooled)"), std::string::npos) << second.err;
  EXPECT_EQ(qel::store::epoch::read_at(counter).value, drawn);

  auto rows = qel::store::spool::list_undelivered(n_.b.endpoint_dir("delta"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u) << n_.b.log();
  EXPECT_NE((*rows)[0].body.find("first of two"), std::string::npos) << (*rows)[0].body;
  EXPECT_NE((*rows)[1].body.find("second of two"), std::string::npos) << (*rows)[1].body;

}

}  // namespace cross_node_flood_test
}  // namespace
