// The two-machine walkthrough with each daemon in a network namespace of its own, the
// namespaces joined by a bridge (one local network) with addresses of the test's own: the
// nodes reach each other by the interface address and not through loopback, and each
// has its own runtime directory, so nothing on one machine finds the other by a file.
// With local-network discovery the code alone finds a member; without it the join says
// that nothing was found. Then faults across the link: B's daemon killed and restarted
// during a stream of sends from A, B's link taken down and up, and A's subnet seed
// rotated under B. And three machines: a third joins by the code of either member; a
// member revoked by another loses what it held open to it, the third closes it too once
// the tombstone reaches it, the revoked one is told, and it leaves the others' counts and
// listings; a member that leaves a subnet closes only the peers it shared through it.
//
// Makes the namespaces with ip(8) and removes them at the end; skipped without the
// rights to.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/hex.hpp"
#include "e2e/mesh/linked_namespaces.hpp"
#include "e2e/mesh/mesh_stream.hpp"
#include "e2e/mesh/netns/machines_netns.hpp"
#include "e2e/mesh/pair_nodes.hpp"
#include "e2e/mesh/two_machines.hpp"
#include "proto/identity.hpp"
#include "store/db/spool.hpp"
#include "store/identity/peer_addrs.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/rotation.hpp"
#include "store/trust/subnet.hpp"
#include "wire/local/attach_record.hpp"
#include "wire/mesh/attach_lines.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qel::e2e::eventually;
using qel::e2e::Ran;

using qel::e2e::kIpA;
using qel::e2e::kIpB;
using qel::e2e::kIpC;
using qel::e2e::RevokedNetns;
using qel::e2e::ThreeMachinesNetns;
using qel::e2e::TwoMachinesNetns;

// Without local-network discovery nothing leads B to A, and the join says where it looked.
TEST_F(TwoMachinesNetns, WithoutLanDiscoveryTheCodeAloneFindsNoMember) {
  ASSERT_NO_FATAL_FAILURE(create_lab());
  ASSERT_NO_FATAL_FAILURE(start_b());
  auto code = lab_code();
  ASSERT_TRUE(code) << said();
  auto r = run(b_, {"subnet", "join", "lab", "--code", *code}, std::nullopt, 180s);
  EXPECT_EQ(r.code, 1) << said();
  EXPECT_TRUE(has(r.err,
                  "NO_SEED_HOLDER:lab: no member answered the rendezvous: none was found on this machine or the "
                  "local network.\n"
                  "- Is a member machine online (its qel daemon running) on this machine or the same local network?\n"
                  "- Does the network let through multicast DNS (UDP 5353) and the member's QUIC port?\n"
                  "- Same subnet name on both sides? (names are exact)\n"
                  "- A member on another network is not found by the code alone.\n"
                  "detail: no seed-holder found: rendezvous meet"))
      << said();
  EXPECT_FALSE(has(r.err, "clocks")) << said();
  EXPECT_FALSE(has(r.out, "JOINED SUBNET")) << said();
  EXPECT_TRUE(qel::store::subnet::read_store_at(identity(b_) / "subnet.json").subnets.empty()) << said();
}

// With it, the README's walkthrough: B joins by the code alone and the two then talk
// at their addresses on the link.
TEST_F(TwoMachinesNetns, TheCodeAloneJoinsAcrossTheLink) {
  a_.lan_discovery = b_.lan_discovery = true;
  ASSERT_NO_FATAL_FAILURE(create_lab());
  ASSERT_NO_FATAL_FAILURE(start_b());
  ASSERT_NO_FATAL_FAILURE(join_lab());
  EXPECT_TRUE(eventually([&] { return elsewhere(a_) && elsewhere(b_); }, 30s)) << said();
  EXPECT_TRUE(has(book_entry(b_, a_.id), std::string(kIpA) + ":")) << book_entry(b_, a_.id) << said();
  ASSERT_NO_FATAL_FAILURE(host_and_send());
}

// Both daemons killed and started again, each on a port of its own: neither address the
// other knew answers any more, and each must find the other where it is now. Both books
// then hold the new addresses and A's sends reach beta again.
TEST_F(TwoMachinesNetns, BothRestartedFindEachOtherWhereTheyNowAre) {
  a_.lan_discovery = b_.lan_discovery = true;
  ASSERT_NO_FATAL_FAILURE(create_lab());
  ASSERT_NO_FATAL_FAILURE(start_b());
  ASSERT_NO_FATAL_FAILURE(join_lab());
  ASSERT_EQ(run(b_, {"endpoint", "create", "beta"}).code, 0) << said();
  ASSERT_TRUE(a_sees("beta")) << said();
  ASSERT_EQ(run(a_, {"send", beta_at()}, "before\n").code, 0) << said();

  for (const auto* n : {&a_, &b_}) qel::test::kill_processes_with_env("QEL_HOME=" + n->home.string());
  {
    std::lock_guard lock(transcript_mu_);
    transcript_ += "(both daemons killed)\n";
  }
  ASSERT_EQ(run(a_, {"node", "start"}).code, 0) << said();
  ASSERT_NO_FATAL_FAILURE(start_b());
  // Where each is now, on the link.
  auto on_link = [&](const Node& n, const char* ip) {
    auto addr = qel::e2e::daemon_node_address(n.broker_name());
    if (!addr) return std::string();
    for (const auto& t : addr->get().value("addrs", nlohmann::ordered_json::array()))
      if (t.is_object() && t.contains("Ip") && t["Ip"].get<std::string>().rfind(std::string(ip) + ":", 0) == 0)
        return t["Ip"].get<std::string>();
    return std::string();
  };
  std::string a_now, b_now;
  ASSERT_TRUE(eventually([&] {
    a_now = on_link(a_, kIpA);
    b_now = on_link(b_, kIpB);
    return !a_now.empty() && !b_now.empty();
  }, 60s)) << said();
  EXPECT_TRUE(eventually([&] {
    return has(book_entry(a_, b_.id), "\"" + b_now + "\"") && has(book_entry(b_, a_.id), "\"" + a_now + "\"");
  }, 150s, 1s)) << "A's book: " << book_entry(a_, b_.id) << " (B at " << b_now << ")\nB's book: "
                << book_entry(b_, a_.id) << " (A at " << a_now << ")" << said();
  Ran sent;
  EXPECT_TRUE(eventually([&] {
    sent = run(a_, {"send", beta_at()}, "after\n");
    return sent.code == 0 && has(sent.out + sent.err, "SENT(WAN):");
  }, 60s, 1s)) << said();
}

