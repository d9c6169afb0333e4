// A user message across the mesh keeps its type only when B's registry shows the
// sending endpoint as a gateway on the node that really sent it; B learns the rows from
// a snapshot written by hand before it starts, as A learns B's in the other tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "brain/ops/message_send.hpp"
#include "e2e/mesh/mesh_daemons.hpp"
#include "proto/event.hpp"
#include "store/db/spool.hpp"
#include "wire/files/roster_snapshot.hpp"

namespace {
namespace cross_node_gateway_test {

namespace fs = std::filesystem;
namespace ev = qel::proto::event;
using namespace std::chrono_literals;
using qel::brain::ops::SendResult;
using qel::e2e::eventually;
using qel::e2e::MeshPair;

// The row does not hold the endpoint's id: the caller files it in by_id under that id, and the
// pair says that this endpoint is a gateway on `node`.
qel::wire::Instance gateway_row(const std::string& node) {
  qel::wire::Instance r;
  r.node = node;
  r.epoch = 1;
  r.endpoint_type = "gateway";
  return r;
}

// Calls send_message_remote directly, so the sender id and the envelope are free text and neither
// "gw" nor "relay" has to be bound on A. Both sends use one connection from A, which leaves the
// node in the registry row as the difference that decides the type.
TEST(CrossNodeGateway, AUserMessageFromAGatewayOfTheSenderNodeKeepsItsTypeAndOneFromAnotherNodesDoesNot) {
  MeshPair n;
  ASSERT_TRUE(n.a.home.has_parent_path());
  // "gw" is a gateway on A; "relay" is one too, but on a node that sends nothing here.
  qel::wire::RosterSnapshot snap;
  snap.by_id["gw"].push_back(gateway_row(n.a.id));
  // Sixty-four c's have the form of a node id but match neither A nor B, so this row proves
  // "relay" a gateway somewhere other than the node the message comes from.
  snap.by_id["relay"].push_back(gateway_row(std::string(64, 'c')));
  // An ofstream creates no directories and its failure is not checked here, so without this line B
  // would start with no rows and the gateway case would fail far from its cause.
  fs::create_directories(n.b.home / "identity" / "registry");
  std::ofstream(n.b.home / "identity" / "registry" / "ops.json") << qel::wire::write_roster_snapshot(snap);
  std::string why;
  ASSERT_TRUE(n.start(&why)) << why;
  n.perch_on_b("delta");
  n.perch_on_b("omega");
  auto d = n.dial_b_from_a(10s, &why);
  ASSERT_TRUE(d) << why;
  qel::brain::ops::Peer peer{d->conn_id, n.b.id};

  // The envelope names "ann" while the sending endpoint is "gw" or "relay", so the checks can tell
  // the author inside the message from the sender recorded on the spool row.
  const std::string body = R"(<EVENT type="user-msg" from="ann">look at this</EVENT>)";
  // Sends one message and returns the body B stored. It expects exactly one row in the spool, so
  // each target can be used once per test. A lambda that returns a value cannot use ASSERT, so a
  // failure is recorded and an empty string comes back.
  auto spooled_on_b = [&](const std::string& target, const std::string& from) -> std::string {
    auto r = qel::brain::ops::send_message_remote(d->conn, peer,
                                                  qel::wire::WanMessage{target, from, body, "op-" + target,
                                                                        std::nullopt, std::nullopt});
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    if (!r) return {};
    // A perch has nothing listening, so the message must end up in the spool rather than be
    // delivered live.
    EXPECT_EQ(r->result, SendResult::Spooled) << r->outcome << "\n" << n.b.log();
    auto rows = qel::store::spool::list_undelivered(n.b.endpoint_dir(target));
    EXPECT_TRUE(rows && rows->size() == 1u) << n.b.log();
    if (!rows || rows->size() != 1u) return {};
    EXPECT_TRUE(rows->at(0).from_id.starts_with(from + "@")) << rows->at(0).from_id;
    return rows->at(0).body;
  };
  // Polls, since B may write its line after the sender already has its answer.
  auto logged = [&](const std::string& line) {
    return eventually([&] { return n.b.log().find(line) != std::string::npos; }, 20s);
  };

  EXPECT_EQ(spooled_on_b("delta", "gw"), body);
  // This reason comes from looking at the words themselves ("look at this" holds no path), so B
  // did treat the message as the user's; the omega case below is declined earlier, on its type.
  EXPECT_TRUE(logged("HELPER_SERVE_FOR: target=delta outcome=declined reason=the user's words quoted no absolute path"))
      << n.b.log();

  // Restamping changes the envelope, so it is parsed rather than compared whole: the type becomes
  // msg while author and text survive.
  auto plain = ev::parse_event(spooled_on_b("omega", "relay"));
  ASSERT_TRUE(plain) << n.b.log();
  EXPECT_EQ(plain->type, std::optional<std::string>("msg"));
  EXPECT_EQ(ev::from_attr(*plain), std::optional<std::string_view>("ann"));
  EXPECT_EQ(plain->body, "look at this");
  EXPECT_TRUE(logged("HELPER_SERVE_FOR: target=omega outcome=declined reason=envelope type is msg, not a user-msg"))
      << n.b.log();
}

// `qel send --user-msg` from an endpoint bound as a gateway on A: A sends a user message,
// and B, whose registry shows that endpoint as a gateway of A, keeps its type and reads the
// user's words for the helper; an agent's endpoint on A has its message restamped.
TEST(CrossNodeGateway, AGatewaysUserMessageSentWithQelSendArrivesAsOneAndAnAgentsIsRestamped) {
  MeshPair n;
  ASSERT_TRUE(n.a.home.has_parent_path());
  qel::wire::RosterSnapshot snap;
  // "bot" gets no row, so nothing in B's snapshot vouches for it.
  snap.by_id["gw"].push_back(gateway_row(n.a.id));
  fs::create_directories(n.b.home / "identity" / "registry");
  std::ofstream(n.b.home / "identity" / "registry" / "ops.json") << qel::wire::write_roster_snapshot(snap);
  n.know_on_a({"delta", "omega"}, "nodeB");
  std::string why;
  ASSERT_TRUE(n.start(&why)) << why;
  n.perch_on_b("delta");
  n.perch_on_b("omega");

  // on_a sets QEL_AGENT_ID itself to choose the sender, so that name is taken off the list of
  // session variables passed beside the environment.
  auto without_session = qel::e2e::session_vars();
  std::erase(without_session, std::string("QEL_AGENT_ID"));
  auto on_a = [&](std::vector<std::string> args, const std::string& as, const std::string& text) {
    auto env = n.a.env();
    env["QEL_AGENT_ID"] = as;
    return qel::e2e::run_child(qel::e2e::qel_options(std::move(args), env, without_session), {text, true, true},
                               60s);
  };
  // Both are bound the same way, with sessions "s-gw" and "s-bot", so on A they differ in kind and
  // not in whether they are bound.
  for (auto [id, kind] : {std::pair{"gw", "gateway"}, std::pair{"bot", "live_agent"}}) {
    auto bound = on_a({"api", "bind", id, "--type", kind, "--session-id", std::string("s-") + id}, id, "");
    ASSERT_EQ(bound.code, 0) << bound.out << bound.err;
  }
  // Used for both senders: absent for the gateway, present for the agent. If the wording changed,
  // the second check would fail instead of the first passing for nothing.
  const std::string restamp = "sender is not a user-backed origin — delivered as plain msg";
  auto spooled_on_b = [&](const std::string& target) -> std::optional<ev::ParsedEvent> {
    auto rows = qel::store::spool::list_undelivered(n.b.endpoint_dir(target));
    EXPECT_TRUE(rows && rows->size() == 1u) << n.b.log();
    if (!rows || rows->size() != 1u) return std::nullopt;
    return ev::parse_event(rows->at(0).body);
  };
  auto logged = [&](const std::string& line) {
    return eventually([&] { return n.b.log().find(line) != std::string::npos; }, 20s);
  };

  auto from_gateway = on_a({"send", "delta@nodeB", "--user-msg"}, "gw", "look at this\n");
  EXPECT_EQ(from_gateway.code, 0) << from_gateway.out << from_gateway.err << "\nB:\n" << n.b.log();
  EXPECT_EQ((from_gateway.out + from_gateway.err).find(restamp), std::string::npos) << from_gateway.err;
  EXPECT_NE(from_gateway.err.find("SENT(WAN):delta@nodeB (spooled)"), std::string::npos)
      << from_gateway.err;
  auto kept = spooled_on_b("delta");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->type, std::optional<std::string>("user-msg"));
  // No envelope is given to the command, so the author is the sending endpoint, unlike "ann" in
  // the test above.
  EXPECT_EQ(ev::from_attr(*kept), std::optional<std::string_view>("gw"));
  // The newline that ended the standard input is not part of the body.
  EXPECT_EQ(kept->body, "look at this");
  EXPECT_TRUE(logged("HELPER_SERVE_FOR: target=delta outcome=declined reason=the user's words quoted no absolute path"))
      << n.b.log();

  auto from_agent = on_a({"send", "omega@nodeB", "--user-msg"}, "bot", "look at this\n");
  // A restamp is a notice and not a refusal: the command still exits with 0 and the message still
  // arrives.
  EXPECT_EQ(from_agent.code, 0) << from_agent.err << "\nB:\n" << n.b.log();
  EXPECT_NE((from_agent.out + from_agent.err).find("USER_MSG_RESTAMP:omega@nodeB: " + restamp), std::string::npos)
      << from_agent.err;
  auto plain = spooled_on_b("omega");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->type, std::optional<std::string>("msg"));
  EXPECT_TRUE(logged("HELPER_SERVE_FOR: target=omega outcome=declined reason=envelope type is msg, not a user-msg"))
      << n.b.log();
}

}  // namespace cross_node_gateway_test
}  // namespace
