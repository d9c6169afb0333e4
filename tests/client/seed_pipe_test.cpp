#include "client/seed_pipe.hpp"
#include "platform/result.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/ipc.hpp"
#include "platform/threads.hpp"
#include "support/temp_home.hpp"

namespace qel::client::seedmap {
namespace {

using namespace std::chrono_literals;
using wire::Envelope;

// A seed pipe server on a private runtime directory, on its own thread.
class SeedPipe : public ::testing::Test {
 protected:
  SeedPipe() : env_({"XDG_RUNTIME_DIR"}) {
    env_.set("XDG_RUNTIME_DIR", dir_.string());
  }
  ~SeedPipe() override {
    if (listener_) listener_->shutdown();
    if (server_.joinable()) server_.join();
    stand_ins_.stop();
    stand_ins_.join();
  }

  void start(ServeHandler handler = {}) {
    auto bound = bind_server(name_);
    ASSERT_TRUE(bound) << bound.error().text;
    listener_ = std::make_shared<platform::LocalListener>(std::move(*bound));
    auto promise = std::make_shared<std::promise<qel::Result<void, IoError>>>();
    served_ = promise->get_future();
    server_ = std::thread([promise, l = listener_, map = map_, handler = std::move(handler)]() mutable {
      promise->set_value(serve(*l, map, std::move(handler)));
    });
  }

  // Another server on the pipe: `on_conn` runs for each connection on a thread of the
  // test's crew, which cuts the streams as the test ends.
  void stand_in(std::function<void(const platform::LocalStream&)> on_conn) {
    auto bound = ipc::bind_local_listener(name_);
    ASSERT_TRUE(bound);
    auto l = std::make_shared<platform::LocalListener>(std::move(*bound));
    ASSERT_TRUE(stand_ins_.start("", [this, l, on_conn](std::stop_token stop) {
      std::stop_callback end(stop, [l] { l->shutdown(); });
      for (;;) {
        auto c = l->accept();
        if (!c) return;
        (void)stand_ins_.start("", [c = std::move(*c), on_conn](std::stop_token st) {
          std::stop_callback cut(st, [c] { c.shutdown_both(); });
          on_conn(c);
        });
      }
    }));
  }

