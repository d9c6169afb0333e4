#include "client/seed_pipe.hpp"
#include "platform/result.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/ipc.hpp"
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
  }

  void start() {
    auto promise = std::make_shared<std::promise<qel::Result<void, IoError>>>();
    served_ = promise->get_future();
    std::thread([promise, map = map_, name = name_] { promise->set_value(run_server(name, map)); }).detach();
    for (int i = 0; i < 200 && !ping(name_); ++i) std::this_thread::sleep_for(10ms);
  }

  std::string name_ = "qel-daemon-seed-test.sock";
  std::shared_ptr<SeedMap> map_ = std::make_shared<SeedMap>();
  std::future<qel::Result<void, IoError>> served_;
  qel::test::EnvGuard env_;
  qel::test::TempDir tmp_{"qel-seed"};
  std::filesystem::path dir_ = tmp_.path();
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

TEST_F(SeedPipe, StopBarrierEndsTheServer) {
  start();
  ASSERT_TRUE(stop_barrier(name_));
  ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(served_.get());
  EXPECT_FALSE(ping(name_));
  // No daemon: the dial error comes back at once.
  auto t0 = std::chrono::steady_clock::now();
  auto none = stop_barrier(name_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(platform::IoKind::NotFound)) << none.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

// A server that acknowledges the stop but keeps answering pings.
TEST_F(SeedPipe, ADaemonThatKeepsAnsweringFailsTheBarrier) {
  auto listener = ipc::bind_local_listener(name_);
  ASSERT_TRUE(listener);
  std::thread([l = std::make_shared<platform::LocalListener>(std::move(*listener))] {
    for (;;) {
      auto c = l->accept();
      if (!c) return;
      std::thread([c = std::move(*c)] {
        if (!ipc::expect_hello(c, wire::Role::Brain)) return;
        for (;;) {
          auto e = ipc::read_envelope(c);
          if (!e) return;
          (void)ipc::write_envelope(c, Envelope::make(e->kind == "stop" ? "stopping" : "pong"));
        }
      }).detach();
    }
  }).detach();
  auto t0 = std::chrono::steady_clock::now();
  auto r = stop_barrier(name_);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kept_answering_text);
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 9s);
}

TEST_F(SeedPipe, BoundedPingGivesUpOnASilentHolder) {
  auto listener = ipc::bind_local_listener(name_);
  ASSERT_TRUE(listener);
  auto held = std::make_shared<std::vector<platform::LocalStream>>();
  std::thread([l = std::make_shared<platform::LocalListener>(std::move(*listener)), held] {
    for (int i = 0; i < 4; ++i) {
      auto c = l->accept();
      if (!c) return;
      held->push_back(std::move(*c));  // never answered
    }
  }).detach();
  auto t0 = std::chrono::steady_clock::now();
  auto r = ping_within(name_, 250ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(platform::IoKind::TimedOut)) << r.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(SeedPipeClient, PingWantsPong) {
  qel::test::EnvGuard env({"XDG_RUNTIME_DIR"});
  qel::test::TempDir tmp("qel-seed");
  std::filesystem::path dir = tmp.path();
  env.set("XDG_RUNTIME_DIR", dir.string());
  auto listener = ipc::bind_local_listener("qel-daemon-seed-pong.sock");
  ASSERT_TRUE(listener);
  std::thread([l = std::make_shared<platform::LocalListener>(std::move(*listener))] {
    auto c = l->accept();
    if (!c || !ipc::expect_hello(*c, wire::Role::Brain) || !ipc::read_envelope(*c)) return;
    (void)ipc::write_envelope(*c, Envelope::make("pang"));
  }).detach();
  auto r = ping("qel-daemon-seed-pong.sock");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "expected pong");
}

}  // namespace
}  // namespace qel::client::seedmap
