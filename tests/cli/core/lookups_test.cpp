/*
 * Checks that first_member_subnet returns the first subnet, in the order given, where a key is a
 * live member, or nothing when there is none.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/core/lookups.hpp"

namespace qel::cli {
namespace {

store::RosterEntry member(const std::string& subnet, const std::string& key) {
  store::RosterEntry e;
  e.subnet = subnet;
  e.pubkey_hex = key;
  e.label = "n";
  return e;
}

TEST(FirstMemberSubnet, WalksTheGivenOrderAndSkipsTombstonedMemberships) {
  const std::string me(64, 'a'), other(64, 'b');
  store::RosterStore roster;
  roster.members = {member("third", me), member("second", me), member("first", other), member("gone", me)};
  // In the order below "gone" stands before "second", so ignoring the tombstone would return
  // "gone" for me; with "gone" alone in the order, the result is empty.
  roster.tombstone("gone", me, "1");
  const std::vector<std::string> order{"first", "gone", "second", "third"};
  // Membership order in the store does not matter; the list's order does.
  EXPECT_EQ(first_member_subnet(order, roster, me), "second");
  EXPECT_EQ(first_member_subnet(order, roster, other), "first");
  EXPECT_EQ(first_member_subnet({}, roster, me), std::nullopt);
  EXPECT_EQ(first_member_subnet(std::vector<std::string>{"gone"}, roster, me), std::nullopt);
  EXPECT_EQ(first_member_subnet(order, roster, std::string(64, 'c')), std::nullopt);
}

}  // namespace
}  // namespace qel::cli
