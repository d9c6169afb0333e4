// The driver over this process's own link, against a stand-in broker on the state
// home's broker pipe: what the broker answers is what the member reports.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cli/route/broker_helpers.hpp"
#include "cli/route/driver.hpp"
#include "cli/home.hpp"
#include "client/ipc.hpp"
#include "client/pipe_names.hpp"
#include "wire/codec/codec_util.hpp"
#include "proto/json_codec.hpp"
#include "wire/local/msg_net.hpp"
#include "wire/local/msg_session.hpp"

namespace qel::cli::driver {
namespace {

using testing::TempHome;
using cli::connect_broker;
using cli::find_hosted_session;
using cli::hosted_session_liveness;
using cli::SessionLiveness;

// An empty state home has no broker pipe bound, so the send must end in NoDaemon and not in a
// general failure, while the node id is still available because it needs no broker.
TEST(SystemLink, WithoutADaemonNothingComesUp) {
  TempHome home;
  auto link = system_link();
  auto node = link->own_node_id();
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(node->size(), 64u);
  EXPECT_EQ(*link->own_node_id(), *node);  // minted once, then read
  // The node part is the first 8 digits of this node's own id, so the address names this very node
  // and no peer has to be known.
  auto o = daemon_call_send(*link, "bob@" + node->substr(0, 8), "me", "hi", std::nullopt, std::nullopt);
  EXPECT_EQ(o.kind, SendOutcome::Kind::NoDaemon);
  EXPECT_EQ(o.text, "daemon did not come up");
}

TEST(SystemLink, TheBrokersDialAnswerIsReported) {
  TempHome home;
  // An operator stop holds autostart back, so the stand-in broker below is all there is.
  home.write("daemon-stop.inhibit", "stopped_by_operator_at_epoch_secs=1");
  auto listener = client::ipc::bind_local_listener(client::broker_socket_name());
  // Checked before the thread starts: leaving the test with a joinable std::thread would terminate
  // the whole run.
  ASSERT_TRUE(listener) << listener.error().text;
  std::atomic<int> dials{0};
  std::thread broker([&] {
    // One pass serves one connection. A connection with a wrong hello uses up the pass too, since
    // continue ends the loop.
    for (int i = 0; i < 1; ++i) {  // the client
      auto conn = listener->accept();
      if (!conn) return;
      if (!client::ipc::expect_hello(*conn, wire::Role::Brain)) continue;
      auto req = client::ipc::read_envelope(*conn);
      if (req && req->kind == "net-dial") {
        ++dials;
        (void)client::ipc::write_envelope(*conn, wire::msg::error_event("net-dial: this node runs no network host"));
      }
      (void)client::ipc::read_envelope(*conn);  // until the client hangs up
    }
  });
  auto link = system_link();
  const std::string peer(64, 'e');
  // The one Active row is what turns the bare name bob into the peer's id. It has to be on disk
  // before the send below.
  home.write("identity/registry/s.json",
             "{\"by_id\":{\"bob\":[{\"node\":\"" + peer + "\",\"status\":\"Active\",\"epoch\":1}]}}");
  home.write("identity/peer-addrs.json", "{\"addrs\":[{\"id\":\"" + peer + "\",\"addrs\":[]}]}");
  auto o = daemon_call_send(*link, "bob", "me", "hi", std::nullopt, std::nullopt);
  // Shut down before join, so that a broker thread still waiting in accept can end.
  listener->shutdown();
  broker.join();
  // A broker that answers with an error gives Failed, with its words passed on unchanged. NoDaemon
  // is kept for the case where none comes up.
  EXPECT_EQ(o.kind, SendOutcome::Kind::Failed);
  EXPECT_EQ(o.text, "net-dial: this node runs no network host");
  EXPECT_EQ(dials.load(), 1);
}

// A stand-in broker that dials and opens the stream as told, and records what it got.
struct StreamBroker {
  // Set before the serving thread starts. The dial succeeds either way, so a false probe result
  // can come only from the refused open.
  bool open_fails = false;
  // Every request kind in order of arrival, also those that get no answer. Filled on the broker
  // thread without a lock, so read it only after join.
  std::vector<std::string> kinds;
  // Decoded bytes of the last stream send; it stays empty when none arrived.
  std::string sent;