// B leaves and at once joins again by A's code: B's own meeting point for lab is gone
// with the leave, so the code finds A and not B itself.
TEST_F(TwoMachinesNetns, LeavingThenJoiningAtOnceFindsTheMemberNotItself) {
  a_.lan_discovery = b_.lan_discovery = true;
  ASSERT_NO_FATAL_FAILURE(create_lab());
  ASSERT_NO_FATAL_FAILURE(start_b());
  ASSERT_NO_FATAL_FAILURE(join_lab());
  // B meets for lab itself now, as a member does.
  ASSERT_TRUE(eventually([&] { return has(b_.log(), "PAIR_MEET_UP:lab "); }, 90s)) << said();
  const auto before = b_.log().size();
  auto left = run(b_, {"subnet", "leave", "lab"});
  ASSERT_EQ(left.code, 0) << said();
  auto code = lab_code();
  ASSERT_TRUE(code) << said();
  auto joined = run(b_, {"subnet", "join", "lab", "--code", *code}, std::nullopt, 180s);
  EXPECT_EQ(joined.code, 0) << said();
  EXPECT_EQ(joined.out.rfind("JOINED SUBNET: lab\n", 0), 0u) << said();
  EXPECT_FALSE(has(joined.err, "holds no subnet by that name")) << said();
  // The daemon logs its meeting point's end when it gets to it: what it answered before
  // that line was a member's probe of before the leave, not the join's.
  std::string after;
  ASSERT_TRUE(eventually([&] {
    const auto log = b_.log();
    const auto down = log.find("PAIR_MEET_DOWN:lab", before);
    if (down != std::string::npos) after = log.substr(down);
    return down != std::string::npos;
  }, 60s)) << said();
  EXPECT_FALSE(has(after, "PAIR_MEET_ANSWERED:lab")) << said();
  EXPECT_FALSE(has(after, "unknown subnet lab")) << said();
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

namespace {

// An attach from one node's broker to an endpoint on another; none when the dial, the
// open or the request was refused.
std::optional<qel::e2e::AttachStream> open_attach(const qel::e2e::MeshNode& from,
                                                  const qel::e2e::MeshNode& to, const std::string& endpoint) {
  namespace msg = qel::wire::msg;
  auto opened = qel::e2e::open_mesh_stream(from.broker_name(), to.id);
  if (!opened) return std::nullopt;
  qel::e2e::AttachStream a(std::move(opened->first), opened->second);
  msg::attach::Request req;
  req.endpoint_id = endpoint;
  req.gen = qel::platform::clock::now_ms();
  if (!a.send_answered({req}) || !qel::client::net_stream_subscribe(a.brain(), a.id(), 0)) return std::nullopt;
  return a;
}

// B hosts beta; A attaches to it at the controls and lets go, which leaves beta at rest
// (Dormant), still ONLINE in A's listing. Each node's node view counts it as B's one
// running endpoint of one, as the listing shows it; so again once B has left lab and at
// once joined it again. Neither view ever calls B online beside all its peers failing.
TEST_F(TwoMachinesNetns, AnEndpointAtRestCountsAsOnlineInTheNodeViewAlsoAfterARejoin) {
  // The stand-in binds its session with the qel it finds on PATH: the binary under test.
  env_.set("PATH", qel::e2e::path_with_qel_first());
  a_.lan_discovery = b_.lan_discovery = true;
  ASSERT_NO_FATAL_FAILURE(create_lab());
  ASSERT_NO_FATAL_FAILURE(start_b());
  ASSERT_NO_FATAL_FAILURE(join_lab());
  ASSERT_EQ(run(b_, {"adapter", "add", (fs::path(QEL_TEST_FIXTURES) / "standin").string()}).code, 0) << said();
  ASSERT_EQ(run(b_, {"endpoint", "create", "beta", "--adapter", "standin"}).code, 0) << said();
  ASSERT_EQ(run(b_, {"endpoint", "start", "beta"}).code, 0) << said();
  ASSERT_TRUE(eventually([&] { return listed_status(a_, "beta") == "Active"; }, 90s, 500ms)) << said();
  {
    auto held = open_attach(a_, b_, "beta");
    ASSERT_TRUE(held) << said();
    // At the controls once what it types reaches the session (its terminal echoes it).
    ASSERT_TRUE(held->type("ping"));
    ASSERT_TRUE(held->await_output("ping", 60s)) << held->output() << said();
  }
  ASSERT_TRUE(eventually([&] { return listed_status(a_, "beta") == "Dormant"; }, 90s, 500ms)) << said();
  // The controls let go reach A's row on their own, after its rest.
  EXPECT_TRUE(eventually([&] { return has(run(a_, {"endpoint", "list"}).out, "  live_agent  ONLINE\n"); }, 90s, 500ms))
      << said();
  std::string seen;
  auto agree = [&] {
    seen = "A: " + b_row(a_) + ", B: " + b_row(b_);
    const auto listed = listed_status(a_, "beta");
    return seen == "A: online [1/1], B: online [1/1]" && (listed == "Active" || listed == "Dormant");
  };
  EXPECT_TRUE(eventually(agree, 60s, 500ms)) << seen << said();

  ASSERT_EQ(run(b_, {"subnet", "leave", "lab"}).code, 0) << said();
  auto joined = join_by_code(b_, a_);
  ASSERT_EQ(joined.code, 0) << said();
  EXPECT_TRUE(eventually(agree, 90s, 500ms)) << seen << said();
  EXPECT_FALSE(online_beside_failing_) << said();
}

// A frame that types nothing; whether the broker took it onto the stream.
bool empty_frame(qel::e2e::AttachStream& a) {
  return a.send_answered({qel::wire::msg::attach::Input{qel::wire::B64::of(""), a.last_answered_op()}});
}

// Empty frames on an attach, each sent once the broker answered the last, from its
// making until one is refused; when that was.
class FramesUntilRefused {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FramesUntilRefused(qel::e2e::AttachStream& a)
      : thread_([this, &a] {
          while (!stop_)
            if (!empty_frame(a)) {
              at_ = Clock::now().time_since_epoch().count();
              return;
            }
        }) {}
  ~FramesUntilRefused() {
    stop_ = true;
    thread_.join();
  }
  FramesUntilRefused(const FramesUntilRefused&) = delete;
  FramesUntilRefused& operator=(const FramesUntilRefused&) = delete;

  // When a frame was refused, once one was within `bound`.
  std::optional<Clock::time_point> refused(std::chrono::milliseconds bound) {
    if (!eventually([&] { return at_.load() != 0; }, bound, 20ms)) return std::nullopt;
    return Clock::time_point(Clock::duration(at_.load()));
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<Clock::rep> at_{0};
  std::thread thread_;  // last: it uses the others
};

long long ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// B holds an attach to alpha on A over the connection its send left kept. Once A
// revokes B, B's next frame on that attach is refused within 30 s (the time it took is
// logged), and then B can no longer send, attach or fetch A's digest, while C still
// sends to A.
TEST_F(RevokedNetns, ARevokedNodeLosesWhatItHeldOpenWhileTheOthersKeepWorking) {
  ASSERT_NO_FATAL_FAILURE(two_members());
  ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(a_, {&a_, &c_}));
  ASSERT_EQ(run(a_, {"endpoint", "create", "alpha"}).code, 0) << said();
  ASSERT_EQ(run(a_, {"endpoint", "start", "alpha"}).code, 0) << said();
  std::ofstream(a_.endpoint_dir("alpha") / "digest.log", std::ios::app) << R"({"role":"input","text":"ask"})" << "\n";
  const std::string alpha = "alpha@" + a_.id.substr(0, 12);
  ASSERT_TRUE(lists_on_a(b_, "alpha")) << said();
  ASSERT_TRUE(lists_on_a(c_, "alpha")) << said();

  auto sent = run(b_, {"send", alpha}, "before the revoke\n");
  ASSERT_EQ(sent.code, 0) << said();
  ASSERT_EQ(run(b_, {"endpoint", "digest", alpha}).code, 0) << said();
  auto held = open_attach(b_, a_, "alpha");
  ASSERT_TRUE(held) << said();
  ASSERT_TRUE(held->await_output("qel$", 30s)) << said();

  // B's frames on the attach, each sent once the broker answered the last, from before
  // the revoke until one is refused.
  std::atomic<bool> stop{false};
  std::atomic<Clock::rep> refused_at{0};
  std::thread frames([&] {
    while (!stop) {
      if (!empty_frame(*held)) {
        refused_at = Clock::now().time_since_epoch().count();
        return;
      }
    }
  });
  Clock::time_point typed{}, returned{};
  revoke_b(&typed, &returned);
  const bool refused = !HasFatalFailure() && eventually([&] { return refused_at.load() != 0; }, 30s, 20ms);
  stop = true;
  frames.join();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(refused) << said();
  const Clock::time_point at{Clock::duration(refused_at.load())};
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("[ measured ] B's attach frames refused %lld ms after the revoke's last code was typed, %lld ms "
              "after the command returned\n",
              static_cast<long long>(ms(at - typed)), static_cast<long long>(ms(at - returned)));
  EXPECT_TRUE(eventually([&] { return has(a_.log(), "PEER_REMOVED:" + b_.id + ":"); }, 30s)) << said();

  auto again = run(b_, {"send", alpha}, "after the revoke\n");
  EXPECT_NE(again.code, 0) << said();
  EXPECT_FALSE(has(again.out + again.err, "SENT(WAN):")) << said();
  EXPECT_NE(run(b_, {"endpoint", "digest", alpha}).code, 0) << said();
  if (auto reattached = open_attach(b_, a_, "alpha")) {
    EXPECT_TRUE(eventually([&] { return !empty_frame(*reattached); }, 30s, 20ms)) << said();
  }

  auto from_c = run(c_, {"send", alpha}, "from C\n");
  EXPECT_EQ(from_c.code, 0) << said();
  EXPECT_TRUE(has(from_c.out + from_c.err, "SENT(WAN):")) << said();
}

// Once A revokes B, C closes what it held open to B as soon as A's tombstone reaches
// it, and B is told: its roster takes its own tombstone, and its `subnet status` and the
// error of the send it then tries say that it was revoked from lab. The times each took
// after the revoke's last code was typed are logged.
TEST_F(RevokedNetns, EveryMemberShutsTheRevokedNodeOutAndTheNodeIsTold) {
  ASSERT_NO_FATAL_FAILURE(two_members());
  ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(a_, {&a_, &c_}));
  for (const auto& [n, id] : {std::pair{&a_, "alpha"}, std::pair{&b_, "beta"}}) {
    ASSERT_EQ(run(*n, {"endpoint", "create", id}).code, 0) << said_all();
    ASSERT_EQ(run(*n, {"endpoint", "start", id}).code, 0) << said_all();
  }
  ASSERT_TRUE(lists(b_, a_, "alpha")) << said_all();
  ASSERT_TRUE(lists(c_, b_, "beta")) << said_all();
  auto b_on_a = open_attach(b_, a_, "alpha");
  auto c_on_b = open_attach(c_, b_, "beta");
  ASSERT_TRUE(b_on_a && c_on_b) << said_all();
  ASSERT_TRUE(b_on_a->await_output("qel$", 30s) && c_on_b->await_output("qel$", 30s)) << said_all();

  std::optional<Clock::time_point> a_refused, c_refused, told;
  {
    FramesUntilRefused b_frames(*b_on_a), c_frames(*c_on_b);
    Clock::time_point typed{}, returned{};
    revoke_b(&typed, &returned);
    ASSERT_FALSE(HasFatalFailure());
    if (eventually([&] { return tombstoned_itself(b_); }, 30s, 10ms)) told = Clock::now();
    a_refused = b_frames.refused(30s);
    c_refused = c_frames.refused(30s);
    ASSERT_TRUE(a_refused) << said_all();
    ASSERT_TRUE(c_refused) << said_all();
    std::printf("[ measured ] after the revoke's last code was typed: A refused B's frames in %lld ms, C refused "
                "them in %lld ms, B held its own tombstone in %s ms\n",
                ms_between(typed, *a_refused), ms_between(typed, *c_refused),
                told ? std::to_string(ms_between(typed, *told)).c_str() : "(never)");
  }
  EXPECT_TRUE(eventually([&] { return has(c_.log(), "PEER_REMOVED:" + b_.id + ":"); }, 30s)) << said_all();
  ASSERT_TRUE(told) << said_all();

  auto status = run(b_, {"subnet", "status", "lab"});
  EXPECT_EQ(status.code, 0) << said_all();
  EXPECT_TRUE(has(status.out, "this node was REVOKED from subnet 'lab' by a member")) << said_all();
  auto j = nlohmann::json::parse(run(b_, {"--json", "subnet", "status", "lab"}).out, nullptr, false);
  EXPECT_EQ(j.is_object() ? j.value("revoked_from", nlohmann::json()) : nlohmann::json(), nlohmann::json({"lab"}))
      << said_all();
  auto sent = run(b_, {"send", "alpha@" + a_.id.substr(0, 12)}, "after the revoke\n");
  EXPECT_NE(sent.code, 0) << said_all();
  EXPECT_TRUE(has(sent.out + sent.err, "this node was revoked from subnet 'lab'")) << said_all();

  auto from_c = run(c_, {"send", "alpha@" + a_.id.substr(0, 12)}, "from C\n");
  EXPECT_EQ(from_c.code, 0) << said_all();
  EXPECT_TRUE(has(from_c.out + from_c.err, "SENT(WAN):")) << said_all();
}

// B's sends to alpha on A, from before A revokes B until B holds its own tombstone and a
// few more after: each is told as it went. A send said to be sent is in alpha's spool on
// A and one said to have failed is not; none waits out the reply budget to say the node
// accepted it, and those B made once it knew say it was revoked.
TEST_F(RevokedNetns, EachSendAroundTheRevocationIsToldAsItWent) {
  ASSERT_NO_FATAL_FAILURE(two_members());
  ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(a_, {&a_, &c_}));
  ASSERT_EQ(run(a_, {"endpoint", "create", "alpha"}).code, 0) << said_all();
  const std::string alpha = "alpha@" + a_.id.substr(0, 12);
  ASSERT_TRUE(lists_on_a(b_, "alpha")) << said_all();
  ASSERT_EQ(run(b_, {"send", alpha}, "before the revoke\n").code, 0) << said_all();

  struct Told {
    std::string token;
    qel::e2e::Ran ran;
    bool after = false;  // started once B held its own tombstone
  };
  std::mutex mu;
  std::vector<Told> told;
  std::atomic<bool> revoked{false};
  std::vector<std::thread> senders;
  for (int k = 0; k < 4; ++k)
    senders.emplace_back([&, k] {
      // Until 5 sends after B knew itself revoked (at most 400 in all).
      for (int i = 0, after = 0; i < 100 && after < 5; ++i) {
        const bool late = revoked;
        if (late) ++after;
        const std::string token = "tok-" + std::to_string(k) + "-" + std::to_string(i);
        auto r = run(b_, {"send", alpha}, token + "\n");
        std::lock_guard g(mu);
        told.push_back({token, std::move(r), late});
      }
    });
  Clock::time_point typed{}, returned{};
  revoke_b(&typed, &returned);
  const bool knew = !HasFatalFailure() && eventually([&] { return tombstoned_itself(b_); }, 30s, 10ms);
  revoked = true;
  for (auto& t : senders) t.join();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(knew) << said_all();

  std::set<std::string> spooled;
  auto rows = qel::store::spool::list_undelivered(a_.endpoint_dir("alpha"));
  ASSERT_TRUE(rows) << said_all();
  for (const auto& m : *rows)
    for (auto at = m.body.find("tok-"); at != std::string::npos; at = m.body.find("tok-", at + 1))
      spooled.insert(m.body.substr(at, m.body.find_first_of("\n<", at) - at));
  int sent = 0, failed = 0;
  for (const auto& t : told) {
    SCOPED_TRACE(t.token + ": " + t.ran.out + t.ran.err);
    const std::string said = t.ran.out + t.ran.err;
    EXPECT_FALSE(has(said, "WAN_PEER_SILENT")) << said_all();
    if (has(said, "WAN_UNCONFIRMED")) continue;  // either way is the truth
    if (t.ran.code == 0) {
      ++sent;
      EXPECT_TRUE(has(said, "SENT(WAN):"));
      EXPECT_TRUE(spooled.contains(t.token)) << "said sent, not on A";
    } else {
      ++failed;
      EXPECT_FALSE(spooled.contains(t.token)) << "said failed, on A all the same";
      if (t.after) {
        EXPECT_TRUE(has(said, "this node was revoked from subnet 'lab'")) << said_all();
      }
    }
  }
  std::printf("[ measured ] %zu sends around the revocation: %d sent, %d refused as revoked\n", told.size(), sent,
              failed);
  EXPECT_GT(failed, 0) << said_all();
}

