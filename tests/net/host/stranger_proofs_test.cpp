// A host that is no member completes QUIC handshakes with a member (no subnet key is
// needed for that) and then says nothing, its connections kept pinged, opening a new
// one for each that ends: every seat awaiting proof it takes is given back within the
// first bound, one address of it never holds more than its part of them nor two more
// than the strangers' share, and a member joining meanwhile is never refused for seats.
// Said once in the member's log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/host/host.hpp"
#include "net/host/loopback_host.hpp"
#include "support/stderr_log.hpp"
#include "support/wait.hpp"

namespace {

using namespace qel;
using namespace qel::net::nethost;
using namespace std::chrono_literals;
using qel::net::nethost::testing::key_only;
using qel::net::nethost::testing::real_proofs;
using qel::test::wait_until;

std::vector<SubnetSeed> lab() {
  SubnetSeed seed;
  seed.name = "lab";
  seed.seed.fill(7);
  seed.epoch = 1;
  return {seed};
}

// The keys on the rosters, added to while a host reads them; and how often it read them.
struct Rosters {
  std::mutex mu;
  std::vector<std::string> keys;
  std::atomic<int> reads{0};
  void add(std::string key) {
    std::lock_guard g(mu);
    keys.push_back(std::move(key));
  }
};

// A member of lab whose rosters are `rosters`, where given.
std::shared_ptr<NetHost> member(std::chrono::milliseconds bound, std::shared_ptr<Rosters> rosters = {}) {
  auto s = net::nethost::testing::loopback_member_settings();
  s.op_bound = bound;
  s.seed_source = lab;
  s.proofs = real_proofs();
  s.no_lan_discovery = true;
  s.reuse_connections = false;
  if (rosters)
    s.member_check = [rosters]() -> MemberCheck {
      // The rosters as they are now, as a store's read is.
      std::lock_guard g(rosters->mu);
      ++rosters->reads;
      return [keys = rosters->keys](std::string_view hex, const ProvenSubnets&) {
        return std::find(keys.begin(), keys.end(), hex) != keys.end();
      };
    };
  return net::nethost::testing::started(std::move(s));
}

using qel::test::count_of;
using qel::test::StderrLog;

// Keeps `n` connections to `to` from 127.0.0.2, each pinged and saying nothing, a new
// one for each that ends; counts how they ended.
class SilentStranger {
 public:
  SilentStranger(const std::string& to, const quic::NodeId& id, int n, const std::string& from = "127.0.0.2") {
    quic::BindConfig cfg{proto::identity::generate_keypair(), {"qel-core/net/0"}, {from + ":0"}};
    cfg.discovery = false;
    auto ep = quic::Endpoint::bind(cfg);
    if (!ep) return;
    ep_.emplace(std::move(*ep));
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this, to, id] {
        while (!stop_) {
          auto c = ep_->connect(id, {to}, "qel-core/net/0", std::chrono::steady_clock::now() + 5s);
          if (!c) {
            note(c.error().text);
            std::this_thread::sleep_for(50ms);
            continue;
          }
          while (!stop_ && !c->close_info()) (void)c->ping(std::chrono::steady_clock::now() + 300ms);
          if (auto info = c->close_info()) note(info->text);
        }
      });
  }
  ~SilentStranger() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  std::map<std::string, int> ends() const {
    std::lock_guard g(mu_);
    return ends_;
  }

 private:
  void note(const std::string& why) {
    std::lock_guard g(mu_);
    ++ends_[why];
  }
  std::optional<quic::Endpoint> ep_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<std::string, int> ends_;
};

std::string said(const std::map<std::string, int>& ends) {
  std::string out;
  for (const auto& [why, n] : ends) out += std::to_string(n) + " x " + why + "\n";
  return out;
}

TEST(StrangerProofs, SeatsOfConnectionsThatSayNothingGoBackAtTheFirstBoundAndMembersAreNeverRefused) {
  auto rosters = std::make_shared<Rosters>();
  auto a = member(1000ms, rosters);
  ASSERT_TRUE(a);
  std::string to;
  for (const auto& l : a->local_addrs())
    if (l.starts_with("127.0.0.1:")) to = l;
  ASSERT_FALSE(to.empty());
  const auto id = wire::msg::parse_node_id(a->own_node_hex()).value();
  StderrLog log;
  const std::string held_back = "closed by peer: 1 (too many connections awaiting proof)";
  SilentStranger stranger(to, id, 40);
  // One address holds its part of the seats, and is refused past it.
  std::size_t most = 0;
  ASSERT_TRUE(wait_until([&] {
    most = std::max(most, a->unproven_now());
    return most >= kUnprovenCap / 2 && stranger.ends()[held_back] > 0;
  }, 30s)) << a->unproven_now() << "\n" << said(stranger.ends());
  EXPECT_LE(most, kUnprovenCap / 2) << "one address's part";

  // Members joining meanwhile, on the roster by their key: each proves at once.
  const auto to_a = qel::net::nethost::testing::at_sockets(a->own_node_hex(), {to});
  for (int i = 0; i < 6; ++i) {
    auto b = member(1000ms);
    ASSERT_TRUE(b);
    rosters->add(b->own_node_hex());
    const int read_before = rosters->reads.load();
    // The first is known by its key alone: once A read the rosters again (a stranger's
    // connection has it look), it is on them. The others come from where it was proven.
    if (i == 0) {
      ASSERT_TRUE(wait_until([&] { return rosters->reads.load() > read_before; }, 30s)) << "A read no rosters";
    }
    auto d = b->dial(to_a);
    EXPECT_TRUE(d) << "member " << i << ": " << (d ? "" : d.error()) << "\n" << said(stranger.ends());
    b->stop();
  }

  // Beside a second address the strangers hold their share, and no more. (Members come
  // before it: a member known by its key alone is a stranger's caller until its
  // handshake is done, and two addresses' handshakes may fill the strangers' part of
  // those.)
  SilentStranger second(to, id, 40, "127.0.0.3");
  ASSERT_TRUE(wait_until([&] {
    most = std::max(most, a->unproven_now());
    return most >= kUnprovenCap - kUnprovenCap / 4 && second.ends()[held_back] > 0;
  }, 30s)) << a->unproven_now() << "\n" << said(second.ends());

  // Every seat the stranger took went back at the first bound, whatever it pinged; the
  // members gone, only strangers hold seats.
  const std::string first = "closed by peer: 0 (nothing of a membership proof came within 1s)";
  EXPECT_TRUE(wait_until([&] {
    most = std::max(most, a->unproven_now());
    return stranger.ends()[first] >= 60;
  }, 60s)) << said(stranger.ends());
  stranger.stop();
  second.stop();
  for (const auto& [why, n] : stranger.ends())
    EXPECT_TRUE(why == first || why.find("too many connections awaiting proof") != std::string::npos ||
                why == "connection refused by peer: too many handshakes in progress")
        << why;
  EXPECT_LE(most, kUnprovenCap - kUnprovenCap / 4) << "the strangers' share";
  EXPECT_TRUE(wait_until([&] { return a->unproven_now() == 0; }, 10s));
  EXPECT_TRUE(wait_until([&] { return log.text().find("PROOF_ADMISSION_OFF:") != std::string::npos; }, 60s));
  log.restore();
  const auto text = log.text();
  EXPECT_EQ(count_of(text, "PROOF_ADMISSION_ON:"), 1u) << text;
  EXPECT_NE(text.find("of them strangers' from 1 address"), std::string::npos) << text;
  a->stop();
}

}  // namespace
