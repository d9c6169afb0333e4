// A peer asks B whether an endpoint is listening: a hosted session answers busy, or
// listening once its agent is idle; an endpoint with no session and no listener is
// offline; a peer the endpoint's MSG rules refuse gets no answer at all.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e/mesh/pump_nodes.hpp"
#include "wire/mesh/peer_records.hpp"

namespace {

using namespace std::chrono_literals;
using qel::client::BrokerClient;

class RemotePresence : public qel::e2e::TwoNodes {
 protected:
  // The reply lines B wrote to one presence question from A, read to the stream's end.
  std::optional<std::vector<std::string>> ask(const std::string& target) {
    auto c = BrokerClient::cold_start_pump(a_.broker_name(), qel::platform::clock::now_ms(), 10s, true);
    if (!c) return std::nullopt;
    auto addr = qel::proto::json::JsonValue(
        nlohmann::ordered_json{{"id", b_.id}, {"addrs", nlohmann::ordered_json::array()}});
    auto d = qel::client::net_dial(*c, addr, 0, std::nullopt);
    if (!d) return std::nullopt;
    auto s = qel::client::net_stream_open(*c, d->conn_id, 0, std::nullopt, qel::wire::msg::StreamLifetime::Durable);
    if (!s) return std::nullopt;
    qel::wire::PresenceRecord q;
    q.id = "p1";
    q.asker = "alpha";
    q.target = target;
    q.asker_node_claimed = b_.id;  // a claim, never believed
    if (!qel::client::net_stream_send(*c, s->stream_id, q.to_json() + "\n", 0, std::nullopt, true)) return std::nullopt;
    if (!qel::client::net_stream_subscribe(*c, s->stream_id, 0)) return std::nullopt;
    std::vector<std::string> replies;
    qel::wire::ndjson::PresenceReplyDecoder lines;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto in = c->await_reply(deadline);
      if (!in) return std::nullopt;
      if (auto* data = std::get_if<qel::client::InboundStreamData>(&*in); data && data->event.stream_id == s->stream_id)
        for (auto& r : lines.decode(data->data)) replies.push_back(r.presence);
      if (auto* e = std::get_if<qel::wire::msg::NetStreamEof>(&*in); e && e->stream_id == s->stream_id) return replies;
    }
  }
};

TEST_F(RemotePresence, HostedIdleOfflineAndRefused) {
  ASSERT_NO_FATAL_FAILURE(pair_up());
  ASSERT_EQ(qel_on(b_, {"endpoint", "create", "beta"}).code, 0);
  auto started = qel_on(b_, {"endpoint", "start", "beta"});
  ASSERT_EQ(started.code, 0) << started.err;
  ASSERT_EQ(qel_on(b_, {"endpoint", "create", "gamma"}).code, 0);

  auto busy = ask("beta");
  ASSERT_TRUE(busy) << b_.log();
  EXPECT_EQ(*busy, std::vector<std::string>{"busy"});
  std::ofstream(b_.endpoint_dir("beta") / ".idle");
  EXPECT_EQ(ask("beta").value_or(std::vector<std::string>{}), std::vector<std::string>{"listening"});
  EXPECT_EQ(ask("gamma").value_or(std::vector<std::string>{}), std::vector<std::string>{"offline"});

  ASSERT_NO_FATAL_FAILURE(deny_on(b_, "beta", a_, {"MSG"}));
  auto refused = ask("beta");
  ASSERT_TRUE(refused) << b_.log();
  EXPECT_TRUE(refused->empty());
}

// B stopped: A's listings follow what A's pump knows of B, within a few seconds, not
// the rows B last advertised; `--nodes` never calls B online while its peer fails.
TEST_F(RemotePresence, AStoppedNodeLeavesTheListings) {
  ASSERT_NO_FATAL_FAILURE(host_on_b("beta"));
  auto beta_listed = [&] {
    auto r = qel_on(a_, {"endpoint", "list"});
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      if (line.find(" beta ") != std::string::npos && line.find("OFFLINE") == std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(beta_listed()) << qel_on(a_, {"endpoint", "list"}).out;
  b_.stop();
  EXPECT_TRUE(qel::e2e::eventually([&] { return !beta_listed(); }, 20s, 250ms)) << qel_on(a_, {"endpoint", "list"}).out;
  const auto nodes = qel_on(a_, {"subnet", "status", "--nodes"});
  std::istringstream in(nodes.out);
  bool seen = false;
  for (std::string line; std::getline(in, line);)
    // Both share a machine label here, so each is named with its short id.
    if (line.find("(" + b_.id.substr(0, 8)) != std::string::npos) {
      seen = true;
      EXPECT_NE(line.find(" offline "), std::string::npos) << nodes.out;
    }
  EXPECT_TRUE(seen) << nodes.out << nodes.err;
}

}  // namespace
