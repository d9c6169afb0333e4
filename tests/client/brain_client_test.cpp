#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "client/brain_client.hpp"
#include "client/ipc.hpp"
#include "proto/json_codec.hpp"
#include "wire/codec/codec_util.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace fs = std::filesystem;
using namespace qel;
using namespace qel::client;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

class BrainClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("qel-bcl");
    dir_ = tmp_->path().string();
    env_.set("XDG_RUNTIME_DIR", dir_);
    platform::ignore_sigpipe();
    auto l = ipc::bind_local_listener("qel-bcl.sock");
    ASSERT_TRUE(l);
    listener_.emplace(std::move(*l));
  }
  void TearDown() override {
    listener_.reset();
    tmp_.reset();
  }
  // Accepts one client and checks its hello.
  platform::LocalStream serve() {
    auto s = listener_->accept();
    EXPECT_TRUE(s);
    EXPECT_TRUE(client::ipc::expect_hello(*s, wire::Role::Brain));
    return *s;
  }
  static void push(const platform::LocalStream& s, const std::string& kind, Json payload) {
    ASSERT_TRUE(client::ipc::write_envelope(s, wire::Envelope::make(kind, proto::json::JsonValue(std::move(payload)))));
  }
  static Json output(std::uint64_t seq, bool sync = false) {
    return Json{{"session_id", 1}, {"seq", seq}, {"data_b64", "aGk="}, {"sync", sync}};
  }
  std::optional<qel::test::TempDir> tmp_;
  qel::test::EnvGuard env_;
  std::string dir_;
  std::optional<platform::LocalListener> listener_;
};

TEST_F(BrainClientTest, WholeCarrierRefusesDeadlinesAndStaysInStep) {
  auto b = BrokerClient::connect("qel-bcl.sock", 0);
  ASSERT_TRUE(b);
  auto srv = serve();
  push(srv, "net-dial-submitted", Json{{"anything", 1}});
  auto r = b->read_frame(std::chrono::steady_clock::now() + 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, platform::IoKind::Unsupported);
  auto ok = b->await_reply(std::nullopt);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(std::holds_alternative<client::InboundNetDialSubmitted>(*ok));
  auto pd = b->pump_deadline("a cross-node knock");
  ASSERT_FALSE(pd);
  EXPECT_EQ(pd.error().text.rfind("a cross-node knock needs a pump-mode brain (Brain::cold_start_pump)", 0), 0u);
}

TEST_F(BrainClientTest, SplitCarrierDeadlinesAndEnd) {
  auto b = BrokerClient::cold_start_pump("qel-bcl.sock", 0, 30s, true);
  ASSERT_TRUE(b);
  auto srv = serve();
  auto r = b->read_frame(std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "brain IPC read deadline elapsed");

  push(srv, "endpoint-injected", Json{{"endpoint", "a"}});
  // Once queued, it is returned even with a deadline in the past.
  auto q = b->await_reply(std::chrono::steady_clock::now() - 1s);
  ASSERT_TRUE(qel::test::wait_until([&] {
    if (!q) q = b->await_reply(std::chrono::steady_clock::now() - 1s);
    return q.has_value();
  }, 15s));
  auto& other = std::get<client::InboundOther>(*q);
  EXPECT_EQ(other.kind, "endpoint-injected");
  EXPECT_EQ(other.payload.get()["endpoint"], "a");

  srv.shutdown_both();
  auto first = b->read_frame(std::nullopt);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, platform::IoKind::UnexpectedEof);
  auto second = b->read_frame(std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "brain IPC reader thread ended (conn closed)");

  auto pd = b->pump_deadline("x");
  ASSERT_TRUE(pd);
  EXPECT_LE(*pd - std::chrono::steady_clock::now(), 10s);
}

