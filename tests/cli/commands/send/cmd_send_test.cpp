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
// with the check to make before sending it again.
TEST(CrossNodeVerdict, SaysWhatBecameOfTheMessage) {
  using K = driver::SendOutcome::Kind;
  const std::string id = "57360f78c5a3d1e0";
  const std::string late = net::nethost::past_bound("net-dial", std::chrono::seconds(10));
  struct Case {
    K kind;
    std::string text;
    SendClass cls;
    std::string head;                 // the line begins so
    std::vector<std::string> says;    // and holds each of these
    std::vector<std::string> never;   // and none of these
  } cases[] = {
      {K::Sent, "delivered", SendClass::Done, "SENT(WAN):beta@" + id, {}, {}},
      {K::Sent, "spooled", SendClass::Done, "SENT(WAN):beta@" + id + " (spooled)", {}, {}},
      {K::PeerSilent, "", SendClass::Refused, "WAN_PEER_SILENT:beta@" + id + " - ",
       {"went out", "delivery is NOT confirmed", "may still arrive", "before sending it again"},
       {"accepted", "nothing was sent"}},
      {K::LinkLost, "Connection reset by peer (os error 104)", SendClass::Refused,
       "WAN_FAIL:beta@" + id + " — Connection reset by peer (os error 104): ",
       {"delivery is not confirmed", "may have reached", "before sending it again"},
       {"accepted", "nothing was sent"}},
      {K::Unconfirmed, "", SendClass::Refused, "WAN_UNCONFIRMED:beta@" + id, {"not confirmed"}, {"nothing was sent"}},
      {K::Refused, "", SendClass::Refused, "WAN_REFUSED:beta@" + id, {}, {"not confirmed"}},
      {K::NodeOffline, "nodeB", SendClass::Refused, "WAN_FAIL:beta@nodeB — ", {"nothing was sent"}, {"not confirmed"}},
      {K::Failed, late, SendClass::Refused, "WAN_FAIL:beta@nodeB — " + late, {"nothing was sent"}, {"not confirmed"}},
  };
  for (const auto& c : cases) {
    driver::SendOutcome out;
    out.kind = c.kind;
    out.text = c.text;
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
