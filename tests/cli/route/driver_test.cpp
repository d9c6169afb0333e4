// The request driver's stage order and outcomes, against a scripted daemon link.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <chrono>
#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "cli/route/driver.hpp"
#include "cli/route/unlisted_probe.hpp"
#include "cli/home.hpp"
#include "platform/clock.hpp"
#include "platform/fs/fs.hpp"
#include "platform/result.hpp"
#include "proto/identity.hpp"
#include "store/identity/peer_addrs.hpp"
#include "store/db/probe.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "support/wait.hpp"

namespace qel::cli::driver {
namespace {

using testing::TempHome;

std::string fresh_node() { return proto::identity::to_hex(proto::identity::generate_keypair().public_key()); }

// What the scripted client answers, and what it was asked.
struct Script {
  std::vector<std::string> calls;  // "ensure", "connect:pump", "dial:<addr>", "send", ...
  std::optional<std::string> identity_error;
  bool daemon_up = true;
  std::optional<std::string> connect_error;
  std::optional<std::size_t> connects_up;  // this many connects succeed, the rest fail
  bool link_breaks = false;                // a failed call is the link to the daemon breaking
  bool daemon_answers = true;              // the daemon answers when asked after the fact
  std::optional<std::string> dial_error;
  // While set and false, a dial waits for it, then says it is over in `dial_over`.
  std::atomic<bool>* dial_hold = nullptr;
  std::atomic<bool> dial_over{false};
  std::deque<std::uint64_t> conn_ids;  // the dials' connections in turn (0: that dial fails); then 7
  std::optional<std::string> failed_dial;  // what a dial of connection 0 says
  std::deque<RemoteResult<std::string>> text_replies;
  std::deque<SendReply> send_replies;  // before text_replies, while any are left
  std::deque<RemoteResult<OutcomeDetail>> detail_replies;
  std::deque<RemoteResult<RedeemAnswer>> redeem_replies;
  std::deque<RemoteResult<Presence>> presence_replies;
  std::optional<std::string> stream_error;
  std::string checked_line;
  WanMessage last_message;
  std::string send_detail;  // the detail of every scripted send reply
  std::vector<std::uint64_t> stream_ops;
  std::vector<std::string> op_ids;
};

template <class T>
RemoteResult<T> next(std::deque<RemoteResult<T>>& q) {
  if (q.empty()) return std::unexpected(std::string("no scripted reply"));
  auto r = std::move(q.front());
  q.pop_front();
  return r;
}

class FakeClient : public BrokerClient {
 public:
  explicit FakeClient(Script& s) : s_(s) {}
  qel::Result<Dialed, std::string> net_dial(const proto::json::JsonValue& addr) override {
    if (auto* hold = s_.dial_hold) {
      (void)test::wait_until([&] { return hold->load(); }, std::chrono::seconds(60), std::chrono::milliseconds(5));
      s_.dial_over = true;
      return std::unexpected(std::string("dial failed late"));
    }
    s_.calls.push_back("dial:" + proto::json::to_compact(addr));
    if (s_.dial_error) return std::unexpected(*s_.dial_error);
    std::uint64_t id = 7;
    if (!s_.conn_ids.empty()) {
      id = s_.conn_ids.front();
      s_.conn_ids.pop_front();
    }
    if (id == 0) return std::unexpected(s_.failed_dial.value_or("dial failed"));
    return Dialed{id, "remote", {}};
  }
  SendReply send_message(const Dialed&, const WanMessage& m) override {
    s_.calls.push_back("send");
    s_.last_message = m;
    if (!s_.send_replies.empty()) {
      auto r = std::move(s_.send_replies.front());
      s_.send_replies.pop_front();
      return r;
    }
    auto r = next(s_.text_replies);
    if (!r) return std::unexpected(r.error());
    return std::visit(
        [&](auto& v) -> SendReply {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) return OutcomeDetail{v, s_.send_detail};
          else return v;
        },
        *r);
  }
  RemoteResult<DigestAnswer> digest_pull(const Dialed&, const DigestPullRequest&, std::uint64_t op) override {
    s_.calls.push_back("digest");
    s_.stream_ops.push_back(op);
    return std::variant<DigestAnswer, StreamEnded, PeerSilent>(PeerSilent{});
  }
  RemoteResult<OutcomeDetail> fork(const Dialed&, const ForkRequest& r) override {
    s_.calls.push_back("fork");
    s_.op_ids.push_back(r.op_id);
    return next(s_.detail_replies);
  }
  RemoteResult<std::string> knock(const Dialed&, const KnockRequest&) override {
    s_.calls.push_back("knock");
    return next(s_.text_replies);
  }
  RemoteResult<std::string> answer_receipt(const Dialed&, const AnswerRequest&) override {
    s_.calls.push_back("answer");
    return next(s_.text_replies);
  }
  RemoteResult<RedeemAnswer> redeem(const Dialed&, const RedeemRequest& r) override {
    s_.calls.push_back("redeem");
    s_.op_ids.push_back(r.id);
    return next(s_.redeem_replies);
  }
  RemoteResult<Presence> presence_probe(const Dialed&, const PresenceRequest&) override {
    s_.calls.push_back("presence");
    return next(s_.presence_replies);
  }
  RemoteResult<bool> serve_probe(const Dialed&, std::string_view) override {
    s_.calls.push_back("serve");
    return std::variant<bool, StreamEnded, PeerSilent>(true);
  }
  RemoteResult<OutcomeDetail> rest(const Dialed&, const RestRequest& r, std::uint64_t op) override {
    s_.calls.push_back("rest");
    s_.stream_ops.push_back(op);
    s_.op_ids.push_back(r.op_id);
    return next(s_.detail_replies);
  }
  RemoteResult<OutcomeDetail> shell_link(const Dialed&, const ShellLinkRequest&, std::uint64_t op) override {
    s_.calls.push_back("shell");
    s_.stream_ops.push_back(op);
    return next(s_.detail_replies);
  }
  qel::Result<void, std::string> stream_check(const Dialed&, std::string_view line) override {
    s_.calls.push_back("stream");
    s_.checked_line = std::string(line);
    if (s_.stream_error) return std::unexpected(*s_.stream_error);
    return {};
  }
  bool link_broken() const override { return s_.link_breaks; }

