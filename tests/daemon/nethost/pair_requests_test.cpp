// The broker's pairing requests against a host that plays the ceremony's outcomes:
// the reply kinds and classes, the meeting table (ids, the 300-second life, a wrong
// code keeping the meeting) and the errors that come before any network work.
#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "client/brain_requests.hpp"
#include "daemon/nethost/net_requests.hpp"
#include "daemon/nethost/pair_requests.hpp"
#include "daemon/session_fixture.hpp"
#include "proto/identity.hpp"

using namespace qel;
using namespace qel::daemon;
using namespace qel::daemon::testing;
using namespace std::chrono_literals;
namespace msg = wire::msg;
using nlohmann::ordered_json;

namespace {

proto::json::JsonValue pair_jv(ordered_json j) { return proto::json::JsonValue(std::move(j)); }

// A network host whose only real arms are the pairing ones; their outcomes are queued.
class PairingHost : public NetHost {
 public:
  // Calls that have nothing to do with pairing answer with an empty value or the error "no", so a
  // test that strayed into real network work would fail instead of opening a connection.
  std::string own_node_hex() override { return {}; }
  proto::json::JsonValue own_addr() override { return {}; }
  qel::Result<Dialed, std::string> dial(const msg::NodeAddress&) override { return std::unexpected("no"); }
  void submit_dial(const msg::NodeAddress&, std::string) override {}
  Dialed dial_loopback() override { return {}; }
  qel::Result<std::uint64_t, std::string> open_stream(std::uint64_t, msg::StreamLifetime) override {
    return std::unexpected("no");
  }
  qel::Result<void, std::string> send_on_stream(std::uint64_t, std::string_view, bool) override {
    return std::unexpected("no");
  }
  void record_dial_op(msg::Minter, std::uint64_t, std::uint64_t) override {}
  void record_open_op(msg::Minter, std::uint64_t, std::uint64_t) override {}
  std::optional<std::uint64_t> conn_for_op(msg::Minter, std::uint64_t) override { return {}; }
  std::optional<std::uint64_t> stream_for_op(msg::Minter, std::uint64_t) override { return {}; }
  std::optional<std::string> remote_id_hex(std::uint64_t) override { return {}; }
  proto::json::JsonValue remote_addr(std::uint64_t) override { return {}; }
  std::uint64_t conn_count() override { return 0; }
  std::pair<std::uint64_t, std::uint64_t> stream_counts() override { return {}; }
  std::vector<msg::NetStreamInfo> list_streams() override { return {}; }
  qel::Result<std::optional<std::string>, std::string> stream_opener(std::uint64_t) override {
    return std::unexpected("no");
  }
  bool retire_stream(std::uint64_t) override { return false; }
  bool retire_stream_terminal(std::uint64_t) override { return false; }
  qel::Result<void, std::string> attach_stream_subscriber(std::uint64_t, std::shared_ptr<BoundedConn>,
                                                            std::uint64_t) override {
    return std::unexpected("no");
  }
  bool release_stream_subscriber(std::uint64_t, const BoundedConn&) override { return false; }
  void release_subscriber_on_exit(std::uint64_t, const BoundedConn&) override {}
  qel::Result<void, std::string> attach_presence_subscriber(std::shared_ptr<BoundedConn>, std::uint64_t) override {
    return std::unexpected("no");
  }
  void release_presence_subscriber(const BoundedConn&) override {}

  // Records the arguments first, then takes the oldest queued outcome. With nothing queued it
  // answers success, so a test queues only the outcomes it cares about: two queued failures and
  // three calls give failure, failure, success.
  msg::PairJoinReply pair_join(const std::string& subnet, const std::string& code,
                               const std::optional<msg::NodeAddress>& responder) override {
    std::lock_guard g(mu);
    joins.push_back({subnet, code, responder});
    if (outcomes.empty()) return msg::pair_success("joined subnet '" + subnet + "'");
    auto r = outcomes.front();
    outcomes.pop_front();
    return r;
  }
  // Ignores the subnet and the verbose flag. Unlike a queued join outcome, a set meet_failure is
  // not used up, so each later call fails the same way until the test clears it.
  qel::Result<msg::NodeAddress, msg::PairJoinReply> pair_meet(const std::string&, bool) override {
    std::lock_guard g(mu);
    if (meet_failure) return std::unexpected(*meet_failure);
    return member;
  }

