// The two-machine walkthrough with each daemon in a network namespace of its own, the
// two joined by a veth pair with addresses of the test's own: the nodes reach each other
// by the interface address and not through loopback, and each has its own runtime
// directory, so nothing on one machine finds the other by a file. B joins by naming A's
// address to its daemon; by the code alone the rendezvous finds no member. Then faults
// across the pair: B's daemon killed and restarted during a stream of sends from A, B's
// link taken down and up, and A's subnet seed rotated under B.
//
// Makes the namespaces with ip(8) and removes them at the end; skipped without the
// rights to.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "e2e/mesh/pair_nodes.hpp"
#include "e2e/mesh/two_machines.hpp"
#include "store/db/spool.hpp"
#include "store/home/peer_addrs.hpp"
#include "store/trust/rotation.hpp"
#include "store/trust/subnet.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qel::e2e::eventually;
using qel::e2e::Ran;

constexpr const char* kIpA = "10.77.0.1";
constexpr const char* kIpB = "10.77.0.2";

Ran ip(std::vector<std::string> args) {
  qel::platform::SpawnOptions o;
  o.program = "ip";
  o.args = std::move(args);
  return qel::e2e::run_child(o, {std::nullopt, true, true}, 20s);
}

// Two network namespaces joined by a veth pair, A at 10.77.0.1 and B at 10.77.0.2, each
// with its loopback up. Named after this process so parallel runs never meet.
class LinkedNamespaces {
 public:
  LinkedNamespaces() {
    static std::atomic<int> serial{0};
    const std::string tag = std::to_string(::getpid()) + "x" + std::to_string(serial++);
    a = "qel-" + tag + "-a";
    b = "qel-" + tag + "-b";
    veth_a = "qa" + tag;
    veth_b = "qb" + tag;
  }
  ~LinkedNamespaces() { remove(); }
  LinkedNamespaces(const LinkedNamespaces&) = delete;
  LinkedNamespaces& operator=(const LinkedNamespaces&) = delete;

  // Empty when both namespaces and the link are up; else what failed.
  std::string make() {
    std::vector<std::vector<std::string>> steps = {
        {"netns", "add", a},
        {"netns", "add", b},
        {"link", "add", veth_a, "type", "veth", "peer", "name", veth_b},
        {"link", "set", veth_a, "netns", a},
        {"link", "set", veth_b, "netns", b},
        {"-n", a, "addr", "add", std::string(kIpA) + "/24", "dev", veth_a},
        {"-n", b, "addr", "add", std::string(kIpB) + "/24", "dev", veth_b},
        {"-n", a, "link", "set", "lo", "up"},
        {"-n", b, "link", "set", "lo", "up"},
        {"-n", a, "link", "set", veth_a, "up"},
        {"-n", b, "link", "set", veth_b, "up"},
    };
    for (const auto& s : steps) {
      auto r = ip(s);
      if (r.code != 0) {
        std::string line = "ip";
        for (const auto& w : s) line += " " + w;
        auto why = r.err.empty() ? r.trouble : r.err.substr(0, r.err.find('\n'));
        return line + ": " + why;
      }
      made_ = true;
    }
    return "";
  }

  bool set_b_link(bool up) { return ip({"-n", b, "link", "set", veth_b, up ? "up" : "down"}).code == 0; }

  void remove() {
    if (!made_) return;
    (void)ip({"netns", "del", a});  // takes the veth pair with it
    (void)ip({"netns", "del", b});
    made_ = false;
  }

  std::string a, b, veth_a, veth_b;

 private:
  bool made_ = false;
};