// A revokes B with an immediate seed rotation while B's daemon is down. Once B is up and
// told, its `subnet status` says it was revoked and how it comes back, its `subnet join`
// with a current code refuses and says the same, and its send says it was revoked.
TEST_F(RevokedNetns, ANodeRevokedWithARotationSaysSoInItsStatusAndJoin) {
  ASSERT_NO_FATAL_FAILURE(two_members());
  ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(a_, {&a_, &c_}));
  ASSERT_EQ(run(a_, {"endpoint", "create", "alpha"}).code, 0) << said_all();
  const std::string alpha = "alpha@" + a_.id.substr(0, 12);
  ASSERT_TRUE(lists_on_a(b_, "alpha")) << said_all();
  ASSERT_EQ(run(b_, {"node", "stop"}).code, 0) << said_all();
  Clock::time_point typed{}, returned{};
  ASSERT_NO_FATAL_FAILURE(revoke_b(&typed, &returned, true));
  ASSERT_EQ(run(b_, {"node", "start"}).code, 0) << said_all();
  ASSERT_TRUE(eventually([&] { return tombstoned_itself(b_); }, 60s, 100ms)) << said_all();

  auto status = run(b_, {"subnet", "status", "lab"});
  EXPECT_EQ(status.code, 0) << said_all();
  EXPECT_TRUE(has(status.out, "this node was REVOKED from subnet 'lab' by a member")) << status.out;
  EXPECT_TRUE(has(status.out, "qel subnet leave lab")) << status.out;
  EXPECT_TRUE(has(status.out, "qel subnet join lab")) << status.out;
  auto code = code_on(a_);
  ASSERT_TRUE(code) << said_all();
  auto join = run(b_, {"subnet", "join", "lab", "--code", *code});
  EXPECT_EQ(join.code, 1) << join.out << join.err;
  EXPECT_TRUE(has(join.err, "REVOKED_MEMBER:lab — this node was REVOKED from subnet 'lab'")) << join.err;
  EXPECT_TRUE(has(join.err, "qel subnet leave lab")) << join.err;
  EXPECT_FALSE(has(join.out + join.err, "ALREADY_MEMBER")) << join.err;
  auto sent = run(b_, {"send", alpha}, "after the revoke\n");
  EXPECT_NE(sent.code, 0) << said_all();
  EXPECT_TRUE(has(sent.out + sent.err, "this node was revoked from subnet 'lab'")) << sent.out << sent.err;
}

