#include "wire/mesh/subnet_attach.hpp"

#include <gtest/gtest.h>

namespace qel::wire {
namespace {

TEST(SubnetAttached, Table) {
  struct Case {
    std::vector<std::string> subnets, detached;
    std::string name;
    bool want;
  };
  const std::vector<Case> cases = {
      {{"lab"}, {}, "lab", true},            // known, nothing detached
      {{"lab"}, {}, "Lab", false},           // letter case counts
      {{"lab"}, {}, " lab", false},          // no trimming
      {{"lab", "home"}, {"lab"}, "lab", false},
      {{"lab", "home"}, {"lab"}, "home", true},
      {{}, {}, "lab", false},
  };
  for (const auto& c : cases) {
    SubnetAttachmentStores s{[&] { return c.subnets; }, [&] { return c.detached; }};
    EXPECT_EQ(subnet_attached(s, c.name), c.want) << c.name;
  }
}

TEST(SubnetAttached, UnknownSubnetNeverReadsTheAttachmentFile) {
  int reads = 0;
  SubnetAttachmentStores s{[] { return std::vector<std::string>{"lab"}; },
                           [&] {
                             ++reads;
                             return std::vector<std::string>{};
                           }};
  EXPECT_FALSE(subnet_attached(s, "other"));
  EXPECT_EQ(reads, 0);
  EXPECT_TRUE(subnet_attached(s, "lab"));
  EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace qel::wire