  // What one pair_join call was given, kept by value so that a test can check it after the reply
  // has come back.
  struct Join {
    std::string subnet, code;
    std::optional<msg::NodeAddress> responder;
  };
  std::mutex mu;
  std::vector<Join> joins;
  std::deque<msg::PairJoinReply> outcomes;
  std::optional<msg::PairJoinReply> meet_failure;
  // Each host makes a fresh key pair, so the id is a real public key and not filler bytes. The
  // address is only handed back and compared; this host never dials it.
  msg::NodeAddress member = [] {
    msg::NodeAddress a;
    auto pk = proto::identity::generate_keypair().public_key();
    auto bytes = pk.bytes();
    std::copy(bytes.begin(), bytes.end(), a.id.begin());
    a.addrs.push_back(msg::NodeAddress::Ip{"127.0.0.1:4433"});
    return a;
  }();
};

class PairRequestsTest : public SessionBrokerTest {
 protected:
  // The base set-up must come first, since the handlers and the meeting table both hang on
  // broker_. The clock function reads clock_ at each call, so a test ages its meetings by adding
  // to clock_, with no sleeping.
  void SetUp() override {
    SessionBrokerTest::SetUp();
    host_ = std::make_shared<PairingHost>();
    nethost::register_net_handlers(*broker_, host_);
    nethost::pair_meetings(*broker_).now = [this] { return clock_; };
  }
  // Sends raw JSON and returns whatever frame comes back, which lets a test send payloads that the
  // typed client calls cannot express and see the reply's kind. With no frame within 5 seconds the
  // test is marked failed and gets an empty envelope, so the caller never dereferences a missing
  // one.
  wire::Envelope ask(client::BrokerClient& c, std::string_view kind, ordered_json payload) {
    EXPECT_TRUE(c.send_request(kind, pair_jv(std::move(payload))));
    auto f = c.read_frame(std::chrono::steady_clock::now() + 5s);
    EXPECT_TRUE(f) << kind;
    return f ? *f : wire::Envelope{};
  }
  template <wire::Kinded Req>
  wire::Envelope ask(client::BrokerClient& c, ordered_json payload) {
    return ask(c, Req::kind, std::move(payload));
  }
  // A meet can succeed as a call and still carry a failed pairing, so both layers are checked:
  // first the result, then which alternative it holds. On failure the test goes on with a default
  // MetMember. The text after << is evaluated only when the check fails, so r.error() is not
  // touched on success.
  msg::MetMember meet(client::BrokerClient& c) {
    auto r = pair_meet(c, "lab", false);
    EXPECT_TRUE(r) << r.error().text;
    auto* m = r ? std::get_if<msg::MetMember>(&*r) : nullptr;
    EXPECT_TRUE(m);
    return m ? *m : msg::MetMember{};
  }
  std::shared_ptr<PairingHost> host_;
  // Stands still unless a test moves it, so a slow run cannot age a meeting.
  std::chrono::steady_clock::time_point clock_ = std::chrono::steady_clock::now();
};

TEST_F(PairRequestsTest, AJoinAnswersPairJoinedWithTheHostsOutcome) {
  auto c = client();
  using C = msg::PairFailureClass;
  // RateLimited appears with a wait of 30 and with none, so that both states of the optional wait
  // make the trip through the wire format.
  const msg::PairJoinReply outcomes[] = {
      msg::pair_success("joined subnet 'lab'"),
      msg::pair_failure(C::RateLimited, msg::rate_limited_detail(30), 30),
      msg::pair_failure(C::RateLimited, msg::rate_limited_detail(std::nullopt)),
      msg::pair_failure(C::ClockSkew, std::string(msg::clock_skew_detail)),
      msg::pair_failure(C::NoSeedHolder, msg::no_seed_holder_detail("connect failed: x")),
  };
  // One outcome is queued per request and the whole reply is compared, so a field lost or changed
  // on the way shows up in the case that carries it.
  for (const auto& want : outcomes) {
    host_->outcomes.push_back(want);
    auto got = client::pair_join(c, "lab", "123456", std::nullopt);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, want);
  }
  // An empty queue and one recorded join per outcome show that each request reached the host
  // exactly once.
  EXPECT_EQ(host_->outcomes.size(), 0u);
  ASSERT_EQ(host_->joins.size(), std::size(outcomes));
  EXPECT_FALSE(host_->joins[0].responder);