// The polled carrier reads on the caller's thread: a frame cut by a deadline (its
// header, or half of a large body, already read) is kept whole for the next read, so
// the stream stays in step; the socket is what a caller's own poll waits on; the end
// is the connection's end, every read after it.
TEST_F(BrainClientTest, PolledCarrierKeepsAFrameCutByADeadlineWhole) {
  auto b = BrokerClient::connect_polled("qel-bcl.sock", 0, 30s);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->reads_bounded());
  EXPECT_GE(b->poll_fd(), 0);
  auto srv = serve();
  auto r = b->read_frame(std::chrono::steady_clock::now() + 20ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "brain IPC read deadline elapsed");

  // Two frames, the second larger than one read, written in pieces around reads that
  // give up at once.
  std::string big(300 * 1024, 'x');
  std::string body1 = wire::write_envelope(wire::Envelope::make("endpoint-injected", proto::json::JsonValue(Json{{"n", 1}})));
  std::string body2 = wire::write_envelope(wire::Envelope::make("endpoint-injected", proto::json::JsonValue(Json{{"big", big}})));
  auto framed = [](const std::string& body) {
    std::string f(4, '\0');
    auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) f[i] = static_cast<char>(n >> (24 - 8 * i));
    return f + body;
  };
  std::string wire_bytes = framed(body1) + framed(body2);
  auto put = [&](std::size_t from, std::size_t to) {
    auto sp = std::span(reinterpret_cast<const std::uint8_t*>(wire_bytes.data()) + from, to - from);
    ASSERT_TRUE(srv.write_all(sp));
  };
  const std::size_t cuts[] = {2, 4 + body1.size() - 3, 4 + body1.size() + 2, 4 + body1.size() + 4 + 100 * 1024};
  std::size_t at = 0;
  std::vector<std::string> got;
  for (std::size_t cut : cuts) {
    put(at, cut);
    at = cut;
    // Wait for the bytes to be readable, then a read that gives up at once.
    struct pollfd p {b->poll_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    auto f = b->read_frame(std::chrono::steady_clock::now());
    if (f) {
      got.push_back(f->payload.get().dump());
    } else {
      EXPECT_EQ(f.error().kind, platform::IoKind::TimedOut) << f.error().text;
    }
  }
  // Only the first frame was whole by the last cut.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Json({{"n", 1}}).dump());
  EXPECT_FALSE(b->frame_buffered());
  // The rest may be more than the socket holds: written beside the read.
  std::thread rest([&] { put(at, wire_bytes.size()); });
  auto second = b->await_reply(std::chrono::steady_clock::now() + 10s);
  rest.join();
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(std::get<client::InboundOther>(*second).payload.get()["big"], big);

  // A frame already in the buffer is handed out without the socket waking anyone.
  push(srv, "endpoint-injected", Json{{"n", 3}});
  push(srv, "endpoint-injected", Json{{"n", 4}});
  auto three = b->await_reply(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(three);
  ASSERT_TRUE(qel::test::wait_until([&] { return b->frame_buffered() || [&] {
    struct pollfd p {b->poll_fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }(); }, 10s));
  auto four = b->await_reply(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(four);
  EXPECT_EQ(std::get<client::InboundOther>(*four).payload.get()["n"], 4);

  srv.shutdown_both();
  auto first = b->read_frame(std::nullopt);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, platform::IoKind::UnexpectedEof);
  auto again = b->read_frame(std::chrono::steady_clock::now());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, platform::IoKind::UnexpectedEof);
}

TEST_F(BrainClientTest, OutputSequenceChecks) {
  auto b = BrokerClient::connect("qel-bcl.sock", 0);
  ASSERT_TRUE(b);
  auto srv = serve();
  b->output_first_pending = true;
  push(srv, "output", output(40));
  push(srv, "output", output(40));       // dropped
  push(srv, "output", output(41));
  push(srv, "output", output(43));       // gap
  push(srv, "output", output(43, true)); // a repaint jumps ahead
  auto a = b->await_reply(std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<client::InboundOutput>(*a).event.seq, 40u);
  EXPECT_EQ(std::get<client::InboundOutput>(*a).data, "hi");
  auto c = b->await_reply(std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(std::get<client::InboundOutput>(*c).event.seq, 41u);
  auto gap = b->await_reply(std::nullopt);
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().text, "output gap: got seq 43 want 42");
  auto sync = b->await_reply(std::nullopt);
  ASSERT_TRUE(sync);
  EXPECT_EQ(b->output_next, 44u);
  // A repaint after a resize carries the last seq already delivered: it is delivered
  // again, whole, and the next expected stays where it was.
  push(srv, "output", output(43, true));
  push(srv, "output", output(43));  // dropped
  push(srv, "output", output(44));
  auto repaint = b->await_reply(std::nullopt);
  ASSERT_TRUE(repaint);
  EXPECT_EQ(std::get<client::InboundOutput>(*repaint).event.seq, 43u);
  EXPECT_TRUE(std::get<client::InboundOutput>(*repaint).event.sync);
  EXPECT_EQ(b->output_next, 44u);
  auto live = b->await_reply(std::nullopt);
  ASSERT_TRUE(live);
  EXPECT_EQ(std::get<client::InboundOutput>(*live).event.seq, 44u);
  EXPECT_EQ(b->output_next, 45u);

  b->stream_next[7] = 0;
  push(srv, "net-stream-data", Json{{"stream_id", 7}, {"seq", 2}, {"data_b64", ""}});
  auto sg = b->await_reply(std::nullopt);
  ASSERT_FALSE(sg);
  EXPECT_EQ(sg.error().text, "stream 7 gap: got seq 2 want 0");
}

// Data events are the bulk of a stream's frames: the plain ones are taken as they
// stand, and an event of another shape still gets the record reader's exact verdict.
TEST_F(BrainClientTest, StreamDataEventsOfEveryShape) {
  auto b = BrokerClient::connect("qel-bcl.sock", 0);
  ASSERT_TRUE(b);
  auto srv = serve();
  const std::string big(70000, 'q');
  b->stream_next[7] = 0;
  push(srv, "net-stream-data", Json{{"stream_id", 7}, {"seq", 0}, {"data_b64", wire::base64_encode(big)}});
  push(srv, "net-stream-data", Json{{"seq", 1}, {"data_b64", "aGk="}, {"stream_id", 7}});  // any key order
  push(srv, "net-stream-data", Json{{"stream_id", 7}, {"seq", 2}, {"data_b64", "aGk="}, {"extra", true}});
  auto first = b->await_reply(std::nullopt);
  ASSERT_TRUE(first) << first.error().text;
  auto& d = std::get<client::InboundStreamData>(*first);
  EXPECT_EQ(d.data, big);
  EXPECT_EQ(d.event.data_b64.text, wire::base64_encode(big));
  auto second = b->await_reply(std::nullopt);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(std::get<client::InboundStreamData>(*second).event.seq, 1u);
  EXPECT_EQ(std::get<client::InboundStreamData>(*second).data, "hi");
  auto third = b->await_reply(std::nullopt);
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_EQ(std::get<client::InboundStreamData>(*third).data, "hi");

  struct Bad {
    Json payload;
    std::string error;
  };
  const Bad bad[] = {
      {Json{{"stream_id", 7}, {"seq", "3"}, {"data_b64", "aGk="}}, "invalid type: string \"3\", expected u64"},
      {Json{{"stream_id", -7}, {"seq", 3}, {"data_b64", "aGk="}}, "invalid value: integer `-7`, expected u64"},
      {Json{{"stream_id", 7}, {"seq", 3}, {"data_b64", 5}}, "invalid type: integer `5`, expected a string"},
      {Json{{"stream_id", 7}, {"data_b64", "aGk="}, {"sequence", 3}}, "missing field `seq`"},
      {Json{{"stream_id", 7}, {"seq", 3}, {"data_b64", "aGk"}}, "Invalid input length."},
  };
  for (const auto& c : bad) {
    push(srv, "net-stream-data", c.payload);
    auto r = b->await_reply(std::nullopt);
    ASSERT_FALSE(r) << c.payload.dump();
    EXPECT_EQ(r.error().kind, platform::IoKind::InvalidData);
    EXPECT_EQ(r.error().text, c.error) << c.payload.dump();
  }
}

TEST(PumpTrace, OnlyExactlyOne) {
  for (auto [v, disabled] : std::vector<std::pair<const char*, bool>>{{"1", false}, {"true", true}, {"01", true}, {"1 ", true}}) {
    ::setenv("QEL_PUMP_TRACE", v, 1);
    EXPECT_EQ(pump::trace_disabled(), disabled) << v;
  }
  ::unsetenv("QEL_PUMP_TRACE");
  EXPECT_TRUE(client::pump::trace_disabled());
}

}  // namespace