class TwoMachinesNetns : public qel::e2e::TwoMachines {
 protected:
  void SetUp() override {
    TwoMachines::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (auto why = ns_.make(); !why.empty()) GTEST_SKIP() << "no network namespaces here (" << why << ")";
    a_.netns = ns_.a;
    b_.netns = ns_.b;
    // A runtime directory per machine; this process still reaches each broker, through
    // a link to its socket from its own runtime directory.
    fs::create_directories(run_ / "qel-core");
    ::chmod((run_ / "qel-core").c_str(), 0700);
    for (auto* n : {&a_, &b_}) {
      n->run = dir_.path() / ("run-" + n->name);
      fs::create_directories(n->run / "qel-core");
      ::chmod(n->run.c_str(), 0700);
      ::chmod((n->run / "qel-core").c_str(), 0700);
      fs::create_symlink(n->run / "qel-core" / n->broker_name(), run_ / "qel-core" / n->broker_name());
    }
  }
  void TearDown() override {
    TwoMachines::TearDown();
    ns_.remove();
  }

  // B's daemon up in its namespace, its network bound.
  void start_b() {
    ASSERT_EQ(run(b_, {"node", "start"}).code, 0) << said();
    ASSERT_TRUE(eventually([&] { return qel::e2e::daemon_node_address(b_.broker_name()).has_value(); }, 60s))
        << said();
  }

  // A's node address as its broker reports it, with only its address on the link.
  std::optional<qel::proto::json::JsonValue> a_on_link() {
    auto addr = qel::e2e::daemon_node_address(a_.broker_name());
    if (!addr) return std::nullopt;
    auto j = addr->get();
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    for (const auto& t : j.value("addrs", nlohmann::ordered_json::array()))
      if (t.is_object() && t.contains("Ip") && t["Ip"].get<std::string>().rfind(std::string(kIpA) + ":", 0) == 0)
        kept.push_back(t);
    if (kept.empty()) return std::nullopt;
    j["addrs"] = kept;
    return qel::proto::json::JsonValue(j);
  }

  // B's daemon joins lab with A's current code, told A's address on the link (the
  // broker's pair-join; the command line's join finds the member by the code alone).
  void join_by_address() {
    std::optional<qel::proto::json::JsonValue> member;
    ASSERT_TRUE(eventually([&] { return (member = a_on_link()).has_value(); }, 60s)) << said();
    std::string last;
    ASSERT_TRUE(eventually([&] {
      auto code = lab_code();
      if (!code) return false;
      auto b = qel::client::BrokerClient::connect(b_.broker_name(), qel::platform::clock::now_ms());
      if (!b) return false;
      auto r = qel::client::pair_join(*b, "lab", *code, *member);
      last = r ? r->class_.value_or("") + ": " + r->detail : r.error().text;
      return r && r->ok;
    }, 120s, 1s)) << last << said();
    EXPECT_EQ(last, ": joined subnet 'lab'");
    a_.id = node_id(a_);
    b_.id = node_id(b_);
  }

  // Whether `n`'s brain runs in a network namespace other than this process's.
  static bool elsewhere(const Node& n) {
    auto pid = n.brain_pid();
    if (!pid) return false;
    std::error_code ec;
    auto theirs = fs::read_symlink("/proc/" + std::to_string(*pid) + "/ns/net", ec);
    return !ec && theirs != fs::read_symlink("/proc/self/ns/net", ec);
  }

  // What `qel --json subnet status lab` on `n` says of its peers: "healthy" and so on.
  std::string verdict(const Node& n) {
    auto r = run(n, {"--json", "subnet", "status", "lab"});
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    return j.is_object() ? j.value("peer_health_verdict", "") : "";
  }

  // The address `n`'s book holds for `peer`.
  std::string book_entry(const Node& n, const std::string& peer) {
    auto book = qel::store::peer_addrs::load(identity(n) / "peer-addrs.json");
    auto a = qel::store::peer_addrs::find(book, peer);
    return a ? a->get().dump() : "";
  }

  // lab between A and B over the link, beta made on B (not started: what A sends it is
  // spooled on B) and listed on A.
  void pair_over_link() {
    ASSERT_NO_FATAL_FAILURE(create_lab());
    ASSERT_NO_FATAL_FAILURE(start_b());
    ASSERT_NO_FATAL_FAILURE(join_by_address());
    ASSERT_EQ(run(b_, {"endpoint", "create", "beta"}).code, 0) << said();
    ASSERT_TRUE(a_sees("beta")) << said();
  }