// A revokes B (with its seed rotated at once, or not); B, once told, leaves lab and
// pairs again with A's current code, as its status says it may: the first join lets it
// in, B's own meeting point for lab gone with the leave, and B then sends to alpha on
// A, which counts B as a member again.
TEST_F(RevokedNetns, ARevokedNodeThatPairsAgainIsLetInAtOnce) { pairs_again_after_revoke(false); }
TEST_F(RevokedNetns, ANodeRevokedWithARotationThatPairsAgainIsLetInAtOnce) { pairs_again_after_revoke(true); }

// So with a third member: the admission that lets B back in reaches C, which took the
// revocation from A, with the seeds rotated at once or not.
TEST_F(RevokedNetns, ARevokedNodeThatPairsAgainIsLetInByEveryMember) { pairs_again_beside_a_third(false); }
TEST_F(RevokedNetns, ANodeRevokedWithARotationThatPairsAgainIsLetInByEveryMember) {
  pairs_again_beside_a_third(true);
}

// A revokes B with the seed rotated at once, held between the removal and the rotation
// until C took the removal: C's one catch-up of the revoke came before the new seed was
// made. C is proven to afresh all the same until it holds A's seed and epoch, and it
// speaks with A on them.
TEST_F(RevokedNetns, AMemberThatTookTheRemovalBeforeTheRotationTakesTheNewSeedToo) {
  ASSERT_NO_FATAL_FAILURE(two_members());
  ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(a_, {&a_, &c_}));
  ASSERT_EQ(run(a_, {"endpoint", "create", "alpha"}).code, 0) << said_all();
  ASSERT_TRUE(lists_on_a(c_, "alpha")) << said_all();
  auto lab_on = [&](const Node& n) {
    auto held = qel::store::subnet::read_store_at(identity(n) / "subnet.json");
    const auto* lab = qel::store::subnet::find_record(held, "lab");
    return lab ? std::optional<qel::store::SubnetRecord>(*lab) : std::nullopt;
  };
  const auto before = lab_on(c_);
  ASSERT_TRUE(before) << said_all();

  const std::string hold = (dir_.path() / "revoke-window").string();
  env_.set("QEL_TEST_REVOKE_WINDOW", hold);
  std::atomic<bool> took{false};
  std::thread release([&] {
    took = eventually([&] {
      return qel::store::roster::read_at(identity(c_) / "roster.json").is_tombstoned("lab", b_.id);
    }, 60s, 100ms);
    for (const char* stage : {".scheduled.go", ".rotated.go"}) std::ofstream(hold + stage).put('\n');
  });
  Clock::time_point typed{}, returned{};
  revoke_b(&typed, &returned, true);
  release.join();
  env_.unset("QEL_TEST_REVOKE_WINDOW");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(took) << said_all();
  const auto rotated = lab_on(a_);
  ASSERT_TRUE(rotated && rotated->epoch > before->epoch) << said_all();

  std::string seen;
  EXPECT_TRUE(eventually([&] {
    auto now = lab_on(c_);
    seen = now ? std::to_string(now->epoch) : "none";
    return now && now->epoch == rotated->epoch && now->seed_hex == rotated->seed_hex;
  }, 90s, 250ms)) << "C holds epoch " << seen << ", A " << rotated->epoch << said_all();
  auto sent = run(c_, {"send", "alpha@" + a_.id.substr(0, 12)}, "on the new seed\n");
  EXPECT_EQ(sent.code, 0) << said_all();
  EXPECT_TRUE(has(sent.out + sent.err, "SENT(WAN):")) << said_all();
}

