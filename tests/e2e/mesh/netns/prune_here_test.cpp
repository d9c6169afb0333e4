// A prune is the pruning machine's alone: four machines in network namespaces, A
// pruning B, a live member. A stops listing B, and no other member hears of it: once A's
// next removal (a revoke of D) has reached C and B, neither holds a tombstone of B, and
// B is not told it was revoked. The way back the prune names lets A list B again.
#include <gtest/gtest.h>

#include <string>

#include "e2e/mesh/netns/machines_netns.hpp"

namespace prune_here_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;

class PruneHereNetns : public qel::e2e::RevokedNetns {
 protected:
  int machines() const override { return 4; }
};

TEST_F(PruneHereNetns, APruneStaysOnThePruningMachineAndItsWayBackListsTheNodeAgain) {
  ASSERT_NO_FATAL_FAILURE(two_members());
  ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(a_, {&a_, &c_}));
  ASSERT_NO_FATAL_FAILURE(joins_by_code_of(d_, a_, {&a_, &c_}, 4));
  ASSERT_TRUE(eventually([&] { return lists_node(a_, b_.id) && lists_node(c_, b_.id); }, 90s, 500ms))
      << said_all();

  const auto pruned = run(a_, {"subnet", "prune", b_.id});
  ASSERT_EQ(pruned.code, 0) << said_all();
  for (const std::string& said :
       {"PRUNED:" + b_.label + " (" + b_.id.substr(0, 8) + "…) (1 roster tombstone(s) [lab], ",
        std::string("no other member is told"),
        std::string("To list it here again, leave and re-join the subnet on this machine (`qel subnet leave lab`, then "
        "`qel subnet join lab`")})
    EXPECT_TRUE(has(pruned.err, said)) << said << " in: " << pruned.err;
  // A join cannot choose the member that answers it: pairing is no way back it offers.
  EXPECT_FALSE(has(pruned.err, "pair through")) << pruned.err;
  EXPECT_FALSE(lists_node(a_, b_.id)) << said_all();

  // A's next removal travels the roads a prune would: once C holds it, it has had all A
  // offers; and B, still a member to C, hears of it too.
  Clock::time_point typed{}, returned{};
  ASSERT_NO_FATAL_FAILURE(revoke(d_, &typed, &returned, false));
  ASSERT_TRUE(eventually([&] { return stone_of(c_, d_).has_value(); }, 120s, 250ms)) << said_all();
  EXPECT_FALSE(stone_of(c_, b_)) << said_all();
  EXPECT_TRUE(lists_node(c_, b_.id)) << said_all();
  EXPECT_TRUE(eventually([&] { return stone_of(b_, d_).has_value(); }, 120s, 250ms)) << said_all();
  EXPECT_FALSE(tombstoned_itself(b_)) << said_all();
  EXPECT_FALSE(has(b_.log(), "REVOKED_FROM:lab")) << said_all();
  const auto status = run(b_, {"subnet", "status", "lab"});
  EXPECT_FALSE(has(status.out + status.err, "REVOKED")) << status.out << status.err;
  const auto on_a = stone_of(a_, b_);
  ASSERT_TRUE(on_a) << said_all();
  EXPECT_TRUE(on_a->local);

  // The way back the prune named: A leaves lab and joins again by a member's code.
  const auto left = run(a_, {"subnet", "leave", "lab"});
  ASSERT_EQ(left.code, 0) << said_all();
  ASSERT_EQ(join_by_code(a_, c_).code, 0) << said_all();
  EXPECT_FALSE(stone_of(a_, b_)) << said_all();
  EXPECT_TRUE(eventually([&] { return lists_node(a_, b_.id); }, 120s, 500ms)) << said_all();
}

// A prune lifted by the pruned node's pairing here is said as what it is: the node is
// listed here again, and no readmission is made, for no member removed it.
TEST_F(PruneHereNetns, APruneLiftedByPairingIsSaidAsSuch) {
  ASSERT_NO_FATAL_FAILURE(two_members());
  ASSERT_TRUE(eventually([&] { return lists_node(a_, b_.id); }, 90s, 500ms)) << said_all();
  ASSERT_EQ(run(a_, {"subnet", "prune", b_.id}).code, 0) << said_all();
  EXPECT_FALSE(lists_node(a_, b_.id)) << said_all();

  ASSERT_EQ(run(b_, {"subnet", "leave", "lab"}).code, 0) << said_all();
  ASSERT_EQ(join_by_code(b_, a_).code, 0) << said_all();
  const std::string lifted = "PRUNE_LIFTED: " + b_.id + " is listed here again in subnet 'lab': it paired here, which "
                             "ends this node's prune of it (no member removed it, so no readmission is made or passed on)";
  EXPECT_TRUE(eventually([&] { return has(a_.log(), lifted); }, 60s, 250ms)) << said_all();
  EXPECT_FALSE(has(a_.log(), "READMITTED: " + b_.id)) << said_all();
  EXPECT_FALSE(stone_of(a_, b_)) << said_all();
  EXPECT_TRUE(qel::store::roster::read_at(identity(a_) / "roster.json").readmissions.empty()) << said_all();
  EXPECT_TRUE(eventually([&] { return lists_node(a_, b_.id); }, 120s, 500ms)) << said_all();
}

}  // namespace prune_here_test