  // The reply's own fields on the wire, for the rate-limited case with a wait.
  host_->outcomes.push_back(outcomes[1]);
  // The raw form is needed here: the typed client would hide the field names and the class text.
  auto f = ask<msg::PairJoinReq>(c, {{"subnet", "lab"}, {"code", "1"}});
  EXPECT_EQ(f.kind, msg::PairJoinReply::kind);
  EXPECT_EQ(f.payload.get(), (ordered_json{{"ok", false},
                                           {"class", "rate-limited"},
                                           {"retry_after_secs", 30},
                                           {"detail", "rate-limited — retry in 30s"}}));
}

TEST_F(PairRequestsTest, AResponderAddressIsReadBeforeAnyNetworkWork) {
  auto c = client();
  auto hex = proto::identity::to_hex(host_->member.id);
  // The id travels as hex and each address under its "Ip" tag; the host must receive the id as the
  // same bytes again.
  auto ok = client::pair_join(c, "lab", "1", pair_jv({{"id", hex}, {"addrs", ordered_json::array({{{"Ip", "127.0.0.1:9"}}})}}));
  ASSERT_TRUE(ok) << ok.error().text;
  ASSERT_EQ(host_->joins.size(), 1u);
  ASSERT_TRUE(host_->joins[0].responder);
  EXPECT_EQ(host_->joins[0].responder->id, host_->member.id);

  // "nope" cannot be a node id. Only the start of the message is checked, because the rest is the
  // decoder's own wording; rfind with position 0 matches at the start or not at all.
  auto bad = ask<msg::PairJoinReq>(c, {{"subnet", "lab"}, {"code", "1"}, {"responder_addr", {{"id", "nope"}}}});
  EXPECT_EQ(bad.kind, msg::ErrorEvent::kind);
  EXPECT_EQ(message_of(bad).rfind("bad pair-join responder_addr: ", 0), 0u) << message_of(bad);
  // Each payload breaks one thing: the code is missing, a number stands where the subnet's text
  // belongs, and text stands where the session number belongs.
  struct Case {
    std::string_view kind;
    ordered_json payload;
  } undecodable[] = {
      {msg::PairJoinReq::kind, {{"subnet", "lab"}}},
      {msg::PairMeetReq::kind, {{"subnet", 5}, {"verbose", false}}},
      {msg::PairCodeSubmit::kind, {{"session_id", "one"}, {"code", "1"}}},
  };
  for (auto& u : undecodable) {
    auto e = ask(c, u.kind, u.payload);
    EXPECT_EQ(e.kind, msg::ErrorEvent::kind);
    EXPECT_EQ(message_of(e).rfind("bad " + std::string(u.kind) + " payload: ", 0), 0u) << message_of(e);
  }
  // Still the one join of the good request, so none of the four bad ones got as far as the host.
  EXPECT_EQ(host_->joins.size(), 1u);
}