// A revokes B, and C takes the tombstone. B then makes a node X of its own: a fresh key
// (one that proves the current seed and has no row is taken as a member), B's copy of
// identity/subnet.json, and a roster.json that lets B back in with a stamp an hour
// ahead, once as the earlier build wrote it and once signed by X under the current seed,
// beside the rows of the members B knew.
// A and C meet X and keep B shut out: X let nobody in by pairing, and no seed newer than
// the removal was ever paired under.
TEST_F(RevokedNetns, AReadmissionWrittenByANodeThatProvesTheSeedLetsNobodyIn) {
  namespace id = qel::proto::identity;
  ASSERT_NO_FATAL_FAILURE(two_members());
  ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(a_, {&a_, &c_}));
  Clock::time_point typed{}, returned{};
  ASSERT_NO_FATAL_FAILURE(revoke_b(&typed, &returned));
  ASSERT_TRUE(eventually([&] { return tombstoned_itself(b_); }, 60s, 100ms)) << said_all();
  auto tombstoned_on = [&](const Node& n) {
    return qel::store::roster::read_at(identity(n) / "roster.json").is_tombstoned("lab", b_.id);
  };
  ASSERT_TRUE(eventually([&] { return tombstoned_on(c_); }, 60s, 100ms)) << said_all();

  ASSERT_EQ(run(b_, {"node", "stop"}).code, 0) << said_all();
  const auto x_key = id::generate_keypair();
  const auto x_id = id::to_hex(x_key.public_key());
  {
    std::ofstream key(identity(b_) / "node.key", std::ios::trunc);
    key << qel::crypto::hex::lower(x_key.secret());
  }
  const auto held = qel::store::subnet::read_store_at(identity(b_) / "subnet.json");
  const auto* lab = qel::store::subnet::find_record(held, "lab");
  ASSERT_TRUE(lab) << said_all();
  const auto ahead = std::to_string(qel::platform::clock::now_ms() / 1000 + 3600);
  // The members B knew, for X to dial, and the two readmissions.
  auto forged = qel::store::roster::read_at(identity(b_) / "roster.json");
  forged.tombstones.clear();
  forged.readmissions = {{b_.id, "lab", ahead}};
  {
    // Signed by X as a member signs one, under the seed it proves.
    qel::store::Readmission signed_by_x{b_.id, "lab", ahead, x_id, lab->epoch};
    signed_by_x.sig = qel::crypto::hex::lower(
        qel::crypto::ed25519::sign(x_key.secret(), qel::store::readmission::signed_text(signed_by_x)));
    forged.readmissions.push_back(signed_by_x);
  }
  ASSERT_TRUE(qel::store::roster::save_at(identity(b_) / "roster.json", forged));
  ASSERT_EQ(run(b_, {"node", "start"}).code, 0) << said_all();

  for (const auto* n : {&a_, &c_}) {
    // X dials each, as its pump would.
    EXPECT_TRUE(eventually([&] {
      std::string why;
      if (has(n->log(), "READMISSION_REFUSED: " + b_.id + " in subnet 'lab', offered by " + x_id)) return true;
      (void)b_.dial(*n, 5s, &why);
      return false;
    }, 120s, 500ms))
        << n->name << said_all();
    const auto roster = qel::store::roster::read_at(identity(*n) / "roster.json");
    EXPECT_TRUE(roster.is_tombstoned("lab", b_.id)) << n->name << said_all();
    EXPECT_EQ(roster.find_readmission("lab", b_.id), nullptr) << n->name << said_all();
  }
}