 private:
  Script& s_;
};

class FakeLink : public DaemonLink {
 public:
  FakeLink(Script& s, std::string own) : s_(s), own_(std::move(own)) {}
  qel::Result<std::string, std::string> own_node_id() override {
    if (s_.identity_error) return std::unexpected(*s_.identity_error);
    return own_;
  }
  qel::Result<void, std::string> ensure_running() override {
    s_.calls.push_back("ensure");
    if (!s_.daemon_up) return std::unexpected(std::string("launch ladder exhausted"));
    return {};
  }
  qel::Result<std::unique_ptr<BrokerClient>, std::string> connect(Carrier c) override {
    s_.calls.push_back(c == Carrier::Pump ? "connect:pump" : "connect:blocking");
    if (s_.connect_error) return std::unexpected(*s_.connect_error);
    if (s_.connects_up && (*s_.connects_up)-- == 0) {
      s_.connects_up = 0;
      return std::unexpected(std::string("No such file or directory (os error 2)"));
    }
    return std::make_unique<FakeClient>(s_);
  }
  bool answers() override { return s_.daemon_answers; }

 private:
  Script& s_;
  std::string own_;
};

template <class T>
RemoteResult<T> reply(T v) {
  return std::variant<T, StreamEnded, PeerSilent>(std::move(v));
}
template <class T>
RemoteResult<T> silent() {
  return std::variant<T, StreamEnded, PeerSilent>(PeerSilent{});
}

class DriverTest : public ::testing::Test {
 protected:
  DriverTest() {
    // e lives on n1 and n2; solo on n1 only; mine here and on n1.
    home.write("identity/registry/s.json", "{\"by_id\":{\"e\":[" + row(n1, "box") + "," + row(n2, "box") + "],\"solo\":[" + row(n1) +
                                               "],\"mine\":[" + row(own) + "," + row(n1) + "]}}");
  }
  static std::string row(const std::string& node, const std::string& label = "") {
    std::string l = label.empty() ? "" : ",\"node_label\":\"" + label + "\"";
    return "{\"node\":\"" + node + "\",\"status\":\"Active\",\"epoch\":1" + l + "}";
  }
  std::string counter() {
    auto t = platform::fs::read_file(home.path() / "identity/cli-ops.json");
    return t ? *t : "";
  }
  bool called(const std::string& c) const {
    return std::find(script.calls.begin(), script.calls.end(), c) != script.calls.end();
  }

