// The brain of a real daemon serving streams that the node opens to itself (its loopback
// row): the first record picks the handler, a message stream is read line by line and
// answered once, and a stream of a kind this node does not serve is left held, unanswered.
#include <gtest/gtest.h>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/pipe_names.hpp"
#include "brain/dispatch/serve.hpp"
#include "brain/loopback_node.hpp"
#include "e2e/e2e_home.hpp"
#include "platform/clock.hpp"
#include "store/db/spool.hpp"
#include "store/perch/perch.hpp"
#include "wire/codec/codec_util.hpp"

namespace {

using namespace std::chrono_literals;
using qel::client::BrokerClient;
using qel::e2e::eventually;
namespace msg = qel::wire::msg;

using LoopbackDispatch = qel::test::LoopbackNode;

TEST_F(LoopbackDispatch, AMessageStreamIsReadLineByLineAndAnsweredOnce) {
  auto dir = qel::store::perch::endpoint_dir("inbox");
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "info.json") << R"({"id":"inbox","status":"online"})";

  // Two messages, the first split across sends and ended by CR LF, a line that is no
  // message between them.
  const std::string m1 = R"({"target":"inbox","from":"x","body":"one","op_id":"o-1"})";
  const std::string m2 = R"({"target":"inbox","from":"x","body":"two","op_id":"o-2"})";
  auto id = open_and_send({m1.substr(0, 20), m1.substr(20) + "\r\n", "{\"nothing\":1}\n", m2 + "\n"});
  ASSERT_NE(id, 0u);
  EXPECT_EQ(replies(id), "{\"outcome\":\"spooled\"}\n") << log();

  // The answer went with the first message; the second is still acted on.
  qel::store::spool::Result<std::vector<qel::store::spool::WaitingMessage>> rows;
  EXPECT_TRUE(eventually([&] {
    rows = qel::store::spool::list_undelivered(dir);
    return rows && rows->size() >= 2;
  }, 20s)) << log();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u) << log();
  EXPECT_EQ((*rows)[0].body, "one");
  EXPECT_EQ((*rows)[1].body, "two");
  // Served, then retired: the broker no longer holds either side.
  EXPECT_TRUE(eventually([&] {
    auto l = qel::client::net_streams(*conn_);
    if (!l) return false;
    for (auto& s : l->streams)
      if (s.conn_id == loop_ && !s.initiated_locally) return false;
    return true;
  }, 20s)) << log();
}

// A message whose sender resets its stream once the message is in the spool was kept:
// the lines say so, not that nothing was kept nor that its serving failed.
TEST_F(LoopbackDispatch, AMessageKeptBeforeItsSenderResetTheStreamIsServedAndSaidKept) {
  auto dir = qel::store::perch::endpoint_dir("inbox");
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "info.json") << R"({"id":"inbox","status":"online"})";
  auto opener = pump(10s);
  ASSERT_TRUE(opener);
  auto loop = qel::client::net_dial_loopback(*opener);
  ASSERT_TRUE(loop) << loop.error().text;
  auto s = qel::client::net_stream_open(*opener, loop->conn_id, 0, std::nullopt, msg::StreamLifetime::Durable);
  ASSERT_TRUE(s) << s.error().text;
  const std::string m = R"({"target":"inbox","from":"x","body":"kept","op_id":"o-k"})";
  ASSERT_TRUE(qel::client::net_stream_send(*opener, s->stream_id, m + "\n", 0, std::nullopt, false));
  ASSERT_TRUE(eventually([&] {
    auto rows = qel::store::spool::list_undelivered(dir);
    return rows && rows->size() == 1;
  }, 20s)) << log();
  // The client that opened it goes with the stream unfinished: the broker resets it.
  opener.reset();
  const auto twin = std::to_string(s->stream_id - 1);
  ASSERT_TRUE(eventually([&] { return log().find("DISPATCH:" + twin + ":") != std::string::npos; }, 20s)) << log();
  const auto said = log();
  EXPECT_NE(said.find("STREAM_RESET:" + twin + ": the stream from "), std::string::npos) << said;
  EXPECT_NE(said.find(", its first record whole; what its reader took of it stands"), std::string::npos) << said;
  EXPECT_NE(said.find("DISPATCH:" + twin + ":Served(\"wan feed: 1 record(s), then cut: STREAM_RESET:"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("DISPATCH:" + twin + ":Failed"), std::string::npos) << said;
  auto rows = qel::store::spool::list_undelivered(dir);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u) << "kept once";
}

TEST_F(LoopbackDispatch, KindsThisNodeDoesNotServeAreLeftHeldAndUnanswered) {
  // A kind nobody knows, a request whose members choose no kind, and a record that is
  // not JSON at all.
  for (const std::string first : {R"({"kind":"Row"})", R"({"kind":"request","endpoint":"a"})", "not json"}) {
    auto id = open_and_send({first + "\n"});
    ASSERT_NE(id, 0u);
    // The inbound twin takes the id below the opener's.
    const auto twin = id - 1;
    ASSERT_TRUE(eventually([&] { return log().find("DISPATCH:" + std::to_string(twin) + ":Unknown") != std::string::npos; },
                           20s))
        << first << "\n" << log();
    auto l = qel::client::net_streams(*conn_);
    ASSERT_TRUE(l);
    bool held = false;
    for (auto& s : l->streams) held = held || s.stream_id == twin;
    EXPECT_TRUE(held) << first;
  }
  EXPECT_NE(log().find("family=Unknown"), std::string::npos);
  EXPECT_NE(log().find("family=unclassified"), std::string::npos);
}

// The broker answers an id it holds no stream for in its own words; the outcome carries
// that as a flag, which is what leaves the busy breaker as it was.
TEST_F(LoopbackDispatch, AStreamTheBrokerNoLongerHoldsIsMarkedGoneBeforeServing) {
  namespace dispatch = qel::brain::dispatch;
  const dispatch::StreamRow gone{987654321, loop_, "", 0, false};
  auto r = dispatch::serve_stream(qel::client::broker_socket_name(), gone, nullptr);
  auto* served = std::get_if<qel::brain::Served>(&r.outcome);
  ASSERT_TRUE(served) << qel::brain::outcome_debug(r.outcome) << "\n" << log();
  EXPECT_TRUE(served->before_serving) << served->text;
}

}  // namespace