// B watches alpha on A with `qel rc --view`. Once A revokes B, the view ends saying that
// B was revoked, not after a countdown that asks to try again once the node is back.
TEST_F(RevokedNetns, AViewSeveredByTheRevocationSaysSo) {
  ASSERT_NO_FATAL_FAILURE(two_members());
  ASSERT_EQ(run(a_, {"endpoint", "create", "alpha"}).code, 0) << said_all();
  ASSERT_EQ(run(a_, {"endpoint", "start", "alpha"}).code, 0) << said_all();
  const std::string alpha = "alpha@" + a_.id.substr(0, 12);
  ASSERT_TRUE(lists_on_a(b_, "alpha")) << said_all();
  ASSERT_TRUE(eventually([&] { return qel::e2e::holds_hosted_row(b_.home / "identity", "lab", a_.id, "alpha"); }, 90s,
                         500ms))
      << said_all();
  auto o = b_.command({"rc", alpha, "--view"});
  o.env["NO_COLOR"] = "1";
  auto p = qel::platform::spawn_pty(o, 50, 200);
  ASSERT_TRUE(p);
  qel::e2e::PtyReader view(std::move(*p));
  ASSERT_TRUE(view.seen("qel$")) << view.output() << said_all();
  Clock::time_point typed{}, returned{};
  ASSERT_NO_FATAL_FAILURE(revoke_b(&typed, &returned));
  EXPECT_GE(view.finish(90s), 0) << view.output();
  EXPECT_TRUE(has(view.output(), "this node was revoked from subnet 'lab'")) << view.output() << said_all();
  EXPECT_TRUE(has(view.output(), "cannot succeed")) << view.output();
  EXPECT_FALSE(has(view.output(), "once the node/daemon is back")) << view.output();
}

