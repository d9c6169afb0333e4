// A crowd of connections admitted and proven at once, as a seed rotation across a mesh
// makes them: every peer proves itself afresh to the host while the host proves itself
// afresh to every peer, beside peers that go while their proof is under way. The host
// keeps every member, gives back every seat, and (under scripts/sanitize) no sanitizer
// has a word to say.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "net/host/host.hpp"
#include "net/host/loopback_host.hpp"
#include "support/wait.hpp"

using namespace qel;
using namespace qel::net::nethost;
using namespace std::chrono_literals;
using qel::test::wait_until;
using qel::net::nethost::testing::real_proofs;

namespace {

constexpr std::size_t kMembers = 64;
constexpr std::size_t kLeavers = 16;
constexpr int kRounds = 3;

// A member of "lab" at a loopback address of its own (`at`, as a member of a mesh has
// its own), found by no discovery. The host takes the whole crowd's proofs at once (its
// cap on proofs under way is raised past the crowd).
std::shared_ptr<NetHost> member(std::string at, std::size_t unproven_cap = kUnprovenCap) {
  NetHostSettings s(proto::identity::generate_keypair());
  s.mode = {BindMode::Kind::Loopback, 0};
  s.relay = RelayChoice::Disabled;
  s.no_lan_discovery = true;
  s.bind = [at](net::quic::BindConfig c) {
    c.bind_addrs = {at + ":0"};
    c.discovery = false;
    return net::quic::Endpoint::bind(std::move(c));
  };
  s.seed_source = [] {
    SubnetSeed seed;
    seed.name = "lab";
    seed.seed.fill(5);
    seed.epoch = 1;
    return std::vector<SubnetSeed>{seed};
  };
  s.proofs = real_proofs();
  s.unproven_cap = unproven_cap;
  auto h = start_net_host(std::move(s));
  EXPECT_TRUE(h) << h.error();
  return h ? *h : nullptr;
}

// The i-th member's address, the host's being 127.0.9.1.
std::string nth(std::size_t i) { return "127.0." + std::to_string(10 + i / 200) + "." + std::to_string(1 + i % 200); }

// The host's connections now.
std::set<std::uint64_t> conn_ids(NetHost& h) {
  std::set<std::uint64_t> out;
  std::lock_guard g(h.shared().conns_mu);
  for (const auto& [id, row] : h.shared().conns) out.insert(id);
  return out;
}

// Whether each of `old`, the connections `h` held, is gone or has a newer one in its place.
bool replaced(NetHost& h, const std::set<std::uint64_t>& old) {
  std::lock_guard g(h.shared().conns_mu);
  for (auto id : old)
    if (auto it = h.shared().conns.find(id); it != h.shared().conns.end() && !it->second.superseded) return false;
  return true;
}

// The host's rows, for a failure's words: which are old, whose, and how they stand.
std::string rows(NetHost& h, const std::set<std::uint64_t>& old, const std::vector<std::shared_ptr<NetHost>>& members) {
  std::set<std::string> known;
  for (auto& m : members) known.insert(m->own_node_hex());
  std::ostringstream out;
  std::lock_guard g(h.shared().conns_mu);
  out << h.shared().conns.size() << " rows:";
  for (const auto& [id, row] : h.shared().conns)
    if (old.contains(id) || !known.contains(row.remote_id_hex))
      out << " [" << id << (old.contains(id) ? " old" : "") << (known.contains(row.remote_id_hex) ? "" : " stranger")
          << (row.dialled ? " dialled" : " accepted") << (row.superseded ? " superseded" : "")
          << (row.connection && row.connection->close_info() ? " closed" : "") << " " << row.remote_id_hex.substr(0, 8)
          << "]";
  return out.str();
}

// Runs `each(i)` for i in [0, n) on threads of its own, all at once, and joins them.
template <class F>
void all_at_once(std::size_t n, F each) {
  std::vector<std::jthread> crowd;
  crowd.reserve(n);
  for (std::size_t i = 0; i < n; ++i) crowd.emplace_back([&each, i] { each(i); });
}

TEST(CrowdAdmission, EveryMemberProvesAfreshAtOnceBesidePeersThatGoMidProof) {
  auto host = member("127.0.9.1", 2 * kMembers + kLeavers);
  ASSERT_TRUE(host);
  const auto to_host = qel::net::nethost::testing::at_sockets(host->own_node_hex(), host->local_addrs());
  std::vector<std::shared_ptr<NetHost>> members(kMembers);
  all_at_once(kMembers, [&](std::size_t i) { members[i] = member(nth(i)); });
  for (auto& m : members) ASSERT_TRUE(m);
  // The members join as a mesh's do, a few at a time: a crowd of callers the host has
  // never proven is a stranger's share, not the crowd this test is about.
  for (std::size_t wave = 0; wave < kMembers; wave += 8)
    all_at_once(8, [&](std::size_t i) {
      auto d = members[wave + i]->dial(to_host);
      EXPECT_TRUE(d) << "member " << wave + i << ": " << d.error();
    });
  ASSERT_TRUE(wait_until([&] { return host->conn_count() == kMembers; }, 120s)) << host->conn_count();

  for (int round = 0; round < kRounds; ++round) {
    // Peers that dial and go while the host is still taking their proof.
    std::vector<std::shared_ptr<NetHost>> leavers(kLeavers);
    all_at_once(kLeavers, [&](std::size_t i) { leavers[i] = member(nth(kMembers + round * kLeavers + i)); });
    std::vector<std::jthread> going;
    for (std::size_t i = 0; i < kLeavers; ++i)
      going.emplace_back([&, i] {
        std::jthread dial([&] { (void)leavers[i]->dial(to_host); });
        // Each goes at its own point of its set-up: some before the handshake is
        // done, some mid-proof, some once proven.
        (void)wait_until([&] { return host->unproven_now() > 0 || leavers[i]->conn_count() > 0; },
                         std::chrono::milliseconds(5 * (i % 4)));
        leavers[i]->stop();
      });
    // The rotation: the host and every member prove themselves afresh to each other (the
    // host to the leavers proven by then too).
    const auto before = conn_ids(*host);
    std::vector<std::set<std::uint64_t>> own_before;
    for (auto& m : members) own_before.push_back(conn_ids(*m));
    std::jthread from_host([&] { EXPECT_GE(host->reprove_peers().size(), kMembers); });
    all_at_once(kMembers, [&](std::size_t i) { EXPECT_EQ(members[i]->reprove_peers().size(), 1u); });
    from_host.join();
    going.clear();
    // Every old connection gives way to the new ones (one each way at the most), every
    // seat is given back, and no member is lost. A member whose proof afresh was turned
    // away in the crowd proves itself again a moment later, as the daemon has it do.
    auto again_at = std::chrono::steady_clock::now() + 5s;
    auto settled = [&] {
      std::set<std::string> behind;
      {
        std::lock_guard g(host->shared().conns_mu);
        for (const auto& [id, row] : host->shared().conns)
          if (before.contains(id)) behind.insert(row.remote_id_hex);
      }
      if (!behind.empty() && std::chrono::steady_clock::now() >= again_at) {
        for (std::size_t i = 0; i < kMembers; ++i)
          if (behind.contains(members[i]->own_node_hex()) && !replaced(*members[i], own_before[i]))
            (void)members[i]->reprove_peers();
        again_at = std::chrono::steady_clock::now() + 5s;
      }
      if (!behind.empty()) return false;
      std::set<std::string> peers;
      {
        std::lock_guard g(host->shared().conns_mu);
        for (const auto& [id, row] : host->shared().conns) peers.insert(row.remote_id_hex);
      }
      for (auto& m : members)
        if (!peers.contains(m->own_node_hex())) return false;
      return peers.size() == kMembers && host->unproven_now() == 0;
    };
    EXPECT_TRUE(wait_until(settled, 180s)) << "round " << round << ": " << host->unproven_now()
                                           << " proofs still held; " << rows(*host, before, members);
    for (auto& l : leavers) l->stop();
  }
  for (auto& m : members) EXPECT_GE(m->conn_count(), 1u);
  for (auto& m : members) m->stop();
  host->stop();
}

}  // namespace
