// B's access rules refusing A, seen from A's command line: each cross-node command that
// B's gate turns away says that B's rules refused it, names the surface and exits
// non-zero, instead of reading the refusal as an ended session or a silent node. And a
// member B that lets A in no more: A's send to an endpoint no node it reaches lists
// names B and the way back, instead of calling the endpoint not listening.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/mesh/pump_nodes.hpp"
#include "e2e/pty_reader.hpp"
#include "store/trust/subnet.hpp"

namespace {

using namespace std::chrono_literals;

class Refusals : public qel::e2e::TwoNodes {};

TEST_F(Refusals, EachRefusedCommandSaysBsRulesRefusedIt) {
  // Hosted on B and listed so on A, so that each command asks B's gate.
  ASSERT_NO_FATAL_FAILURE(host_on_b("beta"));
  const std::string node = b_.id.substr(0, 12);
  const std::string at = "beta@" + node;

  ASSERT_NO_FATAL_FAILURE(deny_on(b_, "beta", a_, {"RC_VIEW", "RC_ATTACH", "DIGEST", "WAKE", "SHELL_LINK", "FORK"}));

  struct Case {
    std::vector<std::string> args;
    std::string line_start;  // the verdict's tag and target
    std::string surface;
    bool terminal = false;  // run on a terminal of its own, as a viewer is
  };
  const std::vector<Case> cases{
      {{"rc", at, "--view"}, "RC_FAIL:" + at + ": refused by ", "RC_VIEW", true},
      {{"rc", at}, "RC_FAIL:" + at + ": refused by ", "RC_ATTACH", true},
      {{"endpoint", "digest", at}, "DIGEST_REFUSED:" + at + " \u2014 refused by ", "DIGEST"},
      {{"endpoint", "wake", at}, "WOKE_REFUSED:" + at + ": refused by ", "WAKE"},
      {{"shell", "cmd", "--owner", "beta", "sh1@" + node, "ping"}, "SHELL_REMOTE_REFUSED:sh1: refused by ",
       "SHELL_LINK"},
      {{"endpoint", "fork", at, "beta2", "--subnet", "ops"}, "FORK_REFUSED:" + at + " on ", "FORK"},
  };
  for (const auto& c : cases) {
    qel::e2e::Ran r;
    if (c.terminal) {
      auto p = qel::platform::spawn_pty(a_.command(c.args), 50, 200);
      ASSERT_TRUE(p) << c.surface;
      qel::e2e::PtyReader pty(std::move(*p));
      r.code = pty.finish(60s);
      r.out = pty.output();
      std::erase(r.out, '\r');
    } else {
      r = qel_on(a_, c.args, 60s);
    }
    const std::string all = r.out + r.err;
    EXPECT_NE(r.code, 0) << c.surface << ": " << all;
    EXPECT_NE(all.find(c.line_start), std::string::npos) << c.surface << ": " << all << "\nB:\n" << b_.log();
    EXPECT_NE(all.find("'s access rules (" + c.surface + ")\n"), std::string::npos) << c.surface << ": " << all;
    // Nothing reads as an ended session or a node that kept silent.
    for (const char* old : {"no live session", "did not answer", "closed the stream without a reply"})
      EXPECT_EQ(all.find(old), std::string::npos) << c.surface << ": " << all;
  }
  // The fork made nothing on B.
  EXPECT_FALSE(std::filesystem::exists(b_.endpoint_dir("beta2")));
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// A, which holds B as a member of ops, and B, which no longer lets A in; B hosts e0
// and its session listens. No node A reaches lists e0.
class LetInNoMore : public qel::e2e::TwoNodes {
 protected:
  // Both up, A told of B, e0 running on B.
  void start_with_e0_on_b() {
    std::string why;
    ASSERT_TRUE(a_.start(&why)) << why;
    ASSERT_TRUE(b_.start(&why)) << why;
    introduce(a_, b_);
    ASSERT_EQ(qel_on(b_, {"endpoint", "create", "e0"}).code, 0);
    auto started = qel_on(b_, {"endpoint", "start", "e0"});
    ASSERT_EQ(started.code, 0) << started.err;
  }

  // Whether A's peer pump aims at B, fails to keep it and holds no connection to it.
  bool a_lost_b() const {
    std::ifstream in(a_.identity() / "pump-health.json");
    auto h = nlohmann::json::parse(in, nullptr, false);
    if (!h.is_object()) return false;
    auto holds = [&](const char* list) {
      for (const auto& n : h.value(list, nlohmann::json::array()))
        if (n == b_.id) return true;
      return false;
    };
    return holds("targets") && !holds("connected") && h.value("failing", nlohmann::json::object()).contains(b_.id);
  }

  // `qel send e0` on A: it fails as unreachable, saying `words`, not "is not listening".
  void send_says(const std::vector<std::string>& words) {
    auto r = qel_on(a_, {"send", "e0"}, 60s, std::string("anyone?\n"));
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("NO_PERCH:e0 is not listed by any node this node reaches — ")) << r.err;
    for (const auto& w : words) EXPECT_NE(r.err.find(w), std::string::npos) << w << " in: " << r.err;
    EXPECT_EQ(r.err.find("is not listening"), std::string::npos) << r.err;
  }
};

// B moved on to a seed of ops that A does not hold and holds no row of A, so it
// refuses A's membership proof: A cannot tell that from a node it merely cannot reach,
// and says both, with the way back for each.
TEST_F(LetInNoMore, ASendWhileAMemberRefusesThisNodeNamesItAndThePairingThatLetsItIn) {
  auto moved = qel::e2e::subnet_with_seed("ops", 0x6b);
  moved.epoch = 2;
  moved.prev_seed_hex = qel::store::subnet::seed_hex(qel::e2e::seed_of(0x5a));
  ASSERT_TRUE(qel::store::subnet::save_store_at(b_.identity() / "subnet.json", {{moved}}));
  ASSERT_NO_FATAL_FAILURE(start_with_e0_on_b());
  ASSERT_TRUE(qel::e2e::eventually([&] { return a_lost_b(); }, 60s, 250ms)) << a_.log() << "\n" << b_.log();
  send_says({"this node cannot reach b (a member of 'ops' here)", "`qel subnet status --nodes`",
             "no longer holds it as a member (it refused this node's membership proof)",
             "it holds a newer seed than this node, or it pruned this node there",
             "`qel subnet leave ops`, then `qel subnet join ops` with a code a member shows",
             "a prune stays whichever member answers that join, and only the owner of the member that pruned this "
             "node lifts it, by leaving and re-joining the subnet there"});
}

// B revoked A and told it so: A says B no longer holds it as a member, and why.
TEST_F(LetInNoMore, ASendFromANodeAMemberRevokedSaysItHoldsItAMemberNoMore) {
  introduce(b_, a_);
  ASSERT_TRUE(qel::store::roster::modify_at(b_.identity() / "roster.json", [&](qel::store::RosterStore& r) {
    r.tombstone("ops", a_.id, "100");
    return true;
  }));
  ASSERT_NO_FATAL_FAILURE(start_with_e0_on_b());
  ASSERT_TRUE(qel::e2e::eventually([&] {
    return qel::store::roster::read_at(a_.identity() / "roster.json").is_tombstoned("ops", a_.id);
  }, 60s, 250ms)) << a_.log() << "\n" << b_.log();
  send_says({"b no longer holds this node as a member (this node was revoked from subnet 'ops')",
             "`qel subnet status` says how this node comes back"});
}

}  // namespace
