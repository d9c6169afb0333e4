// The client side of a one-request, one-reply cross-node operation, against a far side
// played by the test: the node's own loopback row carries the stream, the brain leaves a
// record of a kind it does not serve alone, and the test writes the reply on the twin.
#include <gtest/gtest.h>

#include <thread>

#include "brain/loopback_node.hpp"
#include "brain/ops/message_send.hpp"
#include "brain/ops/remote_call.hpp"
#include "wire/mesh/cross_node.hpp"

namespace {

using namespace std::chrono_literals;
using qel::brain::ops::Answer;
using qel::brain::ops::NoReply;
using qel::brain::ops::TimedOut;
using qel::wire::WanReply;
using RemoteCall = qel::test::LoopbackNode;

// The far side: waits for the stream the call opens, then runs `answer` with its twin.
std::thread far_side(RemoteCall& t, std::function<void(qel::client::BrokerClient&, std::uint64_t twin)> answer) {
  return std::thread([&t, answer] {
    auto b = qel::client::BrokerClient::connect(qel::client::broker_socket_name(), qel::platform::clock::now_ms());
    if (!b) return;
    std::optional<std::uint64_t> twin;
    qel::e2e::eventually([&] {
      auto l = qel::client::net_streams(*b);
      if (!l) return false;
      for (auto& s : l->streams)
        if (!s.initiated_locally && s.conn_id == t.loop_ && s.next_seq > 0) twin = s.stream_id;
      return twin.has_value();
    }, 20s);
    if (twin) answer(*b, *twin);
  });
}

void send(qel::client::BrokerClient& b, std::uint64_t stream, const std::string& bytes, bool finish = false) {
  (void)qel::client::net_stream_send(b, stream, bytes, 0, std::nullopt, finish);
}

const std::string kRecord = "{\"kind\":\"left-alone\"}\n";

TEST_F(RemoteCall, TheFirstReplyLineCountsWhereverItsLineFeedArrives) {
  auto c = pump(10s);
  ASSERT_TRUE(c);
  auto far = far_side(*this, [](qel::client::BrokerClient& b, std::uint64_t twin) {
    send(b, twin, "not a reply\n{\"outco");
    std::this_thread::sleep_for(100ms);
    send(b, twin, "me\":\"Delivered\"}\n{\"outcome\":\"spooled\"}\n");
  });
  auto a = qel::brain::ops::call_for<WanReply>(*c, {loop_, ""}, "a test call", kRecord);
  far.join();
  ASSERT_TRUE(a) << a.error().text;
  ASSERT_TRUE(std::holds_alternative<WanReply>(*a));
  EXPECT_EQ(std::get<WanReply>(*a).outcome, "Delivered");
  // Outcome texts are compared exactly.
  EXPECT_EQ(qel::client::brain::read_wan_outcome("Delivered"), qel::client::brain::WanOutcome::Unknown);
}

TEST_F(RemoteCall, AStreamEndedWithoutAReplyIsNoReplyAndSilenceTimesOut) {
  auto c = pump(2s);
  ASSERT_TRUE(c);
  auto far = far_side(*this, [](qel::client::BrokerClient& b, std::uint64_t twin) { send(b, twin, "", true); });
  auto ended = qel::brain::ops::call_for<WanReply>(*c, {loop_, ""}, "a test call", kRecord);
  far.join();
  ASSERT_TRUE(ended) << ended.error().text;
  EXPECT_TRUE(std::holds_alternative<NoReply>(*ended));

  auto silent = qel::brain::ops::call_for<WanReply>(*c, {loop_, ""}, "a test call", kRecord);
  ASSERT_TRUE(silent) << silent.error().text;
  EXPECT_TRUE(std::holds_alternative<TimedOut>(*silent));
}

TEST_F(RemoteCall, DataForTheStreamMovesTheDeadlineOn) {
  auto c = pump(2s);
  ASSERT_TRUE(c);
  // Three pieces 1.2 s apart: 3.6 s in all, never 2 s of silence.
  auto far = far_side(*this, [](qel::client::BrokerClient& b, std::uint64_t twin) {
    for (const char* piece : {"{\"out", "come\":", "\"refused\"}\n"}) {
      std::this_thread::sleep_for(1200ms);
      send(b, twin, piece);
    }
  });
  auto a = qel::brain::ops::call_for<WanReply>(*c, {loop_, ""}, "a test call", kRecord);
  far.join();
  ASSERT_TRUE(a) << a.error().text;
  ASSERT_TRUE(std::holds_alternative<WanReply>(*a));
  EXPECT_EQ(std::get<WanReply>(*a).outcome, "refused");
}

TEST_F(RemoteCall, ABlockingConnectionIsRefusedBeforeAnythingIsSent) {
  auto b = qel::client::BrokerClient::connect(qel::client::broker_socket_name(), qel::platform::clock::now_ms());
  ASSERT_TRUE(b);
  auto d = qel::client::net_dial_loopback(*b);
  ASSERT_TRUE(d);
  qel::wire::WanMessage m{"x", "y", "z", "op", std::nullopt, std::nullopt};
  auto r = qel::brain::ops::send_message_remote(*b, {d->conn_id, ""}, m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("a cross-node message send needs a pump-mode brain (Brain::cold_start_pump)"))
      << r.error().text;
  auto l = qel::client::net_streams(*b);
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->streams.empty());
}

}  // namespace
