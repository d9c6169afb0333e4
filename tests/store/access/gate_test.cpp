#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "store/access/access.hpp"
#include "store/context/engine_room.hpp"
#include "store/access/gate.hpp"
#include "store/perch/info_json.hpp"
#include "store/identity/node_key.hpp"
#include "store/perch/perch.hpp"
#include "store/access/recent_outbound.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "support/temp_home.hpp"
#include "store/trust_test_util.hpp"
#include "support/files.hpp"

namespace qel::store {
void PrintTo(const OutboundRow& r, std::ostream* os) {
  *os << "{" << r.endpoint << ", " << r.node << ", " << r.ts_ms << "}";
}
}  // namespace qel::store

namespace {
namespace gate_test {

using namespace qel::store;
using namespace qel::store::access;
namespace fs = std::filesystem;
using trust_test::Captured;
using trust_test::capture_stderr;
using qel::test::put;
using qel::test::slurp;
using V = AdmitVerdict;

const std::string kPeer(64, 'c');

AccessRule gate_rule(Subject s, RuleDecision d, RuleOrigin origin = RuleOrigin::Any) {
  return AccessRule{std::move(s), {}, origin, RuleProvenance::Manual, d};
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    auto kp = identity::load_or_mint_node_key();
    ASSERT_TRUE(kp);
    own_ = identity::to_hex(kp->public_key());
    ASSERT_TRUE(save_store(AccessStore{}));
  }

  void store(const AccessStore& s) { ASSERT_TRUE(save_store(s)); }

  // kPeer is a live member of "lab" and a tombstoned one of "ops".
  void peer_in_subnets() {
    SubnetStore subnets;
    for (const char* name : {"ops", "lab", "far"}) {
      SubnetRecord r;
      r.name = name;
      r.seed_hex = std::string(40, '0');
      r.created = "0";
      subnets.subnets.push_back(r);
    }
    ASSERT_TRUE(subnet::save_store(subnets));
    RosterStore roster;
    for (const char* name : {"lab", "ops"})
      roster.members.push_back(RosterEntry{kPeer, name, "", "", std::nullopt, "0", 1});
    roster.tombstone("ops", kPeer, "0");
    ASSERT_TRUE(roster::save(roster));
  }

  void engine_room_online(bool controlled = true) {
    ASSERT_TRUE(engine_room::write_to(EngineRoom{"lab", "claude", {}, 1}, perch::engine_room_path()));
    const auto dir = engine_room::endpoint_dir();
    fs::create_directories(dir);
    auto rec = InfoJson::make("engine-room", "0", 1, "s1", "running");
    rec.controlled = controlled;
    ASSERT_TRUE(info_json::write(dir, rec));
  }

