// The subnet and node commands that act across the fleet, on real daemons over
// loopback: the per-node status view, a coordinator refresh, and a revoke whose
// tombstone reaches every member and locks the revoked node out.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "brain/feeds/serve_probe_feed.hpp"
#include "e2e/mesh/pump_nodes.hpp"
#include "store/trust/rotation.hpp"
#include "wire/files/daemon_records.hpp"

namespace {

using namespace std::chrono_literals;
using qel::e2e::eventually;

class FleetCommands : public qel::e2e::TwoNodes {
 protected:
  void SetUp() override {
    TwoNodes::SetUp();
    prepare(c_);  // a third node of the fixture's, ended with A and B
  }

  bool tombstoned_on(const Node& n, const Node& who) {
    return roster(n).is_tombstoned("ops", who.id);
  }
  // Whether `to` answers `from` on a stream: a dial alone may finish on the dialling
  // side before the other side has judged the dialler's proof.
  bool reaches(const Node& from, const Node& to) {
    std::string why;
    auto d = from.dial(to, 5s, &why);
    if (!d) return false;
    auto serving = qel::brain::feeds::probe_serving(d->conn, d->conn_id, "ops");
    return serving && *serving;
  }

  Node c_{"c"};
};

TEST_F(FleetCommands, NodeViewShowsEachNodeAndItsEndpoints) {
  ASSERT_NO_FATAL_FAILURE(pair_up());
  ASSERT_EQ(qel_on(b_, {"endpoint", "create", "beta"}).code, 0);
  ASSERT_TRUE(a_lists("beta")) << a_.log() << "\n" << b_.log();

  auto text = qel_on(a_, {"subnet", "status", "--nodes"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("SUBNET ops\n  NODE")) << text.out;
  EXPECT_NE(text.out.find("  STATUS   ENDPOINTS\n"), std::string::npos) << text.out;
  // beta has no session, so it counts among B's endpoints but not as active.
  EXPECT_NE(text.out.find("online   [0/1]\n"), std::string::npos) << text.out;

  auto json = qel_on(a_, {"subnet", "status", "--nodes", "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  auto j = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << json.out;
  const auto& ops = j["subnets"][0];
  EXPECT_EQ(ops["name"], "ops");
  std::map<std::string, nlohmann::json> nodes;
  for (const auto& n : ops["nodes"]) nodes[n["node"].get<std::string>()] = n;
  ASSERT_TRUE(nodes.count(a_.id) && nodes.count(b_.id)) << json.out;
  EXPECT_TRUE(nodes[a_.id]["online"].get<bool>());
  EXPECT_TRUE(nodes[b_.id]["online"].get<bool>());
  EXPECT_EQ(nodes[b_.id]["active"], 0);
  EXPECT_EQ(nodes[b_.id]["total"], 1);
  std::uint64_t total = 0;
  for (const auto& [id, n] : nodes) total += n["total"].get<std::uint64_t>();
  EXPECT_EQ(ops["endpoint_count"].get<std::uint64_t>(), total);
  EXPECT_EQ(ops["node_count"].get<std::uint64_t>(), nodes.size());
}

TEST_F(FleetCommands, RefreshCyclesTheCoordinatorOnlyWhenTheDaemonRuns) {
  auto down = qel_on(a_, {"node", "refresh"});
  EXPECT_EQ(down.code, 1);
  EXPECT_EQ(down.err, "DAEMON_NOT_RUNNING: nothing to refresh — `qel node start` brings it up fresh\n");

  std::string why;
  ASSERT_TRUE(a_.start(&why)) << why;
  const auto before = a_.brain_pid();
  ASSERT_TRUE(before);
  auto up = qel_on(a_, {"node", "refresh"});
  EXPECT_EQ(up.code, 0) << up.err << a_.log();
  EXPECT_EQ(up.out,
            "Daemon coordinator restarted in place — hosted sessions and connections were not touched. Run `qel "
            "node status` to confirm.\n");
  EXPECT_TRUE(eventually([&] {
    auto now = a_.brain_pid();
    return now && *now != *before;
  }, 30s)) << a_.log();
}

TEST_F(FleetCommands, ARevokedNodeIsDroppedEverywhereAndReachesNoOne) {
  std::string why;
  for (auto* n : {&a_, &b_, &c_}) ASSERT_TRUE(n->start(&why)) << why;
  for (auto* n : {&a_, &b_, &c_})
    for (auto* peer : {&a_, &b_, &c_})
      if (n != peer) introduce(*n, *peer);
  ASSERT_TRUE(reaches(c_, a_));
  ASSERT_TRUE(reaches(c_, b_));

  // A target that matches nobody is named and skipped; its own key is refused.
  auto revoked = qel_on(a_, {"subnet", "revoke", "nobody-at-all", c_.id, c_.id.substr(0, 16)});
  EXPECT_EQ(revoked.code, 0) << revoked.err;
  EXPECT_NE(revoked.err.find("NO_MATCH:nobody-at-all — no member identity matches (hex, prefix, or label)\n"),
            std::string::npos)
      << revoked.err;
  EXPECT_NE(revoked.err.find("REVOKE_NO_ADMIN_KEY:ops"), std::string::npos) << revoked.err;
  EXPECT_NE(revoked.err.find("REVOKED:1 node(s); rotation of BOTH seeds scheduled for [ops] within ~1h"),
            std::string::npos)
      << revoked.err;
  // No admin key was asked for, and the verdict says what the revoke does and does not.
  EXPECT_EQ(revoked.err.find("captured"), std::string::npos) << revoked.err;
  EXPECT_NE(revoked.err.find("shut out fleet-wide at once, but the seed those machines hold still admits a new key "
                             "until the rotation: for a lost or untrusted machine, use --force-rotate-seed"),
            std::string::npos)
      << revoked.err;
  EXPECT_TRUE(tombstoned_on(a_, c_));
  {
    qel::test::EnvGuard home;
    home.set("QEL_HOME", a_.home.string());
    auto pending = qel::store::rotation::load();
    ASSERT_TRUE(pending.subnets.count("ops"));
    EXPECT_EQ(pending.subnets["ops"].revokees, std::vector<std::string>{c_.id});
  }
  auto self = qel_on(a_, {"subnet", "revoke", a_.id});
  EXPECT_EQ(self.code, 1);
  EXPECT_NE(self.err.find("OWN_IDENTITY:"), std::string::npos) << self.err;
  EXPECT_NE(self.err.find("NOTHING_REVOKED — no target resolved to a member identity\n"), std::string::npos);

  // The tombstone travels with the roster to B the next time the two connect.
  b_.stop();
  ASSERT_TRUE(b_.start(&why)) << why;
  ASSERT_TRUE(reaches(a_, b_));
  EXPECT_TRUE(eventually([&] { return tombstoned_on(b_, c_); }, 60s)) << b_.log();

  // C, coming back, is refused by both.
  c_.stop();
  ASSERT_TRUE(c_.start(&why)) << why;
  EXPECT_FALSE(reaches(c_, a_));
  EXPECT_FALSE(reaches(c_, b_));
  EXPECT_TRUE(reaches(a_, b_));
  EXPECT_TRUE(tombstoned_on(a_, c_));

  // Rotating now names no admin key either.
  auto forced = qel_on(a_, {"subnet", "revoke", c_.id, "--force-rotate-seed"});
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_NE(forced.err.find("REVOKED:1 node(s); BOTH seeds rotated NOW for [ops]. Revoked nodes"), std::string::npos)
      << forced.err;
  EXPECT_EQ(forced.err.find("admin key ="), std::string::npos) << forced.err;
}

// A registry period longer than any test: the pump looks again only when asked.
class RevokeWithSlowPump : public qel::e2e::TwoNodes {
 protected:
  static qel::e2e::MeshOptions slow() {
    auto o = pump_options();
    o.tag = "qel-revokecount";
    o.daemon_json = R"({"relay": "disabled", "registry_pump_period_ms": 3600000})";
    return o;
  }
  RevokeWithSlowPump() : TwoNodes(slow()) {}

  std::optional<qel::wire::PumpHealth> health(const Node& n) const {
    std::ifstream in(identity(n) / "pump-health.json");
    std::stringstream text;
    text << in.rdbuf();
    auto h = qel::wire::read_pump_health(text.str());
    if (!h) return std::nullopt;
    return *h;
  }
};

TEST_F(RevokeWithSlowPump, ARevokedNodeIsNoLongerCountedAmongThePeers) {
  introduce(a_, b_);
  std::string why;
  ASSERT_TRUE(a_.start(&why)) << why;
  ASSERT_TRUE(b_.start(&why)) << why;
  ASSERT_TRUE(eventually([&] {
    auto h = health(a_);
    return h && std::count(h->connected.begin(), h->connected.end(), b_.id) == 1;
  }, 60s)) << a_.log();
  auto before = qel_on(a_, {"subnet", "status"});
  ASSERT_NE(before.out.find("peer reachability: healthy (1/1 peers connected"), std::string::npos) << before.out;

  auto revoked = qel_on(a_, {"subnet", "revoke", b_.id});
  ASSERT_EQ(revoked.code, 0) << revoked.err;
  // Nobody is left to reach: no reachability line at all, never B as a failing peer.
  ASSERT_TRUE(eventually([&] {
    auto h = health(a_);
    return h && h->targets.empty();
  }, 60s)) << a_.log();
  auto after = qel_on(a_, {"subnet", "status"});
  EXPECT_EQ(after.code, 0) << after.err;
  EXPECT_EQ(after.out.find("peer reachability:"), std::string::npos) << after.out;
}

}  // namespace
