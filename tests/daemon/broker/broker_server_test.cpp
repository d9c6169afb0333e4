/*
 * Runs a real broker on a local socket in a temporary runtime directory and checks, from client
 * connections, what it answers and when it lets a connection go. The fixture registers its
 * handlers before the accept thread starts; the tests then connect, send one envelope at a time
 * and compare the reply. The withheld flag is shared by the test thread and the broker's resize
 * route, so a test can switch that route off between two requests. The broker has to be shut down
 * before the accept thread is joined, because the join waits for the accept loop to return.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "daemon/broker/broker.hpp"
#include "client/ipc.hpp"
#include "proto/json_codec.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/msg_session.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace qel;
using namespace qel::daemon;

namespace {

class BrokerServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("qel-bs");
    dir_ = tmp_->path().string();
    // Must be set before the broker is made, so that the broker and the clients look for the
    // socket in the same temporary directory.
    env_.set("XDG_RUNTIME_DIR", dir_);
    // A write to a peer that has already closed would otherwise raise SIGPIPE, which by default
    // ends the whole test process.
    platform::ignore_sigpipe();
    auto b = Broker::make("qel-daemon-broker-test.sock");
    ASSERT_TRUE(b) << b.error().text;
    broker_ = *b;
    broker_->on<wire::msg::KillReq>([](Broker&, const wire::msg::KillReq&, ConnState& cs) {
      broker::send(*cs.conn, wire::Envelope::make("killed-for-test"));
    });
    // The route echoes the numbers it was given, so a reply shows that the record was read. The
    // predicate holds its own reference to the flag and loads it when called, so a later store
    // takes effect without registering again.
    broker_->on<wire::msg::ResizeReq>(
        [](Broker&, const wire::msg::ResizeReq& r, ConnState& cs) {
          broker::send(*cs.conn, wire::envelope_of(wire::msg::SizeEvent{r.session_id, r.rows, r.cols}));
        },
        {.withheld = [w = withheld_] { return w->load(); }});
    broker_->on<wire::msg::UnsubscribeReq>(
        [](Broker&, const wire::msg::UnsubscribeReq& r, ConnState& cs) {
          broker::send(*cs.conn, wire::envelope_of(wire::msg::ViewerEvictedEvent{r.session_id}));
        },
        {.unreadable = [](Broker&, ConnState& cs, const proto::json::Error&) {
          // The real handler echoes the id it was sent, so a 0 here tells the unreadable path
          // apart from the readable one, which is tested with 9.
          broker::send(*cs.conn, wire::envelope_of(wire::msg::ViewerEvictedEvent{0}));
        }});
    broker_->on<wire::msg::SessionsReq>([](Broker&, const wire::msg::SessionsReq&, ConnState& cs) {
      broker::send(*cs.conn, wire::envelope_of(wire::msg::SessionsReply{}));
    });
    // The thread's lambda holds its own reference to the broker, so the broker cannot be destroyed
    // until this thread has been joined.
    accept_ = std::thread([b = broker_] { (void)b->accept_loop(b); });
  }
  void TearDown() override {
    // The broker is null after a failed make or in the test that destroys it itself, and the
    // thread is then not joinable, hence both checks.
    if (broker_) broker_->shutdown();
    if (accept_.joinable()) accept_.join();
    tmp_.reset();
  }
  std::optional<qel::test::TempDir> tmp_;
  qel::test::EnvGuard env_;
  std::string dir_;
  std::shared_ptr<std::atomic<bool>> withheld_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Broker> broker_;
  std::thread accept_;
};

// Takes the next envelope on the stream as the answer, so requests must not overlap. After a
// failed read it returns a default envelope, and the caller's own comparisons fail instead of
// touching an absent value.
wire::Envelope roundtrip(const platform::LocalStream& s, const wire::Envelope& req) {
  EXPECT_TRUE(client::ipc::write_envelope(s, req));
  auto r = client::ipc::read_envelope(s);
  EXPECT_TRUE(r) << (r ? "" : r.error().text);
  return r ? *r : wire::Envelope{};
}

std::string broker_message_of(const wire::Envelope& e) { return e.payload.get().value("message", std::string()); }

TEST_F(BrokerServerTest, UnknownKindsAndBadPayloadsKeepTheConnection) {
  auto s = client::ipc::dial_local_server("qel-daemon-broker-test.sock");
  ASSERT_TRUE(s);
  auto e = roundtrip(*s, wire::Envelope::make("hello"));
  EXPECT_EQ(e.kind, "error");
  EXPECT_EQ(broker_message_of(e), "unknown command kind hello");
  e = roundtrip(*s, wire::Envelope::make(std::string(40, 'x')));
  EXPECT_EQ(broker_message_of(e), "unknown command kind " + std::string(40, 'x'));
  e = roundtrip(*s, wire::Envelope::make("kill", proto::json::JsonValue(nlohmann::ordered_json::object())));
  EXPECT_EQ(e.kind, "error");
  // Finding the text at position 0 makes this a prefix check, which leaves room for detail after
  // the field name.
  EXPECT_EQ(broker_message_of(e).rfind("bad kill payload: missing field `session_id`", 0), 0u) << broker_message_of(e);
  e = roundtrip(*s, wire::Envelope::make("kill", proto::json::JsonValue(nlohmann::ordered_json{{"session_id", 3}})));
  EXPECT_EQ(e.kind, "killed-for-test");
}

// A handler sees only its record read from the payload; a withheld kind is answered as
// unknown, and a route of its own may answer an unreadable payload instead of the error.
TEST_F(BrokerServerTest, HandlersByRecordType) {
  auto s = client::ipc::dial_local_server("qel-daemon-broker-test.sock");
  ASSERT_TRUE(s);
  using nlohmann::ordered_json;
  auto jv = [](ordered_json j) { return proto::json::JsonValue(std::move(j)); };
  struct Case {
    bool withheld;
    wire::Envelope request;
    std::string frame;  // the answer, written
  };
  const Case cases[] = {
      {false, wire::Envelope::make("resize", jv({{"session_id", 4}, {"rows", 2}, {"cols", 3}})),
       R"({"protocol_version":1,"kind":"size","payload":{"session_id":4,"rows":2,"cols":3}})"},
      {false, wire::Envelope::make("resize", jv({{"session_id", 4}})),
       R"({"protocol_version":1,"kind":"error","payload":{"message":"bad resize payload: missing field `rows`"}})"},
      {true, wire::Envelope::make("resize", jv({{"session_id", 4}, {"rows", 2}, {"cols", 3}})),
       R"({"protocol_version":1,"kind":"error","payload":{"message":"unknown command kind resize"}})"},
      // Withheld before the payload is read.
      {true, wire::Envelope::make("resize", jv({{"session_id", "x"}})),
       R"({"protocol_version":1,"kind":"error","payload":{"message":"unknown command kind resize"}})"},
      {false, wire::Envelope::make("unsubscribe", jv({{"session_id", 9}})),
       R"({"protocol_version":1,"kind":"viewer_evicted","payload":{"session_id":9}})"},
      {false, wire::Envelope::make("unsubscribe", jv({{"gen", 1}})),
       R"({"protocol_version":1,"kind":"viewer_evicted","payload":{"session_id":0}})"},
      // A bare request ignores whatever payload it carries.
      {false, wire::Envelope::make("sessions"),
       R"({"protocol_version":1,"kind":"sessions-reply","payload":{"sessions":[]}})"},
      {false, wire::Envelope::make("sessions", jv({{"x", 1}})),
       R"({"protocol_version":1,"kind":"sessions-reply","payload":{"sessions":[]}})"},
  };
  // All rows share one connection, so a row also shows that the refusals before it did not close
  // it. The flag changes only between a reply and the next request.
  for (const auto& c : cases) {
    withheld_->store(c.withheld);
    // The written text is compared, so field order and the protocol version count as well as the
    // values.
    EXPECT_EQ(wire::write_envelope(roundtrip(*s, c.request)), c.frame) << wire::write_envelope(c.request);
  }
}

TEST_F(BrokerServerTest, RequestBeforeHelloIsClosedUnanswered) {
  // Connects without the greeting that dialling performs, so the request is the first thing the
  // broker reads.
  auto s = client::ipc::connect_local_socket("qel-daemon-broker-test.sock");
  ASSERT_TRUE(s);
  ASSERT_TRUE(client::ipc::write_envelope(*s, wire::Envelope::make("net-status")));
  auto r = client::ipc::read_envelope(*s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, platform::IoKind::UnexpectedEof);
}

TEST_F(BrokerServerTest, LiveCountFollowsConnections) {
  {
    auto s = client::ipc::dial_local_server("qel-daemon-broker-test.sock");
    ASSERT_TRUE(s);
    // The answer proves that the broker is serving this connection before the count is read.
    auto e = roundtrip(*s, wire::Envelope::make("nope"));
    EXPECT_EQ(broker_->live_connections(), 1u);
  }
  // The broker notices the closed peer on its own thread, so the count is polled for about a
  // second (100 waits of 10 ms).
  for (int i = 0; i < 100 && broker_->live_connections() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(broker_->live_connections(), 0u);
}

// The broker's end ends its connections: a peer that stays connected and silent does
// not keep its thread (or the broker) past the broker's destruction.
TEST_F(BrokerServerTest, ItsEndClosesOpenConnectionsAndJoinsTheirThreads) {
  auto tails = std::make_shared<std::atomic<int>>(0);
  broker_->on_tail([tails](Broker&, ConnState&) { ++*tails; });
  std::vector<platform::LocalStream> peers;
  for (int i = 0; i < 3; ++i) {
    auto s = client::ipc::dial_local_server("qel-daemon-broker-test.sock");
    ASSERT_TRUE(s);
    roundtrip(*s, wire::Envelope::make("nope"));
    peers.push_back(std::move(*s));
  }
  EXPECT_EQ(broker_->live_connections(), 3u);
  broker_->shutdown();
  accept_.join();
  // Expiry after the reset shows that no connection thread still holds a reference. The accept
  // thread was joined first because it holds one too.
  std::weak_ptr<Broker> gone = broker_;
  broker_.reset();
  EXPECT_TRUE(gone.expired());
  // Every connection's tail ran before the destructor returned.
  EXPECT_EQ(tails->load(), 3);
  for (auto& p : peers) {
    auto r = client::ipc::read_envelope(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, platform::IoKind::UnexpectedEof);
  }
}

}  // namespace