  // The texts waiting in beta's spool on B, each out of its event wrapping.
  std::vector<std::string> spooled_on_b() {
    auto rows = qel::store::spool::list_undelivered(b_.endpoint_dir("beta"));
    std::vector<std::string> out;
    if (rows)
      for (const auto& m : *rows) {
        auto open = m.body.find('>'), close = m.body.rfind("</EVENT>");
        std::string text = open == std::string::npos || close == std::string::npos || close < open
                               ? m.body
                               : m.body.substr(open + 1, close - open - 1);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        out.push_back(text);
      }
    return out;
  }

  LinkedNamespaces ns_;
};

TEST_F(TwoMachinesNetns, TheCodeAloneFindsNoMemberAcrossTheLink) {
  ASSERT_NO_FATAL_FAILURE(create_lab());
  ASSERT_NO_FATAL_FAILURE(start_b());
  auto code = lab_code();
  ASSERT_TRUE(code) << said();
  auto r = run(b_, {"subnet", "join", "lab", "--code", *code}, std::nullopt, 180s);
  EXPECT_EQ(r.code, 1) << said();
  EXPECT_TRUE(has(r.err,
                  "NO_SEED_HOLDER:lab: no member answered the rendezvous.\n"
                  "- Is a member machine online (its qel daemon running)?\n"
                  "- Same subnet name on both sides? (names are exact)\n"
                  "- Are both clocks within ±30s? (the rendezvous derives from the time)\n"
                  "detail: no seed-holder found: rendezvous meet"))
      << said();
  EXPECT_FALSE(has(r.out, "JOINED SUBNET")) << said();
  EXPECT_TRUE(qel::store::subnet::read_store_at(identity(b_) / "subnet.json").subnets.empty()) << said();
}

TEST_F(TwoMachinesNetns, TheWalkthroughRunsAcrossTheLink) {
  ASSERT_NO_FATAL_FAILURE(create_lab());
  ASSERT_NO_FATAL_FAILURE(start_b());
  ASSERT_NO_FATAL_FAILURE(join_by_address());
  EXPECT_TRUE(eventually([&] { return elsewhere(a_) && elsewhere(b_); }, 30s)) << said();
  // Each side dials the other at its address on the link.
  EXPECT_TRUE(has(book_entry(b_, a_.id), std::string(kIpA) + ":")) << book_entry(b_, a_.id) << said();
  EXPECT_TRUE(eventually([&] { return has(book_entry(a_, b_.id), std::string(kIpB) + ":"); }, 30s))
      << book_entry(a_, b_.id) << said();

  ASSERT_NO_FATAL_FAILURE(host_and_send());
  ASSERT_NO_FATAL_FAILURE(knock_and_approve());
  ASSERT_NO_FATAL_FAILURE(read_digest());
}

// A stream of numbered sends from A during which B's daemon is killed: what A was
// told had gone up to then, and that A was told of no success while B was down.
struct SendsAcrossAKill {
  std::vector<std::string> acked;
  std::size_t acked_before_kill = 0;
  std::size_t acked_while_down = 0;
  bool before = false, tried_down = false;
};

