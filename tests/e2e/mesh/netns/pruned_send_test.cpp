// A send from a machine that pruned the target's node: the words say it was pruned here
// and give the way back the prune gave, nothing reaches the other machine, and the
// reason is never a failed proof or a node said to be offline.
//
// Makes the namespaces with ip(8) and removes them at the end; skipped without the
// rights to.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "e2e/mesh/netns/machines_netns.hpp"

namespace pruned_send_test {

using PrunedSendNetns = qel::e2e::TwoMachinesNetns;

TEST_F(PrunedSendNetns, ASendToANodePrunedHereSaysSoAndTheWayBack) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  const auto pruned = run(a_, {"subnet", "prune", b_.id.substr(0, 12)});
  ASSERT_EQ(pruned.code, 0) << pruned.out << pruned.err;
  ASSERT_TRUE(has(pruned.out + pruned.err, "PRUNED:")) << pruned.out << pruned.err;
  const std::string text = "after the prune";
  // By its key's prefix and by the whole key: the listings of it went with the prune.
  for (const std::string& node : {b_.id.substr(0, 12), b_.id}) {
    SCOPED_TRACE(node);
    const auto sent = run(a_, {"send", "beta@" + node}, text + "\n");
    EXPECT_NE(sent.code, 0) << said();
    const std::string& line = sent.err;
    EXPECT_TRUE(has(line, "WAN_FAIL:beta@" + node + " — this node pruned the node")) << line;
    EXPECT_TRUE(has(line, "from subnet lab with `qel subnet prune`")) << line;
    EXPECT_TRUE(has(line, "nothing was sent and nothing is queued")) << line;
    EXPECT_TRUE(has(line, "`qel subnet leave lab`, then `qel subnet join lab`")) << line;
    for (const std::string never : {"seed-proof", "offline", "not a subnet member", "not listening"})
      EXPECT_FALSE(has(line, never)) << line;
  }
  const auto in = spooled_on_b();
  EXPECT_EQ(std::count(in.begin(), in.end(), text), 0) << said();
}

}  // namespace pruned_send_test
