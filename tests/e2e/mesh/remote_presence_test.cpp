// A peer asks B whether an endpoint is listening: a hosted session answers busy, or
// listening once its agent is idle; an endpoint with no session and no listener is
// offline; a peer the endpoint's MSG rules refuse gets no answer at all.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e/mesh/pump_nodes.hpp"
#include "platform/clock.hpp"
#include "store/trust/roster.hpp"
#include "support/env.hpp"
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

// The line of `list` that names `endpoint`, after the header of `node`'s group; empty
// when it is not there.
std::string row_under(const std::string& list, const std::string& node, const std::string& endpoint) {
  const auto header = list.find("(" + node.substr(0, 8) + "\u2026)");
  if (header == std::string::npos) return {};
  std::istringstream in(list.substr(header));
  for (std::string line; std::getline(in, line);)
    if (line.find(" " + endpoint + " ") != std::string::npos) return line;
  return {};
}

// The line of `subnet status --nodes` that names `node`.
std::string node_row(const std::string& nodes, const std::string& node) {
  std::istringstream in(nodes);
  for (std::string line; std::getline(in, line);)
    if (line.find("(" + node.substr(0, 8)) != std::string::npos) return line;
  return {};
}

// A node that stopped in order keeps its endpoints under its own name, offline; one
// A has sent to is not taken for a stranger to be asked about, so no listing waits on B.
TEST_F(RemotePresence, AStoppedNodesEndpointsStayUnderItOffline) {
  ASSERT_NO_FATAL_FAILURE(host_on_b("beta"));
  {
    qel::test::EnvGuard home;
    home.set("QEL_HOME", a_.home.string());
    qel::store::contacts::record_contact(qel::store::ContactDirection::Outbound, "beta", b_.id,
                                         qel::platform::clock::now_ms());
  }
  b_.stop();
  qel::e2e::Ran list;
  EXPECT_TRUE(qel::e2e::eventually([&] {
    list = qel_on(a_, {"endpoint", "list"});
    return row_under(list.out, b_.id, "beta").find("OFFLINE") != std::string::npos;
  }, 30s, 250ms)) << list.out << list.err;
  EXPECT_EQ(list.out.find("not listed in a shared subnet"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("UNLISTED"), std::string::npos) << list.out;
  EXPECT_EQ(list.err.find("Asking "), std::string::npos) << list.err;

  auto json = qel_on(a_, {"endpoint", "list", "--json"});
  auto doc = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << json.out;
  EXPECT_TRUE(doc["unlisted"].empty()) << json.out;
}

// Under an operator stop this node reaches nobody: it does not call itself online, and
// the peer's endpoints are not shown as reachable from here.
TEST_F(RemotePresence, UnderAnOperatorStopNothingHereIsShownReachable) {
  ASSERT_NO_FATAL_FAILURE(host_on_b("beta"));
  const auto before = qel_on(a_, {"endpoint", "list"});
  const auto shown = row_under(before.out, b_.id, "beta");
  ASSERT_TRUE(!shown.empty() && shown.find("OFFLINE") == std::string::npos) << before.out;
  a_.stop();

  const auto nodes = qel_on(a_, {"subnet", "status", "--nodes"});
  const auto self = node_row(nodes.out, a_.id);
  EXPECT_NE(self.find(" offline "), std::string::npos) << nodes.out << nodes.err;

  const auto list = qel_on(a_, {"endpoint", "list"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_NE(row_under(list.out, b_.id, "beta").find("OFFLINE"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("This node's daemon was stopped by its operator, so nothing here can reach the other nodes"),
            std::string::npos)
      << list.out;
  EXPECT_EQ(list.err.find("Asking "), std::string::npos) << list.err;
}

}  // namespace