// A's and C's counts and listings of lab lose B and its endpoints once B is revoked, and
// keep them out when their registry is next written.
TEST_F(RevokedNetns, TheRevokedNodeLeavesTheOthersCountsAndListings) {
  ASSERT_NO_FATAL_FAILURE(two_members());
  ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(a_, {&a_, &c_}));
  ASSERT_EQ(run(b_, {"endpoint", "create", "beta"}).code, 0) << said_all();
  ASSERT_EQ(run(b_, {"endpoint", "start", "beta"}).code, 0) << said_all();
  ASSERT_TRUE(lists(a_, b_, "beta")) << said_all();
  ASSERT_TRUE(lists(c_, b_, "beta")) << said_all();

  Clock::time_point typed{}, returned{};
  ASSERT_NO_FATAL_FAILURE(revoke_b(&typed, &returned));
  for (const Node* n : {&a_, &c_}) {
    SCOPED_TRACE(n->name);
    auto gone = [&] { return nodes_seen(*n) == 2 && !lists_now(*n, b_, "beta"); };
    EXPECT_TRUE(eventually(gone, 60s, 500ms)) << said_all();
    const auto written = snapshot_stamp(*n);
    EXPECT_TRUE(eventually([&] { return snapshot_stamp(*n) != written; }, 30s, 100ms)) << said_all();
    EXPECT_TRUE(gone()) << said_all();
    auto listed = run(*n, {"endpoint", "list", "--show-all"});
    EXPECT_FALSE(has(listed.out, "beta")) << said_all();
    EXPECT_FALSE(has(listed.out, b_.id.substr(0, 8))) << said_all();
  }
}

