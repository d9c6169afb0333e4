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
  const std::string late = net::nethost::past_bound("net-dial", std::chrono::seconds(10));
  const std::string eof = "failed to fill whole buffer";
  const std::string pipe = "Broken pipe (os error 32)";
  const std::string after = "WAN_FAIL:beta@" + id + " — this node's daemon went away after the message was handed to it";
  const std::string before =
      "WAN_FAIL:beta@" + id + " — this node's daemon went away before the message was handed to it";
  struct Case {
    K kind;
    std::string text;
    bool down;                        // the daemon does not answer now
    SendClass cls;
    std::string head;                 // the line begins so
    std::vector<std::string> says;    // and holds each of these
    std::vector<std::string> never;   // and none of these
  } cases[] = {
      {K::Sent, "delivered", false, SendClass::Done, "SENT(WAN):beta@" + id, {}, {}},
      {K::Sent, "spooled", false, SendClass::Done, "SENT(WAN):beta@" + id + " (spooled)", {}, {}},
      {K::PeerSilent, "", false, SendClass::Refused, "WAN_PEER_SILENT:beta@" + id + " - ",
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
      {K::Unconfirmed, "", false, SendClass::Refused, "WAN_UNCONFIRMED:beta@" + id,
       {"not confirmed", "may have reached", "before sending it again"}, {"nothing was sent"}},
      {K::Refused, "", false, SendClass::Refused, "WAN_REFUSED:beta@" + id, {}, {"not confirmed"}},
      {K::NodeOffline, "nodeB", false, SendClass::Refused, "WAN_FAIL:beta@nodeB — ", {"nothing was sent"},
       {"not confirmed"}},
      {K::Failed, late, false, SendClass::Refused, "WAN_FAIL:beta@nodeB — " + late, {"nothing was sent"},
       {"not confirmed"}},
      {K::Failed, "no dialable address for nodeB", false, SendClass::Refused,
       "WAN_FAIL:beta@nodeB — no dialable address for nodeB (nothing was sent)", {}, {"not confirmed"}},
  };
  for (const auto& c : cases) {
    driver::SendOutcome out;
    out.kind = c.kind;
    out.text = c.text;
    out.daemon_down = c.down;
    out.node = c.kind == K::NodeOffline || c.kind == K::Failed ? "" : id;
    const auto v = cross_node_verdict("beta@nodeB", out);
    EXPECT_EQ(v.cls, c.cls) << v.line;
    EXPECT_TRUE(v.line.starts_with(c.head)) << v.line;
    for (const auto& w : c.says) EXPECT_NE(v.line.find(w), std::string::npos) << w << " in " << v.line;
    for (const auto& w : c.never) EXPECT_EQ(v.line.find(w), std::string::npos) << w << " in " << v.line;
  }
}

}  // namespace
}  // namespace qel::cli