  // Serves one connection, one request at a time, until the client hangs up.
  void serve(client::ipc::LocalListener& listener) {
    auto conn = listener.accept();
    if (!conn || !client::ipc::expect_hello(*conn, wire::Role::Brain)) return;
    for (;;) {
      auto req = client::ipc::read_envelope(*conn);
      if (!req) return;  // the client hung up
      kinds.push_back(req->kind);
      // The numbers tie the replies together: the 5 given here returns in the opened reply, and
      // that reply's 9 in the end of stream.
      if (req->kind == "net-dial") {
        (void)client::ipc::write_envelope(*conn, wire::msg::net_dialed_event(5, std::string(64, 'e'), std::nullopt,
                                                                            true, proto::json::JsonValue()));
      } else if (req->kind == "net-stream-open") {
        if (open_fails) {
          (void)client::ipc::write_envelope(*conn, wire::msg::error_event("net disabled"));
        } else {
          (void)client::ipc::write_envelope(*conn, wire::envelope_of(wire::msg::NetStreamOpened{9, 5, std::nullopt, true}));
        }
      } else if (req->kind == "net-stream-send") {
        // A send gets no reply of its own. A payload that does not parse leaves the recorded text
        // as it was.
        auto rec = proto::json::from_value<wire::msg::NetStreamSendReq>(req->payload);
        if (rec) sent = rec->data_b64.decode().value_or("");
      } else if (req->kind == "net-status") {
        // Answered in order: the write before it is done.
        (void)client::ipc::write_envelope(*conn, wire::envelope_of(wire::msg::NetStatusReply{}));
      } else if (req->kind == "net-stream-subscribe") {
        // The peer closes the stream without a reply: it was reached all the same.
        (void)client::ipc::write_envelope(*conn, wire::msg::net_stream_eof_event(9, 0));
      }
    }
  }
};

TEST(SystemLink, DialProbeOpensAStreamWithTheCheckLine) {
  for (bool open_fails : {false, true}) {
    TempHome home;
    home.write("daemon-stop.inhibit", "stopped_by_operator_at_epoch_secs=1");
    auto listener = client::ipc::bind_local_listener(client::broker_socket_name());
    ASSERT_TRUE(listener) << listener.error().text;
    StreamBroker stand_in;
    stand_in.open_fails = open_fails;
    std::thread broker([&] { stand_in.serve(*listener); });
    auto link = system_link();
    // With the open granted, the probe must return true although the peer never sends a byte back.
    const bool reached = dial_probe(*link, std::string(64, 'e'), "{\"kind\":\"check\"}\n");
    // The link goes before join: serve returns only when its read fails, so a connection still
    // held here would keep the thread waiting.
    link.reset();
    listener->shutdown();
    broker.join();
    EXPECT_EQ(reached, !open_fails);
    // Makes the two indexed reads below valid. Later requests are recorded as well but their
    // number is left open.
    ASSERT_GE(stand_in.kinds.size(), 2u);
    EXPECT_EQ(stand_in.kinds[0], "net-dial");
    EXPECT_EQ(stand_in.kinds[1], "net-stream-open");
    if (!open_fails) {
      EXPECT_EQ(stand_in.sent, "{\"kind\":\"check\"}\n");
    }
  }
}

// Only id, endpoint and pid vary between sessions; the cases below turn on these three.
wire::msg::SessionInfo session(std::uint64_t id, const char* endpoint, std::optional<std::uint32_t> pid) {
  wire::msg::SessionInfo s;
  s.session_id = id;
  s.endpoint = endpoint;
  s.pid = pid;
  s.adapter = "claude";
  s.spawned_ms_ago = 60000;
  return s;
}

TEST(BrokerHelpers, FindingAndJudgingHostedSessions) {
  TempHome home;
  // Must run before the listener is bound, as it needs a state home without a broker.
  EXPECT_FALSE(connect_broker());  // no broker: the connection error
  EXPECT_TRUE(connect_broker().error().starts_with("broker connect: "));
  auto listener = client::ipc::bind_local_listener(client::broker_socket_name());
  ASSERT_TRUE(listener) << listener.error().text;
  std::thread broker([&] {
    auto conn = listener->accept();
    if (!conn || !client::ipc::expect_hello(*conn, wire::Role::Brain)) return;
    wire::msg::SessionsReply reply;
    // Session 1 differs from "ep" only in case and must be passed over. Session 3 matches but
    // carries the pid of a process taken not to be running, so picking it instead of session 2
    // would change both the id found and the verdict from Live to Dead.
    reply.sessions = {session(1, "Ep", std::nullopt), session(2, "ep", std::nullopt), session(3, "ep", 4194000),
                      session(4, "gone", 4194000)};
    // Answers any number of requests, because the lookup and the liveness checks all share one
    // connection.
    while (auto req = client::ipc::read_envelope(*conn)) {
      if (req->kind == "sessions") {
        (void)client::ipc::write_envelope(*conn, wire::Envelope::make("sessions-reply", wire::write_msg(reply)));
      }
    }
  });
  auto conn = connect_broker();
  ASSERT_TRUE(conn) << conn.error();
  auto found = find_hosted_session(*conn, "ep");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->session_id, 2u);  // the first exact match
  EXPECT_EQ(hosted_session_liveness(*conn, "ep"), SessionLiveness::Live);   // no pid recorded
  EXPECT_EQ(hosted_session_liveness(*conn, "gone"), SessionLiveness::Dead);  // its root has exited
  // A name without any session is Unknown, not Dead: nothing shows that it ever ran.
  EXPECT_EQ(hosted_session_liveness(*conn, "none"), SessionLiveness::Unknown);
  // Assigning an error destroys the held connection. That hang-up ends the broker's loop, so it
  // has to come before join.
  conn = std::unexpected(std::string("closed"));
  listener->shutdown();
  broker.join();
}

}  // namespace
}  // namespace qel::cli::driver