class TwoMachinesNetnsRestart : public TwoMachinesNetns {
 protected:
  SendsAcrossAKill send_across_a_kill() {
    SendsAcrossAKill out;
    std::mutex mu;
    std::atomic<int> tried{0};
    std::atomic<bool> stop{false}, killed{false};
    std::thread sender([&] {
      for (int i = 0; !stop && i < 400; ++i) {
        const std::string line = "line " + std::to_string(i);
        const bool after_kill = killed;
        auto r = qel::e2e::run_child(a_.command({"send", beta_at()}), {line + "\n", true, true}, 60s);
        {
          std::lock_guard lock(transcript_mu_);
          transcript_ += "a$ qel send " + beta_at() + " <<< '" + line + "'\n" + r.out + r.err + "[exit " +
                         std::to_string(r.code) + "]" + r.trouble + "\n";
        }
        if (r.code == 0 && has(r.err + r.out, "SENT(WAN):")) {
          std::lock_guard lock(mu);
          out.acked.push_back(line);
          if (after_kill) ++out.acked_while_down;
        }
        if (after_kill) ++tried;
      }
    });
    auto acked = [&] {
      std::lock_guard lock(mu);
      return out.acked.size();
    };
    out.before = eventually([&] { return acked() >= 3; }, 60s, 100ms);
    qel::test::kill_processes_with_env("QEL_HOME=" + b_.home.string());
    killed = true;
    {
      std::lock_guard lock(transcript_mu_);
      transcript_ += "(B's daemon killed)\n";
    }
    // Sends begun once B had gone; one in flight as it went may still have been answered.
    out.tried_down = eventually([&] { return tried >= 2; }, 120s, 100ms);
    stop = true;
    sender.join();
    out.acked_before_kill = out.acked.size() - out.acked_while_down;
    return out;
  }

  // Every send in `acked` is in beta's spool on B, once.
  void all_spooled_once(const std::vector<std::string>& acked) {
    auto held = spooled_on_b();
    std::multiset<std::string> spooled(held.begin(), held.end());
    for (const auto& line : acked) EXPECT_EQ(spooled.count(line), 1u) << line << said();
  }
};

TEST_F(TwoMachinesNetnsRestart, BKilledDuringSendsLosesNothingAcknowledged) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  auto sends = send_across_a_kill();
  ASSERT_TRUE(sends.before) << said();
  ASSERT_TRUE(sends.tried_down) << said();
  EXPECT_EQ(sends.acked_while_down, 0u) << said();

  // B's daemon comes back and finds what it had taken in its spool.
  ASSERT_EQ(run(b_, {"node", "start"}).code, 0) << said();
  ASSERT_TRUE(eventually([&] { return qel::e2e::daemon_node_address(b_.broker_name()).has_value(); }, 60s))
      << said();
  all_spooled_once(sends.acked);
}

// B comes back on a new port and dials A; A's sends, made at once, go to where B is now.
TEST_F(TwoMachinesNetnsRestart, ReachesBAgainAfterItRestartsOnANewPort) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  auto sends = send_across_a_kill();
  ASSERT_TRUE(sends.before && sends.tried_down) << said();

  ASSERT_EQ(run(b_, {"node", "start"}).code, 0) << said();
  ASSERT_TRUE(eventually([&] { return verdict(a_) == "healthy" && verdict(b_) == "healthy"; }, 150s, 1s))
      << verdict(a_) << " / " << verdict(b_) << said();
  std::vector<std::string> after;
  for (int i = 0; i < 3; ++i) {
    std::string line = "after " + std::to_string(i);
    auto r = run(a_, {"send", beta_at()}, line + "\n");
    // Under a heavily loaded machine one of the first sends after the restart has been
    // seen to time out once (a per-peer failure, nothing acknowledged); it is tried again
    // as a user would, and the retry must reach B.
    if (r.code != 0) {
      line += " again";  // the first may still have arrived: only the retry is counted
      r = run(a_, {"send", beta_at()}, line + "\n");
    }
    auto live = qel::e2e::daemon_node_address(b_.broker_name());
    EXPECT_EQ(r.code, 0) << "A's book: " << book_entry(a_, b_.id) << "\nB now: " << (live ? live->get().dump() : "?")
                         << said();
    if (r.code == 0) after.push_back(line);
  }
  all_spooled_once(after);

  // What A dialled before, and what led to B's old process, closes once nothing uses it:
  // A keeps one connection it dialled and one B dialled, not one per send.
  std::uint64_t held = 0;
  EXPECT_TRUE(eventually([&] {
    auto b = qel::client::BrokerClient::connect(a_.broker_name(), qel::platform::clock::now_ms());
    if (!b) return false;
    auto s = qel::client::net_status(*b);
    if (s) held = s->conn_count;
    return s && held <= 2;
  }, 90s, 1s)) << held << " connections held" << said();
}

