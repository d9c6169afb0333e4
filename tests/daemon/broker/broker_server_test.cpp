#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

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
    env_.set("XDG_RUNTIME_DIR", dir_);
    platform::ignore_sigpipe();
    auto b = Broker::make("qel-daemon-broker-test.sock");
    ASSERT_TRUE(b) << b.error().text;
    broker_ = *b;
    broker_->on("kill", [](Broker&, const wire::Envelope& env, ConnState& cs) {
      auto req = wire::read_msg<wire::msg::KillReq>(env.payload);
      if (!req) return broker::send_error(*cs.conn, broker::bad_payload(env.kind, req.error().text()));
      broker::send(*cs.conn, wire::Envelope::make("killed-for-test"));
    });
    accept_ = std::thread([b = broker_] { (void)b->accept_loop(b); });
  }
  void TearDown() override {
    broker_->shutdown();
    accept_.join();
    tmp_.reset();
  }
  std::optional<qel::test::TempDir> tmp_;
  qel::test::EnvGuard env_;
  std::string dir_;
  std::shared_ptr<Broker> broker_;
  std::thread accept_;
};

wire::Envelope roundtrip(const platform::LocalStream& s, const wire::Envelope& req) {
  EXPECT_TRUE(ipc::write_envelope(s, req));
  auto r = ipc::read_envelope(s);
  EXPECT_TRUE(r) << (r ? "" : r.error().text);
  return r ? *r : wire::Envelope{};
}

std::string message_of(const wire::Envelope& e) { return e.payload.get().value("message", std::string()); }

}  // namespace

TEST_F(BrokerServerTest, UnknownKindsAndBadPayloadsKeepTheConnection) {
  auto s = ipc::dial_local_server("qel-daemon-broker-test.sock");
  ASSERT_TRUE(s);
  auto e = roundtrip(*s, wire::Envelope::make("hello"));
  EXPECT_EQ(e.kind, "error");
  EXPECT_EQ(message_of(e), "unknown command kind hello");
  e = roundtrip(*s, wire::Envelope::make(std::string(40, 'x')));
  EXPECT_EQ(message_of(e), "unknown command kind " + std::string(40, 'x'));
  e = roundtrip(*s, wire::Envelope::make("kill", proto::json::JsonValue(nlohmann::ordered_json::object())));
  EXPECT_EQ(e.kind, "error");
  EXPECT_EQ(message_of(e).rfind("bad kill payload: missing field `session_id`", 0), 0u) << message_of(e);
  e = roundtrip(*s, wire::Envelope::make("kill", proto::json::JsonValue(nlohmann::ordered_json{{"session_id", 3}})));
  EXPECT_EQ(e.kind, "killed-for-test");
}

TEST_F(BrokerServerTest, RequestBeforeHelloIsClosedUnanswered) {
  auto s = ipc::connect_local_socket("qel-daemon-broker-test.sock");
  ASSERT_TRUE(s);
  ASSERT_TRUE(ipc::write_envelope(*s, wire::Envelope::make("net-status")));
  auto r = ipc::read_envelope(*s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, platform::IoKind::UnexpectedEof);
}

TEST_F(BrokerServerTest, LiveCountFollowsConnections) {
  {
    auto s = ipc::dial_local_server("qel-daemon-broker-test.sock");
    ASSERT_TRUE(s);
    auto e = roundtrip(*s, wire::Envelope::make("nope"));
    EXPECT_EQ(broker_->live_connections(), 1u);
  }
  for (int i = 0; i < 100 && broker_->live_connections() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(broker_->live_connections(), 0u);
}