  qel::test::TempHome home_;
  std::string own_;
};

struct Outcome {
  V verdict;
  Captured err;
};

template <class Fn>
Outcome run(Fn&& fn) {
  V v = V::Silent;
  auto err = capture_stderr([&] { v = fn(); });
  return {v, std::move(err)};
}

TEST_F(Gate, VerdictsByTier) {
  peer_in_subnets();
  AccessStore s;
  acl_entry(s, "bob").rules = {gate_rule(Subject::Node{kPeer}, RuleDecision::Allow)};
  acl_entry(s, "lab-only").rules = {gate_rule(Subject::SubnetWildcard{"lab"}, RuleDecision::Allow)};
  acl_entry(s, "ops-only").rules = {gate_rule(Subject::SubnetWildcard{"ops"}, RuleDecision::Allow)};
  acl_entry(s, "ops-only").modes.all = Mode::Closed;
  acl_entry(s, "users").rules = {gate_rule(Subject::Node{kPeer}, RuleDecision::Deny, RuleOrigin::User)};
  acl_entry(s, "quiet").rules = {gate_rule(Subject::SenderEndpoint{"alice"}, RuleDecision::Deny)};
  acl_entry(s, "closed").modes.all = Mode::Closed;
  store(s);

  struct Case {
    std::string name;
    std::string target;
    std::string node;
    std::optional<std::string> from;
    std::optional<std::string> caller;
    V verdict;
  };
  const Case cases[] = {
      {"local, implicit open", "carol", own_, "alice", std::nullopt, V::Silent},
      {"remote, implicit open", "carol", kPeer, "alice", std::nullopt, V::ByPosture},
      {"node rule", "bob", kPeer, "alice", std::nullopt, V::ByRule},
      {"subnet rule", "lab-only", kPeer, "alice", std::nullopt, V::BySubnetRule},
      {"tombstoned subnet is not shared", "ops-only", kPeer, "alice", std::nullopt, V::Refused},
      {"user rule, user class", "users", kPeer, "alice", "user", V::Refused},
      {"user rule, other spelling is the agent class", "users", kPeer, "alice", "User", V::ByPosture},
      {"user rule, no class is the agent class", "users", kPeer, "alice", std::nullopt, V::ByPosture},
      {"deny rule refuses a local sender", "quiet", own_, "alice", std::nullopt, V::Refused},
      {"closed posture spares a local sender", "closed", own_, "alice", std::nullopt, V::Silent},
      {"closed posture refuses a remote sender", "closed", kPeer, std::nullopt, std::nullopt, V::Refused},
      {"own key in upper case is not local", "closed", upper(own_), "alice", std::nullopt, V::Refused},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> from, caller;
    if (c.from) from = *c.from;
    if (c.caller) caller = *c.caller;
    auto o = run([&] { return admit_delivery(c.target, c.node, "MSG", false, from, caller); });
    EXPECT_EQ(o.verdict, c.verdict);
    EXPECT_EQ(o.err.lines.size(), c.verdict == V::Refused ? 1u : 0u) << o.err.raw;
  }
}

// A rule-admitted delivery says how the rule that admitted it came to be: the rule the
// decision stopped at, not another about the same sender further down.
TEST_F(Gate, ARuleAdmissionNamesTheDecidingRulesProvenance) {
  peer_in_subnets();
  auto rule = [](Subject s, RuleProvenance p) {
    return AccessRule{std::move(s), {}, RuleOrigin::Any, p, RuleDecision::Allow};
  };
  using P = RuleProvenance;
  AccessStore s;
  acl_entry(s, "kay").rules = {rule(Subject::Node{kPeer}, P::Manual), rule(Subject::SenderEndpoint{"alice"}, P::KnockApprove)};
  acl_entry(s, "lab-only").rules = {rule(Subject::SubnetWildcard{"lab"}, P::Manual)};
  acl_entry(s, "coded").rules = {rule(Subject::SenderEndpoint{"alice"}, P::CodeRedeem)};
  s.node.rules = {rule(Subject::Node{kPeer}, P::KnockApprove)};
  store(s);

  struct Case {
    std::string name;
    std::string target;
    std::optional<std::string> from;
    V verdict;
    std::optional<P> provenance;
  };
  const Case cases[] = {
      {"the sender's own rule comes before its node's", "kay", "alice", V::ByRule, P::KnockApprove},
      {"another sender meets the node rule", "kay", "zed", V::ByRule, P::Manual},
      {"an unnamed sender meets the node rule", "kay", std::nullopt, V::ByRule, P::Manual},
      {"the endpoint's wildcard comes before a node-scope rule", "lab-only", "alice", V::BySubnetRule, P::Manual},
      {"a redeemed code", "coded", "alice", V::ByRule, P::CodeRedeem},
      {"the node scope's rule", "carol", "alice", V::ByRule, P::KnockApprove},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> from;
    if (c.from) from = *c.from;
    Admission a;
    auto err = capture_stderr([&] { a = admit_delivery_by(c.target, kPeer, "MSG", false, from, std::nullopt); });
    EXPECT_EQ(a.verdict, c.verdict);
    EXPECT_EQ(a.provenance, c.provenance);
    EXPECT_TRUE(err.lines.empty()) << err.raw;
  }
  // Nothing but a rule has a provenance.
  store(AccessStore{});
  Admission open;
  (void)capture_stderr([&] { open = admit_delivery_by("carol", kPeer, "MSG", false, "alice", std::nullopt); });
  EXPECT_EQ(open.verdict, V::ByPosture);
  EXPECT_EQ(open.provenance, std::nullopt);
}

TEST_F(Gate, RefusalLineNamesTheTier) {
  peer_in_subnets();
  AccessStore s;
  s.node.rules = {gate_rule(Subject::SubnetWildcard{"lab"}, RuleDecision::Deny)};
  acl_entry(s, "quiet").rules = {gate_rule(Subject::SenderEndpoint{"alice"}, RuleDecision::Deny)};
  store(s);
  auto o = run([&] { return admit_operation("bo\nb", kPeer, "WEB", false); });
  EXPECT_EQ(o.verdict, V::Refused);
  EXPECT_EQ(o.err.raw, "ACCESS_REFUSED WEB to bo\\nb from " + kPeer +
                           " (tier NodeScopeRule(SubnetWildcard { subnet: \"lab\" }))\n");

  auto local = run([&] { return admit_message("quiet", "MSG", "alice"); });
  EXPECT_EQ(local.verdict, V::Refused);
  EXPECT_EQ(local.err.raw, "ACCESS_REFUSED MSG to quiet from " + own_ +
                               " (tier EndpointRule(SenderEndpoint { id: \"alice\" }))\n");
}

TEST_F(Gate, DegradedStoreFailsOpenForLocalSendersOnly) {
  put(access::store_path(), "{\"version\":");
  const std::string error = "access store unreadable at " + access::store_path().string() + ": ";

  auto remote = run([&] { return admit_delivery("bob", kPeer, "MSG", false, "alice", std::nullopt); });
  EXPECT_EQ(remote.verdict, V::Refused);
  ASSERT_EQ(remote.err.lines.size(), 1u);
  EXPECT_TRUE(remote.err.lines[0].starts_with("ACCESS_STORE_DEGRADED refusing MSG to bob from " +
                                              kPeer + ": " + error))
      << remote.err.lines[0];
  EXPECT_TRUE(remote.err.lines[0].ends_with(
      " \xE2\x80\x94 repair or re-mint the store (`qel endpoint access open bob`); replies to this "
      "endpoint's own outbound still pass"));

  // Not the fail-open: another node, or no node at all while this node has a key.
  for (const std::string& node : {std::string(), upper(own_)}) {
    auto o = run([&] { return admit_operation("bob", node, "FORK", false); });
    EXPECT_EQ(o.verdict, V::Refused) << node;
  }

  auto reply = run([&] { return admit_delivery("bob", kPeer, "MSG", true, "alice", std::nullopt); });
  EXPECT_EQ(reply.verdict, V::Reply);
  EXPECT_TRUE(reply.err.lines.empty());

  for (int i = 0; i < 2; ++i) {
    auto local = run([&] { return admit_delivery("bob", own_, "MSG", false, "alice", std::nullopt); });
    EXPECT_EQ(local.verdict, V::Silent);
    ASSERT_EQ(local.err.lines.size(), 1u) << "printed on every admission";
    EXPECT_TRUE(local.err.lines[0].starts_with("ACCESS_STORE_DEGRADED_LOCAL admitting MSG to bob: " + error));
    EXPECT_NE(local.err.lines[0].find("LOCAL TIER ENFORCEMENT SUSPENDED"), std::string::npos);
  }
  EXPECT_EQ(slurp(access::store_path()), "{\"version\":") << "the gate never rewrites the store";
}

TEST_F(Gate, WithoutANodeKeyOnlyAnEmptySenderNodeIsLocal) {
  fs::remove(perch::node_key_path());
  AccessStore s;
  s.node.modes.all = Mode::Closed;
  store(s);
  EXPECT_EQ(run([&] { return admit_operation("bob", "", "MSG", false); }).verdict, V::Silent);
  EXPECT_EQ(run([&] { return admit_operation("bob", own_, "MSG", false); }).verdict, V::Refused);
  EXPECT_FALSE(fs::exists(perch::node_key_path())) << "the gate never mints a key";
}

TEST_F(Gate, EngineRoomAnswersOnlyReplies) {
  // Offline: even a reply is refused.
  struct Sender {
    std::string node;
    std::optional<std::string> endpoint;
    std::string text;
  };
  const Sender senders[] = {
      {own_, "alice", "alice on this node"},
      {own_, std::nullopt, "a sender on this node"},
      {kPeer, "alice", kPeer},
  };
  for (auto& s : senders) {
    std::optional<std::string_view> from;
    if (s.endpoint) from = *s.endpoint;
    auto o = run([&] { return admit_delivery("engine-room", s.node, "MSG", true, from, std::nullopt); });
    EXPECT_EQ(o.verdict, V::Refused);
    EXPECT_EQ(o.err.raw,
              "ENGINE_ROOM_OFFLINE refusing MSG from " + s.text +
                  ": no controller is attached, so the engine room answers nothing \xE2\x80\x94 "
                  "attach it with `qel rc engine-room` at this machine. The harness is unaffected.\n");
  }
  engine_room_online(false);
  EXPECT_EQ(run([&] { return admit_operation("engine-room", kPeer, "MSG", true); }).verdict,
            V::Refused) << "not controlled is offline";

  engine_room_online();
  auto locked = run([&] { return admit_operation("engine-room", kPeer, "WAKE", false); });
  EXPECT_EQ(locked.verdict, V::Refused);
  EXPECT_EQ(locked.err.raw, "ENGINE_ROOM_INBOUND_LOCKED refusing WAKE from " + kPeer +
                                ": the engine room answers only replies to its own outbound.\n");
  EXPECT_EQ(run([&] { return admit_operation("engine-room", kPeer, "MSG", true); }).verdict, V::Reply);

  // Terminal viewing and control skip the engine-room checks.
  for (const char* surface : {"RC_VIEW", "RC_ATTACH"})
    EXPECT_EQ(run([&] { return admit_operation("engine-room", kPeer, surface, false); }).verdict,
              V::ByPosture) << surface;
  fs::remove(perch::engine_room_path());
  EXPECT_EQ(run([&] { return admit_operation("engine-room", kPeer, "RC_VIEW", false); }).verdict,
            V::ByPosture);
  EXPECT_EQ(run([&] { return admit_operation("engine-room", kPeer, "rc_view", false); }).verdict,
            V::Refused) << "surface names are compared exactly here";
}

TEST_F(Gate, EngineRoomByDirectoryOnlyForValidIds) {
  const auto vunery = perch::vunery_dir();
  fs::create_directories(engine_room::endpoint_dir());
  fs::create_directory_symlink("engine-room", vunery / "operator");
  fs::create_directories(vunery / "plain");
  EXPECT_TRUE(is_engine_room("engine-room"));
  EXPECT_TRUE(is_engine_room("operator"));
  EXPECT_FALSE(is_engine_room("plain"));
  EXPECT_FALSE(is_engine_room("missing"));
  EXPECT_FALSE(is_engine_room("Engine-Room"));
  // Resolves to the engine room's directory, but is no endpoint id: never made a path.
  EXPECT_FALSE(is_engine_room("../vunery/engine-room"));
  EXPECT_FALSE(is_engine_room("plain/../engine-room"));
  EXPECT_FALSE(is_engine_room(""));

  auto o = run([&] { return admit_operation("operator", kPeer, "MSG", false); });
  EXPECT_EQ(o.verdict, V::Refused);
  EXPECT_TRUE(o.err.raw.starts_with("ENGINE_ROOM_OFFLINE refusing MSG from " + kPeer));
}

TEST_F(Gate, SharedSubnetsFollowTheSubnetStoreAndSkipTombstones) {
  peer_in_subnets();
  auto roster = roster::load();
  roster.members.push_back(RosterEntry{kPeer, "far", "", "", std::nullopt, "0", 1});
  roster.members.push_back(RosterEntry{kPeer, "gone", "", "", std::nullopt, "0", 1});
  EXPECT_EQ(shared_subnets(roster, subnet::load_store(), kPeer),
            (std::vector<std::string>{"lab", "far"}));
  EXPECT_TRUE(shared_subnets(roster, subnet::load_store(), upper(kPeer)).empty());
}

// ---- replies and recent outbound ----

TEST(RecentOutboundRows, ReplyWindowIsInclusive) {
  RecentOutbound r;
  r.rows.push_back({"bob", "n", 1000000});
  EXPECT_TRUE(r.has_reply_row("bob", "n", 1000000 + 900000));
  EXPECT_FALSE(r.has_reply_row("bob", "n", 1000000 + 900001));
  EXPECT_TRUE(r.has_reply_row("bob", "n", 5)) << "a future stamp has age 0";
  EXPECT_FALSE(r.has_reply_row("bob", "N", 1000000));
  EXPECT_FALSE(r.has_reply_row("alice", "n", 1000000));
}

TEST(RecentOutboundRows, UpsertPrunesRefreshesAndCaps) {
  RecentOutbound r;
  r.rows.push_back({"old", "n", 0});
  r.rows.push_back({"a", "n", 100});
  r.upsert("b", "n", 900100, reply_window_ms);
  EXPECT_EQ(r.rows, (std::vector<OutboundRow>{{"a", "n", 100}, {"b", "n", 900100}}));
  r.upsert("a", "n", 900050, reply_window_ms);
  EXPECT_EQ(r.rows, (std::vector<OutboundRow>{{"a", "n", 900050}, {"b", "n", 900100}}))
      << "a refresh keeps its place";
  r.upsert("a", "n", 1800101, reply_window_ms);
  EXPECT_EQ(r.rows, (std::vector<OutboundRow>{{"a", "n", 1800101}}))
      << "b is older than the window by then";

  RecentOutbound full;
  for (int i = 0; i < 512; ++i)
    full.rows.push_back({"e" + std::to_string(i), "n", static_cast<std::uint64_t>(2000 - i)});
  full.upsert("new", "n", 2000, reply_window_ms);
  ASSERT_EQ(full.rows.size(), 512u);
  EXPECT_EQ(full.rows.front().ts_ms, 1490u) << "sorted by time, oldest gone";
  EXPECT_TRUE(std::none_of(full.rows.begin(), full.rows.end(),
                           [](const OutboundRow& r) { return r.endpoint == "e511"; }));
  EXPECT_EQ(full.rows.back(), (OutboundRow{"new", "n", 2000}));
}

TEST_F(Gate, MessagesRecordOutboundAndRepliesPass) {
  AccessStore s;
  acl_entry(s, "alice").rules = {gate_rule(Subject::SenderEndpoint{"bob"}, RuleDecision::Deny)};
  store(s);

  EXPECT_EQ(run([&] { return admit_message("alice", "MSG", "bob"); }).verdict, V::Refused);
  EXPECT_FALSE(fs::exists(recent_outbound_path())) << "nothing recorded after a refusal";
  EXPECT_EQ(run([&] { return admit_message("carol", "MSG", std::nullopt); }).verdict, V::Silent);
  EXPECT_FALSE(fs::exists(recent_outbound_path())) << "nothing recorded without a sender";

  const auto before = qel::platform::clock::now_ms();
  EXPECT_EQ(run([&] { return admit_message("bob", "MSG", "alice"); }).verdict, V::Silent);
  auto rows = load_recent_outbound().rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].endpoint, "alice");
  EXPECT_EQ(rows[0].node, own_);
  EXPECT_GE(rows[0].ts_ms, before);
  EXPECT_TRUE(slurp(recent_outbound_path()).starts_with("{\"rows\":[{\"endpoint\":\"alice\""));

  // Bob answers alice: her deny rule is passed over as a reply.
  auto reply = run([&] { return admit_message("alice", "MSG", "bob"); });
  EXPECT_EQ(reply.verdict, V::Reply);
  EXPECT_TRUE(reply.err.lines.empty());
  EXPECT_TRUE(is_reply_to_recent_outbound("alice", own_, qel::platform::clock::now_ms()));
  EXPECT_FALSE(is_reply_to_recent_outbound("alice", kPeer, qel::platform::clock::now_ms()));
  EXPECT_EQ(load_recent_outbound().rows.size(), 2u);
}

