// What a restart costs a thin link: A holds 8 MB of notices, B holds them too and its
// link is then held to 256 kbit/s both ways. The bytes B's link carries in the minute
// after A's daemon starts again, and after B's, are of the order of a quiet minute's
// (within twice), not of the store: a peer that already holds a row is not sent it again.
//
// Makes the namespaces with ip(8) and shapes the link with tc(8); skipped without the
// rights to.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "e2e/mesh/netns/machines_netns.hpp"

namespace restart_cost_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;

class RestartCostNetns : public qel::e2e::TwoMachinesNetns {
 protected:
  // Bytes B's link carried both ways so far.
  long long b_link() { return link_bytes(b_, "rx") + link_bytes(b_, "tx"); }
  // What B's link carries over the minute from now.
  long long minute_on_b() {
    const auto before = b_link();
    std::this_thread::sleep_for(60s);
    return b_link() - before;
  }
  bool b_holds(const std::map<std::string, std::string>& sent) {
    const auto on_b = notices_on(b_);
    for (const auto& [id, body] : sent) {
      auto row = on_b.find(id);
      if (row == on_b.end() || row->second.body != body) return false;
    }
    return true;
  }
  // Whether `n`'s pump holds a connection to `peer` now.
  bool pump_connected(const Node& n, const Node& peer) {
    const auto h = qel::client::pump::load_health(identity(n) / "pump-health.json");
    return std::find(h.connected.begin(), h.connected.end(), peer.id) != h.connected.end();
  }
  // `n`'s daemon stopped and started again, and the minute from its start on B's link;
  // both pumps hold the connection again within it.
  long long minute_after_restart(const Node& n) {
    EXPECT_EQ(run(n, {"node", "stop"}).code, 0) << said();
    const auto before = b_link();
    EXPECT_EQ(run(n, {"node", "start"}).code, 0) << said();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return pump_connected(a_, b_) && pump_connected(b_, a_); }, 55s, 250ms)) << said();
    std::this_thread::sleep_until(started + 60s);
    return b_link() - before;
  }
};

TEST_F(RestartCostNetns, AMinuteAfterEitherSidesRestartCarriesAboutWhatAQuietOneDoes) {
  ASSERT_NO_FATAL_FAILURE(create_lab());
  std::map<std::string, std::string> sent;
  for (int i = 0; i < 40; ++i) {
    std::string body = "stored notice " + std::to_string(i) + " ";
    body += std::string(200'000 - body.size(), static_cast<char>('a' + i % 26));
    const auto id = notify_on_a(body);
    ASSERT_FALSE(id.empty()) << said();
    sent.emplace(id, body);
  }
  ASSERT_NO_FATAL_FAILURE(start_b());
  ASSERT_NO_FATAL_FAILURE(join_by_address());
  ASSERT_TRUE(eventually([&] { return b_holds(sent); }, 180s, 500ms)) << said();
  ASSERT_TRUE(eventually([&] { return pump_connected(a_, b_) && pump_connected(b_, a_); }, 60s, 250ms)) << said();
  ASSERT_EQ(shape(b_, "256kbit"), "") << said();

  const auto quiet = minute_on_b();
  RecordProperty("quiet_minute_bytes", std::to_string(quiet));
  ASSERT_GT(quiet, 0);
  for (auto* n : {&a_, &b_}) {
    const auto after = minute_after_restart(*n);
    RecordProperty(n->name + "_restart_minute_bytes", std::to_string(after));
    EXPECT_LE(after, 2 * quiet) << "the minute after " << n->name << "'s restart carried " << after
                                << " bytes, a quiet one " << quiet << said();
    EXPECT_TRUE(b_holds(sent)) << said();
  }
}

}  // namespace restart_cost_test