TEST_F(PairRequestsTest, AMeetingLivesFiveMinutesAndSurvivesOnlyAWrongCode) {
  auto c = client();
  // Both meetings start at the same clock time. m1 is used up below, while m2 is left alone until
  // it is too old.
  auto m1 = meet(c);
  auto m2 = meet(c);
  EXPECT_NE(m1.session_id, m2.session_id);
  EXPECT_EQ(m1.member_hex, proto::identity::to_hex(host_->member.id));

  // Two wrong codes keep the meeting; the right one uses and removes it.
  using C = msg::PairFailureClass;
  // Exactly two failures are queued, so the third code finds the queue empty and succeeds.
  host_->outcomes = {msg::pair_failure(C::WrongCode, std::string(msg::wrong_code_detail)),
                     msg::pair_failure(C::WrongCode, std::string(msg::wrong_code_detail))};
  // One second inside the 300, so the meeting must still be there for all three codes.
  clock_ += 299s;
  for (int i = 0; i < 2; ++i) {
    auto r = client::pair_code_submit(c, m1.session_id, "000000");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->class_, "wrong-code");
  }
  auto r = client::pair_code_submit(c, m1.session_id, "123456");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok) << r->detail;
  ASSERT_EQ(host_->joins.size(), 3u);
  // The submit carries only a session id and a code. The subnet and the responder must therefore
  // come from what the table kept when the meeting was made.
  EXPECT_EQ(host_->joins[2].subnet, "lab");
  EXPECT_EQ(host_->joins[2].code, "123456");
  EXPECT_EQ(host_->joins[2].responder, host_->member);
  auto gone = client::pair_code_submit(c, m1.session_id, "123456");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, msg::pair_failure(C::Other, std::string(msg::meet_expired_detail)));

  // Any other failure removes it too.
  auto m3 = meet(c);
  // Only one failure is queued. If the second submit still reached the host it would find the
  // queue empty and succeed, so the expired text proves that the meeting went with the first.
  host_->outcomes = {msg::pair_failure(C::ClockSkew, std::string(msg::clock_skew_detail))};
  EXPECT_EQ(client::pair_code_submit(c, m3.session_id, "1")->class_, "clock-skew");
  EXPECT_EQ(client::pair_code_submit(c, m3.session_id, "1")->detail, msg::meet_expired_detail);

  // Past its 300 seconds the meeting is gone, twice over, and no ceremony runs.
  clock_ += 2s;
  // m2 is now 299 + 2 = 301 seconds old. The count taken here is compared at the end to show that
  // no late code reached the host.
  auto before = host_->joins.size();
  for (int i = 0; i < 2; ++i) {
    auto late = client::pair_code_submit(c, m2.session_id, "123456");
    ASSERT_TRUE(late);
    EXPECT_EQ(late->class_, "other");
    EXPECT_EQ(late->detail, msg::meet_expired_detail);
  }
  // An id that names no meeting gets the same answer as an expired one, so the caller has one case
  // to handle.
  EXPECT_EQ(client::pair_code_submit(c, 9999, "1")->detail, msg::meet_expired_detail);
  EXPECT_EQ(host_->joins.size(), before);
}

TEST_F(PairRequestsTest, AFailedMeetIsAPairJoinedReplyAndKeepsNoMeeting) {
  auto c = client();
  host_->meet_failure = msg::pair_failure(msg::PairFailureClass::NoSeedHolder,
                                          msg::no_seed_holder_detail("rendezvous meet protocol error: x"));
  // Asked raw because the point is the kind of the reply: a failed meet comes back as a join
  // reply, not as an error event.
  auto f = ask<msg::PairMeetReq>(c, {{"subnet", "lab"}, {"verbose", true}});
  EXPECT_EQ(f.kind, msg::PairJoinReply::kind);
  // The default "" makes a missing class fail the comparison instead of throwing.
  EXPECT_EQ(f.payload.get().value("class", ""), "no-seed-holder");
  // The test reads the broker's table directly, so it takes the table's own mutex first.
  std::lock_guard g(nethost::pair_meetings(*broker_).mu);
  EXPECT_TRUE(nethost::pair_meetings(*broker_).table.empty());
}

class NetlessPairTest : public SessionBrokerTest {
 protected:
  // Registers the handlers with no host at all, which is how a broker without networking is set
  // up.
  void SetUp() override {
    SessionBrokerTest::SetUp();
    nethost::register_net_handlers(*broker_);
  }
};

TEST_F(NetlessPairTest, JoinAndMeetAnswerNetDisabledWhileAnUnknownMeetingIsStillExpired) {
  auto c = client();
  // The first element spells out its pair type because the loop's list type is deduced from it;
  // the second, a bare brace list, is then converted to the same type.
  for (auto [kind, payload] : {std::pair<std::string_view, ordered_json>{msg::PairJoinReq::kind, {{"subnet", "lab"}, {"code", "1"}}},
                               {msg::PairMeetReq::kind, {{"subnet", "lab"}, {"verbose", false}}}}) {
    ASSERT_TRUE(c.send_request(kind, pair_jv(payload)));
    auto f = c.read_frame(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, msg::ErrorEvent::kind);
    EXPECT_EQ(message_of(*f), nethost::kNetDisabledLong) << kind;
  }
  // A submit looks for its meeting before it needs a host. With an empty table it is answered as
  // expired, in a normal reply and not as a net-disabled error.
  auto r = client::pair_code_submit(c, 1, "1");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->detail, msg::meet_expired_detail);
}

}  // namespace
