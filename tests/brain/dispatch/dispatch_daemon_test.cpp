// The brain of a real daemon serving streams that the node opens to itself (its loopback
// row): the first record picks the handler, a message stream is read line by line and
// answered once, and a stream of a kind this node does not serve is left held, unanswered.
#include <gtest/gtest.h>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/pipe_names.hpp"
#include "e2e/e2e_home.hpp"
#include "platform/clock.hpp"
#include "store/db/spool.hpp"
#include "store/home/perch.hpp"
#include "wire/codec/codec_util.hpp"

namespace {

using namespace std::chrono_literals;
using qel::daemon::Brain;
using qel::e2e::eventually;
namespace msg = qel::wire::msg;

class LoopbackDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.made());
    t_.export_env(t_.env(), qel::e2e::session_vars());
    auto o = qel::e2e::qel_options({"node", "run"}, t_.env(), qel::e2e::session_vars());
    o.null_stdio = true;
    o.new_process_group = true;
    auto child = qel::platform::spawn(o);
    ASSERT_TRUE(child) << child.error().text;
    proc_.emplace(std::move(*child));
    ASSERT_TRUE(eventually([&] { return log().find("BRAIN_NET_CONSUMERS_UP") != std::string::npos; }, 60s)) << log();
    auto b = Brain::cold_start_pump(qel::daemon::broker_socket_name(), qel::platform::clock::now_ms(), 10s, true);
    ASSERT_TRUE(b) << b.error().text;
    conn_.emplace(std::move(*b));
    auto d = qel::daemon::net_dial_loopback(*conn_);
    ASSERT_TRUE(d) << d.error().text;
    loop_ = d->conn_id;
  }
  void TearDown() override {
    conn_.reset();
    t_.sweep();
    qel::e2e::kill_and_reap(proc_);
  }
  std::string log() const { return qel::e2e::slurp(t_.home / "logs" / "daemon.stderr.log"); }

  // Opens a stream to this node and writes `parts` as separate sends, the last with finish.
  std::uint64_t open_and_send(const std::vector<std::string>& parts) {
    auto s = qel::daemon::net_stream_open(*conn_, loop_, 0, std::nullopt, msg::StreamLifetime::Durable);
    EXPECT_TRUE(s) << s.error().text;
    if (!s) return 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      auto r = qel::daemon::net_stream_send(*conn_, s->stream_id, parts[i], 0, std::nullopt, i + 1 == parts.size());
      EXPECT_TRUE(r) << r.error().text;
    }
    return s->stream_id;
  }

  // Everything the peer side wrote back on `stream` until its end (or 20 s).
  std::string replies(std::uint64_t stream) {
    std::string got;
    EXPECT_TRUE(qel::daemon::net_stream_subscribe(*conn_, stream, 0));
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto in = conn_->await_reply(deadline);
      if (!in) break;
      if (auto* d = std::get_if<qel::daemon::InboundStreamData>(&*in); d && d->event.stream_id == stream) got += d->data;
      if (auto* e = std::get_if<msg::NetStreamEof>(&*in); e && e->stream_id == stream) break;
    }
    return got;
  }

  qel::e2e::TempHome t_{"qel-brain-loop"};
  std::optional<qel::platform::ChildProcess> proc_;
  std::optional<Brain> conn_;
  std::uint64_t loop_ = 0;
};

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

  // The reply answers the first record; the feed acts on the second after it.
  decltype(qel::store::spool::list_undelivered(dir)) rows;
  EXPECT_TRUE(eventually([&] {
    rows = qel::store::spool::list_undelivered(dir);
    return rows && rows->size() >= 2;
  }, 20s));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u) << log();
  EXPECT_EQ((*rows)[0].body, "one");
  EXPECT_EQ((*rows)[1].body, "two");
  // Served, then retired: the broker no longer holds either side.
  EXPECT_TRUE(eventually([&] {
    auto l = qel::daemon::net_streams(*conn_);
    if (!l) return false;
    for (auto& s : l->streams)
      if (s.conn_id == loop_ && !s.initiated_locally) return false;
    return true;
  }, 20s)) << log();
}

TEST_F(LoopbackDispatch, KindsThisNodeDoesNotServeAreLeftHeldAndUnanswered) {
  // A kind nobody knows, a knock (served by no handler of this build) and a record
  // that is not JSON at all.
  for (const std::string first : {R"({"kind":"Row"})", R"({"kind":"knock","id":"k","target":"t"})", "not json"}) {
    auto id = open_and_send({first + "\n"});
    ASSERT_NE(id, 0u);
    // The inbound twin takes the id below the opener's.
    const auto twin = id - 1;
    ASSERT_TRUE(eventually([&] { return log().find("DISPATCH:" + std::to_string(twin) + ":Unknown") != std::string::npos; },
                           20s))
        << first << "\n" << log();
    auto l = qel::daemon::net_streams(*conn_);
    ASSERT_TRUE(l);
    bool held = false;
    for (auto& s : l->streams) held = held || s.stream_id == twin;
    EXPECT_TRUE(held) << first;
  }
  EXPECT_NE(log().find("family=Unknown"), std::string::npos);
  EXPECT_NE(log().find("family=Knock"), std::string::npos);
  EXPECT_NE(log().find("family=unclassified"), std::string::npos);
}

}  // namespace