// A local sender's node is this node: rules naming a node still see its key, in the
// node's rules and in the target's, and only a row of this node makes a reply.
TEST_F(Gate, LocalMessagesMeetRulesNamingThisNode) {
  struct Case {
    const char* what;
    bool node_scope;
    std::string node;
    RuleDecision decision;
    V want;
  };
  const std::vector<Case> cases = {
      {"node rule denying this node", true, own_, RuleDecision::Deny, V::Refused},
      {"node rule denying another node", true, kPeer, RuleDecision::Deny, V::Silent},
      {"endpoint rule admitting this node", false, own_, RuleDecision::Allow, V::ByRule},
      {"endpoint rule denying this node", false, own_, RuleDecision::Deny, V::Refused},
      {"endpoint rule denying another node", false, kPeer, RuleDecision::Deny, V::Silent},
  };
  for (const auto& c : cases) {
    AccessStore s;
    auto rule = gate_rule(Subject::Node{c.node}, c.decision);
    if (c.node_scope) s.node.rules = {rule};
    else acl_entry(s, "alice").rules = {rule};
    store(s);
    auto o = run([&] { return admit_message("alice", "MSG", std::nullopt); });
    EXPECT_EQ(o.verdict, c.want) << c.what;
    if (c.want == V::Refused) {
      EXPECT_TRUE(o.err.raw.starts_with("ACCESS_REFUSED MSG to alice from " + own_)) << c.what << ": " << o.err.raw;
    }
  }

  AccessStore deny;
  deny.node.rules = {gate_rule(Subject::Node{own_}, RuleDecision::Deny)};
  store(deny);
  const auto now = qel::platform::clock::now_ms();
  RecentOutbound other;
  other.upsert("alice", kPeer, now, reply_window_ms);
  ASSERT_TRUE(save_recent_outbound(other));
  EXPECT_EQ(run([&] { return admit_message("alice", "MSG", std::nullopt); }).verdict, V::Refused)
      << "another node's outbound is no reply for this one";
  other.upsert("alice", own_, now, reply_window_ms);
  ASSERT_TRUE(save_recent_outbound(other));
  EXPECT_EQ(run([&] { return admit_message("alice", "MSG", std::nullopt); }).verdict, V::Reply);
}

TEST_F(Gate, UnreadableRecentOutboundIsNoRowsAndIsReplaced) {
  put(recent_outbound_path(), "not json");
  EXPECT_TRUE(load_recent_outbound().rows.empty());
  EXPECT_FALSE(is_reply_to_recent_outbound("alice", own_, 0));
  record_recent_outbound("alice", own_, 7);
  EXPECT_EQ(slurp(recent_outbound_path()),
            "{\"rows\":[{\"endpoint\":\"alice\",\"node\":\"" + own_ + "\",\"ts_ms\":7}]}");
}

TEST_F(Gate, ConcurrentOutboundRecordsAreAllKept) {
  const auto now = qel::platform::clock::now_ms();
  constexpr int kProcs = 4;
  constexpr int kEach = 15;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i)
        record_recent_outbound("e" + std::to_string(p) + "-" + std::to_string(i), own_, now);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(load_recent_outbound().rows.size(), static_cast<std::size_t>(kProcs * kEach));
}

}  // namespace gate_test
}  // namespace
