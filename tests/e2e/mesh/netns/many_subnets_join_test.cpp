// A member that holds many subnets is found by the code alone: two machines in network
// namespaces of their own that speak multicast DNS on their link. A shares lab with B
// and holds 40 subnets in all, each with meeting points of its own; three times A makes
// one more and B joins it by the code A just showed, each join within a minute.
//
// Makes the namespaces with ip(8) and removes them at the end; skipped without the
// rights to.
#include <gtest/gtest.h>

#include <string>

#include "e2e/mesh/netns/machines_netns.hpp"
#include "store/trust/subnet.hpp"

namespace many_subnets_join_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;

class ManySubnetsNetns : public qel::e2e::TwoMachinesNetns {
 protected:
  std::size_t held_by(const Node& n) {
    return qel::store::subnet::read_store_at(identity(n) / "subnet.json").subnets.size();
  }
};

TEST_F(ManySubnetsNetns, EachNewSubnetOfAMemberOfFortyIsJoinedByItsCode) {
  a_.lan_discovery = b_.lan_discovery = true;
  ASSERT_NO_FATAL_FAILURE(create_lab());
  ASSERT_NO_FATAL_FAILURE(start_b());
  ASSERT_NO_FATAL_FAILURE(join_lab());
  for (int i = 2; i <= 40; ++i) ASSERT_NO_FATAL_FAILURE(create_lab("many" + std::to_string(i)));
  ASSERT_EQ(held_by(a_), 40u) << said();
  // A's meeting points are up for every subnet it holds before the joins begin.
  ASSERT_TRUE(eventually([&] { return has(a_.log(), "PAIR_MEET_UP:many40 "); }, 90s)) << said();

  for (int i = 1; i <= 3; ++i) {
    const std::string name = "new" + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(create_lab(name));
    const auto code = code_on(a_, name);
    ASSERT_TRUE(code) << said();
    const auto joined = run(b_, {"subnet", "join", name, "--code", *code}, std::nullopt, 60s);
    EXPECT_EQ(joined.code, 0) << "join " << i << " of 3" << said();
    EXPECT_EQ(joined.out.rfind("JOINED SUBNET: " + name + "\n", 0), 0u) << said();
  }
  EXPECT_EQ(held_by(b_), 4u) << said();
}

}  // namespace many_subnets_join_test