  TempHome home;
  std::string own = fresh_node(), n1 = fresh_node(), n2 = fresh_node();
  Script script;
  FakeLink link{script, own};
};

TEST_F(DriverTest, SendDeliversAndRecordsTheContact) {
  script.text_replies.push_back(reply<std::string>("delivered"));
  auto o = daemon_call_send(link, "solo", "me", "hello", std::nullopt, std::nullopt);
  EXPECT_EQ(o.kind, SendOutcome::Kind::Sent);
  EXPECT_EQ(o.text, "delivered");
  EXPECT_EQ(o.node, n1);
  EXPECT_EQ(script.calls, (std::vector<std::string>{"ensure", "connect:pump",
                                                     "dial:{\"id\":\"" + n1 + "\",\"addrs\":[]}", "send"}));
  EXPECT_EQ(script.last_message.op_id, own + ":cli:1");
  EXPECT_EQ(script.last_message.target, "solo");
  auto contacts = store::contacts::load();
  ASSERT_EQ(contacts.rows.size(), 1u);
  EXPECT_EQ(contacts.rows[0].endpoint, "solo");
  EXPECT_EQ(contacts.rows[0].node, n1);
}

// A send whose connection ended under it dials again and sends the same message once
// more, but only on a connection other than the one that failed.
TEST_F(DriverTest, SendRedialsOnceWhenItsConnectionEnded) {
  const auto dial = "dial:{\"id\":\"" + n1 + "\",\"addrs\":[]}";
  struct Case {
    std::string name;
    RemoteResult<std::string> first;
    std::deque<std::uint64_t> conns;
    SendOutcome::Kind kind;
    std::size_t sends;
  } cases[] = {
      {"ended, new connection", std::variant<std::string, StreamEnded, PeerSilent>(StreamEnded{}), {7, 8},
       SendOutcome::Kind::Sent, 2},
      {"failed, new connection", std::unexpected(std::string("no such conn 7")), {7, 8}, SendOutcome::Kind::Sent, 2},
      {"ended, same connection", std::variant<std::string, StreamEnded, PeerSilent>(StreamEnded{}), {7, 7},
       SendOutcome::Kind::Unconfirmed, 1},
      {"silent", silent<std::string>(), {7, 8}, SendOutcome::Kind::PeerSilent, 1},
  };
  for (auto& c : cases) {
    script.calls.clear();
    script.conn_ids = c.conns;
    script.text_replies = {c.first, reply<std::string>("duplicate")};
    auto o = daemon_call_send(link, "solo", "me", "hello", std::nullopt, std::nullopt);
    EXPECT_EQ(o.kind, c.kind) << c.name;
    EXPECT_EQ(std::count(script.calls.begin(), script.calls.end(), "send"), static_cast<long>(c.sends)) << c.name;
    if (c.sends == 2) {
      EXPECT_EQ(std::count(script.calls.begin(), script.calls.end(), dial), 2) << c.name;
      EXPECT_EQ(o.text, "duplicate") << c.name;
    }
  }
}

// A message whose stream ended unanswered may have been taken by the peer before it shut
// this node out: said as not confirmed, with the revocation, never as nothing sent, also
// where a copy sent again on a fresh connection was cut by the refusal. One that failed
// before anything went out is a failure, with the peer's word.
TEST_F(DriverTest, ASendEndedUnansweredByAPeerThatRevokedThisNodeIsNotConfirmed) {
  const std::string revoked = "this node was revoked from subnet 'ops'";
  const SendReply ended = SendReply::value_type(StreamEnded{});
  const SendReply cut = SendReply::value_type(StreamCut{"closed by the peer; the stream was cut before its end"});
  store::SubnetRecord ops;
  ops.name = "ops";
  ops.seed_hex = std::string(40, '1');
  struct Case {
    std::string name;
    std::deque<SendReply> replies;
    std::deque<std::uint64_t> conns;
    bool tombstoned;  // this node holds its own tombstone from n1
    SendOutcome::Kind kind;
    std::string text;
    long sends;
  } cases[] = {
      {"ended, the redial hears the revocation", {ended}, {7, 0}, false, SendOutcome::Kind::Unconfirmed, revoked, 1},
      {"ended, this node already knows", {ended}, {7, 7}, true, SendOutcome::Kind::Unconfirmed, revoked, 1},
      {"ended, not revoked", {ended}, {7, 7}, false, SendOutcome::Kind::Unconfirmed, "", 1},
      {"ended, the copy sent again is cut", {ended, cut}, {7, 8, 0}, false, SendOutcome::Kind::Unconfirmed, revoked,
       2},
      {"ended, the copy sent again is cut, this node knows", {ended, cut}, {7, 8, 8}, true,
       SendOutcome::Kind::Unconfirmed, revoked, 2},
      {"failed before anything went", {std::unexpected(std::string("no such conn 7"))}, {7, 0}, false,
       SendOutcome::Kind::Failed, revoked, 1},
      {"failed before, the copy sent again is cut", {std::unexpected(std::string("no such conn 7")), cut}, {7, 8, 0},
       true, SendOutcome::Kind::Failed, revoked, 2},
  };
  for (auto& c : cases) {
    store::RosterStore roster;
    roster.record_member("ops", n1, "lab-b", "m-b", std::nullopt, "1", 1);
    if (c.tombstoned) roster.tombstone("ops", own, "100");
    ASSERT_TRUE(store::subnet::save_store({{ops}}));
    ASSERT_TRUE(store::roster::save(roster));
    script.calls.clear();
    script.conn_ids = c.conns;
    script.failed_dial = revoked;
    script.send_replies = c.replies;
    script.text_replies.clear();
    auto o = daemon_call_send(link, "solo", "me", "hello", std::nullopt, std::nullopt);
    EXPECT_EQ(o.kind, c.kind) << c.name;
    EXPECT_EQ(o.text, c.text) << c.name;
    EXPECT_EQ(std::count(script.calls.begin(), script.calls.end(), "send"), c.sends) << c.name;
  }
}

// A send whose own daemon went away after it was handed the message sends it once more
// through a daemon that is back; where none takes it up, the message may have gone all
// the same and is never reported as a failure before anything went out, nor as cut where
// the copy sent again was.
TEST_F(DriverTest, ASendWhoseDaemonWentAwayIsNotConfirmedUnlessSentAgain) {
  const SendReply lost = SendReply::value_type(LinkLost{"Connection reset by peer (os error 104)"});
  const SendReply refused_before = std::unexpected(std::string("Broken pipe (os error 32)"));
  const SendReply cut = SendReply::value_type(StreamCut{"no progress; the stream was cut before its end"});
  struct Case {
    std::string name;
    std::deque<SendReply> replies;
    std::deque<std::uint64_t> conns;
    std::optional<std::size_t> connects_up;
    SendOutcome::Kind kind;
    std::string text;
    std::size_t sends;
  } cases[] = {
      {"lost, daemon back", {lost}, {7, 8}, std::nullopt, SendOutcome::Kind::Sent, "duplicate", 2},
      {"lost, no daemon", {lost}, {7, 8}, 1, SendOutcome::Kind::LinkLost, "Connection reset by peer (os error 104)", 1},
      {"lost, the dial fails", {lost}, {7, 0}, std::nullopt, SendOutcome::Kind::LinkLost,
       "Connection reset by peer (os error 104)", 1},
      {"lost, the copy sent again is cut", {lost, cut}, {7, 8, 0}, std::nullopt, SendOutcome::Kind::LinkLost,
       "Connection reset by peer (os error 104)", 2},
      {"failed before, the dial fails", {refused_before}, {7, 0}, std::nullopt, SendOutcome::Kind::Failed,
       "dial failed", 1},
  };
  for (auto& c : cases) {
    script.calls.clear();
    script.conn_ids = c.conns;
    script.connects_up = c.connects_up;
    script.send_replies = c.replies;
    script.text_replies = {reply<std::string>("duplicate")};
    auto o = daemon_call_send(link, "solo", "me", "hello", std::nullopt, std::nullopt);
    EXPECT_EQ(o.kind, c.kind) << c.name;
    EXPECT_EQ(o.text, c.text) << c.name;
    EXPECT_EQ(std::count(script.calls.begin(), script.calls.end(), "send"), static_cast<long>(c.sends)) << c.name;
    if (c.kind == SendOutcome::Kind::LinkLost) {
      EXPECT_EQ(o.node, n1) << c.name;
    }
  }
  script.connects_up.reset();
}

// Where the link to this node's daemon broke under the send, the outcome says whether the
// message had been handed over, and whether a daemon answers now; a failure the daemon
// answered stays a plain failure, and where no daemon was reached at all it says so. A
// daemon that came back takes the message up again, whatever number its connection has.
TEST_F(DriverTest, ASendWhoseDaemonWentAwaySaysWhetherItHadTheMessageAndWhetherItIsBack) {
  const SendReply lost = SendReply::value_type(LinkLost{"reset"});
  const SendReply before = std::unexpected(std::string("Broken pipe (os error 32)"));
  using K = SendOutcome::Kind;
  struct Case {
    std::string name;
    std::optional<std::string> connect_error;
    std::optional<std::string> dial_error;
    std::optional<SendReply> first;
    bool breaks, answers;
    std::deque<std::uint64_t> conns;
    K kind;
    std::string text;
    std::size_t sends;
  } cases[] = {
      {"no broker pipe", "Connection refused (os error 111)", {}, {}, false, false, {7, 0}, K::NoDaemon,
       "broker connect: Connection refused (os error 111)", 0},
      {"gone under the dial", {}, "failed to fill whole buffer", {}, true, false, {7, 0}, K::DaemonLost,
       "failed to fill whole buffer", 0},
      {"the dial refused", {}, "no network host", {}, false, true, {7, 0}, K::Failed, "no network host", 0},
      {"gone before the hand-over", {}, {}, before, true, false, {7, 0}, K::DaemonLost, "Broken pipe (os error 32)",
       1},
      {"gone before, back, the dial fails", {}, {}, before, true, true, {7, 0}, K::DaemonLost, "dial failed", 1},
      {"gone before, back on the same number", {}, {}, before, true, true, {7, 7}, K::Sent, "delivered", 2},
      {"gone after the hand-over", {}, {}, lost, true, false, {7, 0}, K::LinkLost, "reset", 1},
      {"gone after, back, the dial fails", {}, {}, lost, true, true, {7, 0}, K::LinkLost, "reset", 1},
      {"gone after, back on the same number", {}, {}, lost, true, true, {7, 7}, K::Sent, "delivered", 2},
  };
  for (auto& c : cases) {
    script.calls.clear();
    script.connect_error = c.connect_error;
    script.dial_error = c.dial_error;
    script.link_breaks = c.breaks;
    script.daemon_answers = c.answers;
    // Without a daemon no second connect is taken; one that is back takes it.
    script.connects_up = c.answers ? std::nullopt : std::optional<std::size_t>(1);
    script.conn_ids = c.conns;
    script.send_replies.clear();
    if (c.first) script.send_replies.push_back(*c.first);
    script.text_replies = {reply<std::string>("delivered")};
    auto o = daemon_call_send(link, "solo", "me", "hello", std::nullopt, std::nullopt);
    EXPECT_EQ(o.kind, c.kind) << c.name;
    EXPECT_EQ(o.text, c.text) << c.name;
    EXPECT_EQ(o.daemon_down, !c.answers && c.kind != K::Failed) << c.name;
    EXPECT_EQ(std::count(script.calls.begin(), script.calls.end(), "send"), static_cast<long>(c.sends)) << c.name;
  }
}

// A message its daemon cut on its way was not delivered: it is said so, not as a failure
// before anything went nor as unconfirmed, unless a fresh connection takes it again.
TEST_F(DriverTest, ASendCutOnItsWayIsNotDeliveredUnlessSentAgain) {
  const SendReply cut = SendReply::value_type(StreamCut{"no progress; the stream was cut before its end"});
  struct Case {
    std::string name;
    std::deque<std::uint64_t> conns;
    SendOutcome::Kind kind;
    std::string text;
    std::size_t sends;
  } cases[] = {
      {"the same connection", {7, 7}, SendOutcome::Kind::Cut, "no progress; the stream was cut before its end", 1},
      {"the dial fails", {7, 0}, SendOutcome::Kind::Cut, "no progress; the stream was cut before its end", 1},
      {"a new connection", {7, 8}, SendOutcome::Kind::Sent, "delivered", 2},
  };
  for (auto& c : cases) {
    script.calls.clear();
    script.conn_ids = c.conns;
    script.send_replies = {cut};
    script.text_replies = {reply<std::string>("delivered")};
    auto o = daemon_call_send(link, "solo", "me", "hello", std::nullopt, std::nullopt);
    EXPECT_EQ(o.kind, c.kind) << c.name;
    EXPECT_EQ(o.text, c.text) << c.name;
    EXPECT_EQ(o.node, n1) << c.name;
    EXPECT_EQ(std::count(script.calls.begin(), script.calls.end(), "send"), static_cast<long>(c.sends)) << c.name;
  }
}

// A node this node pruned is neither listed nor dialled here: the send says so of every
// subnet it was pruned from, and a node still listed in another subnet is dialled.
TEST_F(DriverTest, ASendToANodePrunedHereSaysSoAndDialsNothing) {
  store::RosterStore roster;
  roster.tombstone("lab", n1, "1");
  roster.tombstones.back().local = true;
  roster.tombstone("ops", n1, "1");
  roster.tombstones.back().local = true;
  // A removal a peer brought is not this node's prune.
  roster.tombstone("far", n1, "1");
  ASSERT_TRUE(store::roster::save(roster));
  auto o = daemon_call_send(link, "solo", "me", "hello", std::nullopt, std::nullopt);
  EXPECT_EQ(o.kind, SendOutcome::Kind::PrunedHere);
  EXPECT_EQ(o.node, n1);
  EXPECT_EQ(o.text, "lab, ops");
  EXPECT_FALSE(called("send"));
  EXPECT_EQ(std::count_if(script.calls.begin(), script.calls.end(), [](auto& c) { return c.starts_with("dial:"); }), 0);

  // Its listings gone with the prune, the node is still named by its label or its key.
  roster.members.push_back({n1, "lab", "nodeC"});
  ASSERT_TRUE(store::roster::save(roster));
  for (const std::string& target : {std::string("gone@NODEC"), "gone@" + n1.substr(0, 10)}) {
    auto named = daemon_call_send(link, target, "me", "hello", std::nullopt, std::nullopt);
    EXPECT_EQ(named.kind, SendOutcome::Kind::PrunedHere) << target;
    EXPECT_EQ(named.node, n1) << target;
  }
  // A name that is also another listed node's is not said as pruned.
  roster.members.push_back({n2, "lab", "nodec"});
  ASSERT_TRUE(store::roster::save(roster));
  EXPECT_NE(daemon_call_send(link, "gone@nodeC", "me", "hello", std::nullopt, std::nullopt).kind,
            SendOutcome::Kind::PrunedHere);
  roster.members.pop_back();
  roster.members.pop_back();

  roster.members.push_back({n1, "kept"});
  ASSERT_TRUE(store::roster::save(roster));
  script.text_replies = {reply<std::string>("delivered")};
  EXPECT_EQ(daemon_call_send(link, "solo", "me", "hello", std::nullopt, std::nullopt).kind, SendOutcome::Kind::Sent);
}

TEST_F(DriverTest, SendOutcomesThatSendNothing) {
  // One the route places here is the caller's to deliver: its endpoint, with or without
  // a subnet or a node part that names this node.
  for (const std::string& target : std::vector<std::string>{"mine", "s:mine", "mine@" + own.substr(0, 10)}) {
    auto local = daemon_call_send(link, target, "me", "b", std::nullopt, std::nullopt);
    EXPECT_EQ(local.kind, SendOutcome::Kind::OnThisNode) << target;
    EXPECT_EQ(local.text, "mine") << target;
  }
  auto unknown = daemon_call_send(link, "nobody", "me", "b", std::nullopt, std::nullopt);
  EXPECT_EQ(unknown.kind, SendOutcome::Kind::NotListening);
  auto bad = daemon_call_send(link, "bad id!", "me", "b", std::nullopt, std::nullopt);
  EXPECT_EQ(bad.kind, SendOutcome::Kind::Failed);
  EXPECT_TRUE(bad.text.starts_with("bad address: ")) << bad.text;
  // Every call reached the daemon and drew an id before failing.
  EXPECT_EQ(counter(), "5");
  EXPECT_FALSE(called("send"));
  auto amb = daemon_call_send(link, "e", "me", "b", std::nullopt, std::nullopt);
  EXPECT_EQ(amb.kind, SendOutcome::Kind::SeveralNodes);
  auto first = std::min(n1, n2), second = std::max(n1, n2);
  EXPECT_EQ(amb.text, "several nodes hold 'e' — pick one: e@" + first.substr(0, 8) + ", e@" + second.substr(0, 8));
  auto at = daemon_call_send(link, "e@BOX", "me", "b", std::nullopt, std::nullopt);
  EXPECT_EQ(at.kind, SendOutcome::Kind::SeveralNodes);
  EXPECT_EQ(at.text, "'@BOX' matches several nodes — pick one: e@" + first.substr(0, 8) + ", e@" + second.substr(0, 8));
}

TEST_F(DriverTest, SendEvidencePlacesOrExcludes) {
  store::contacts::record_contact(store::ContactDirection::Inbound, "known", n2, platform::clock::now_ms());
  script.text_replies.push_back(reply<std::string>("refused"));
  auto o = daemon_call_send(link, "known", "me", "b", std::nullopt, std::nullopt);
  EXPECT_EQ(o.kind, SendOutcome::Kind::Refused);
  EXPECT_EQ(o.node, n2);
  // The evidence stands where the address names its node, never where it names another.
  script.text_replies.push_back(reply<std::string>("refused"));
  auto named = daemon_call_send(link, "known@" + n2.substr(0, 12), "me", "b", std::nullopt, std::nullopt);
  EXPECT_EQ(named.kind, SendOutcome::Kind::Refused);
  EXPECT_EQ(named.node, n2);
  auto sends = std::count(script.calls.begin(), script.calls.end(), "send");
  auto other = daemon_call_send(link, "known@" + n1.substr(0, 12), "me", "b", std::nullopt, std::nullopt);
  EXPECT_EQ(other.kind, SendOutcome::Kind::NotListening);
  EXPECT_EQ(std::count(script.calls.begin(), script.calls.end(), "send"), sends);
  home.write("identity/subnet.json", "{\"subnets\":[{\"name\":\"S\",\"seed_hex\":\"" + std::string(40, 'a') +
                                         "\",\"epoch\":0,\"created\":\"0\",\"hide_new_endpoints\":true}]}");
  home.write("identity/visibility.json", "{\"overrides\":{\"known\":{\"S\":true}}}");
  EXPECT_EQ(daemon_call_send(link, "known", "me", "b", std::nullopt, std::nullopt).kind, SendOutcome::Kind::Excluded);
}

TEST_F(DriverTest, StageFailureTexts) {
  script.identity_error = "node.key unreadable";
  EXPECT_EQ(daemon_call_send(link, "solo", "me", "b", {}, {}).text, "node identity: node.key unreadable");
  script.identity_error.reset();
  script.daemon_up = false;
  auto down = daemon_call_send(link, "solo", "me", "b", {}, {});
  EXPECT_EQ(down.kind, SendOutcome::Kind::NoDaemon);
  EXPECT_EQ(down.text, "daemon did not come up");
  script.daemon_up = true;
  script.connect_error = "No such file or directory (os error 2)";
  EXPECT_EQ(daemon_call_send(link, "solo", "me", "b", {}, {}).text,
            "broker connect: No such file or directory (os error 2)");
  script.connect_error.reset();
  script.dial_error = "dial failed: no network host";
  EXPECT_EQ(daemon_call_send(link, "solo", "me", "b", {}, {}).text, "dial failed: no network host");
  auto answer = daemon_call_knock_answer(link, "laptop", "k1", "me", true);
  EXPECT_EQ(answer.text, "no dialable address for laptop");
}

// A digest no answer came to within the wait is not said to be a version's lack: an
// owner of this build may still be making a large one, which the next ask takes.
TEST_F(DriverTest, AnUnansweredDigestSaysItMayStillBeInTheMaking) {
  auto o = daemon_call_digest(link, "solo", std::nullopt);
  ASSERT_EQ(o.kind, DigestOutcome::Kind::Answered) << o.text;
  EXPECT_EQ(o.answer.kind, DigestAnswer::Kind::Other);
  EXPECT_EQ(o.answer.text.find("never answered"), std::string::npos) << o.answer.text;
  EXPECT_NE(o.answer.text.find("a large digest may still be in the making there (ask again)"), std::string::npos)
      << o.answer.text;
  EXPECT_EQ(script.calls.back(), "digest");
}

TEST_F(DriverTest, ForkAndKnockRouteBeforeTheDaemon) {
  EXPECT_EQ(daemon_call_fork(link, "mine", "new", "S", false).kind, ForkOutcome::Kind::OnThisNode);
  auto remote = daemon_call_fork(link, "solo", "new", "S", true);
  EXPECT_EQ(remote.kind, ForkOutcome::Kind::RemoteSource);
  EXPECT_EQ(remote.node, n1);
  EXPECT_EQ(daemon_call_knock(link, "bad id!", "k", "me", {}, false, false).kind, KnockOutcome::Kind::Failed);
  EXPECT_EQ(daemon_call_knock(link, "mine", "k", "me", {}, false, false).kind, KnockOutcome::Kind::OnThisNode);
  EXPECT_TRUE(script.calls.empty());
  EXPECT_EQ(counter(), "");

  script.detail_replies.push_back(reply(OutcomeDetail{"forked", ""}));
  EXPECT_EQ(daemon_call_fork(link, "solo", "new", "S", false).kind, ForkOutcome::Kind::Forked);
  ASSERT_EQ(script.op_ids.size(), 1u);
  EXPECT_TRUE(script.op_ids[0].starts_with("fork-"));
  script.detail_replies.push_back(reply(OutcomeDetail{"refused", "no FORK grant"}));
  auto other = daemon_call_fork(link, "solo", "new", "S", false);
  EXPECT_EQ(other.kind, ForkOutcome::Kind::Other);
  EXPECT_EQ(other.detail, "no FORK grant");
}

TEST_F(DriverTest, KnockCodes) {
  const std::pair<RemoteResult<std::string>, std::uint8_t> cases[] = {
      {reply<std::string>("queued"), 0},    {reply<std::string>("rate_limited"), 1},
      {reply<std::string>("degraded"), 2},  {reply<std::string>("what"), 3},
      {std::variant<std::string, StreamEnded, PeerSilent>(StreamEnded{}), 3},
      {silent<std::string>(), 4},
  };
  for (const auto& [r, code] : cases) {
    script.text_replies.push_back(r);
    auto o = daemon_call_knock(link, "solo", "k", "me", {"MSG"}, true, false);
    EXPECT_EQ(o.kind, KnockOutcome::Kind::Replied);
    EXPECT_EQ(o.code, code);
    EXPECT_EQ(o.node, n1);
  }
}

TEST_F(DriverTest, RedeemNeedsItsPayload) {
  script.redeem_replies.push_back(reply(RedeemAnswer{"redeemed", std::nullopt}));
  EXPECT_EQ(daemon_call_redeem(link, n1, "qelkc_x", "me", false).kind, RedeemOutcome::Kind::Unconfirmed);
  script.redeem_replies.push_back(reply(RedeemAnswer{"redeemed", proto::json::JsonValue()}));
  EXPECT_EQ(daemon_call_redeem(link, n1, "qelkc_x", "me", false).kind, RedeemOutcome::Kind::Redeemed);
  script.redeem_replies.push_back(reply(RedeemAnswer{"refused", std::nullopt}));
  EXPECT_EQ(daemon_call_redeem(link, n1, "qelkc_x", "me", false).kind, RedeemOutcome::Kind::Refused);
  EXPECT_TRUE(script.op_ids[0].starts_with("redeem-"));
}

TEST_F(DriverTest, RestRetriesOnceWhenTheLeaseIsLost) {
  const std::string lost = "stream 4: lease no longer held";
  script.detail_replies = {std::unexpected(lost), std::unexpected(lost)};
  auto o = daemon_call_rest(link, "solo", "wake");
  EXPECT_EQ(o.kind, RestOutcome::Kind::Failed);
  EXPECT_EQ(o.text, reset_retry_text);
  EXPECT_EQ(counter(), "2");
  EXPECT_EQ(script.stream_ops, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(script.op_ids[1], own + ":cli:2");
  EXPECT_TRUE(called("connect:blocking"));

  script.detail_replies = {std::unexpected(lost), reply(OutcomeDetail{"edge", "dormant -> active"})};
  auto moved = daemon_call_rest(link, "solo", "wake");
  EXPECT_EQ(moved.kind, RestOutcome::Kind::Moved);
  EXPECT_EQ(moved.text, "dormant -> active");
  script.detail_replies = {reply(OutcomeDetail{"no_edge", ""})};
  EXPECT_EQ(daemon_call_rest(link, "solo", "wake").kind, RestOutcome::Kind::AlreadyThere);
  script.detail_replies = {std::unexpected(std::string("refused outright"))};
  EXPECT_EQ(daemon_call_rest(link, "solo", "wake").text, "refused outright");
}

// A node's refusal reply is a refusal naming its surface; a node that closes the stream
// without one (one that predates refusal replies) still reads as no reply.
TEST_F(DriverTest, RefusalRepliesAndSilentClosesOfRestAndShellLinks) {
  const std::string detail = "refused by the receiving node's access rules (WAKE)";
  struct Case {
    RemoteResult<OutcomeDetail> reply;
    RestOutcome::Kind rest;
    ShellLinkOutcome::Kind shell;
    std::string text;
  };
  const std::vector<Case> cases{
      {reply(OutcomeDetail{"refused", detail}), RestOutcome::Kind::Refused, ShellLinkOutcome::Kind::Refused, "WAKE"},
      {reply(OutcomeDetail{"refused", "no rule said why"}), RestOutcome::Kind::Refused, ShellLinkOutcome::Kind::Refused,
       ""},
      {std::variant<OutcomeDetail, StreamEnded, PeerSilent>(StreamEnded{}), RestOutcome::Kind::NoReply,
       ShellLinkOutcome::Kind::NoReply, ""},
      {reply(OutcomeDetail{"fail", "busy"}), RestOutcome::Kind::Other, ShellLinkOutcome::Kind::Other, "busy"},
  };
  for (const auto& c : cases) {
    script.detail_replies = {c.reply};
    auto r = daemon_call_rest(link, "solo", "wake");
    EXPECT_EQ(r.kind, c.rest) << c.text;
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.node, n1);
    script.detail_replies = {c.reply};
    auto sh = daemon_call_shell_remote(link, "solo", "sh1", "cmd", {"ping"});
    EXPECT_EQ(sh.kind, c.shell) << c.text;
    EXPECT_EQ(sh.text, c.text);
  }
}

TEST_F(DriverTest, DialAddresses) {
  // The book as the network host and the pump write it.
  const auto book = home.path() / "identity/peer-addrs.json";
  auto at = [](const std::string& id, const std::string& ip) {
    return *proto::json::parse_value("{\"id\":\"" + id + "\",\"addrs\":[\"" + ip + "\"]}");
  };
  ASSERT_TRUE(store::peer_addrs::update(book, n1, at(n1, "127.0.0.1:9")));
  ASSERT_TRUE(store::peer_addrs::update(book, n2, at(n2, "127.0.0.1:8")));
  ASSERT_TRUE(store::peer_addrs::mark_suspect(book, n2));
  EXPECT_EQ(proto::json::to_compact(*dial_address_for(n1)), "{\"id\":\"" + n1 + "\",\"addrs\":[\"127.0.0.1:9\"]}");
  EXPECT_EQ(proto::json::to_compact(*dial_address_for(n2)), "{\"id\":\"" + n2 + "\",\"addrs\":[]}");
  EXPECT_FALSE(dial_address_for("laptop"));
}

TEST_F(DriverTest, ProbesAndChecks) {
  EXPECT_FALSE(daemon_call_rc(link, "bad id!"));
  EXPECT_FALSE(daemon_call_rc(link, "mine"));
  EXPECT_EQ(daemon_call_rc(link, "solo")->instance.node, n1);
  EXPECT_FALSE(daemon_call_serve_probe(link, "not-a-key", "ep"));
  EXPECT_FALSE(called("serve"));
  EXPECT_TRUE(daemon_call_serve_probe(link, n1, "ep"));

  store::registry::ScopedProbeTracing on(true);
  script.presence_replies.push_back(reply(Presence::Busy));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(probe_presence(link, "ep", n1, "me", "p-abc"), Presence::Busy);
  std::string trace = ::testing::internal::GetCapturedStderr();
  for (const char* line :
       {"stage=presence.ensure_broker", "endpoint=ep node=", "probe=p-abc producer=ensure_running", "outcome=Ok(())",
        "stage=presence.ipc_connect_hello", "carrier_budget_ms=30000", "stage=presence.route", "outcome=address",
        "budget_ms=30000 producer=net_dial_requested broker_substages=not_observed",
        "outcome=Answered(Busy) producer=request_returned"}) {
    EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
  }
  script.presence_replies.push_back(silent<Presence>());
  EXPECT_EQ(probe_presence(link, "ep", n1, "me", "p-x"), Presence::Unknown);
  EXPECT_EQ(probe_presence(link, "ep", "laptop", "me", "p-y"), Presence::Unknown);
}

TEST_F(DriverTest, AttachDialLabels) {
  auto client = FakeClient(script);
  auto bad = daemon_call(link, client, "bad id!");
  EXPECT_EQ(bad.kind, AttachDialOutcome::Kind::Failed);
  EXPECT_EQ(bad.label, "?");
  auto ok = daemon_call(link, client, "solo");
  EXPECT_EQ(ok.kind, AttachDialOutcome::Kind::Dialed);
  EXPECT_EQ(ok.label, "box");  // the node's first labelled row
  EXPECT_FALSE(called("ensure"));
}


// A node the pump lost and holds no connection to is not dialled: a send and an attach
// to it are answered at once, naming it as the node listing does. One it still reaches,
// or never aimed at, is dialled as ever.
// A node this daemon's run has not heard from is asked as the node listing asks it: its
// dial not answered within the listing's wait, it is said offline as the listing would
// list it, and nothing is sent; the dial goes on apart, on a broker connection of its own.
TEST_F(DriverTest, ANodeUnheardThisRunWhoseDialIsNotAnsweredInTheListingsWaitIsSaidOffline) {
  std::atomic<bool> hold{false};
  script.dial_hold = &hold;
  auto sent = daemon_call_send(link, "solo", "me", "hello", std::nullopt, std::nullopt);
  EXPECT_EQ(sent.kind, SendOutcome::Kind::NodeOffline);
  EXPECT_EQ(sent.text, "box (" + n1.substr(0, 8) + "…)");
  EXPECT_FALSE(called("send"));
  hold = true;
  EXPECT_TRUE(test::wait_until([&] { return script.dial_over.load(); }, std::chrono::seconds(60),
                              std::chrono::milliseconds(5)));
}

TEST_F(DriverTest, ANodeHeldOfflineIsNotDialled) {
  const std::string dial = "dial:{\"id\":\"" + n1 + "\",\"addrs\":[]}";
  // n1 and n2 are both labelled "box": the listing tells them apart by their short ids.
  const std::string listed = "box (" + n1.substr(0, 8) + "…)";
  struct Case {
    std::string name;
    std::string health;
    bool offline;
  } cases[] = {
      {"lost", R"({"targets":[")" + n1 + R"("],"failing":{")" + n1 + R"(":"disconnected"}})", true},
      {"unanswered dial", R"({"targets":[")" + n1 + R"("],"failing":{")" + n1 + R"(":"quic-connect"}})", true},
      {"failing but connected again",
       R"({"targets":[")" + n1 + R"("],"connected":[")" + n1 + R"("],"failing":{")" + n1 + R"(":"disconnected"}})",
       false},
      {"failing, no longer a target", R"({"targets":[")" + n2 + R"("],"failing":{")" + n1 + R"(":"disconnected"}})",
       false},
      {"another node failing", R"({"targets":[")" + n1 + R"(",")" + n2 + R"("],"failing":{")" + n2 + R"(":"x"}})",
       false},
      {"no record", "", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(home.path() / "identity/pump-health.json");
    if (!c.health.empty()) home.write("identity/pump-health.json", c.health);
    script.calls.clear();
    script.text_replies = {reply<std::string>("delivered")};
    auto sent = daemon_call_send(link, "solo", "me", "hello", std::nullopt, std::nullopt);
    auto client = FakeClient(script);
    auto attach = daemon_call(link, client, "solo");
    EXPECT_EQ(called(dial), !c.offline) << c.name;
    if (c.offline) {
      EXPECT_EQ(sent.kind, SendOutcome::Kind::NodeOffline) << c.name;
      EXPECT_EQ(sent.text, listed) << c.name;
      EXPECT_FALSE(called("send")) << c.name;
      EXPECT_EQ(attach.kind, AttachDialOutcome::Kind::NodeOffline) << c.name;
      EXPECT_EQ(attach.label, listed) << c.name;
    } else {
      EXPECT_EQ(sent.kind, SendOutcome::Kind::Sent) << c.name;
      EXPECT_EQ(attach.kind, AttachDialOutcome::Kind::Dialed) << c.name;
    }
  }
}

// A target no node lists, while a member of this node's subnets is out of its reach,
// names that member: the one that revoked this node, else the one the pump cannot reach.
TEST_F(DriverTest, AnEndpointNoNodeListsNamesTheMembersOutOfReach) {
  const std::string n3 = fresh_node();
  store::SubnetRecord ops;
  ops.name = "ops";
  ops.seed_hex = std::string(40, '1');
  ASSERT_TRUE(store::subnet::save_store({{ops}}));
  const std::string lost = R"({"targets":[")" + n3 + R"("],"failing":{")" + n3 + R"(":"disconnected"}})";
  struct Case {
    std::string name;
    std::string health;
    bool revoked;
    SendOutcome::Kind kind;
    std::string text;
  } cases[] = {
      {"every member reached", "", false, SendOutcome::Kind::NotListening, ""},
      {"a member out of reach", lost, false, SendOutcome::Kind::OutOfReach, "ops"},
      {"a member that revoked this node", "", true, SendOutcome::Kind::OutOfReach,
       "this node was revoked from subnet 'ops'"},
      {"revoked, and out of reach too", lost, true, SendOutcome::Kind::OutOfReach,
       "this node was revoked from subnet 'ops'"},
  };
  for (const auto& c : cases) {
    store::RosterStore roster;
    roster.record_member("ops", n3, "lab-c", "m-c", std::nullopt, "1", 1);
    if (c.revoked) roster.tombstone("ops", own, "100");
    ASSERT_TRUE(store::roster::save(roster));
    std::filesystem::remove(home.path() / "identity/pump-health.json");
    if (!c.health.empty()) home.write("identity/pump-health.json", c.health);
    auto o = daemon_call_send(link, "nobody", "me", "b", std::nullopt, std::nullopt);
    EXPECT_EQ(o.kind, c.kind) << c.name;
    EXPECT_EQ(o.text, c.text) << c.name;
    if (c.kind == SendOutcome::Kind::OutOfReach) {
      EXPECT_EQ(o.node, "lab-c") << c.name;
    }
  }
  EXPECT_FALSE(called("send"));
}

// The receiver's word on why a "no_perch" took nothing comes through to the verdict.
TEST_F(DriverTest, ANoPerchCarriesTheReceiversDetail) {
  for (const std::string detail : {"store_held_stopped", ""}) {
    script.send_detail = detail;
    script.text_replies = {reply<std::string>("no_perch")};
    auto o = daemon_call_send(link, "solo", "me", "hello", std::nullopt, std::nullopt);
    EXPECT_EQ(o.kind, SendOutcome::Kind::NoPerch) << detail;
    EXPECT_EQ(o.text, detail);
    EXPECT_EQ(o.node, n1);
  }
}

TEST_F(DriverTest, DialProbeNeedsEveryStepToSucceed) {
  struct Case {
    const char* name;
    std::function<void(Script&)> setup;
    std::string node;
    bool want;
    std::string last_call;
  };
  const Case cases[] = {
      {"reachable", [](Script&) {}, n1, true, "stream"},
      {"daemon down", [](Script& s) { s.daemon_up = false; }, n1, false, "ensure"},
      {"broker refuses", [](Script& s) { s.connect_error = "refused"; }, n1, false, "connect:pump"},
      {"not a node id", [](Script&) {}, "laptop", false, "connect:pump"},
      {"short id", [&](Script&) {}, n1.substr(0, 62), false, "connect:pump"},
      {"dial fails", [](Script& s) { s.dial_error = "no route"; }, n1, false, "dial:{\"id\":\"" + n1 + "\",\"addrs\":[]}"},
      {"stream silent", [](Script& s) { s.stream_error = "no answer on the stream"; }, n1, false, "stream"},
  };
  for (const auto& c : cases) {
    Script s;
    c.setup(s);
    FakeLink l(s, own);
    EXPECT_EQ(dial_probe(l, c.node, "check-me"), c.want) << c.name;
    ASSERT_FALSE(s.calls.empty()) << c.name;
    EXPECT_EQ(s.calls.back(), c.last_call) << c.name;
    if (c.last_call == "stream") {
      EXPECT_EQ(s.checked_line, "check-me") << c.name;
    }
  }
}

TEST_F(DriverTest, DialProbeRunsAsTheWorkersQuestion) {
  // Reachable gives 1, unreachable 0: both are answers, not the fallback.
  for (bool reachable : {true, false}) {
    auto shared = std::make_shared<Script>();
    if (!reachable) shared->dial_error = "no route";
    unlisted::ProbeTask task;
    task.kind = unlisted::ProbeKind::Dial;
    task.endpoint = n1;
    task.node = "check";
    task.budget = std::chrono::seconds(20);
    task.fallback = 7;
    task.probe = unlisted::dial_probe([shared, this] { return std::make_unique<FakeLink>(*shared, own); });
    auto got = unlisted::run_wrapper(task);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, reachable ? 1 : 0);
  }
  // A link that cannot be made is an unreachable node.
  auto none = unlisted::dial_probe([] { return std::unique_ptr<DaemonLink>(); });
  EXPECT_EQ(none(n1, "check", nullptr, ""), 0);
}

// A receiver's too-large refusal comes through with its bound; an unanswered send
// carries the length of the record that went out, by which its words are chosen.
TEST_F(DriverTest, ASendSaysARefusalAsTooLargeAndTheLengthOfWhatWentUnanswered) {
  script.send_detail = "8388608";
  script.text_replies = {reply<std::string>("too_large")};
  auto refused = daemon_call_send(link, "solo", "me", "hello", std::nullopt, std::nullopt);
  EXPECT_EQ(refused.kind, SendOutcome::Kind::TooLarge);
  EXPECT_EQ(refused.text, "8388608");
  EXPECT_EQ(refused.node, n1);
  for (std::size_t body : {5u, 70000u}) {
    script.text_replies = {silent<std::string>()};
    auto o = daemon_call_send(link, "solo", "me", std::string(body, 'b'), std::nullopt, std::nullopt);
    EXPECT_EQ(o.kind, SendOutcome::Kind::PeerSilent);
    EXPECT_GT(o.record_bytes, body);
    EXPECT_LT(o.record_bytes, body + 200);
  }
}

}  // namespace
}  // namespace qel::cli::driver