  std::string name_ = "qel-daemon-seed-test.sock";
  std::shared_ptr<SeedMap> map_ = std::make_shared<SeedMap>();
  std::future<qel::Result<void, IoError>> served_;
  qel::test::EnvGuard env_;
  qel::test::TempDir tmp_{"qel-seed"};
  std::filesystem::path dir_ = tmp_.path();
  std::shared_ptr<platform::LocalListener> listener_;
  std::thread server_;
  platform::threads::Crew stand_ins_;
};

TEST_F(SeedPipe, PingSeedsAndUnknownKinds) {
  start();
  ASSERT_TRUE(ping(name_));
  ASSERT_TRUE(put_seed(name_, Seed{4242, "s1", {}, "1"}));
  ASSERT_TRUE(put_seed(name_, Seed{4242, "s2", "/w", "2"}));
  auto taken = take_seed(name_, 4242);
  ASSERT_TRUE(taken);
  ASSERT_TRUE(*taken);
  EXPECT_EQ((*taken)->session_id, "s2");
  auto again = take_seed(name_, 4242);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // One connection: an unknown kind gets no answer, the next ping still does.
  auto s = ipc::dial_local_server(name_);
  ASSERT_TRUE(s);
  ASSERT_TRUE(ipc::write_envelope(*s, Envelope::make("nonsense")));
  ASSERT_TRUE(ipc::write_envelope(*s, Envelope::make("ping")));
  auto answer = ipc::read_envelope(*s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, "pong");
  // A serve request without a serve host is refused, not dropped.
  ASSERT_TRUE(ipc::write_envelope(*s, Envelope::make("serve_request")));
  answer = ipc::read_envelope(*s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, "serve_result");
  EXPECT_EQ(answer->payload.get().at("outcome"), "refused");
  // A malformed take ends that connection only.
  ASSERT_TRUE(ipc::write_envelope(*s, Envelope::make("seed_take", proto::json::JsonValue(nlohmann::ordered_json("x")))));
  EXPECT_FALSE(ipc::read_envelope(*s));
  EXPECT_TRUE(ping(name_));
}

// Connections still open when the server stops are cut, and their threads are gone by
// the time it returns.
TEST_F(SeedPipe, TheServerEndsWithItsConnections) {
  auto held = std::make_shared<int>(0);
  start([held](const proto::json::JsonValue&) { return serve_unavailable(); });
  auto idle = ipc::dial_local_server(name_);
  ASSERT_TRUE(idle);
  ASSERT_TRUE(ipc::write_envelope(*idle, Envelope::make("ping")));
  ASSERT_TRUE(ipc::read_envelope(*idle));  // its thread is serving it

  ASSERT_TRUE(stop_barrier(name_));
  server_.join();
  ASSERT_TRUE(served_.get());
  // Every connection's thread held a copy of the handler.
  ASSERT_EQ(held.use_count(), 1);
  EXPECT_FALSE(ipc::read_envelope(*idle));
}

TEST_F(SeedPipe, StopBarrierEndsTheServer) {
  start();
  ASSERT_TRUE(stop_barrier(name_));
  ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(served_.get());
  EXPECT_FALSE(ping(name_));
  // No daemon: the dial's own error, not the connect bound running out.
  auto none = stop_barrier(name_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(platform::IoKind::NotFound)) << none.error().text;
  EXPECT_NE(none.error().text, connect_bound_text);
}

// A server that acknowledges the stop but keeps answering pings: the barrier probes
// again and again, and fails once the probing window has passed.
TEST_F(SeedPipe, ADaemonThatKeepsAnsweringFailsTheBarrier) {
  // Pongs to the first `answering` pings after the stop; later pings find the
  // connection cut, as when the daemon has gone.
  struct Case {
    int answering;
    StopBarrierBounds bounds;
    bool passes;
  };
  const Case cases[] = {
      {1 << 30, {.step = 2s, .probing = 300ms}, false},
      {3, {.step = 30s, .probing = 60s}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answering);
    name_ = "qel-daemon-seed-test-" + std::to_string(c.answering) + ".sock";  // a stand-in of its own
    auto pongs = std::make_shared<std::atomic<int>>(0);
    stand_in([pongs, answering = c.answering](const platform::LocalStream& conn) {
      if (!ipc::expect_hello(conn, wire::Role::Brain)) return;
      for (;;) {
        auto e = ipc::read_envelope(conn);
        if (!e) return;
        if (e->kind != "stop" && pongs->fetch_add(1) >= answering) return;
        (void)ipc::write_envelope(conn, Envelope::make(e->kind == "stop" ? "stopping" : "pong"));
      }
    });
    auto r = stop_barrier(name_, c.bounds);
    EXPECT_EQ(r.has_value(), c.passes);
    if (c.passes) {
      EXPECT_EQ(pongs->load(), c.answering + 1) << "it probed until a ping went unanswered";
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(platform::IoKind::TimedOut));
      EXPECT_EQ(r.error().text, kept_answering_text);
      EXPECT_GE(pongs->load(), 1);
    }
  }
}

TEST_F(SeedPipe, BoundedPingGivesUpOnASilentHolder) {
  // Held and never answered: read until the asker gives up.
  stand_in([](const platform::LocalStream& c) {
    std::uint8_t buf[256];
    for (auto n = c.read_some(buf); n && *n > 0; n = c.read_some(buf)) {
    }
  });
  // An unbounded ping would wait as long as the holder does (until the test ends).
  auto asked = std::async(std::launch::async, [this] { return ping_within(name_, 250ms); });
  if (asked.wait_for(60s) != std::future_status::ready) {
    stand_ins_.stop();  // cuts the holder, so the ping ends
    FAIL() << "the ping waited on past its bound";
  }
  auto r = asked.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(platform::IoKind::TimedOut)) << r.error().text;
}

TEST(SeedPipeClient, PingWantsPong) {
  qel::test::EnvGuard env({"XDG_RUNTIME_DIR"});
  qel::test::TempDir tmp("qel-seed");
  std::filesystem::path dir = tmp.path();
  env.set("XDG_RUNTIME_DIR", dir.string());
  auto listener = ipc::bind_local_listener("qel-daemon-seed-pong.sock");
  ASSERT_TRUE(listener);
  std::thread server([l = std::make_shared<platform::LocalListener>(std::move(*listener))] {
    auto c = l->accept();
    if (!c || !ipc::expect_hello(*c, wire::Role::Brain) || !ipc::read_envelope(*c)) return;
    (void)ipc::write_envelope(*c, Envelope::make("pang"));
  });
  auto r = ping("qel-daemon-seed-pong.sock");
  server.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "expected pong");
}

}  // namespace
}  // namespace qel::client::seedmap