TEST_F(TwoMachinesNetns, BsLinkDownAndUpMakesItUnreachableAndBack) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  ASSERT_TRUE(eventually([&] { return verdict(a_) == "healthy"; }, 60s, 500ms)) << verdict(a_) << said();

  ASSERT_TRUE(ns_.set_b_link(false));
  EXPECT_TRUE(eventually([&] { return verdict(a_) == "degraded"; }, 150s, 1s)) << verdict(a_) << said();
  auto down = run(a_, {"subnet", "status", "lab"});
  EXPECT_TRUE(has(down.out, "peer reachability: DEGRADED — all 1/1 peers failing for ")) << said();
  auto sent = run(a_, {"send", beta_at()}, "while the link is down\n");
  EXPECT_NE(sent.code, 0) << said();

  ASSERT_TRUE(ns_.set_b_link(true));
  EXPECT_TRUE(eventually([&] { return verdict(a_) == "healthy"; }, 150s, 1s)) << verdict(a_) << said();
  auto up = run(a_, {"subnet", "status", "lab"});
  EXPECT_TRUE(has(up.out, "peer reachability: healthy (1/1 peers connected")) << said();
  auto again = run(a_, {"send", beta_at()}, "the link is back\n");
  EXPECT_EQ(again.code, 0) << said();
  EXPECT_TRUE(eventually([&] {
    auto held = spooled_on_b();
    return std::find(held.begin(), held.end(), "the link is back") != held.end();
  }, 30s)) << said();
}

TEST_F(TwoMachinesNetns, BTakesTheSeedARotated) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  auto before = qel::store::subnet::read_store_at(identity(a_) / "subnet.json");
  ASSERT_EQ(before.subnets.size(), 1u);
  const auto old = before.subnets[0];

  // A revoke of some third node left this pending; its window has closed.
  const std::string gone(64, 'c');
  ASSERT_TRUE(qel::store::rotation::modify_at(identity(a_) / "rotation-pending.json", [&](qel::store::RotationPending& m) {
    qel::store::rotation::schedule(m, "lab", {gone}, 1);
    return true;
  }));
  qel::store::SubnetRecord rotated;
  ASSERT_TRUE(eventually([&] {
    auto s = qel::store::subnet::read_store_at(identity(a_) / "subnet.json");
    if (s.subnets.size() != 1 || s.subnets[0].epoch == old.epoch) return false;
    rotated = s.subnets[0];
    return true;
  }, 60s, 250ms)) << said();
  EXPECT_NE(rotated.seed_hex, old.seed_hex);

  // B, one rotation behind, is handed the new seed when it next meets A.
  EXPECT_TRUE(eventually([&] {
    auto s = qel::store::subnet::read_store_at(identity(b_) / "subnet.json");
    if (s.subnets.size() == 1 && s.subnets[0].seed_hex == rotated.seed_hex) return true;
    (void)run(a_, {"send", beta_at()}, "ping\n");
    return false;
  }, 90s, 1s)) << said();
  auto held = qel::store::subnet::read_store_at(identity(b_) / "subnet.json");
  ASSERT_EQ(held.subnets.size(), 1u);
  EXPECT_EQ(held.subnets[0].epoch, rotated.epoch);

  // And the two still speak on the new seed.
  auto sent = run(a_, {"send", beta_at()}, "after the rotation\n");
  EXPECT_EQ(sent.code, 0) << said();
  EXPECT_TRUE(has(sent.out + sent.err, "SENT(WAN):")) << said();
  EXPECT_TRUE(eventually([&] { return verdict(a_) == "healthy" && verdict(b_) == "healthy"; }, 60s, 500ms))
      << said();
}

}  // namespace