// A leaves lab: what it held open to B, which shares only lab with it, closes; what it
// holds to C, which shares ops with it too, stays open.
TEST_F(ThreeMachinesNetns, LeavingASubnetClosesOnlyThePeersSharedThroughIt) {
  ASSERT_NO_FATAL_FAILURE(two_members());
  ASSERT_NO_FATAL_FAILURE(create_lab("ops"));
  ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(a_, {&a_, &c_}));
  ASSERT_EQ(join_by_code(c_, a_, "ops").code, 0) << said_all();
  ASSERT_EQ(run(b_, {"endpoint", "create", "beta"}).code, 0) << said_all();
  ASSERT_EQ(run(b_, {"endpoint", "start", "beta"}).code, 0) << said_all();
  ASSERT_EQ(run(c_, {"endpoint", "create", "gamma", "--subnet", "ops"}).code, 0) << said_all();
  ASSERT_EQ(run(c_, {"endpoint", "start", "gamma"}).code, 0) << said_all();
  ASSERT_TRUE(lists(a_, b_, "beta")) << said_all();
  ASSERT_TRUE(lists(a_, c_, "gamma", "ops")) << said_all();
  auto to_b = open_attach(a_, b_, "beta");
  auto to_c = open_attach(a_, c_, "gamma");
  ASSERT_TRUE(to_b && to_c) << said_all();
  ASSERT_TRUE(to_b->await_output("qel$", 30s) && to_c->await_output("qel$", 30s)) << said_all();

  {
    FramesUntilRefused frames(*to_b);
    auto left = run(a_, {"subnet", "leave", "lab"});
    ASSERT_EQ(left.code, 0) << said_all();
    ASSERT_TRUE(frames.refused(30s)) << said_all();
  }
  EXPECT_TRUE(has(a_.log(), "PEER_REMOVED:" + b_.id + ":")) << said_all();
  EXPECT_FALSE(has(a_.log(), "PEER_REMOVED:" + c_.id + ":")) << said_all();
  EXPECT_TRUE(empty_frame(*to_c)) << said_all();
  EXPECT_TRUE(to_c->type("echo still-$((6*7))\r") && to_c->await_output("still-42", 30s)) << to_c->output()
                                                                                         << said_all();
}

TEST_F(ThreeMachinesNetns, AThirdJoinsByTheCodeAndEveryMemberCountsIt) {
  ASSERT_NO_FATAL_FAILURE(two_members());
  ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(b_, {&a_, &b_, &c_}));
}

// With A's daemon down, only B answers the rendezvous: C still gets in, and A counts it
// once it is back.
TEST_F(ThreeMachinesNetns, AThirdJoinsThroughTheOtherMemberWhileTheFirstIsDown) {
  ASSERT_NO_FATAL_FAILURE(two_members());
  ASSERT_EQ(run(a_, {"node", "stop"}).code, 0) << said();
  ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(b_, {&b_, &c_}));
  // B alone can have let C in: it holds where C paired from.
  EXPECT_TRUE(has(book_entry(b_, c_.id), std::string(kIpC) + ":")) << book_entry(b_, c_.id) << said();
  ASSERT_EQ(run(a_, {"node", "start"}).code, 0) << said();
  EXPECT_TRUE(eventually([&] { return nodes_seen(a_) == 3; }, 120s, 1s)) << said();
}

}  // namespace

namespace {

// Once A revoked B and B was told, `qel rc` or `qel go` from B of alpha, hosted on A,
// or of gamma, only made there (B's last row of it says harness-hosted), fails saying B
// was revoked and that it comes back only by leaving and joining lab once the seed
// rotates, not that A is offline or gamma harness-hosted.
TEST_F(RevokedNetns, AnAttachFromARevokedNodeSaysSoAndTheWayBack) {
  ASSERT_NO_FATAL_FAILURE(two_members());
  for (const char* id : {"alpha", "gamma"}) ASSERT_EQ(run(a_, {"endpoint", "create", id}).code, 0) << said_all();
  ASSERT_EQ(run(a_, {"endpoint", "start", "alpha"}).code, 0) << said_all();
  ASSERT_TRUE(lists_on_a(b_, "gamma")) << said_all();
  ASSERT_TRUE(eventually([&] { return qel::e2e::holds_hosted_row(b_.home / "identity", "lab", a_.id, "alpha"); }, 90s,
                         500ms))
      << said_all();
  Clock::time_point typed{}, returned{};
  ASSERT_NO_FATAL_FAILURE(revoke_b(&typed, &returned));
  const std::string way_back =
      "this node comes back only by joining with a code a member shows after the seed rotates (at the close of the "
      "revoke's window, or at once when a member runs `qel subnet revoke <this node> --force-rotate-seed`): `qel "
      "subnet leave lab`, then `qel subnet join lab`";
  ASSERT_TRUE(eventually([&] { return tombstoned_itself(b_); }, 60s, 100ms)) << said_all();
  for (const char* id : {"alpha", "gamma"})
    for (const char* verb : {"rc", "go"}) {
      const std::string at = id + ("@" + a_.id.substr(0, 12));
      SCOPED_TRACE(std::string(verb) + " " + at);
      auto r = run(b_, {verb, at}, std::nullopt, 90s);
      EXPECT_EQ(r.code, 1) << r.out << r.err << said_all();
      EXPECT_EQ(r.err, "RC_FAIL:" + at + ": this node was revoked from subnet 'lab' — nothing was attached; " +
                           way_back + "\n")
          << r.out << said_all();
    }
}

}  // namespace
