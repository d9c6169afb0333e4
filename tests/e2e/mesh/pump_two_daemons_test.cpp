// The peer pump between two real daemons: A is told of B (and of a key that names no
// reachable node); A's pump dials B, both keep their heartbeat and health files, the
// membership proof trades roster rows, and each node's registry push brings the
// other's endpoints into `qel endpoint list` and its reachability into `node status`.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "e2e/mesh/pump_nodes.hpp"
#include "wire/files/daemon_records.hpp"

namespace {
namespace pump_two_daemons_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;
using qel::e2e::slurp;

std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

class PumpTwoDaemons : public qel::e2e::TwoNodes {};

TEST_F(PumpTwoDaemons, DialsKnownPeersKeepsItsFilesAndShowsThePeersEndpoints) {
  std::string why;
  ASSERT_TRUE(a_.start(&why)) << why;
  ASSERT_TRUE(b_.start(&why)) << why;
  ASSERT_EQ(qel_on(b_, {"endpoint", "create", "beta"}).code, 0);
  // An endpoint B's rules keep A from discovering is never named to A.
  ASSERT_EQ(qel_on(b_, {"endpoint", "create", "hidden"}).code, 0);
  ASSERT_NO_FATAL_FAILURE(deny_on(b_, "hidden", a_, {"DISCOVER"}));
  // B's pump reads the rules at its registry pass: one is asked for and taken before A
  // is introduced, so the rows A is first sent are judged by the rule.
  const auto kick = identity(b_) / "advertise-now";
  std::ofstream(kick).put('\n');
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(kick); }, 60s)) << b_.log();
  introduce(a_, b_);
  // A key that is no node at all: it can only fail to resolve.
  const std::string ghost(64, 'z');
  ASSERT_TRUE(qel::store::roster::modify_at(identity(a_) / "roster.json", [&](qel::store::RosterStore& r) {
    r.record_member("ops", ghost, "ghost", "m-ghost", std::nullopt, "100", 1);
    return true;
  }));

  // A's pump reaches B and says so in its health record.
  const auto health_a = identity(a_) / "pump-health.json";
  std::optional<qel::wire::PumpHealth> h;
  ASSERT_TRUE(eventually([&] {
    auto r = qel::wire::read_pump_health(slurp(health_a));
    if (!r) return false;
    h = *r;
    return std::count(h->connected.begin(), h->connected.end(), b_.id) == 1 && h->failing.count(ghost) == 1;
  }, 60s)) << slurp(health_a) << "\n" << a_.log();
  EXPECT_EQ(h->peers_total, 2u);
  EXPECT_EQ(h->live_peers, 1u);
  EXPECT_EQ(h->failing.at(ghost), "address-resolution");
  EXPECT_TRUE(h->last_dial_ok_ms.has_value());
  EXPECT_TRUE(h->any_fail_since_ms.has_value());
  EXPECT_FALSE(h->all_fail_since_ms.has_value());

  // The heartbeat is bare decimal digits.
  const auto beat = slurp(identity(a_) / "pump-heartbeat.json");
  ASSERT_FALSE(beat.empty());
  EXPECT_TRUE(std::all_of(beat.begin(), beat.end(), [](unsigned char c) { return std::isdigit(c); })) << beat;

  // The proof's roster exchange told B of A; B's pump then dials A in turn.
  ASSERT_TRUE(eventually([&] { return roster(b_).find_member("ops", a_.id) != nullptr; }, 30s)) << b_.log();
  ASSERT_TRUE(eventually([&] {
    auto r = qel::wire::read_pump_health(slurp(identity(b_) / "pump-health.json"));
    return r && std::count(r->connected.begin(), r->connected.end(), a_.id) == 1;
  }, 60s)) << b_.log();

  // B's endpoint reaches A's listing through B's registry push, under B's node.
  ASSERT_TRUE(a_lists("beta")) << a_.log() << "\n" << b_.log();
  auto listed = qel_on(a_, {"endpoint", "list", "--json"});
  EXPECT_EQ(listed.out.find("\"hidden\""), std::string::npos) << listed.out;
  // The human listing groups B's endpoint under B's short name, by its bare id.
  auto human = qel_on(a_, {"endpoint", "list"});
  EXPECT_EQ(human.code, 0) << human.err;
  const auto header = human.out.find("(" + b_.id.substr(0, 8) + "\u2026)");
  ASSERT_NE(header, std::string::npos) << human.out;
  EXPECT_NE(human.out.find("beta", header), std::string::npos) << human.out;
  EXPECT_EQ(human.out.find(b_.id), std::string::npos) << human.out;  // never the full key
  EXPECT_EQ(human.out.find("hidden"), std::string::npos) << human.out;

  auto status = qel_on(a_, {"node", "status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("peer reachability: DEGRADED (partial)"), std::string::npos) << status.out;
  // B's one discoverable endpoint counts in the subnet's line.
  EXPECT_NE(status.out.find("  ops  nodes=3 endpoints=1"), std::string::npos) << status.out;

  // The dial's leg is logged; the ghost's unresolved route once, however many cycles ran.
  const auto log = a_.log();
  EXPECT_NE(log.find("PUMP_DIAL_SUBMIT:" + b_.id + ":leg="), std::string::npos) << log;
  EXPECT_EQ(count_of(log, "PUMP_PEER_FAIL:" + ghost + ":stage=address-resolution: no route (leg=unresolved)"), 1u)
      << log;
}

}  // namespace pump_two_daemons_test
}  // namespace
