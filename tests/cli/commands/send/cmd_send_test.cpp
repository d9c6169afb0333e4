#include "cli/commands/send/cmd_send.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli/route/driver.hpp"
#include "net/host/errors.hpp"

namespace qel::cli {
namespace {

TEST(CrossNodeVerdict, NamesTheAnsweringNodeOnce) {
  const std::string id = "57360f78c5a3d1e0";
  struct Case {
    std::string target;
    std::string node;
    std::string address;
  } cases[] = {
      {"beta", id, "beta@" + id},
      {"beta@nodeB", id, "beta@" + id},        // a label
      {"beta@57360f78", id, "beta@" + id},     // an id prefix
      {"lab:beta@nodeB", id, "lab:beta@" + id},
      {"lab:beta", id, "lab:beta@" + id},
      {"beta@nodeB", "", "beta@nodeB"},        // no node answered: as typed
  };
  for (const auto& c : cases) EXPECT_EQ(answered_address(c.target, c.node), c.address) << c.target;
}

// What each outcome of a cross-node send says: "accepted" of nothing, "nothing was sent"
// only where nothing went out, and an unanswered message that went out is not confirmed,
// with the check to make before sending it again. Where this node's daemon went away the
// words lead, the link's own error only follows them, and the daemon's state now is said
// with the way on.
TEST(CrossNodeVerdict, SaysWhatBecameOfTheMessage) {
  using K = driver::SendOutcome::Kind;
  const std::string id = "57360f78c5a3d1e0";
  // The answering node by the name the node listing gives it, not by its key.
  const std::string name = "nodeB";
  const std::string late = net::nethost::past_bound("net-dial", std::chrono::seconds(10));
  const std::string busy = net::nethost::no_stream_within("broker QUIC op", std::chrono::seconds(10));
  const std::string unproven =
      "broker QUIC op: the peer answered, but the connection to it was not proven within the 10s bound "
      "(stage=seed-proof-recv) — failing as an ordinary per-peer error";
  const std::string eof = "failed to fill whole buffer";
  const std::string pipe = "Broken pipe (os error 32)";
  const std::string after = "WAN_FAIL:beta@" + name + " — this node's daemon went away after the message was handed to it";
  const std::string before =
      "WAN_FAIL:beta@" + name + " — this node's daemon went away before the message was handed to it";
  struct Case {
    K kind;
    std::string text;
    bool down;                        // the daemon does not answer now
    SendClass cls;
    std::string head;                 // the line begins so
    std::vector<std::string> says;    // and holds each of these
    std::vector<std::string> never;   // and none of these
    bool heard = false;               // Unconfirmed: its connection had lately heard that node
  } cases[] = {
      {K::Sent, "delivered", false, SendClass::Done, "SENT(WAN):beta@" + name, {}, {}},
      {K::Sent, "spooled", false, SendClass::Done, "SENT(WAN):beta@" + name + " (spooled)", {}, {}},
      {K::PeerSilent, "", false, SendClass::Refused, "WAN_PEER_SILENT:beta@" + name + " - ",
       {"went out", "delivery is NOT confirmed", "may still arrive", "before sending it again"},
       {"accepted", "nothing was sent"}},
      {K::LinkLost, eof, true, SendClass::Refused, after,
       {"delivery is not confirmed", "may have reached", "the daemon is not running now: start it with `qel node start`",
        "then check there before sending it again", "(the link to it: " + eof + ")"},
       {"accepted", "nothing was sent", "answers here again"}},
      {K::LinkLost, "Connection reset by peer (os error 104)", false, SendClass::Refused, after,
       {"delivery is not confirmed", "a daemon answers here again now: check there before sending it again"},
       {"accepted", "nothing was sent", "not running"}},
      {K::DaemonLost, pipe, true, SendClass::Refused, before,
       {"nothing was sent", "the daemon is not running now: start it with `qel node start`, then send again",
        "(the link to it: " + pipe + ")"},
       {"not confirmed", "answers here again"}},
      {K::DaemonLost, eof, false, SendClass::Refused, before,
       {"nothing was sent", "a daemon answers here again now: send again"}, {"not confirmed", "not running"}},
      {K::Unconfirmed, "", false, SendClass::Refused, "WAN_UNCONFIRMED:beta@" + name,
       {"not confirmed", "may have reached", "before sending it again"}, {"nothing was sent"}},
      // It went out whole to a node its connection heard: only the answer was late.
      {K::Unconfirmed, "", false, SendClass::Refused, "WAN_UNCONFIRMED:beta@" + name + " — delivery not confirmed (",
       {"that node was heard on its connection", "did not come back in time", "went out whole", "may have reached",
        "before sending it again"},
       {"offline", "old version", "nothing was sent", "did not ack"}, true},
      // That node shut this node out after the message went: it may have taken it first.
      {K::Unconfirmed, "this node was revoked from subnet 'lab'", false, SendClass::Refused,
       "WAN_UNCONFIRMED:beta@" + name,
       {"not confirmed", "went out", "(this node was revoked from subnet 'lab')", "may or may not have taken it",
        "`qel subnet status`"},
       {"nothing was sent", "offline", "old version"}},
      {K::Refused, "", false, SendClass::Refused, "WAN_REFUSED:beta@" + name, {}, {"not confirmed"}},
      // Cut on its way: a receiver keeps nothing of it, so it was not delivered.
      {K::Cut, late + "; the stream was cut before its end", false, SendClass::Refused,
       "WAN_FAIL:beta@" + name + " — this node could not write the whole message to that node and cut it off",
       {"that node keeps nothing of a message cut off", "nothing was delivered and nothing is queued",
        "check that its node is up", "then send again", "(the write: " + late},
       {"not confirmed", "nothing was sent", "may have reached"}},
      {K::Cut, "connection lost; the stream was cut before its end", false,
       SendClass::Refused, "WAN_FAIL:beta@" + name + " — ",
       {"cut it off on its way", "cut off: nothing was delivered and nothing is queued; send again (the write: "},
       {"not confirmed", "nothing was sent", "check that its node is up"}},
      {K::NodeOffline, "nodeB", false, SendClass::Refused, "WAN_FAIL:beta@nodeB — ", {"nothing was sent"},
       {"not confirmed"}},
      {K::Failed, late, false, SendClass::Refused, "WAN_FAIL:beta@nodeB — " + late,
       {"nothing was sent", "check that its node is up"}, {"not confirmed"}},
      // That node answers but gave no stream in time: nothing went, and its node is up.
      {K::Failed, busy, false, SendClass::Refused, "WAN_FAIL:beta@nodeB — " + busy,
       {"it answers", "nothing was sent and nothing is queued", "send again"},
       {"not confirmed", "unresponsive", "check that its node is up"}},
      // Its connection came up but was not proven in time: it answered, so its node is up.
      {K::Failed, unproven, false, SendClass::Refused, "WAN_FAIL:beta@nodeB — " + unproven, {"nothing was sent"},
       {"not confirmed", "unresponsive", "check that its node is up"}},
      {K::Failed, "no dialable address for nodeB", false, SendClass::Refused,
       "WAN_FAIL:beta@nodeB — no dialable address for nodeB (nothing was sent)", {}, {"not confirmed"}},
  };
  for (const auto& c : cases) {
    driver::SendOutcome out;
    out.kind = c.kind;
    out.text = c.text;
    out.daemon_down = c.down;
    out.heard = c.heard;
    out.node = c.kind == K::NodeOffline || c.kind == K::Failed ? "" : id;
    out.node_name = out.node.empty() ? "" : name;
    const auto v = cross_node_verdict("beta@nodeB", out);
    EXPECT_EQ(v.cls, c.cls) << v.line;
    EXPECT_TRUE(v.line.starts_with(c.head)) << v.line;
    for (const auto& w : c.says) EXPECT_NE(v.line.find(w), std::string::npos) << w << " in " << v.line;
    for (const auto& w : c.never) EXPECT_EQ(v.line.find(w), std::string::npos) << w << " in " << v.line;
  }
}

// Where nothing could take the message the words say why and the way on: no daemon to
// look for it through (stopped by its operator, or not reached), or its node pruned here.
TEST(CrossNodeVerdict, SaysWhyNothingCouldTakeTheMessage) {
  using K = driver::SendOutcome::Kind;
  const std::string id = "57360f78c5a3d1e0" + std::string(48, '0');
  const std::string no_pipe = "broker connect: No such file or directory (os error 2)";
  const std::string head = "WAN_FAIL:alpha — no endpoint on this node took the message, and finding alpha on another "
                           "node takes this node's daemon, which ";
  const std::vector<std::string> no_daemon_never{"went away", "handed", "not confirmed", "the link to it"};
  struct Case {
    K kind;
    std::string text;
    bool down, stopped;
    std::string head;
    std::vector<std::string> says;
    std::vector<std::string> never;
  } cases[] = {
      {K::NoDaemon, no_pipe, true, true, head + "was stopped with `qel node stop` (a send does not start it again)",
       {"nothing was sent and nothing is queued; start it with `qel node start`, then send again (" + no_pipe + ")"},
       no_daemon_never},
      {K::NoDaemon, "daemon did not come up", true, false, head + "could not be reached",
       {"nothing was sent and nothing is queued; start it with `qel node start`, then send again (daemon did not "
        "come up)"},
       no_daemon_never},
      {K::NoDaemon, no_pipe, false, false, head + "could not be reached",
       {"nothing was sent and nothing is queued; a daemon answers here now: send again"}, no_daemon_never},
      {K::PrunedHere, "lab", false, false, "WAN_FAIL:alpha — this node pruned the node alpha is on (57360f78",
       {"from subnet lab with `qel subnet prune`", "neither lists that node nor connects to it",
        "nothing was sent and nothing is queued", "To list it here again, leave and re-join the subnet",
        "`qel subnet leave lab`, then `qel subnet join lab` with the code a member shows); then send again"},
       {"offline", "seed-proof", "not a subnet member", "pair through this machine"}},
      {K::PrunedHere, "lab, ops", false, false, "WAN_FAIL:alpha — this node pruned the node alpha is on (",
       {"from subnets lab, ops with", "`qel subnet leave <subnet>`"}, {"offline"}},
  };
  for (const auto& c : cases) {
    driver::SendOutcome out;
    out.kind = c.kind;
    out.text = c.text;
    out.daemon_down = c.down;
    out.stopped_here = c.stopped;
    out.node = c.kind == K::PrunedHere ? id : "";
    const auto v = cross_node_verdict("alpha", out);
    EXPECT_EQ(v.cls, SendClass::Refused) << v.line;
    EXPECT_TRUE(v.line.starts_with(c.head)) << v.line;
    for (const auto& w : c.says) EXPECT_NE(v.line.find(w), std::string::npos) << w << " in " << v.line;
    for (const auto& w : c.never) EXPECT_EQ(v.line.find(w), std::string::npos) << w << " in " << v.line;
  }
}

}  // namespace
}  // namespace qel::cli
