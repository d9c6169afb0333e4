// One real daemon whose brain serves the streams that the node opens to itself through
// its loopback row; the test holds a pump-mode connection dialled to that row.
#pragma once

#include <gtest/gtest.h>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/pipe_names.hpp"
#include "e2e/e2e_home.hpp"
#include "platform/clock.hpp"

namespace qel::test {

using namespace std::chrono_literals;
using qel::client::BrokerClient;
using qel::e2e::eventually;
namespace msg = qel::wire::msg;

class LoopbackNode : public ::testing::Test {
 public:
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
    auto b = BrokerClient::cold_start_pump(qel::client::broker_socket_name(), qel::platform::clock::now_ms(), 10s, true);
    ASSERT_TRUE(b) << b.error().text;
    conn_.emplace(std::move(*b));
    auto d = qel::client::net_dial_loopback(*conn_);
    ASSERT_TRUE(d) << d.error().text;
    loop_ = d->conn_id;
  }
  void TearDown() override {
    conn_.reset();
    t_.sweep();
    qel::e2e::kill_and_reap(proc_);
  }
  // Another pump-mode connection, with its own operation timeout, dialled to the row.
  std::optional<BrokerClient> pump(std::chrono::seconds op_timeout) {
    auto b = BrokerClient::cold_start_pump(qel::client::broker_socket_name(), qel::platform::clock::now_ms(), op_timeout, true);
    if (!b) return std::nullopt;
    if (!qel::client::net_dial_loopback(*b)) return std::nullopt;
    return std::move(*b);
  }
  std::string log() const { return qel::e2e::slurp(t_.home / "logs" / "daemon.stderr.log"); }

  // Opens a stream to this node and writes `parts` as separate sends, the last with finish.
  std::uint64_t open_and_send(const std::vector<std::string>& parts) {
    auto s = qel::client::net_stream_open(*conn_, loop_, 0, std::nullopt, msg::StreamLifetime::Durable);
    EXPECT_TRUE(s) << s.error().text;
    if (!s) return 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      auto r = qel::client::net_stream_send(*conn_, s->stream_id, parts[i], 0, std::nullopt, i + 1 == parts.size());
      EXPECT_TRUE(r) << r.error().text;
    }
    return s->stream_id;
  }

  // Everything the peer side wrote back on `stream` until its end (or 20 s).
  std::string replies(std::uint64_t stream) {
    std::string got;
    EXPECT_TRUE(qel::client::net_stream_subscribe(*conn_, stream, 0));
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto in = conn_->await_reply(deadline);
      if (!in) break;
      if (auto* d = std::get_if<qel::client::InboundStreamData>(&*in); d && d->event.stream_id == stream) got += d->data;
      if (auto* e = std::get_if<msg::NetStreamEof>(&*in); e && e->stream_id == stream) break;
    }
    return got;
  }

  qel::e2e::TempHome t_{"qel-brain-loop"};
  std::optional<qel::platform::ChildProcess> proc_;
  std::optional<BrokerClient> conn_;
  std::uint64_t loop_ = 0;
};

}  // namespace qel::test
