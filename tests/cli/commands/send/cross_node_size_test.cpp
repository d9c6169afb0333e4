// What a cross-node send says of a message by its size: a receiver that refused its
// record as too large took nothing, and a long message left unanswered may still arrive
// at a node of this build or have met one of an older build, which drops such a message:
// both are said, with the check to make before sending it again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/commands/send/cmd_send.hpp"
#include "cli/route/driver.hpp"
#include "wire/mesh/cross_node.hpp"

namespace qel::cli {
namespace {

TEST(CrossNodeVerdict, SaysWhatASizeMadeOfTheMessage) {
  using K = driver::SendOutcome::Kind;
  const std::string id = "57360f78c5a3d1e0";
  struct Case {
    K kind;
    std::string text;
    std::size_t record;
    std::string head;
    std::vector<std::string> says;
    std::vector<std::string> never;
  } cases[] = {
      {K::TooLarge, "8388608", 0, "WAN_TOO_LARGE:beta@" + id + " — ",
       {"too large", "8388608 bytes", "nothing was delivered"}, {"not confirmed", "may still arrive"}},
      // A receiver of this build that is only slow still takes it; an older one's bound is
      // the measure the message is given in, and no advice makes a second copy.
      {K::PeerSilent, "", wire::kOlderFirstRecordMax + 1, "WAN_PEER_SILENT:beta@" + id + " - ",
       {"(65537 bytes on the wire)", "delivery is NOT confirmed", "may still arrive there, once", "older build",
        "over 65536 bytes on the wire", "Check there before sending it again", "update qel on that node"},
       {"accepted", "nothing was sent", "in parts", "60000"}},
      {K::PeerSilent, "", wire::kOlderFirstRecordMax, "WAN_PEER_SILENT:beta@" + id + " - ",
       {}, {"older build"}},
  };
  for (const auto& c : cases) {
    driver::SendOutcome out;
    out.kind = c.kind;
    out.text = c.text;
    out.node = id;
    out.record_bytes = c.record;
    const auto v = cross_node_verdict("beta@nodeB", out);
    EXPECT_EQ(v.cls, SendClass::Refused) << v.line;
    EXPECT_TRUE(v.line.starts_with(c.head)) << v.line;
    for (const auto& w : c.says) EXPECT_NE(v.line.find(w), std::string::npos) << w << " in " << v.line;
    for (const auto& w : c.never) EXPECT_EQ(v.line.find(w), std::string::npos) << w << " in " << v.line;
  }
}

}  // namespace
}  // namespace qel::cli
